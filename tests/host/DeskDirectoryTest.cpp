// Where a desk's files live: the command line, then the environment, then beside the program.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "DeskDirectory.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The fallback cases expect this string back character for character, trailing slash included. No
// test creates the directory.
const std::string kProgramDir = "/opt/desk-program/";

// fs::canonical throws for a path that does not exist, so the directory must be made before this
// is called. It resolves links and ".." but leaves no slash at the end, hence the one added here.
std::string Canonical(const fs::path &path) {
    return fs::canonical(path).string() + "/";
}

TEST(DeskDirectoryTest, OptionThenEnvironmentThenProgramDirectory) {
    TempDir byOption, byEnvironment;
    fs::create_directory(byOption.Path() / "sub");
    // The detour through ".." must be gone from the result: "<dir>/sub/../sub" has to come back as
    // "<dir>/sub/".
    const std::string option = (byOption.Path() / "sub" / ".." / "sub").string();
    // This value already ends in a slash, so a result with a doubled one would fail the
    // comparison.
    const std::string environment = byEnvironment.Path().string() + "/";

    EXPECT_EQ(desk_directory::Resolve(option, environment.c_str(), kProgramDir),
              Canonical(byOption.Path() / "sub"));
    EXPECT_EQ(desk_directory::Resolve(std::nullopt, environment.c_str(), kProgramDir),
              Canonical(byEnvironment.Path()));
    // An empty variable is one that is not set; the program's own directory is taken as it is.
    EXPECT_EQ(desk_directory::Resolve(std::nullopt, "", kProgramDir), kProgramDir);
    EXPECT_EQ(desk_directory::Resolve(std::nullopt, nullptr, kProgramDir), kProgramDir);
}

TEST(DeskDirectoryTest, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
    TempDir dir;
    fs::create_directory(dir.Path() / "desk");
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the expectation
    // is checked.
    fs::current_path(dir.Path());
    const std::string resolved = desk_directory::Resolve(std::string("desk"), nullptr, kProgramDir);
    fs::current_path(before);
    EXPECT_EQ(resolved, Canonical(dir.Path() / "desk"));
}

TEST(DeskDirectoryTest, DirectoryThatCannotBeUsedIsRefusedNamingItAndItsSource) {
    TempDir dir;
    WriteFileBytes(dir.File("plain"), "");
    // An empty option still counts as given, unlike an empty variable, so its message has two
    // spaces where the name would stand.
    const struct {
        std::optional<std::string> option;
        const char *environment;
        std::string message;
    } cases[] = {
        {dir.File("missing"), nullptr,
         "the desk directory " + dir.File("missing") + " (--desk-dir) does not exist"},
        {std::string(), nullptr, "the desk directory  (--desk-dir) does not exist"},
        {dir.File("plain"), nullptr,
         "the desk directory " + dir.File("plain") + " (--desk-dir) is not a directory"},
        {std::nullopt, "/nonexistent-desk",
         "the desk directory /nonexistent-desk (VORNIXQUELTA_DESK_DIR) does not exist"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            desk_directory::Resolve(c.option, c.environment, kProgramDir);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

} // namespace
