/*
 * Runs the server program as a child process for the object's lifetime; construction finishes only
 * once WaitUntilListening succeeds, so callers can connect straight away.
 */
#include "FloorServer.h"

#include <csignal>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "BenchNet.h"

namespace bench {

FloorServer::FloorServer(const std::string &answer) : port_(FreeLoopbackPort()) {
    const std::string program = DOORLOCK_BENCH_TOOL_DIR "/doorlock_floor_server";
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("cannot fork");
    // execv returns only on failure; _exit then ends the child without running the parent's exit
    // handlers or flushing its copied stdio buffers.
    if (pid_ == 0) {
        char *const argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(port.c_str()),
                              const_cast<char *>(answer.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    if (!WaitUntilListening(port_, std::chrono::seconds(10)))
        throw std::runtime_error("the floor server does not listen: " + program);
}

FloorServer::~FloorServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

} // namespace bench
