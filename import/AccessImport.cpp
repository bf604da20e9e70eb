/*
 * Copies the rooms and card records of an Access file into the store that a desk uses, adding only
 * what the store lacks. RunImport takes the desk's lock, chooses the store and puts the whole
 * import into one Begin and Commit; Import does the comparing and counting. Rooms are gathered
 * first and matched by number, with the latest time winning, while records are streamed and
 * matched by key. A dry run takes the same path and counts the same way, but adds and updates
 * nothing and ends in Rollback.
 */
#include "AccessImport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "AccessFile.h"
#include "DeskLock.h"
#include "GbkText.h"
#include "ImportedRows.h"
#include "InPlaceStore.h"
#include "PgImportTarget.h"
#include "RecordStoreFactory.h"
#include "SqliteImportTarget.h"
#include "StrictText.h"

namespace access_import {

namespace {

// Records between two progress calls. A file of 4500 records reports 0, 2000, 4000 and, after the
// loop, 4500.
constexpr std::uint64_t kProgressEvery = 2000;

// Reads one table's columns by name and turns its values into what the store takes.
class TRowReader {
public:
    // Both readers are given the same counter, so the report holds one sum for the two tables.
    TRowReader(TAccessFile &file, const std::string &table, bool replace, std::size_t &replaced)
        : table_(file, table), replace_(replace), replaced_(replaced) {}

    TAccessTable &Table() { return table_; }

    // GBK, as the program would have written it.
    std::string Text(int column) {
        // Two conversions, each of which can fail or put in '?': from the file's encoding to UTF-8
        // and from there to GBK. Both add to the same count.
        const std::string utf8 = table_.Text(column, replace_, replaced_);
        auto converted = Utf8ToGbk().Convert(utf8, replace_);
        if (converted.FailedAt)
            throw EAccessError(table_.Where(column) + ": the character " +
                               DescribeCharacter(converted.FailedBytes, true) + " in \"" + utf8 +
                               "\" cannot be written in GBK (--replace-unmappable writes '?' for it)");
        replaced_ += converted.Replaced;
        return converted.Text;
    }

    std::optional<TDateTime> DateTime(int column) {
        const auto value = table_.DateTime(column);
        TDateTimeParts parts;
        // The decoding serves only as a check of the range; the value is passed on unchanged, and
        // an empty one is let through.
        if (value && !TryDecodeDateTime(*value, parts))
            throw EAccessError(table_.Where(column) + ": a date-time outside the years 1 to 9999");
        return value;
    }

    std::optional<std::int32_t> Integer(int column) {
        const auto value = table_.Number(column);
        if (!value)
            return std::nullopt;
        return static_cast<std::int32_t>(*value); // Jet's own numbers are at most 32 bits wide
    }

private:
    TAccessTable table_;
    bool replace_;
    std::size_t &replaced_;
};

// The keys of the stored records, each matched by at most one record of the file: a file that
// holds a row twice adds it twice to a store that had it not, and nothing the second time.
class TStoredKeys {
public:
    void Add(const TRecordKey &key) { keys_.push_back(key); }
    // Call it after the last Add and before the first Take: the search needs sorted keys, and
    // used_ has to match them place for place.
    void Seal() {
        std::sort(keys_.begin(), keys_.end());
        used_.assign(keys_.size(), false);
    }
    // Uses up one stored key for each match. If the store holds a key twice and the file three
    // times, the first two calls return true and the third false, so one record is added.
    bool Take(const TRecordKey &key) {
        auto [first, last] = std::equal_range(keys_.begin(), keys_.end(), key);
        for (auto it = first; it != last; ++it) {
            const auto index = static_cast<std::size_t>(it - keys_.begin());
            if (!used_[index]) {
                used_[index] = true;
                return true;
            }
        }
        return false;
    }

private:
    std::vector<TRecordKey> keys_;
    std::vector<bool> used_;
};

// A room number once, with the latest time found for it; no time when none of its rows has one.
struct TFileRoom {
    std::string RoomNoUtf8;
    std::optional<TDateTime> Time;
};

// Compared as the store keeps them, to the millisecond: a file's time that differs from the
// stored one only below that is the same time.
bool Later(const std::optional<TDateTime> &candidate, const std::optional<TDateTime> &than) {
    // A day has 86400000 milliseconds. The times 0.5 and 0.500000001 both round to 43200000, so
    // neither is later than the other.
    auto milliseconds = [](TDateTime t) { return std::llround(t * 86400000.0); };
    // An empty time is never later, and a time is later than an empty one. A room without a time
    // in the file therefore cannot overwrite a stored time.
    return candidate && (!than || milliseconds(*candidate) > milliseconds(*than));
}

// Resolves links and ".." so that two spellings of one file compare equal. If that fails, the path
// is compared as it was given.
std::string Canonical(const std::string &path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path : canonical.string();
}

// The target is null only for a dry run in place. Nothing is stored then, so each distinct room
// and every record counts as added.
void Import(TAccessFile &file, TImportTarget *target, const TImportOptions &options, TImportReport &report,
            const TImportProgress &progress) {
    std::size_t &replaced = report.Replaced;
    using Kind = TAccessTable::Kind;

    // Both tables and all their columns are looked at before anything is written.
    TRowReader rooms(file, "T_Room", options.ReplaceUnmappable, replaced);
    const int roomNo = rooms.Table().Column("RoomNo", Kind::Text);
    const int roomTime = rooms.Table().Column("LastCheckInTime", Kind::DateTime);

    TRowReader records(file, "T_IssueCardRecord", options.ReplaceUnmappable, replaced);
    auto &table = records.Table();
    const int registerId = table.Column("RegisterId", Kind::Text);
    const int cardNo = table.Column("CardNo", Kind::Text);
    const int recordRoomNo = table.Column("RoomNo", Kind::Text);
    const int cardType = table.Column("CardType", Kind::Number);
    const int lastCheckInTime = table.Column("LastCheckInTime", Kind::DateTime);
    const int checkInTime = table.Column("CheckInTime", Kind::DateTime);
    const int checkOutTime = table.Column("CheckOutTime", Kind::DateTime);
    const int isCopy = table.Column("IsCopy", Kind::Flag);
    const int guestName = table.Column("GuestName", Kind::Text);
    const int opratingTime = table.Column("OpratingTime", Kind::DateTime);

    // Rooms: few, so all of the file's at once, each at the latest time the file gives it.
    std::vector<TFileRoom> fileRooms;
    // Finds a room's place in the vector, which keeps the rooms in the order of their first rows.
    // A room listed with the times 10 and 12 gets one entry, with 12.
    std::map<std::string, std::size_t> fileRoomIndex;
    while (rooms.Table().Next()) {
        ++report.RoomsRead;
        // Goes through GBK and back, so that a character GBK cannot hold fails or turns into '?'
        // here just as it does in the records, and the number compares equal to what the store
        // returns.
        const std::string room = gbk::ToUtf8(rooms.Text(roomNo));
        const auto time = rooms.DateTime(roomTime);
        const auto [at, added] = fileRoomIndex.emplace(room, fileRooms.size());
        if (added)
            fileRooms.push_back({room, time});
        else if (Later(time, fileRooms[at->second].Time))
            fileRooms[at->second].Time = time;
    }

    std::map<std::string, std::optional<TDateTime>> storedRooms;
    TStoredKeys storedKeys;
    if (target) {
        // The store may give a room more than once; the latest time is the one to compare with.
        target->ReadRooms([&](const std::string &room, std::optional<TDateTime> time) {
            auto [at, added] = storedRooms.emplace(room, time);
            if (!added && Later(time, at->second))
                at->second = time;
        });
        target->ReadRecordKeys([&](const TRecordKey &key) { storedKeys.Add(key); });
    }
    storedKeys.Seal();

    for (const TFileRoom &room : fileRooms) {
        const auto stored = storedRooms.find(room.RoomNoUtf8);
        if (stored == storedRooms.end()) {
            // Counted whether or not anything is written, so that a dry run reports what an import
            // would do.
            ++report.RoomsAdded;
            if (target && !options.DryRun)
                target->AddRoom(room.RoomNoUtf8, room.Time);
        } else if (Later(room.Time, stored->second)) {
            ++report.RoomsUpdated;
            // Later was true, so the file's time is set and can be dereferenced.
            if (target && !options.DryRun)
                target->UpdateRoom(room.RoomNoUtf8, *room.Time);
        } else {
            ++report.RoomsKept;
        }
    }

    // Records: streamed, in the file's order.
    const std::uint64_t total = table.RowCount();
    if (progress)
        progress(0, total);
    // Starts only after the rooms have been read to their end, as both tables use the page buffer
    // of the one file handle.
    while (table.Next()) {
        ++report.RecordsRead;
        TImportedRecord record;
        record.RegisterId = records.Text(registerId);
        record.CardNo = records.Text(cardNo);
        record.RoomNo = records.Text(recordRoomNo);
        record.CardType = records.Integer(cardType);
        record.LastCheckInTime = records.DateTime(lastCheckInTime);
        record.CheckInTime = records.DateTime(checkInTime);
        record.CheckOutTime = records.DateTime(checkOutTime);
        record.IsCopy = table.Flag(isCopy);
        record.GuestName = records.Text(guestName);
        record.OpratingTime = records.DateTime(opratingTime);
        // Compares with the keys read before the import began. Records added on the way are not
        // among them, so a row that the file repeats is added again.
        if (storedKeys.Take(KeyOf(record))) {
            ++report.RecordsPresent;
        } else {
            ++report.RecordsAdded;
            if (target && !options.DryRun) {
                try {
                    target->AddRecord(record);
                } catch (const std::exception &error) {
                    // The store's error does not know the file's row, so it is put in front here.
                    // RunImport then puts the store's description before that.
                    throw std::runtime_error("table T_IssueCardRecord, row " +
                                             std::to_string(table.RowNumber()) + ": " + error.what());
                }
            }
        }
        if (progress && report.RecordsRead % kProgressEvery == 0)
            progress(report.RecordsRead, total);
    }
    if (progress)
        progress(report.RecordsRead, total);
}

} // namespace

TImportReport RunImport(const TImportOptions &options, const TImportProgress &progress) {
    const std::string &desk = options.DeskDirectory;
    // Lives until the function returns, so it covers reading the settings as well as the import
    // itself.
    TDeskLock lock(desk);
    if (lock.Acquire() == TDeskLock::Result::HeldByAnother) {
        const std::string holder =
            lock.Holder() > 0 ? " (process " + std::to_string(lock.Holder()) + ")" : "";
        throw EImportFailed("the door-lock program is running on the desk " + desk + holder +
                            "; close it, then import again");
    }

    TImportReport report;
    // The names are joined to the directory as it stands, so it must end with a separator: "/desk"
    // would give "/deskOption.ini".
    const std::string postgreSql = RecordStoreSetting(desk + "Option.ini");
    report.Store = gbk::ToUtf8(RecordStoreDescription(desk, postgreSql));
    const std::string storeFile = desk + "Client.mdb";
    // Without a PostgreSQL setting the store is Client.mdb, which may be the very Access file to
    // import.
    const bool inPlace = postgreSql.empty() && Canonical(options.AccessFile) == Canonical(storeFile);

    try {
        // Opened before the store in place is made, so that a file which is no readable Access
        // database stops the import first.
        TAccessFile file(options.AccessFile, options.Jet3Charset);
        // Declared before target, and so destroyed after it, also when an exception ends the
        // block.
        std::unique_ptr<TInPlaceStore> inPlaceStore;
        if (inPlace && !options.DryRun) {
            inPlaceStore = std::make_unique<TInPlaceStore>(storeFile, ClientSchemaSql());
            report.AccessKept = inPlaceStore->AccessFile();
        }

        // In place, a dry run looks at the empty store that the import would make.
        std::unique_ptr<TImportTarget> target;
        // A PostgreSQL setting decides first. Otherwise the store is the desk's SQLite file,
        // except in a dry run in place, where that path still holds the Access database and the
        // target stays null.
        if (!postgreSql.empty())
            target = std::make_unique<TPgImportTarget>(postgreSql);
        else if (!(inPlace && options.DryRun))
            target = std::make_unique<TSqliteImportTarget>(storeFile);
        if (target)
            target->Begin();
        Import(file, target.get(), options, report, progress);
        if (target) {
            if (options.DryRun)
                target->Rollback();
            else
                target->Commit();
        }
        // Reached only after Commit; an exception from any earlier step skips it.
        if (inPlaceStore)
            inPlaceStore->Keep();
    } catch (const EImportFailed &) {
        throw;
    } catch (const EAccessError &error) {
        // The text already names the file and the place in it, so the store is not put in front.
        // This handler has to stand before the one for std::exception, from which EAccessError
        // derives.
        throw EImportFailed(error.what());
    } catch (const std::exception &error) {
        throw EImportFailed(report.Store + ": " + error.what());
    }
    return report;
}

} // namespace access_import
