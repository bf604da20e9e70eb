#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace bench {

// doorlock_floor_server started on a free port with a fixed answer; killed with the object.
class FloorServer {
public:
    explicit FloorServer(const std::string &answer);
    ~FloorServer();
    FloorServer(const FloorServer &) = delete;
    FloorServer &operator=(const FloorServer &) = delete;

    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace bench
