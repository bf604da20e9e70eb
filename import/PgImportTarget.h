#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ImportTarget.h"

class TPgRecordEngine;
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace access_import {

// The PostgreSQL store that several desks share, through the store's own engine and connection
// string. The import is one transaction among the other desks': they go on issuing cards, and a
// room that another desk adds meanwhile keeps the later of the two times.
class TPgImportTarget : public TImportTarget {
public:
    // The connection string as Option.ini holds it (GBK).
    explicit TPgImportTarget(const std::string &connectionString);
    ~TPgImportTarget() override;

    void Begin() override;
    void ReadRooms(const std::function<void(const std::string &, std::optional<TDateTime>)> &room) override;
    void ReadRecordKeys(const std::function<void(const TRecordKey &)> &key) override;
    void AddRoom(const std::string &roomNoUtf8, std::optional<TDateTime> lastCheckInTime) override;
    void UpdateRoom(const std::string &roomNoUtf8, TDateTime lastCheckInTime) override;
    void AddRecord(const TImportedRecord &record) override;
    void Commit() override;
    void Rollback() noexcept override;

private:
    struct ResultDeleter {
        void operator()(PGresult *result) const;
    };
    using Result = std::unique_ptr<PGresult, ResultDeleter>;
    Result Run(const char *sql, const std::vector<std::optional<std::string>> &values);
    void Flush();
    template <typename F> auto Guarded(F &&step);

    std::string connectionString_;
    std::unique_ptr<TPgRecordEngine> engine_; // connects as the program does
    PGconn *connection_ = nullptr;            // the engine's, holding the transaction
    std::string copyBuffer_;                  // records not yet sent, in COPY's text form
    std::size_t copyRows_ = 0;
    bool open_ = false;
};

} // namespace access_import
