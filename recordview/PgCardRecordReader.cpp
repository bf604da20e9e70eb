/*
 * Answers searches on PostgreSQL with one parameterised statement per call. The filter becomes SQL
 * conditions whose values travel apart from the text, through a Parameters object that must live
 * until Execute has run. Pages follow a key and not an offset: the caller hands back the last row
 * of a page, and the next statement starts just beyond it. Texts go out as UTF-8 and come back as
 * GBK, except SortKey, which stays in the database's own form because it is bound again for the
 * next page.
 */
#include "PgCardRecordReader.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <libpq-fe.h>

#include "CardRecordIndexes.h"
#include "GbkText.h"
#include "RecordViewText.h"

namespace {

// Values bound as $1, $2, ... in the order they are added.
class Parameters {
public:
    // "$n::type" for the value.
    std::string Add(std::string utf8, const char *type) {
        // The number is the count after adding, so a third value gives "$3::text". The placeholder
        // belongs to its value, so two Add calls in one expression may run in either order.
        values_.emplace_back(std::move(utf8));
        return "$" + std::to_string(values_.size()) + "::" + type;
    }
    const std::vector<std::optional<std::string>> &Values() const { return values_; }

private:
    std::vector<std::optional<std::string>> values_;
};

// The room as the desk names it: the key's end, or with '*' its beginning.
std::string RoomCondition(const TCardRecordFilter &filter, Parameters &parameters) {
    if (filter.RoomText().empty())
        return {};
    // One parameter used twice. In a room search for "01" the condition reads right(RoomNo,
    // length($1::text)) = $1::text, which finds "0301" and "01" but not "1".
    const std::string room = parameters.Add(gbk::ToUtf8(filter.RoomText()), "text");
    return filter.RoomIsPrefix() ? " and left(RoomNo, length(" + room + ")) = " + room
                                 : " and right(RoomNo, length(" + room + ")) = " + room;
}

std::string Conditions(const TCardRecordFilter &filter, Parameters &parameters) {
    // Both ends belong to the range. A row whose OpratingTime is null meets neither condition and
    // is never found.
    std::string sql =
        " where OpratingTime >= " + parameters.Add(record_view::StoredTime(filter.From), "timestamp") +
        " and OpratingTime <= " + parameters.Add(record_view::StoredTime(filter.To), "timestamp");
    sql += RoomCondition(filter, parameters);
    if (!filter.CardNo.empty())
        sql += " and CardNo = " + parameters.Add(gbk::ToUtf8(filter.CardNo), "text");
    if (!filter.GuestName.empty())
        sql += " and GuestName ilike " +
               parameters.Add(record_view::ContainsPattern(gbk::ToUtf8(filter.GuestName)), "text") +
               " escape '\\'";
    if (!filter.RegisterId.empty())
        sql += " and RegisterId = " + parameters.Add(gbk::ToUtf8(filter.RegisterId), "text");
    if (filter.CopiesOnly)
        sql += " and IsCopy";
    // A record with the card number '0' counts as failed, here and in CountRecords. Together with
    // a filter on another CardNo this finds nothing.
    if (filter.FailedOnly)
        sql += " and CardNo = '0'";
    return sql;
}

std::string Value(const PGresult *result, int row, int column) {
    return PQgetisnull(result, row, column) ? std::string() : std::string(PQgetvalue(result, row, column));
}

std::int64_t Integer(const PGresult *result, int row, int column) {
    // A null arrives as an empty text; from_chars then leaves value untouched, so null and
    // unreadable texts both give 0.
    const char *text = PQgetvalue(result, row, column);
    std::int64_t value = 0;
    std::from_chars(text, text + std::strlen(text), value);
    return value;
}

} // namespace

TPgCardRecordReader::TPgCardRecordReader(const std::string &connectionString)
    : connection_(connectionString, "-c default_transaction_read_only=on") {}

std::vector<TCardRecord> TPgCardRecordReader::ReadRecords(const TCardRecordFilter &filter,
                                                          const TCardRecord *after, std::size_t limit) {
    Parameters parameters;
    std::string sql =
        "select Id, OpratingTime, RoomNo, CardNo, GuestName, CheckInTime, CheckOutTime, IsCopy, "
        "LastCheckInTime, RegisterId from T_IssueCardRecord" +
        Conditions(filter, parameters);
    // The pair is compared as a whole: Id decides only between equal times. After a page ending at
    // 10:00:00 with Id 7, the next begins with Id 6 of that same time, so rows that share a time
    // are neither repeated nor lost. The comparison must name the same columns as the order by
    // below.
    if (after)
        sql += " and (OpratingTime, Id) < (" + parameters.Add(after->SortKey, "timestamp") + ", " +
               parameters.Add(std::to_string(after->Id), "bigint") + ")";
    sql += " order by OpratingTime desc, Id desc limit " + parameters.Add(std::to_string(limit), "bigint");
    const auto result = connection_.Execute(sql.c_str(), parameters.Values());
    const PGresult *rows = result.get();
    std::vector<TCardRecord> records;
    for (int row = 0; row < PQntuples(rows); ++row) {
        TCardRecord record;
        record.Id = Integer(rows, row, 0);
        // Kept with its fraction of a second. The shown time is cut to seconds: paging from
        // 10:00:00 instead of 10:00:00.123456 would lose the rows between the two.
        record.SortKey = Value(rows, row, 1);
        record.OpratingTime = record_view::ShownTime(record.SortKey);
        record.RoomNo = gbk::FromUtf8(Value(rows, row, 2));
        record.CardNo = gbk::FromUtf8(Value(rows, row, 3));
        record.GuestName = gbk::FromUtf8(Value(rows, row, 4));
        record.CheckInTime = record_view::ShownTime(Value(rows, row, 5));
        record.CheckOutTime = record_view::ShownTime(Value(rows, row, 6));
        // A boolean comes as the text "t" or "f"; a null becomes an empty text and so false.
        record.IsCopy = Value(rows, row, 7) == "t";
        record.LastCheckInTime = record_view::ShownTime(Value(rows, row, 8));
        record.RegisterId = gbk::FromUtf8(Value(rows, row, 9));
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<TCardRecordCount> TPgCardRecordReader::CountRecords(const TCardRecordFilter &filter,
                                                                  const std::function<bool()> &stop) {
    // stop is asked once, before the statement starts; from then on the count runs to its end.
    if (stop())
        return std::nullopt;
    Parameters parameters;
    const std::string sql = "select count(*), count(*) filter (where CardNo = '0') from T_IssueCardRecord" +
                            Conditions(filter, parameters);
    const auto result = connection_.Execute(sql.c_str(), parameters.Values());
    // An aggregate without group by gives exactly one row, even when no record matches, so row 0
    // is there to read.
    return TCardRecordCount{Integer(result.get(), 0, 0), Integer(result.get(), 0, 1)};
}

std::vector<TRoomRecord> TPgCardRecordReader::ReadRooms(const TCardRecordFilter &filter,
                                                        const TRoomRecord *after, std::size_t limit) {
    Parameters parameters;
    std::string sql = "select Id, RoomNo, LastCheckInTime from T_Room where RoomNo is not null" +
                      RoomCondition(filter, parameters);
    // Rooms run upwards, so the next page lies above the key, unlike the records. Only the room
    // part of the filter counts here.
    if (after)
        sql += " and (RoomNo, Id) > (" + parameters.Add(after->SortKey, "text") + ", " +
               parameters.Add(std::to_string(after->Id), "bigint") + ")";
    sql += " order by RoomNo, Id limit " + parameters.Add(std::to_string(limit), "bigint");
    const auto result = connection_.Execute(sql.c_str(), parameters.Values());
    std::vector<TRoomRecord> rooms;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        const std::string room = Value(result.get(), row, 1);
        // Filled by position: the values must follow the order of the fields in TRoomRecord.
        // RoomNo and SortKey are both strings, so a swap would still compile.
        rooms.push_back({Integer(result.get(), row, 0), gbk::FromUtf8(room),
                         record_view::ShownTime(Value(result.get(), row, 2)), room});
    }
    return rooms;
}

bool TPgCardRecordReader::IndexesMissing() {
    const auto result = connection_.Execute(CardRecordIndexesPresentSql(), {});
    return Integer(result.get(), 0, 0) < 2;
}
