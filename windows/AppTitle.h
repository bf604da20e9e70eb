#pragma once

// The service's title: window caption, taskbar text and the caption of the standard error box.
inline constexpr const char *kAppTitle = "VornixQuelta门锁接口";
