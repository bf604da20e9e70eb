// The installed-style executable, run as a user would: exit statuses, the report, plain lines.

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "ImportTestSupport.h"

using namespace importtest;

namespace {

struct Outcome {
    // The tool's exit status, or -1 when the command did not end by exiting.
    int status;
    std::string output; // standard output and error
};

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string Quote(const std::string &text) {
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The environment goes in front of the command as a shell assignment, so it holds for this run
// only. The arguments enter the command line as they are; callers pass paths through Quote().
Outcome RunTool(const std::string &arguments, const std::string &environment = "") {
    const std::string command = environment + " " + Quote((BinDir() / "doorlock-import").string()) + " " +
                                arguments + " 2>&1 </dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    // Reads to the end of the output before pclose(), so the tool can write more than a pipe holds
    // without being cut off.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ImportToolTest, ExitStatusesAndReport) {
    Desk desk;
    const std::string file = desk.File("windows.mdb");
    accesstest::WriteAccessFile(
        file, accesstest::DeskFile({{"010808", OleDate(2024, 3, 1, 9)}},
                                   {Record("R1", "1", "010808", "张三", OleDate(2024, 3, 1, 9)),
                                    Record("R2", "2", "010808", "李四", OleDate(2024, 3, 1, 10))}));
    WriteFileBytes(desk.File("notes.mdb"), "not a database");
    const std::string deskDir = "--desk-dir " + Quote(desk.Dir());

    // The cases share one desk and depend on their order. The dry run reports 2 added but writes
    // nothing, so the real import after it still adds 2, and the one after that finds 2 already
    // present. That real import names its desk through the environment instead of --desk-dir.
    const struct {
        std::string arguments;
        std::string environment;
        int status;
        std::vector<std::string> words;
    } cases[] = {
        {"--version", "", 0, {"doorlock-import "}},
        {"--help", "", 0, {"Usage: doorlock-import", "--replace-unmappable", "Exit status"}},
        {deskDir + " --dry-run " + Quote(file),
         "",
         0,
         {"dry run, nothing written", "records: 2 read, 2 added, 0 already present",
          "rooms: 1 read, 1 added"}},
        {Quote(file),
         "VORNIXQUELTA_DESK_DIR=" + Quote(desk.Dir()),
         0,
         {"imported: ", "records: 2 read, 2 added, 0 already present", "characters replaced: 0"}},
        {deskDir + " " + Quote(file), "", 0, {"records: 2 read, 0 added, 2 already present", "1 kept"}},
        {deskDir + " " + Quote(desk.File("notes.mdb")),
         "",
         1,
         {"notes.mdb: not an Access database", "nothing was written"}},
        {deskDir, "", 3, {"no ACCESS_FILE given"}},
        {deskDir + " --colour " + Quote(file), "", 3, {"--colour"}},
        {deskDir + " --jet3-charset NO-SUCH-CODE-PAGE " + Quote(file), "", 3, {"NO-SUCH-CODE-PAGE"}},
        {"--desk-dir " + Quote(desk.File("absent")) + " " + Quote(file), "", 3, {"does not exist"}},
        {deskDir + " " + Quote(file) + " " + Quote(file), "", 3, {"more than one"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome = RunTool(c.arguments, c.environment);
        // The whole output goes into the failure message, since a wrong status alone would not say
        // what the tool objected to.
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        for (const auto &word : c.words)
            EXPECT_NE(outcome.output.find(word), std::string::npos) << word << " not in:\n" << outcome.output;
        // Without a terminal: plain lines, no carriage returns or terminal controls.
        EXPECT_EQ(outcome.output.find('\r'), std::string::npos);
        EXPECT_EQ(outcome.output.find('\x1b'), std::string::npos);
    }
    // Two records after all cases: the repeat added no second copy, and the failing runs left the
    // store alone.
    EXPECT_EQ(desk.Records().size(), 2u);
}

} // namespace
