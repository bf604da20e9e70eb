#pragma once

#include <functional>
#include <optional>
#include <string>

#include "DateTimeUtil.h"
#include "ImportedRows.h"

namespace access_import {

// The desk's record store as the import writes it: one transaction from Begin to Commit; anything
// that fails before Commit leaves the store as it was. Failures throw std::exception with a text
// fit for the operator (UTF-8).
class TImportTarget {
public:
    virtual ~TImportTarget() = default;

    // Connects and opens the transaction.
    virtual void Begin() = 0;
    // Each room with the latest of its stored times (nullopt: none stored, or no date-time). Room
    // keys are the store's UTF-8 texts.
    virtual void
    ReadRooms(const std::function<void(const std::string &, std::optional<TDateTime>)> &room) = 0;
    // The key of every stored T_IssueCardRecord row.
    virtual void ReadRecordKeys(const std::function<void(const TRecordKey &)> &key) = 0;

    virtual void AddRoom(const std::string &roomNoUtf8, std::optional<TDateTime> lastCheckInTime) = 0;
    // Every row of the room takes the time.
    virtual void UpdateRoom(const std::string &roomNoUtf8, TDateTime lastCheckInTime) = 0;
    virtual void AddRecord(const TImportedRecord &record) = 0;

    virtual void Commit() = 0;
    // Ends the transaction without a trace; never throws.
    virtual void Rollback() noexcept = 0;
};

} // namespace access_import
