#pragma once

#include <memory>

class TServiceStatus;

// One card write's outcome for the service status, kept by the encoder driver for the length of
// WriteCard: failed unless marked written, whichever way the write ends (a refusal, a library code,
// an error raised).
class TCardWriteTally {
public:
    TCardWriteTally();
    ~TCardWriteTally();
    TCardWriteTally(const TCardWriteTally &) = delete;
    TCardWriteTally &operator=(const TCardWriteTally &) = delete;

    void Written() { written_ = true; }

private:
    std::shared_ptr<TServiceStatus> status_;
    bool written_ = false;
};
