#pragma once

#include <string>
#include <vector>

#include "AccessWriter.h"
#include "RawDb.h"
#include "TestSupport.h"

namespace importtest {

using accesstest::DateTimeValue;
using accesstest::OleDate;
using accesstest::Value;
using Row = std::vector<Value>;

// A desk directory with an empty SQLite Client.mdb made from records/Client.sql.
class Desk {
public:
    Desk();
    std::string Dir() const { return dir_.Path().string() + "/"; }
    std::string File(const std::string &name) const { return dir_.File(name); }
    std::string Store() const { return File("Client.mdb"); }
    // Rows as the store shows them, without Id.
    std::vector<RawDb::Row> Records() const;
    std::vector<RawDb::Row> Rooms() const;
    void Exec(const std::string &sql) const;

private:
    TempDir dir_;
};

// A record row in the desk file's column order, with the values a card write leaves.
Row Record(const std::string &registerId, const std::string &cardNo, const std::string &room,
           const std::string &guest, DateTimeValue operating, std::int64_t isCopy = 0);

} // namespace importtest
