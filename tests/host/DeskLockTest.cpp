// One program per desk directory. Locks of one process on two opens of the file conflict like those
// of two processes; a holder killed outright is covered end to end (tests/e2e).

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DeskLock.h"
#include "TestSupport.h"

namespace {

TEST(DeskLockTest, SecondHolderIsRefusedAndToldTheFirstOnesProcess) {
    TempDir dir;
    const std::string desk = dir.Path().string() + "/";
    TDeskLock first(desk);
    ASSERT_EQ(first.Acquire(), TDeskLock::Result::Taken);
    EXPECT_EQ(first.FileName(), desk + "Z9EZOVedezuzo.lock");
    EXPECT_EQ(ReadFileBytes(first.FileName()), std::to_string(::getpid()) + "\n");

    TDeskLock second(desk);
    EXPECT_EQ(second.Acquire(), TDeskLock::Result::HeldByAnother);
    EXPECT_EQ(second.Holder(), ::getpid());
    // The refused start leaves the holder's file as it was.
    EXPECT_EQ(ReadFileBytes(first.FileName()), std::to_string(::getpid()) + "\n");
}

TEST(DeskLockTest, LockIsFreeAgainOnceItsHolderIsGone) {
    TempDir dir;
    const std::string desk = dir.Path().string() + "/";
    WriteFileBytes(desk + "Z9EZOVedezuzo.lock", "999999999\nleft by an older run\n");
    {
        TDeskLock first(desk);
        ASSERT_EQ(first.Acquire(), TDeskLock::Result::Taken);
    }
    TDeskLock next(desk);
    EXPECT_EQ(next.Acquire(), TDeskLock::Result::Taken);
    EXPECT_EQ(ReadFileBytes(next.FileName()), std::to_string(::getpid()) + "\n");
}

TEST(DeskLockTest, FileThatCannotBeWrittenIsStillLocked) {
    TempDir dir;
    const std::string desk = dir.Path().string() + "/";
    WriteFileBytes(desk + "Z9EZOVedezuzo.lock", "");
    ReadOnlyFile readOnly(desk + "Z9EZOVedezuzo.lock");
    ASSERT_TRUE(readOnly.Done());
    TDeskLock first(desk);
    ASSERT_EQ(first.Acquire(), TDeskLock::Result::Taken);
    TDeskLock second(desk);
    EXPECT_EQ(second.Acquire(), TDeskLock::Result::HeldByAnother);
    EXPECT_EQ(second.Holder(), 0) << "nothing could be written to say who holds it";
}

TEST(DeskLockTest, DirectoryWithoutTheFileAndNoWayToMakeItIsUnavailable) {
    TDeskLock lock("/nonexistent-desk-directory/");
    EXPECT_EQ(lock.Acquire(), TDeskLock::Result::Unavailable);
    EXPECT_FALSE(lock.Error().empty());
}

} // namespace
