/*
 * Sorts the arguments before Qt's parser sees them, then turns the parser's answer into a
 * TProgramCommandLine. Unknown options with one dash are set aside first, because the parser would
 * refuse them as errors; what it still refuses ends in a usage message and exit code 3. Help and
 * version are printed here and set exit code 0, so a caller goes on only when ExitCode is empty.
 */
#include "ProgramCommandLine.h"

#include <cstdio>

#include <QCommandLineParser>
#include <QFile>
#include <QStringList>

#include "DeskDirectory.h"
#include "ProductVersion.h"

namespace {

constexpr const char *kProgramName = "Z9EZOVedezuzo";

// "-name" or "-name=value", with one dash.
bool IsOwnSingleDashOption(const QString &argument) {
    // "-desk-dir=/srv/desk" loses its dash and everything from the first '=', leaving "desk-dir"
    // to compare.
    const QString name = argument.mid(1).section('=', 0, 0);
    return name == "h" || name == "help" || name == "v" || name == "version" || name == "desk-dir";
}

int Refuse(const QString &error) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", kProgramName, qPrintable(error),
                 kProgramName);
    return TProgramCommandLine::kExitUsage;
}

} // namespace

TProgramCommandLine TProgramCommandLine::Parse(int argc, char **argv) {
    QCommandLineParser parser;
    // An empty build setting means there is no vendor directory to mention, and the help text then
    // names the program's own directory alone.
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

    // "-session" is one word, not the letters s, e, s, ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    TProgramCommandLine result;
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        const QString argument = QFile::decodeName(argv[i]);
        // A lone "-" is not an option here and reaches the parser as an ordinary word.
        const bool singleDash = argument.size() > 1 && argument[0] == '-' && argument[1] != '-';
        // The program name at index 0 is always kept, since the parser skips the first entry. For
        // "-session 12" only "-session" is dropped here; "12" goes on and comes back below as a
        // positional word.
        if (i > 0 && singleDash && !IsOwnSingleDashOption(argument))
            result.Ignored.push_back(argv[i]);
        else
            arguments << argument;
    }

    // parse, unlike process, reports an error instead of ending the program, so the exit code
    // stays with the caller. A --desk-dir without its value fails here too.
    if (!parser.parse(arguments)) {
        result.ExitCode = Refuse(parser.errorText());
        return result;
    }
    // These follow the dropped options, so Ignored is not in command-line order: "a -x b" gives
    // -x, a, b.
    for (const QString &word : parser.positionalArguments())
        result.Ignored.push_back(QFile::encodeName(word).toStdString());
    // Help is looked at first and wins when --version is given as well.
    if (parser.isSet(help)) {
        // Qt names the program as it was started, path and all.
        QString text = parser.helpText();
        const qsizetype usage = QString("Usage: ").size();
        const qsizetype nameEnd = text.indexOf(" [options]");
        // Only the part between "Usage: " and " [options]" is replaced; if Qt words the line
        // differently, the text stays as it is.
        if (text.startsWith("Usage: ") && nameEnd > usage)
            text.replace(usage, nameEnd - usage, kProgramName);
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

bool TProgramCommandLine::NamesPlatform(int argc, char **argv) {
    // Stops before the last argument, because a platform option there has no name behind it.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-platform" || argument == "--platform")
            return true;
    }
    return false;
}
