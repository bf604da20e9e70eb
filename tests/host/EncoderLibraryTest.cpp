// Which libk9rf.so the program loads: the lock maker's where a package keeps it, else the one
// beside the program.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "EncoderLibrary.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgramDir = "/usr/lib/desk-program/";
const std::string kBeside = kProgramDir + "libk9rf.so";

TEST(EncoderLibraryTest, VendorDirectoryWinsWheneverItHoldsTheName) {
    TempDir dir;
    const std::string empty = dir.File("empty");
    const std::string withFile = dir.File("file");
    const std::string withDangling = dir.File("dangling");
    const std::string withDirectory = dir.File("directory");
    fs::create_directories(empty);
    fs::create_directories(withFile);
    fs::create_directories(withDangling);
    fs::create_directories(withDirectory + "/libk9rf.so");
    WriteFileBytes(withFile + "/libk9rf.so", "vendor");
    fs::create_symlink(dir.File("nowhere"), withDangling + "/libk9rf.so");
    // A file where the directory should be: the library copied onto the directory's name.
    const std::string fileAsDirectory = dir.File("copied-onto-the-name");
    WriteFileBytes(fileAsDirectory, "vendor");
    // A directory that cannot be looked into (root looks into every one, but not through a loop).
    const std::string loop = dir.File("loop");
    fs::create_symlink(loop, loop);

    const struct {
        std::string vendorDirectory;
        std::string expected;
    } cases[] = {
        {"", kBeside},
        {dir.File("missing"), kBeside},
        {empty, kBeside},
        {withFile, withFile + "/libk9rf.so"},
        {withFile + "/", withFile + "/libk9rf.so"},
        // Loading these fails and says which file: never the simulated encoder in their place.
        {withDangling, withDangling + "/libk9rf.so"},
        {withDirectory, withDirectory + "/libk9rf.so"},
        {fileAsDirectory, fileAsDirectory + "/libk9rf.so"},
        {loop, loop + "/libk9rf.so"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vendorDirectory);
        EXPECT_EQ(encoder_library::Path(c.vendorDirectory, kProgramDir), c.expected);
    }
}

} // namespace
