#pragma once

#include <string>

#include "DeskLock.h"
#include "DisplayProbe.h"

// The start-up's reports beyond the sequence itself: what it starts with, and a start refused
// because another program holds the desk directory.
namespace program_start {

// Once the log exists: the start line (storeDescription: GBK, as RecordStoreDescription gives
// it), and the lines for a start without a window and with a hotel identifier that cannot work. The last one (GBK) is returned too, for the information area; empty
// when the identifier works.
std::string LogStart(const std::string &deskDirectory, const std::string &storeDescription,
                     const display_probe::Result &display);

// The second program on a desk says so on standard error, in the desk's log and, with a window,
// in the standard error box, and ends with the exit status returned. Reads Option.ini (for the
// log switch) and writes nothing else.
int RefuseSecondStart(const TDeskLock &deskLock, const std::string &deskDirectory, bool withWindow,
                      const char *program);
// The same for a lock that cannot be taken at all (TDeskLock::Result::Unavailable): the start stops,
// as nothing would keep a second program out.
int RefuseWithoutLock(const TDeskLock &deskLock, const std::string &deskDirectory, bool withWindow,
                      const char *program);

} // namespace program_start
