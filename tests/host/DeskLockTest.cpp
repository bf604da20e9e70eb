// One program per desk directory. Locks of one process on two opens of the file conflict like those
// of two processes; a holder killed outright is covered end to end (tests/e2e).

#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DeskLock.h"
#include "FileTargets.h"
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

// Acquire as an account that may not read the lock file: the process itself when it is not root
// (root reads any file), else a child that has become nobody. The result, or -1 when it cannot tell.
int AcquireAsAnotherAccount(const std::string &desk) {
    if (::geteuid() != 0) {
        TDeskLock lock(desk);
        return static_cast<int>(lock.Acquire());
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        TDeskLock lock(desk);
        ::_exit(static_cast<int>(lock.Acquire()));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 100)
        return -1;
    return WEXITSTATUS(status);
}

// Whatever stands at the lock's name other than a regular file this program may open, the lock is
// not taken, at once (never waiting on a FIFO), and the reason is given; what stood there is left.
TEST(DeskLockTest, WhatCannotBeLockedIsUnavailable) {
    namespace fs = std::filesystem;
    struct Case {
        const char *name;
        std::function<void(const std::string &lockFile)> make;
    } cases[] = {
        {"link to a regular file",
         [](const std::string &f) {
             WriteFileBytes(f + ".target", "");
             fs::create_symlink(f + ".target", f);
         }},
        {"dangling link", [](const std::string &f) { fs::create_symlink(f + ".nowhere", f); }},
        {"directory", [](const std::string &f) { fs::create_directory(f); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string desk = dir.Path().string() + "/";
        c.make(desk + TDeskLock::kFileName);
        TDeskLock lock(desk);
        EXPECT_EQ(lock.Acquire(), TDeskLock::Result::Unavailable);
        EXPECT_FALSE(lock.Error().empty());
        EXPECT_FALSE(fs::exists(desk + TDeskLock::kFileName + ".nowhere"));
    }
    for (const FileTarget target : {FileTarget::FifoWithoutPeer, FileTarget::LinkToFifo}) {
        SCOPED_TRACE(FileTargetName(target));
        TempDir dir;
        const std::string desk = dir.Path().string() + "/";
        FileTargetAt at(target, desk + TDeskLock::kFileName);
        TDeskLock lock(desk);
        TDeskLock::Result result = TDeskLock::Result::Taken;
        EXPECT_TRUE(ReturnsWithoutHelp([&] { result = lock.Acquire(); }, at));
        EXPECT_EQ(result, TDeskLock::Result::Unavailable);
        EXPECT_TRUE(at.Unchanged());
    }
    {
        SCOPED_TRACE("file of another account that it may not read");
        TempDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        const std::string desk = dir.Path().string() + "/";
        WriteFileBytes(desk + TDeskLock::kFileName, "");
        ASSERT_EQ(::chmod((desk + TDeskLock::kFileName).c_str(), 0600), 0);
        if (::geteuid() != 0) {
            ASSERT_EQ(::chmod((desk + TDeskLock::kFileName).c_str(), 0), 0);
        }
        EXPECT_EQ(AcquireAsAnotherAccount(desk), static_cast<int>(TDeskLock::Result::Unavailable));
    }
}

} // namespace
