#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "StatusSnapshot.h"

class TServiceStatus;

// One request's outcome for the service status, kept by the handler for the length of Execute. A
// request that leaves without an answer (an error escaping Execute, a type that names no operation)
// counts as such.
class TRequestTally {
public:
    TRequestTally();
    ~TRequestTally();
    TRequestTally(const TRequestTally &) = delete;
    TRequestTally &operator=(const TRequestTally &) = delete;

    // The request's trimmed type attribute.
    void Kind(const std::string &type);
    // The response's ResultCode once it has been sent; empty when nothing was sent.
    void Answered(const std::string &resultCode);

private:
    std::shared_ptr<TServiceStatus> status_;
    std::chrono::steady_clock::time_point start_;
    TRequestKind kind_ = TRequestKind::Other;
    bool done_ = false;
};
