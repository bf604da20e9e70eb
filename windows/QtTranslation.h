#pragma once

class QString;

// Qt's own texts (the standard buttons of message boxes, the edit boxes' context menus) in Chinese,
// as a Chinese desktop shows them; the program's own texts do not depend on it. Call once the
// application object exists. False, with a note on standard error, when Qt's translation is not
// installed: those texts then stay in English and the program runs on.
bool InstallQtTranslation();
// The same from the given folder instead of Qt's own (tests).
bool InstallQtTranslation(const QString &directory);
