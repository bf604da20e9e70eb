/*
 * Builds fonts by family name, sized in points or pixels; the first request registers
 * kStandInFontFamily once as the substitute for the forms' designed families, before any font is
 * made here.
 */
#include "FormFonts.h"

#include <mutex>

namespace {

QFont named(const char *family) {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char *designed : {"MS Sans Serif", "宋体", "SimSun"})
            QFont::insertSubstitution(QString::fromUtf8(designed), kStandInFontFamily);
    });
    return QFont(QString::fromUtf8(family));
}

} // namespace

QFont FormFont(const char *family, int pointSize) {
    QFont font = named(family);
    font.setPointSize(pointSize);
    return font;
}

QFont FormFontPixels(const char *family, int pixelSize) {
    QFont font = named(family);
    font.setPixelSize(pixelSize);
    return font;
}
