#pragma once

#include <cstdint>
#include <memory>

class TServiceStatus;

// One record-store operation's outcome for the service status, kept by the store for the length of
// the operation, under its lock. The store notes each error it logs (NoteStoreFailure, StatusNotes.h);
// an operation that noted none and raised none worked.
class TStoreCallTally {
public:
    TStoreCallTally();
    ~TStoreCallTally();
    TStoreCallTally(const TStoreCallTally &) = delete;
    TStoreCallTally &operator=(const TStoreCallTally &) = delete;

private:
    std::shared_ptr<TServiceStatus> status_;
    std::uint64_t failuresBefore_ = 0;
    int exceptionsBefore_ = 0;
};
