/*
 * Writes the log lines that open a run, and handles the two cases in which a start is refused: the
 * desk directory is locked by another program, or cannot be locked at all. Both refusals report to
 * stderr first and then share Refuse, which sets up the settings and the log just long enough to
 * record the reason. LogStart instead relies on the global SysOption and Option being set already.
 */
#include "ProgramStart.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "DateTimeUtil.h"
#include "GbkText.h"
#include "Globals.h"
#include "K9RFDll.h"
#include "LogFileUnit.h"
#include "MessageBoxes.h"
#include "OptionUnit.h"
#include "StartReport.h"
#include "SysOptionUnit.h"

namespace program_start {

std::string LogStart(const std::string &deskDirectory, const std::string &storeDescription,
                     const display_probe::Result &display) {
    WriteLog(start_report::StartLine(deskDirectory, SysOption->DoorlockPortNo, storeDescription,
                                     k9rf::LoadedLibrary()));
    if (!display.Usable)
        WriteLog(start_report::WithoutWindowLine(display.Reason));
    std::string hotelId;
    {
        // The text is copied under the lock that guards changes to the settings, and the note is
        // made and logged after it is released.
        std::lock_guard lock(Option->Lock);
        hotelId = Option->HotelId;
    }
    const std::string note = start_report::HotelIdNote(hotelId);
    if (!note.empty())
        WriteLog(note);
    // Empty when there is nothing to remark on; otherwise the caller gets the same text that went
    // into the log.
    return note;
}

namespace {

// Says why in the desk's log and, with a window, in the standard error box (QApplication exists).
int Refuse(const std::string &deskDirectory, const std::string &line, bool withWindow) {
    // Only read: the running program owns the file. Its log switch applies here too.
    SysOption = new TSysOption(deskDirectory + "Option.ini");
    // Loaded before the first line is written, because the log file asks SysOption->WriteLog on
    // each write. The file names are simply appended, so deskDirectory must end with a separator.
    SysOption->Load();
    SetLogFile(std::make_shared<TLogFile>(deskDirectory + FormatDateTime("yyyymmdd", Now()) + ".LOG"));
    WriteLog(line);
    // Lets go of the log before the error box, which may stay open for long.
    SetLogFile(nullptr);

    // The line is GBK for the log; the box gets it as UTF-8.
    if (withWindow)
        message_box::ShowError(nullptr, gbk::ToUtf8(line));
    return 1;
}

} // namespace

int RefuseSecondStart(const TDeskLock &deskLock, const std::string &deskDirectory, bool withWindow,
                      const char *program) {
    // The process is named only when its number is known, that is, above zero.
    const std::string holder =
        deskLock.Holder() > 0 ? " by process " + std::to_string(deskLock.Holder()) : std::string();
    std::fprintf(stderr, "%s: another program already runs on the desk directory %s (%s is locked%s)\n",
                 program, deskDirectory.c_str(), deskLock.FileName().c_str(), holder.c_str());
    return Refuse(deskDirectory, start_report::SecondStartLine(deskDirectory, deskLock.Holder()), withWindow);
}

int RefuseWithoutLock(const TDeskLock &deskLock, const std::string &deskDirectory, bool withWindow,
                      const char *program) {
    std::fprintf(stderr,
                 "%s: cannot lock %s (%s), so another program on the desk directory %s could not be "
                 "kept out\n",
                 program, deskLock.FileName().c_str(), deskLock.Error().c_str(), deskDirectory.c_str());
    return Refuse(deskDirectory, start_report::LockUnavailableLine(deskLock.FileName(), deskLock.Error()),
                  withWindow);
}

} // namespace program_start
