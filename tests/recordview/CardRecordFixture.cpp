/*
 * Holds one small set of card records and a table of searches over it, each with the labels it
 * must find. AddRecords writes the records through the store, FilterOf turns a search into the
 * reader's filter, and Labels turns what a reader returns back into letters to compare with the
 * table. Times are fixed dates, so results do not depend on the clock. Records and searches hang
 * together: a changed or added record can alter the expected labels and failed counts of many
 * searches.
 */
#include "CardRecordFixture.h"

#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"

namespace card_record_fixture {

namespace {

// A TDateTime counts in days, so daysBack is simply subtracted and the time of day stays: At(1,
// 22, 30) is 2026-03-17 22:30.
TDateTime At(int daysBack, int hour, int minute, int second = 0, int ms = 0) {
    return EncodeDateTime(2026, 3, 18, hour, minute, second, ms) - daysBack;
}

// The literals are UTF-8 while the store and the filter work in GBK, so text that may be Chinese
// has to pass through here first.
std::string G(const char *utf8) {
    return gbk::FromUtf8(utf8);
}

} // namespace

TDateTime Now() {
    return At(0, 14, 0);
}

const std::vector<Record> &Records() {
    // Built on first use and kept until the program ends, so references to it stay valid. Record o
    // lies 1 ms before n, at 2026-03-11 23:59:59.999 against 2026-03-12 00:00, so a range that
    // starts at n's time must leave o out.
    static const std::vector<Record> records = {
        {"a", At(0, 9, 0), "0101801", "3001", "张三", "R1001", false},
        {"b", At(0, 9, 5), "0101801", "3002", "张三", "R1001", true},
        {"c", At(0, 10, 0), "0101802", "0", "李四", "R1002", false},
        {"d", At(0, 10, 0), "0101802", "3003", "李四", "R1002", false},
        {"e", At(1, 22, 30), "0201808", "3004", "O'Brien, Pat", "R1003", false},
        {"f", At(1, 22, 31), "0201808", "3005", "\"Doc\" Smith", "R1003", true},
        {"g", At(2, 8, 0), "000101", "3006", "Test", "", false},
        {"h", At(2, 8, 1), "000101", "0", "Test", "", true},
        {"i", At(3, 12, 0), "0201809", "3007", "王五", "R1004", false},
        {"j", At(10, 12, 0), "0101801", "2999", "赵六", "R0999", false},
        {"k", At(0, 11, 0), "01018010", "3008", "Line\nBreak", "R1005", false},
        {"l", At(0, 11, 30), "0101801", "3009", "50%_off", "R1006", false},
        {"m", At(1, 9, 0), "0202", "3010", "smith", "R1007", false},
        {"n", At(6, 0, 0), "0303", "3011", "钱七", "R1008", false},
        {"o", At(7, 23, 59, 59, 999), "0303", "3012", "钱七", "R1008", false},
        // A PMS card whose request left the registration identifier empty; its number is above
        // 7FFFFFFF, so negative.
        {"p", At(4, 15, 0), "010203", "-2023406815", "孙八", "", false},
    };
    return records;
}

void AddRecords(TDoorlockRecordManager &store) {
    for (const Record &record : Records()) {
        // Half an hour as a fraction of a day: l, written at 11:30, gets a stay from 11:00 to
        // 11:00 the next day.
        const TDateTime stayStart = record.OpratingTime - 0.5 / 24;
        // The start is passed twice, first as the last check-in time and then as the check-in
        // time, so both read back the same for these records.
        store.AddIssueCardRecord(record.RegisterId, record.CardNo, G(record.RoomNo), 1, stayStart, stayStart,
                                 stayStart + 1, record.IsCopy, G(record.GuestName), record.OpratingTime);
    }
}

std::string LabelOf(const TCardRecord &record) {
    // Room, card number and time to the second together single out one record: c and h both have
    // card 0 but different rooms, c and d share room and time but not the card. A new record needs
    // a combination of its own, or the first match wins.
    for (const Record &candidate : Records())
        if (record.RoomNo == G(candidate.RoomNo) && record.CardNo == candidate.CardNo &&
            record.OpratingTime == FormatDateTime("yyyy-mm-dd hh:nn:ss", candidate.OpratingTime))
            return candidate.Label;
    return "?";
}

std::string Labels(const std::vector<TCardRecord> &records) {
    std::string labels;
    // A blank goes before each label but the first; no records give an empty text, which is what a
    // search that finds nothing expects.
    for (const TCardRecord &record : records)
        labels += (labels.empty() ? "" : " ") + LabelOf(record);
    return labels;
}

TDateTime DefaultFrom() {
    // With DefaultTo this spans seven calendar days, 12 to 18 March, both included.
    return EncodeDateTime(2026, 3, 12);
}

TDateTime DefaultTo() {
    return EncodeDateTime(2026, 3, 18, 23, 59);
}

const std::vector<FilterCase> &FilterCases() {
    // The first search must stay first: the export tests take it by index and count on its 14
    // rows. Room text without a star has to match the end of the key: 01 finds 0101801 and 000101
    // but not 01018010, while 0101801* finds that one too. Of two records with the same time the
    // one added later comes first, so d stands before c.
    static const std::vector<FilterCase> cases = {
        FilterCase{.Name = "the last 7 days", .Expected = "l k d c b a f e m h g i p n", .ExpectedFailed = 2},
        FilterCase{.Name = "room key exactly", .RoomNo = "0101801", .Expected = "l b a"},
        FilterCase{.Name = "room number alone, on every building and floor",
                   .RoomNo = "01",
                   .Expected = "l b a h g",
                   .ExpectedFailed = 1},
        FilterCase{.Name = "room number alone", .RoomNo = "808", .Expected = "f e"},
        FilterCase{.Name = "floor and room", .RoomNo = "1801", .Expected = "l b a"},
        FilterCase{.Name = "floor and room, in every building", .RoomNo = "0203", .Expected = "p"},
        FilterCase{.Name = "the middle of a key finds nothing", .RoomNo = "0180", .Expected = ""},
        FilterCase{.Name = "longer than every key", .RoomNo = "990101801", .Expected = ""},
        FilterCase{.Name = "room key prefix", .RoomNo = "0101801*", .Expected = "l k b a"},
        FilterCase{.Name = "room key prefix of a building", .RoomNo = "02*", .Expected = "f e m i"},
        FilterCase{.Name = "a star alone is any room",
                   .RoomNo = "*",
                   .Expected = "l k d c b a f e m h g i p n",
                   .ExpectedFailed = 2},
        FilterCase{.Name = "room key over a month",
                   .RoomNo = "0101801",
                   .From = EncodeDateTime(2026, 2, 16),
                   .Expected = "l b a j"},
        FilterCase{.Name = "card number", .CardNo = "3004", .Expected = "e"},
        FilterCase{.Name = "negative card number", .CardNo = "-2023406815", .Expected = "p"},
        FilterCase{.Name = "card number 0", .CardNo = "0", .Expected = "c h", .ExpectedFailed = 2},
        FilterCase{.Name = "guest name contained, in any case", .GuestName = "SMITH", .Expected = "f m"},
        FilterCase{.Name = "guest name with a quote and a comma", .GuestName = "O'Brien,", .Expected = "e"},
        FilterCase{.Name = "guest name with double quotes", .GuestName = "\"Doc\"", .Expected = "f"},
        FilterCase{.Name = "LIKE's own characters are plain", .GuestName = "%_", .Expected = "l"},
        FilterCase{.Name = "guest name with a line break", .GuestName = "Line", .Expected = "k"},
        FilterCase{.Name = "Chinese guest name", .GuestName = "张", .Expected = "b a"},
        FilterCase{.Name = "test-window cards by their name",
                   .GuestName = "test",
                   .Expected = "h g",
                   .ExpectedFailed = 1},
        FilterCase{.Name = "registration identifier", .RegisterId = "R1001", .Expected = "b a"},
        FilterCase{.Name = "copies only", .CopiesOnly = true, .Expected = "b f h", .ExpectedFailed = 1},
        FilterCase{.Name = "failed only", .FailedOnly = true, .Expected = "c h", .ExpectedFailed = 2},
        FilterCase{.Name = "copies and failed",
                   .CopiesOnly = true,
                   .FailedOnly = true,
                   .Expected = "h",
                   .ExpectedFailed = 1},
        FilterCase{.Name = "room prefix and failed",
                   .RoomNo = "0101*",
                   .FailedOnly = true,
                   .Expected = "c",
                   .ExpectedFailed = 1},
        FilterCase{.Name = "guest name and copies", .GuestName = "张", .CopiesOnly = true, .Expected = "b"},
        FilterCase{.Name = "registration and room prefix",
                   .RoomNo = "0201*",
                   .RegisterId = "R1003",
                   .Expected = "f e"},
        FilterCase{.Name = "one day",
                   .From = EncodeDateTime(2026, 3, 17),
                   .To = EncodeDateTime(2026, 3, 17, 23, 59),
                   .Expected = "f e m"},
        FilterCase{.Name = "one minute, both ends included",
                   .From = EncodeDateTime(2026, 3, 18, 10, 0),
                   .To = EncodeDateTime(2026, 3, 18, 10, 0),
                   .Expected = "d c",
                   .ExpectedFailed = 1},
        FilterCase{.Name = "the range's edges to the millisecond",
                   .From = EncodeDateTime(2026, 3, 10),
                   .To = EncodeDateTime(2026, 3, 12),
                   .Expected = "n o"},
        FilterCase{.Name = "an empty range",
                   .From = EncodeDateTime(2026, 3, 18),
                   .To = EncodeDateTime(2026, 3, 17),
                   .Expected = ""},
        FilterCase{.Name = "nothing found", .RoomNo = "9999", .Expected = ""},
        FilterCase{.Name = "values are bound, not pasted",
                   .RoomNo = "0101801' or '1'='1",
                   .GuestName = "'; drop table T_IssueCardRecord; --",
                   .Expected = ""},
    };
    return cases;
}

TCardRecordFilter FilterOf(const FilterCase &filterCase) {
    TCardRecordFilter filter;
    filter.RoomNo = G(filterCase.RoomNo);
    filter.CardNo = G(filterCase.CardNo);
    filter.GuestName = G(filterCase.GuestName);
    filter.RegisterId = G(filterCase.RegisterId);
    filter.From = filterCase.From.value_or(DefaultFrom());
    // To is entered to the minute, so 59.999 seconds, as a fraction of a day, stretch it to that
    // minute's end. From and To both at 10:00 give 10:00:00.000 to 10:00:59.999, which takes in c
    // and d.
    filter.To = filterCase.To.value_or(DefaultTo()) + 59.999 / 86400;
    filter.CopiesOnly = filterCase.CopiesOnly;
    filter.FailedOnly = filterCase.FailedOnly;
    return filter;
}

} // namespace card_record_fixture
