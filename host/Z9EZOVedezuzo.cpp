// The program: start-up, the main window's run, and shutdown in reverse order.
//
// The way out, from a signal to the exit:
//  1. SIGTERM or SIGINT writes a byte to a socket pair; the main loop reads it and calls
//     RequestShutdown, which closes any open dialog and ends the window's loop without asking for
//     the password. The operator's close, once the password is given, ends the loop the same way.
//  2. Destroying MainForm stops its request server (TRequestServer::Stop): from then on no request
//     starts that has not started yet, not even one already buffered on a kept connection; idle
//     connections end, and requests under way still send their answers. The stop waits up to 5 s
//     for them and otherwise reports "Terminate Thread Timeout" and returns.
//  3. The device refuses every operation that has not reached the encoder yet (each one logs why
//     and is answered as failed), and the shutdown waits, bounded, for the server's count of
//     connection threads to reach zero: the card being written is finished and answered.
//  4. Only then are the device, the record store and the log let go of, in that order. A request
//     still busy after that wait (an encoder library that hangs) ends the process at once instead,
//     so nothing is freed under it.

#include <chrono>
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

#include "ConnectionCount.h"
#include "DateTimeUtil.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "IniFile.h"
#include "K9RFDll.h"
#include "LogFileUnit.h"
#include "MainFormUnit.h"
#include "MonitoringServer.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "RecordStoreFactory.h"
#include "RequestServer.h"
#include "ServiceStatus.h"
#include "SysOptionUnit.h"
#include "Z9EZOVedezuzoUnit.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

// After the server's own 5 s: longer than one card write with its two-second pause.
constexpr std::chrono::seconds kRequestFinishWait{10};
constexpr std::chrono::milliseconds kRequestFinishPoll{250};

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

// The record store in use, for the status bar and /health; never a password.
std::string recordStoreDescription(const std::string &directory) {
    return RecordStoreSetting(directory + "Option.ini").empty() ? directory + "Client.mdb" : "PostgreSQL";
}

std::string executableDirectory() {
    return std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
}

} // namespace

int main(int, char **argv) {
    raiseDescriptorLimit();

    std::string directory;
    try {
        directory = executableDirectory();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: cannot find the program's own directory (/proc/self/exe): %s\n", argv[0],
                     error.what());
        return 1;
    }

    // Without the encoder library there is no program.
    try {
        k9rf::Bind(directory + "libk9rf.so");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }

    ini::RemoveStaleTemporaryFiles(directory + "Option.ini");
    Option = new TOption(directory + "Option.ini");
    Option->Load();
    SysOption = new TSysOption(directory + "Option.ini");
    SysOption->Load();

    SetLogFile(std::make_shared<TLogFile>(directory + FormatDateTime("yyyymmdd", Now()) + ".LOG"));

    auto status = std::make_shared<TServiceStatus>();
    status->SetRecordStore(recordStoreDescription(directory),
                           SysOption->UseNativeDoorlockDb || SysOption->SaveDoorlockRecord);
    SetServiceStatus(status);
    StartDoorlockRecordManager(directory);

    installSignalHandlers();
    // The program reads no command line: Qt gets none of it either.
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [] {
        char byte;
        [[maybe_unused]] auto received = ::read(signalPipe[0], &byte, 1);
        RequestShutdown();
    });

    TZ9EZOVedezuzo::OptionDialog = ShowOptionForm;
    auto device = std::make_shared<TZ9EZOVedezuzo>();
    device->OpenPort();
    SetDoorlock(device);

    int exitCode = 0;
    std::shared_ptr<const TConnectionCount> connections;
    try {
        MainForm = new TMainForm;
        if (MainForm->TCPServer)
            connections = MainForm->TCPServer->Connections();
        const auto monitoring = StartMonitoring(directory + "Option.ini", status);
        if (!ShutdownRequested()) {
            MainForm->show();
            exitCode = application.exec();
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        exitCode = 1;
    }

    // Stops the server: no new request starts; those under way get up to 5 s.
    delete MainForm;
    MainForm = nullptr;

    device->BeginShutdown();
    if (connections && !connections->WaitForNone(kRequestFinishWait, kRequestFinishPoll)) {
        WriteLog("仍有请求未完成，程序直接退出"_gbk);
        std::fflush(nullptr);
        std::_Exit(exitCode);
    }

    device->ClosePort();
    SetDoorlock(nullptr);
    device.reset();
    SetDoorlockRecordManager(nullptr);
    SetServiceStatus(nullptr);
    SetLogFile(nullptr);
    // Option and SysOption live until the process ends.
    return exitCode;
}
