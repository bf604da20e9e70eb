// The program: start-up, the main window's run, and shutdown in reverse order.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "DateTimeUtil.h"
#include "DoorlockRecordManagerUnit.h"
#include "Globals.h"
#include "IniFile.h"
#include "K9RFDll.h"
#include "LogFileUnit.h"
#include "MainFormUnit.h"
#include "OptionUnit.h"
#include "RecordStoreFactory.h"
#include "SysOptionUnit.h"
#include "Z9EZOVedezuzoUnit.h"

namespace {

// Longer than one card write with its two-second pause.
constexpr std::chrono::seconds kRequestFinishWait{10};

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

std::string executableDirectory() {
    return std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
}

} // namespace

int main(int, char **argv) {
    const std::string directory = executableDirectory();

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

    auto device = std::make_shared<TZ9EZOVedezuzo>();
    device->OpenPort();
    SetDoorlock(device);

    int exitCode = 0;
    try {
        MainForm = new TMainForm;
        if (!ShutdownRequested()) {
            MainForm->show();
            exitCode = application.exec();
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        exitCode = 1;
    }
    delete MainForm;
    MainForm = nullptr;

    device->Retire();
    device->ClosePort();
    SetDoorlock(nullptr);
    const std::weak_ptr<TBaseDoorlock> lastDevice = device;
    device.reset();

    const std::weak_ptr<TDoorlockRecordManager> lastManager = GetDoorlockRecordManager();
    SetDoorlockRecordManager(nullptr);
    const std::weak_ptr<TLogFile> lastLog = GetLogFile();
    SetLogFile(nullptr);

    // A request that outlived the server's stop still holds what it uses: let it finish the card it
    // is writing, its record and its log lines before the process ends.
    const auto deadline = std::chrono::steady_clock::now() + kRequestFinishWait;
    while (!(lastDevice.expired() && lastManager.expired() && lastLog.expired()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Option and SysOption live until the process ends.
    return exitCode;
}
