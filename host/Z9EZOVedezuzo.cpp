// The program: start-up, the main window's run, and shutdown in reverse order.
//
// The way out, from a signal to the exit (TProgramShutdown holds the steps after the window's):
//  1. SIGTERM, SIGINT or SIGHUP writes a byte to a socket pair; the main loop reads it, tells the
//     device and the record store that the stop has begun (TProgramShutdown::Begin), and calls
//     RequestShutdown, which closes any open dialog and ends the window's loop without asking for
//     the password. The operator's close, once the password is given, ends the loop, and the same
//     Begin follows. From Begin on nothing new reaches the encoder: requests waiting for the encoder
//     or for the store are refused at once and answered as failed, each with its "...程序正在退出"
//     line; the card on the encoder is finished, and its record goes to the store if the store takes
//     it within half a second, else to the spool beside the program, which the log names.
//  2. Destroying MainForm stops its request server (TRequestServer::Stop): from then on no request
//     starts that has not started yet, not even one already buffered on a kept connection; idle
//     connections end, and requests under way still send their answers. The stop waits up to 5 s
//     for them and otherwise reports "Terminate Thread Timeout" and returns.
//  3. The shutdown waits, bounded, for the server's count of connection threads to reach zero.
//  4. Only then are the device and the record store (its spool's thread first) let go of, the stop
//     is logged, and the log is let go of; the program exits 0. A request still busy after that
//     wait (an encoder library that hangs) is named in the log and the process ends at once with
//     status 2 instead, so nothing is freed under it; a watchdog does the same should any step
//     above hang.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "DateTimeUtil.h"
#include "DeskDirectory.h"
#include "DeskLock.h"
#include "DisplayProbe.h"
#include "DoorlockRecordManagerUnit.h"
#include "EncoderLibrary.h"
#include "GbkText.h"
#include "Globals.h"
#include "IniFile.h"
#include "K9RFDll.h"
#include "LogFileUnit.h"
#include "MainFormUnit.h"
#include "MessageBoxes.h"
#include "MonitoringServer.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "ProgramCommandLine.h"
#include "ProgramShutdown.h"
#include "ProgramStart.h"
#include "QtTranslation.h"
#include "RecordStoreFactory.h"
#include "RequestServer.h"
#include "ServiceStatus.h"
#include "StartReport.h"
#include "SysOptionUnit.h"
#include "Z9EZOVedezuzoUnit.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

void installSignalHandlers() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // The terminal the program was started from has closed. Left ignored when the program was
    // started so (nohup), to outlive that terminal.
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
}

// Every connection takes a descriptor: at the usual soft limit of 1024, about a thousand idle
// connections would stop all service. The server keeps a reserve of what is allowed for the
// program itself.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string executableDirectory() {
    return std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
}

} // namespace

int main(int argc, char **argv) {
    // Before any thread exists: a reader or peer that goes away fails that one write instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Qt aborts when its platform has no display: a service started with nobody logged in runs
    // on the offscreen platform, where no box may wait for a click.
    const display_probe::Result display =
        display_probe::Probe(TProgramCommandLine::NamesPlatform(argc, argv));
    if (!display.Usable)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // Qt takes its own options (-platform, -session, ...) out of the command line; the rest is ours.
    QApplication application(argc, argv);

    // --help and --version answer before anything else is started or touched.
    const TProgramCommandLine commandLine = TProgramCommandLine::Parse(argc, argv);
    if (commandLine.ExitCode)
        return *commandLine.ExitCode;

    raiseDescriptorLimit();

    std::string directory;
    try {
        directory = executableDirectory();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: cannot find the program's own directory (/proc/self/exe): %s\n", argv[0],
                     error.what());
        return 1;
    }
    std::string desk;
    try {
        desk = desk_directory::Resolve(commandLine.DeskDirectory,
                                       std::getenv(desk_directory::kEnvironmentVariable), directory);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }

    // Without the encoder library there is no program.
    try {
        k9rf::Bind(encoder_library::Path(DOORLOCK_VENDOR_LIBRARY_DIR, directory));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }

    // Before Option.ini is read: a second program would count cards from the same file.
    TDeskLock deskLock(desk);
    const TDeskLock::Result locked = deskLock.Acquire();
    if (locked == TDeskLock::Result::HeldByAnother)
        return program_start::RefuseSecondStart(deskLock, desk, display.Usable, argv[0]);
    if (locked == TDeskLock::Result::Unavailable)
        return program_start::RefuseWithoutLock(deskLock, desk, display.Usable, argv[0]);

    ini::RemoveStaleTemporaryFiles(desk + "Option.ini");
    Option = new TOption(desk + "Option.ini");
    Option->Load();
    SysOption = new TSysOption(desk + "Option.ini");
    SysOption->Load();

    SetLogFile(std::make_shared<TLogFile>(desk + FormatDateTime("yyyymmdd", Now()) + ".LOG"));
    const std::string storeDescription =
        RecordStoreDescription(desk, RecordStoreSetting(desk + "Option.ini"));
    const std::string hotelIdNote = program_start::LogStart(desk, storeDescription, display);

    auto status = std::make_shared<TServiceStatus>();
    status->SetRecordStore(gbk::ToUtf8(storeDescription),
                           SysOption->UseNativeDoorlockDb || SysOption->SaveDoorlockRecord);
    SetServiceStatus(status);
    const std::string storeNote = StartDoorlockRecordManager(desk);

    for (const std::string &word : commandLine.Ignored)
        WriteLog("忽略命令行参数 "_gbk + gbk::FromUtf8(word));

    installSignalHandlers();
    if (!display.Usable)
        message_box::SetSuppressed(true);
    InstallQtTranslation();

    TZ9EZOVedezuzo::OptionDialog = ShowOptionForm;
    auto device = std::make_shared<TZ9EZOVedezuzo>();
    device->OpenPort();
    SetDoorlock(device);
    TProgramShutdown shutdown(std::move(device));

    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&shutdown] {
        char byte;
        [[maybe_unused]] auto received = ::read(signalPipe[0], &byte, 1);
        shutdown.Begin();
        RequestShutdown();
    });

    int exitCode = 0;
    try {
        MainForm = new TMainForm;
        if (MainForm->TCPServer)
            shutdown.Watch(MainForm->TCPServer->Connections());
        const auto monitoring = StartMonitoring(desk + "Option.ini", status);
        if (!hotelIdNote.empty())
            MainForm->AppendLine(gbk::ToUtf8(hotelIdNote));
        if (!storeNote.empty())
            MainForm->AppendLine(gbk::ToUtf8(storeNote));
        if (!display.Usable && !(MainForm->TCPServer && MainForm->TCPServer->Active())) {
            // Nobody sees the window: a service manager restarts a program that ends.
            std::fprintf(stderr,
                         "%s: not listening on port %d ([SysOption] DoorlockPortNo in %sOption.ini)\n",
                         argv[0], SysOption->DoorlockPortNo, desk.c_str());
            exitCode = 1;
        } else if (!ShutdownRequested()) {
            MainForm->show();
            exitCode = application.exec();
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        exitCode = 1;
    }

    shutdown.Begin();
    // Stops the server: no new request starts; those under way get up to 5 s.
    delete MainForm;
    MainForm = nullptr;

    if (!shutdown.WaitForRequests())
        std::_Exit(TProgramShutdown::kAbandonedExitCode);
    shutdown.Finish(exitCode);
    // Option and SysOption live until the process ends.
    return exitCode;
}
