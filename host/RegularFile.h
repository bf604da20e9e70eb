#pragma once

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

// Opens path (open(2) flags and mode) only when it names a regular file, possibly through links,
// and never waits to do so: a FIFO in its place would hold the open until something opens the
// other end, and a device is no settings file or log. Otherwise -1 with errno set: open's own
// error, EISDIR for a directory, EINVAL for any other kind of file. With O_CREAT a missing file is
// created as usual.
int OpenRegularFile(const std::string &path, int flags, mode_t mode = 0);
// The same, telling also what was opened (as fstat(2) sees it) when it succeeds.
int OpenRegularFile(const std::string &path, int flags, mode_t mode, struct stat &opened);
