#pragma once

#include <QFont>

// The forms ask for the fonts of their design by name. Where a machine lacks them, the CJK font that
// the install script brings (WenQuanYi Zen Hei) stands in, so Chinese captions always have glyphs.
QFont FormFont(const char *family, int pointSize);
QFont FormFontPixels(const char *family, int pixelSize);

// The font that stands in for the designed ones.
inline constexpr const char *kStandInFontFamily = "WenQuanYi Zen Hei";
