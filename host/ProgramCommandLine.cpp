#include "ProgramCommandLine.h"

#include <cstdio>

#include <QCommandLineParser>
#include <QFile>
#include <QStringList>

#include "DeskDirectory.h"
#include "ProductVersion.h"

namespace {

constexpr const char *kProgramName = "Z9EZOVedezuzo";

int Refuse(const QString &error) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", kProgramName, qPrintable(error),
                 kProgramName);
    return TProgramCommandLine::kExitUsage;
}

} // namespace

TProgramCommandLine TProgramCommandLine::Parse(int argc, char **argv) {
    QCommandLineParser parser;
    const QString vendorDirectory = QFile::decodeName(DOORLOCK_VENDOR_LIBRARY_DIR);
    const QString libraryPlace =
        vendorDirectory.isEmpty()
            ? QString("its own directory")
            : QString("%1 when it is there,\nelse from its own directory").arg(vendorDirectory);
    parser.setApplicationDescription(
        QString("VornixQuelta door-lock interface: answers the PMS's card requests on the port set\n"
                "in Option.ini and drives the card encoder through libk9rf.so, which it loads from\n"
                "%1.\n\nEnvironment:\n  %2  the desk directory, when --desk-dir is not given")
            .arg(libraryPlace, desk_directory::kEnvironmentVariable));
    const QCommandLineOption help({"h", "help"}, "Show this text and exit.");
    const QCommandLineOption version({"v", "version"}, "Show the version and exit.");
    const QCommandLineOption deskDirectory(
        "desk-dir",
        "The directory of the desk's files: Option.ini, the daily log, Client.mdb. Default: the "
        "program's own directory.",
        "DIR");
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(deskDirectory);

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);

    TProgramCommandLine result;
    if (!parser.parse(arguments)) {
        result.ExitCode = Refuse(parser.errorText());
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.ExitCode =
            Refuse(QString("unexpected argument '%1'.").arg(parser.positionalArguments().first()));
        return result;
    }
    if (parser.isSet(help)) {
        // Without an application object Qt cannot know the program's name.
        QString text = parser.helpText();
        text.replace("<executable_name>", kProgramName);
        std::fputs(text.toUtf8().constData(), stdout);
        result.ExitCode = 0;
        return result;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", kProgramName, kProductVersion);
        result.ExitCode = 0;
        return result;
    }
    if (parser.isSet(deskDirectory))
        result.DeskDirectory = QFile::encodeName(parser.value(deskDirectory)).toStdString();
    return result;
}
