#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A PMS stand-in on loopback speaking the NUL framing. Reads give up after a generous guard so a
// broken server fails the test instead of hanging it.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient &) = delete;
    LoopbackClient &operator=(const LoopbackClient &) = delete;

    bool Connected() const { return fd_ >= 0; }
    // Errors are ignored: the server may already have closed.
    void Send(const std::string &bytes);
    void ShutdownWrite();
    // Closes with a reset instead of an orderly close.
    void Abort();

    // The next answer without its NUL; nullopt when the connection ends (closed or reset) first.
    std::optional<std::string> ReadAnswer();
    // True when the server ends the connection without sending anything more.
    bool ClosedWithoutBytes();
    // True while the server has neither closed nor sent anything; does not wait.
    bool OpenAndIdle();

private:
    int fd_ = -1;
    std::string pending_;
};

// Polls until pred holds; false only when the generous guard ran out.
bool WaitUntil(const std::function<bool()> &pred);

// Threads of this process, as the kernel counts them.
std::size_t ProcessThreadCount();

// Lets a handler block until the test opens it.
class Gate {
public:
    void Enter();                // called by the handler: marks it entered, then waits for Open
    bool WaitEntered(int n = 1); // false when the guard ran out
    void Open();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Texts seen by a handler, shared with threads that may outlive the test's objects.
class CallLog {
public:
    void Add(const std::string &text);
    std::vector<std::string> Texts();

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

struct ProgramResult {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH) with stdin from the given text, collecting its output.
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &stdinText = "");
