#pragma once

#include <memory>
#include <string>

#include "ImportTarget.h"

class TSqliteRecordEngine;
struct sqlite3_stmt;

namespace access_import {

// The SQLite Client.mdb of a desk. Opened through the store's own engine (which never creates the
// file); the transaction holds the file's write lock from the start, so the program cannot write
// between the look at the stored rows and the import's writes.
class TSqliteImportTarget : public TImportTarget {
public:
    explicit TSqliteImportTarget(const std::string &databaseFile);
    ~TSqliteImportTarget() override;

    void Begin() override;
    void ReadRooms(const std::function<void(const std::string &, std::optional<TDateTime>)> &room) override;
    void ReadRecordKeys(const std::function<void(const TRecordKey &)> &key) override;
    void AddRoom(const std::string &roomNoUtf8, std::optional<TDateTime> lastCheckInTime) override;
    void UpdateRoom(const std::string &roomNoUtf8, TDateTime lastCheckInTime) override;
    void AddRecord(const TImportedRecord &record) override;
    void Commit() override;
    void Rollback() noexcept override;

private:
    class Statement;
    std::string databaseFile_;
    std::unique_ptr<TSqliteRecordEngine> engine_;
    std::unique_ptr<Statement> insertRecord_;
};

} // namespace access_import
