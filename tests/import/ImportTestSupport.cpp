/*
 * Gives the import tests a desk with a real SQLite store, and record rows to put into an Access
 * file. Each Desk method opens the store anew.
 */
#include "ImportTestSupport.h"

namespace importtest {

Desk::Desk() {
    RawDb(Store(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).Exec(ClientSchema());
}

std::vector<RawDb::Row> Desk::Records() const {
    return RawDb(Store()).Rows(
        "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
        "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id");
}

std::vector<RawDb::Row> Desk::Rooms() const {
    return RawDb(Store()).Rows("select RoomNo, LastCheckInTime from T_Room order by Id");
}

void Desk::Exec(const std::string &sql) const {
    RawDb(Store()).Exec(sql);
}

Row Record(const std::string &registerId, const std::string &cardNo, const std::string &room,
           const std::string &guest, DateTimeValue operating, std::int64_t isCopy) {
    // Times count in days, so an hour is 1.0 / 24: 09:30 becomes 08:30. Integer 1 / 24 would be 0.
    const DateTimeValue checkIn{operating.days - 1.0 / 24};
    const DateTimeValue checkOut{operating.days + 2};
    return {registerId, cardNo, room, std::int64_t{1}, checkIn, checkIn, checkOut, isCopy, guest, operating};
}

} // namespace importtest
