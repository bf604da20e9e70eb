#pragma once

// The service's title: window caption, taskbar text and the caption of the standard error box.
inline constexpr const char *kAppTitle = "VornixQuelta门锁接口";

// The name of the program's menu entry (vornixquelta-doorlock.desktop), by which a desktop ties
// the running window to the entry's name and icon.
inline constexpr const char *kDesktopFileName = "vornixquelta-doorlock";
