#pragma once

#include <cstdint>
#include <string>

// The lines by which the program says how it started and stopped, and what will not work, in the
// log (GBK, as returned here) and in the information area. Paths are given as the file system
// holds them (UTF-8).
namespace start_report {

// One line at start: version, desk directory, port, record store (its description, GBK) and the
// encoder library loaded.
std::string StartLine(const std::string &deskDirectory, std::int32_t port,
                      const std::string &storeDescription, const std::string &libraryPath);
// The last line of an orderly stop.
std::string StopLine(int exitCode);
// Nobody can see a window: reason (GBK) says why.
std::string WithoutWindowLine(const std::string &reason);
// The request server could not listen; errorText (GBK) is the server's own message.
std::string PortUnavailableLine(std::int32_t port, const std::string &errorText);
// A hotel identifier that every card operation would fail to convert, and where to set it; empty
// when it converts.
std::string HotelIdNote(const std::string &hotelId);
// Another program holds the desk directory; holderPid 0 when it is not known.
std::string SecondStartLine(const std::string &deskDirectory, long holderPid);
// The lock file can be neither made nor locked: the start stops.
std::string LockUnavailableLine(const std::string &lockFile, const std::string &reason);
// The desk's Client.mdb is the Windows desk's Access database: what it is, that cards go on, and
// the command that imports it, ready to paste into a shell.
std::string AccessStoreLine(const std::string &deskDirectory);
// The same for the status bar, in short.
std::string AccessStoreShortNote();

} // namespace start_report
