// Telling the Windows desk's Access Client.mdb from the SQLite one by its first page, without ever
// waiting on what is no regular file.

#include <chrono>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AccessFileSignature.h"
#include "AccessSignaturePage.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The signature is four leading bytes and the 15-character engine name, 19 bytes in all; exactly
// that much is enough and less is not. The plain text case has the name at the start instead of at
// offset 4.
TEST(AccessFileSignatureTest, FirstPageDecides) {
    const std::string jet4 = AccessSignaturePage(AccessEngine::Jet4);
    std::string otherMagic = jet4;
    otherMagic[1] = '\0';
    std::string otherName = jet4;
    // The replacement is also 15 characters long, so nothing but the name differs.
    otherName.replace(4, 15, "Standard Foo DB");
    // SQLite's header includes a closing zero byte, which a string literal would drop, so it is
    // appended separately.
    std::string sqlite = "SQLite format 3" + std::string(1, '\0');
    sqlite.resize(4096, '\0');
    const struct {
        const char *name;
        std::string bytes;
        bool access;
    } cases[] = {
        {"Jet 4 (Access 2000-2003)", jet4, true},
        {"ACE (Access 2007 and later)", AccessSignaturePage(AccessEngine::Ace12), true},
        {"Jet 3 (Access 97)", AccessSignaturePage(AccessEngine::Jet3), true},
        {"nothing but the signature", jet4.substr(0, 19), true},
        {"SQLite database", sqlite, false},
        {"empty", "", false},
        {"cut inside the name", jet4.substr(0, 12), false},
        {"other magic", otherMagic, false},
        {"other engine name", otherName, false},
        {"text", "Standard Jet DB, as a note\n", false},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File("Client.mdb");
        WriteFileBytes(file, c.bytes);
        EXPECT_EQ(IsAccessFile(file), c.access);
        EXPECT_EQ(ReadFileBytes(file), c.bytes); // only read
    }
}

// A missing file and a directory give a plain false and no exception.
TEST(AccessFileSignatureTest, WhatIsNoReadableRegularFileIsNoAccessFile) {
    TempDir dir;
    EXPECT_FALSE(IsAccessFile(dir.File("missing.mdb")));
    EXPECT_FALSE(IsAccessFile(dir.Path().string()));

    // Through a link it is the file that counts.
    WriteFileBytes(dir.File("real.mdb"), AccessSignaturePage(AccessEngine::Jet4));
    ASSERT_EQ(::symlink(dir.File("real.mdb").c_str(), dir.File("Client.mdb").c_str()), 0);
    EXPECT_TRUE(IsAccessFile(dir.File("Client.mdb")));
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and no one does
// here.
TEST(AccessFileSignatureTest, FifoIsNotWaitedFor) {
    TempDir dir;
    const std::string fifo = dir.File("Client.mdb");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Asked on a second thread, so that a blocked call becomes a failure after ten seconds and
    // does not hang the whole run.
    auto answer = std::async(std::launch::async, [&] { return IsAccessFile(fifo); });
    if (answer.wait_for(10s) != std::future_status::ready) {
        // Lets the hanging open go, so that the test ends with its failure.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "IsAccessFile waited on a FIFO";
        // The writing end stays open until the released call has returned.
        answer.wait();
        if (writer >= 0)
            ::close(writer);
        return;
    }
    EXPECT_FALSE(answer.get());
}

} // namespace
