#include "InPlaceStore.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

namespace access_import {

namespace {

std::string SystemError(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

void RemoveStoreFiles(const std::string &file) {
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        ::unlink((file + suffix).c_str());
}

} // namespace

TInPlaceStore::TInPlaceStore(const std::string &storeFile, const std::string &schema)
    : storeFile_(storeFile), accessFile_(storeFile + kAccessSuffix) {
    // A link, not a rename: an earlier Client.mdb.access is never replaced.
    if (::link(storeFile_.c_str(), accessFile_.c_str()) != 0) {
        if (errno == EEXIST)
            throw std::runtime_error(accessFile_ + " exists (from an earlier import?); move it away first");
        throw std::runtime_error(SystemError("cannot keep the Access file as " + accessFile_));
    }

    // The new store is made under a temporary name and linked into place whole.
    std::vector<char> temporary(storeFile_.begin(), storeFile_.end());
    const std::string pattern = ".new-XXXXXX";
    temporary.insert(temporary.end(), pattern.begin(), pattern.end());
    temporary.push_back('\0');
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        const std::string message = SystemError("cannot make a new store beside " + storeFile_);
        ::unlink(accessFile_.c_str());
        throw std::runtime_error(message);
    }
    ::close(fd);
    const std::string made = temporary.data();
    // mkstemp makes the file private; give it the mode a new file normally gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(made.c_str(), 0666 & ~mask);

    std::string failure;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(made.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        failure = std::string("cannot make the new store: ") + (db ? sqlite3_errmsg(db) : "out of memory");
    if (sqlite3_close(db) != SQLITE_OK && failure.empty())
        failure = "cannot make the new store: it does not close";
    if (failure.empty() && ::rename(made.c_str(), storeFile_.c_str()) != 0)
        failure = SystemError("cannot put the new store in place of " + storeFile_);
    if (!failure.empty()) {
        RemoveStoreFiles(made);
        ::unlink(accessFile_.c_str());
        throw std::runtime_error(failure);
    }
}

TInPlaceStore::~TInPlaceStore() {
    if (!kept_)
        Restore();
}

void TInPlaceStore::Restore() noexcept {
    // The Access file's own inode goes back under its name; the new store goes with the rename.
    if (::rename(accessFile_.c_str(), storeFile_.c_str()) != 0)
        return;
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        ::unlink((storeFile_ + suffix).c_str());
}

} // namespace access_import
