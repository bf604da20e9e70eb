// Binding the encoder library: what the program reports when it cannot start with it.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "K9RFDll.h"
#include "TestSupport.h"

namespace {

// Gives the text of the error Bind throws, or a marker when it throws nothing, so a Bind that
// wrongly succeeds shows up in the failed comparison. Only std::runtime_error counts: another
// exception type escapes and fails the test.
std::string BindError(const std::string &path) {
    try {
        k9rf::Bind(path);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<no error>";
}

TEST(K9RFDllTest, BindsTheFourFunctionsOfTheSimulatedLibrary) {
    k9rf::Bind((BinDir() / "libk9rf.so").string());
    EXPECT_NE(k9rf::WriteGuestCard, nullptr);
    EXPECT_NE(k9rf::GetGuestCardinfo, nullptr);
    EXPECT_NE(k9rf::CardErase, nullptr);
    EXPECT_NE(k9rf::Buzzer, nullptr);
}

// The start line names the file the loader mapped: the lock maker's, where a link put it in place.
TEST(K9RFDllTest, LoadedLibraryIsTheFileBehindTheLink) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "vendor");
    const auto vendor = dir.Path() / "vendor" / "libk9rf-vendor.so";
    std::filesystem::copy_file(BinDir() / "libk9rf.so", vendor);
    std::filesystem::create_symlink(vendor, dir.Path() / "libk9rf.so");
    // Expects that nothing has been bound yet in this process, so a test that binds must not run
    // before this one in the same process.
    EXPECT_EQ(k9rf::LoadedLibrary(), "");
    k9rf::Bind(dir.File("libk9rf.so"));
    // canonical also resolves links in the temporary directory's own path, which a plain
    // comparison with vendor would trip over.
    EXPECT_EQ(k9rf::LoadedLibrary(), std::filesystem::canonical(vendor).string());
}

TEST(K9RFDllTest, MissingLibraryNamesTheFileAndTheLoadersReason) {
    TempDir dir;
    const std::string path = dir.File("libk9rf.so");
    const std::string message = BindError(path);
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

TEST(K9RFDllTest, NotALibraryNamesTheFile) {
    TempDir dir;
    const std::string path = dir.File("libk9rf.so");
    // The file exists, so this failure comes from its content and not from a missing path.
    WriteFileBytes(path, "not a shared object");
    const std::string message = BindError(path);
    EXPECT_NE(message.find(path), std::string::npos) << message;
}

TEST(K9RFDllTest, MissingFunctionNamesTheFileAndTheFunctionAndBindsNothing) {
    // A good library is bound first so the pointers hold known values. The failed Bind must leave
    // both as they were, which shows it does not replace some functions before finding that
    // another is missing.
    k9rf::Bind((BinDir() / "libk9rf.so").string());
    const auto boundWrite = k9rf::WriteGuestCard;
    const auto boundBuzzer = k9rf::Buzzer;

    const std::string message = BindError(K9RF_NO_BUZZER_LIBRARY);
    EXPECT_NE(message.find(K9RF_NO_BUZZER_LIBRARY), std::string::npos) << message;
    EXPECT_NE(message.find("Buzzer"), std::string::npos) << message;
    EXPECT_EQ(k9rf::WriteGuestCard, boundWrite);
    EXPECT_EQ(k9rf::Buzzer, boundBuzzer);
}

} // namespace
