/*
 * Loads Qt's Chinese texts from a folder and installs them in the running application; the
 * overload without an argument supplies Qt's own translations folder.
 */
#include "QtTranslation.h"

#include <cstdio>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

bool InstallQtTranslation() {
    return InstallQtTranslation(QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

bool InstallQtTranslation(const QString &directory) {
    QCoreApplication *application = QCoreApplication::instance();
    if (application == nullptr)
        return false;
    // Chinese whatever the desk's locale: every other text of the program is Chinese.
    auto *translator = new QTranslator(application);
    // The application keeps only a pointer to an installed translator, so the object stays alive
    // as its child.
    if (translator->load("qtbase_zh_CN", directory) && QCoreApplication::installTranslator(translator))
        return true;
    delete translator;
    std::fprintf(stderr,
                 "Qt's Chinese translation (qtbase_zh_CN.qm) not found in %s: Qt's own buttons "
                 "stay in English\n",
                 directory.toUtf8().constData());
    return false;
}
