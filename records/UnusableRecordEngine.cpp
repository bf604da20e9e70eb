/*
 * Answers each operation of the record engine by throwing the reason given at construction, so
 * callers treat it like an engine whose calls fail.
 */
#include "UnusableRecordEngine.h"

#include <stdexcept>
#include <utility>

TUnusableRecordEngine::TUnusableRecordEngine(std::string reason) : reason_(std::move(reason)) {}

// Being [[noreturn]], it lets the overrides that have a result type end without a return
// statement.
void TUnusableRecordEngine::Refuse() const {
    throw std::runtime_error(reason_);
}

void TUnusableRecordEngine::Open() {
    Refuse();
}

TDateTime TUnusableRecordEngine::SelectLastCheckInTime(const std::string &) {
    Refuse();
}

std::int64_t TUnusableRecordEngine::UpdateLastCheckInTime(const std::string &, TDateTime) {
    Refuse();
}

void TUnusableRecordEngine::InsertRoom(const std::string &, TDateTime) {
    Refuse();
}

void TUnusableRecordEngine::InsertIssueCardRecord(const std::string &, const std::string &,
                                                  const std::string &, std::int32_t, TDateTime, TDateTime,
                                                  TDateTime, bool, const std::string &, TDateTime) {
    Refuse();
}

TRecordEngine::TRoomTimeResult TUnusableRecordEngine::StoreRoomTimeIfNewer(const std::string &, TDateTime) {
    Refuse();
}

// Throws rather than answering false, which a caller could take to mean that the record is not
// there yet.
bool TUnusableRecordEngine::IssueCardRecordExists(const std::string &, const std::string &,
                                                  const std::string &, std::int32_t, TDateTime, TDateTime,
                                                  TDateTime, bool, const std::string &, TDateTime) {
    Refuse();
}
