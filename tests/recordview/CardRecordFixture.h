#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CardRecord.h"
#include "CardRecordFilter.h"
#include "DateTimeUtil.h"

class TDoorlockRecordManager;

// A small set of card-writing attempts that every search of the records window can be tried on:
// failed writes (card number 0), copies, test-window cards (empty registration identifier), a tie
// in the operating time, room keys that begin with other room keys, guest names with quotes,
// commas, a line break and LIKE's own characters, and one record older than a week.
namespace card_record_fixture {

// "Now" for the fixture: 2026-03-18 14:00. Its records lie in the week before, one 10 days back.
TDateTime Now();

struct Record {
    const char *Label;
    TDateTime OpratingTime;
    const char *RoomNo;
    const char *CardNo;
    const char *GuestName; // UTF-8
    const char *RegisterId;
    bool IsCopy;
};
const std::vector<Record> &Records();

// Adds the records through the store, in the order of Records() (so a tie keeps that order).
void AddRecords(TDoorlockRecordManager &store);

// The fixture's label of a record read back; "?" when it is none of them.
std::string LabelOf(const TCardRecord &record);
// Labels of records read back, joined by blanks.
std::string Labels(const std::vector<TCardRecord> &records);

// A search as the operator enters it: texts typed (UTF-8), the range (default: the last 7 days
// before Now()), the two check boxes; and the labels it must find, newest first.
struct FilterCase {
    const char *Name;
    const char *RoomNo = "";
    const char *CardNo = "";
    const char *GuestName = "";
    const char *RegisterId = "";
    std::optional<TDateTime> From = std::nullopt; // default: 6 days before Now(), 00:00
    std::optional<TDateTime> To = std::nullopt;   // default: Now()'s day, 23:59
    bool CopiesOnly = false;
    bool FailedOnly = false;
    const char *Expected = "";
    int ExpectedFailed = 0;
};
const std::vector<FilterCase> &FilterCases();

TDateTime DefaultFrom();
TDateTime DefaultTo();
// The reader's filter for a case: GBK texts, To at the end of its minute.
TCardRecordFilter FilterOf(const FilterCase &filterCase);

} // namespace card_record_fixture
