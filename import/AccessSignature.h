#pragma once

#include <string>

namespace access_import {

// True when the file's first page carries the Jet ("Standard Jet DB") or ACE ("Standard ACE DB")
// signature of an Access database. False for anything else, also for a file that cannot be read.
bool IsAccessFile(const std::string &path);

} // namespace access_import
