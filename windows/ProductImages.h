#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// The product's own pictures, drawn as SVG and compiled into the program.
namespace product_images {

inline constexpr const char *kOptions = "options";
inline constexpr const char *kPassword = "password";
inline constexpr const char *kAbout = "about";
inline constexpr const char *kExit = "exit";
inline constexpr const char *kCardRecords = "card-records";
inline constexpr const char *kProgram = "vornixquelta-doorlock";
inline constexpr const char *kCheckPassword = "check-password";
inline constexpr const char *kChangePassword = "change-password";
inline constexpr const char *kAboutPicture = "about-picture";

// The picture drawn at the given size on a transparent ground; a null pixmap when there is none
// of that name.
QPixmap Pixmap(const char *name, QSize size);
// The picture at the sizes a toolbar, a menu and a window frame ask for.
QIcon Icon(const char *name);

} // namespace product_images
