#pragma once

#include <string>

// Whether path is an Access database (the Windows desk's Client.mdb): its first page begins with
// the bytes 00 01 00 00 and the engine's name, "Standard Jet DB" (Access 97 to 2003) or "Standard
// ACE DB" (Access 2007 and later). Only a regular file is read, and never waited for; anything that
// cannot be read, or is shorter than the signature, is no Access file.
bool IsAccessFile(const std::string &path);
