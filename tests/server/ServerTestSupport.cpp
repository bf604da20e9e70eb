/*
 * Gives the server tests a raw TCP peer, bounded waiting, a thread count, handler gating and a way
 * to run a program. The client keeps received bytes in pending_, so one recv can hold several
 * answers and ReadAnswer hands them out one per call. Socket reads, WaitUntil and
 * Gate::WaitEntered give up after kGuard, while Gate::Enter and RunProgram wait without a limit. A
 * test that uses a Gate therefore has to call Open, or the handler thread stays blocked.
 */
#include "ServerTestSupport.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {
constexpr auto kGuard = std::chrono::seconds(30);
}

LoopbackClient::LoopbackClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // With this timeout a silent server makes recv fail with EAGAIN after 30 seconds instead of
    // blocking forever.
    timeval guard{static_cast<time_t>(kGuard.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        ::close(fd_);
        // Makes Connected report the failure and keeps the destructor from closing the same
        // descriptor number twice.
        fd_ = -1;
    }
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

void LoopbackClient::Send(const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE could end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

void LoopbackClient::ShutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::Abort() {
    // Linger switched on with a time of zero makes close drop unsent data and send a reset.
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
}

std::optional<std::string> LoopbackClient::ReadAnswer() {
    for (;;) {
        const std::size_t nul = pending_.find('\0');
        if (nul != std::string::npos) {
            std::string answer = pending_.substr(0, nul);
            // Removes the answer and its NUL but keeps what follows: from "a", NUL, "b" the call
            // returns "a" and leaves "b" for the next one.
            pending_.erase(0, nul + 1);
            return answer;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool LoopbackClient::ClosedWithoutBytes() {
    // Bytes received behind an earlier answer already count as something the server sent.
    if (!pending_.empty())
        return false;
    for (;;) {
        char buffer[256];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET; // EAGAIN here means the guard ran out
        return false;
    }
}

bool LoopbackClient::OpenAndIdle() {
    char byte;
    // MSG_PEEK leaves a waiting byte in place for a later ReadAnswer. A closed connection gives 0,
    // which also makes the result false.
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool WaitUntil(const std::function<bool()> &pred) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t ProcessThreadCount() {
    // ThreadSanitizer starts a helper thread of its own with the first thread the process makes: one
    // is made and ended before the first count, so the helper is in every count.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

void Gate::Enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    // Waiting releases the mutex so WaitEntered and Open can take it. open_ is not set back, so
    // later calls pass straight through.
    changed_.wait(lock, [this] { return open_; });
}

bool Gate::WaitEntered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [this, n] { return entered_ >= n; });
}

void Gate::Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

void CallLog::Add(const std::string &text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
}

std::vector<std::string> CallLog::Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
}

ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &stdinText) {
    TempDir dir;
    // Files instead of pipes let the child write any amount without waiting for a reader.
    const std::string in = dir.File("stdin"), out = dir.File("stdout"), err = dir.File("stderr");
    WriteFileBytes(in, stdinText);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    ProgramResult result;
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number directly; exitCode stays -1 here.
    if (rc != 0) {
        result.err = "cannot start " + argv[0];
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exitCode at -1, but its output is still collected.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = ReadFileBytes(out);
    result.err = ReadFileBytes(err);
    return result;
}
