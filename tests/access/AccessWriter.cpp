/*
 * Writes a whole Access (Jet) database file in one pass from tables whose rows come out of
 * callbacks. WriteAccessFile first reserves blank pages for the header, the usage maps and the
 * table definitions, then streams the catalog's rows and each table's rows into data pages, and at
 * the end rewrites the reserved pages, because page ranges and row counts are known only then.
 * Pages are numbered in the order they are appended, and the same index links a table's layout,
 * extent, map rows and definition page, with the catalog at index 0. The functions at the end
 * build ready-made content and date values.
 */
#include "AccessWriter.h"

#include "JetFormat.h"
#include "JetTable.h"
#include "JetText.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace accesstest {

namespace {

using namespace jet;

// Definition pages follow from here in the order of the layouts: the catalog on page 2, the first
// table of the content on page 3.
constexpr std::uint32_t kCatalogPage = 2;
constexpr std::uint32_t kMapPage = 1;
constexpr std::int64_t kTablesContainerId = 0x0F000001;
// The cast through 32 bits makes this -2147483646, not 2147483650, as the Flags column is a signed
// 32-bit number.
constexpr std::int64_t kSystemTableFlags = static_cast<std::int32_t>(0x80000002u);

// Pages go to the file in order; only the pages reserved at the start are written again at the end.
class PageFile {
public:
    // Empties a file that is already at the path. The format is kept by reference and must outlive
    // this object.
    PageFile(const std::string &path, const Format &format) : path_(path), format_(format) {
        file_ = std::fopen(path.c_str(), "w+b");
        if (file_ == nullptr)
            throw std::runtime_error("cannot create " + path);
        buffer_ = std::make_unique<char[]>(kBufferSize);
        // Must come before the first read or write on the stream. buffer_ has to live until
        // fclose, which holds because members are destroyed after the destructor's body has run.
        std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferSize);
    }
    // The file is still open here only when Close was not reached, as after an exception; the
    // unfinished file is then removed.
    ~PageFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
            std::remove(path_.c_str());
        }
    }
    PageFile(const PageFile &) = delete;
    PageFile &operator=(const PageFile &) = delete;

    // Writes at the current position and counts on that being the end of the file. Rewrite moves
    // the position, so all appends must come before the first Rewrite.
    std::uint32_t Append(const std::uint8_t *page) {
        Write(page);
        return next_++;
    }
    void Rewrite(std::uint32_t number, const std::vector<std::uint8_t> &page) {
        // Widened to off_t before the multiplication, so that the offset does not overflow 32 bits
        // in a large file. Page 3 of 4096 bytes starts at 12288.
        if (fseeko(file_, static_cast<off_t>(number) * format_.pageSize, SEEK_SET) != 0)
            throw std::runtime_error("cannot seek in " + path_);
        Write(page.data());
    }
    std::uint32_t NextPage() const { return next_; }
    void Close() {
        // The flush brings out write errors that were still waiting in the buffer. file_ is
        // cleared before the throw, so that the destructor does not close the stream a second
        // time.
        const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
        const bool closeFailed = std::fclose(file_) != 0;
        file_ = nullptr;
        if (failed || closeFailed) {
            std::remove(path_.c_str());
            throw std::runtime_error("cannot write " + path_);
        }
    }

private:
    static constexpr std::size_t kBufferSize = 1 << 20;
    void Write(const std::uint8_t *page) {
        if (std::fwrite(page, 1, static_cast<std::size_t>(format_.pageSize), file_) !=
            static_cast<std::size_t>(format_.pageSize))
            throw std::runtime_error("cannot write " + path_);
    }

    std::string path_;
    const Format &format_;
    std::FILE *file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::uint32_t next_ = 0;
};

// A data page being filled: rows from the end of the page down, their offsets after the header.
class PageBuilder {
public:
    explicit PageBuilder(const Format &format)
        : format_(format), page_(static_cast<std::size_t>(format.pageSize)) {
        Reset();
    }

    bool Fits(std::size_t rowSize) const {
        // The row count takes 2 bytes and each row 2 more for its offset; rows_ + 1 includes the
        // slot of the row being asked about. Add checks nothing itself, so Fits has to be asked
        // first.
        const std::size_t headerEnd = static_cast<std::size_t>(format_.rowCountOffset) + 2 + 2 * (rows_ + 1);
        return rows_ < static_cast<std::size_t>(format_.maxRowsPerPage) && headerEnd + rowSize <= low_;
    }
    // Returns the row's number on the page.
    unsigned Add(const std::string &row) {
        // The first row, of 100 bytes on a page of 4096, starts at 3996; the next one ends where
        // this one starts.
        low_ -= row.size();
        std::memcpy(page_.data() + low_, row.data(), row.size());
        Put16(page_.data() + format_.rowCountOffset + 2 + 2 * rows_, static_cast<unsigned>(low_));
        return static_cast<unsigned>(rows_++);
    }
    bool Empty() const { return rows_ == 0; }
    // Fills in the header and returns a pointer into page_, whose content is good until the next
    // Reset.
    const std::uint8_t *Finish(std::uint32_t tablePage) {
        std::uint8_t *p = page_.data();
        p[0] = 0x01;
        p[1] = 0x01;
        const std::size_t headerEnd = static_cast<std::size_t>(format_.rowCountOffset) + 2 + 2 * rows_;
        // The free space is the gap between the end of the offset list and the lowest row.
        Put16(p + 2, static_cast<unsigned>(low_ - headerEnd));
        Put32(p + 4, tablePage);
        Put16(p + format_.rowCountOffset, static_cast<unsigned>(rows_));
        return p;
    }
    void Reset() {
        // Zeroed, so that bytes of the previous page's rows do not end up in the gap of the next
        // page.
        std::fill(page_.begin(), page_.end(), 0);
        rows_ = 0;
        low_ = page_.size();
    }
    std::vector<std::uint8_t> Page() const { return page_; }

private:
    const Format &format_;
    std::vector<std::uint8_t> page_;
    std::size_t rows_ = 0;
    std::size_t low_ = 0;
};

// A first page and a count are enough, because nothing else is appended to the file while
// WriteRows runs for a table.
struct TableExtent {
    std::uint32_t firstPage = 0;
    std::uint32_t pageCount = 0;
    std::uint32_t rows = 0;
};

// Streams one table's rows into consecutive data pages.
TableExtent WriteRows(PageFile &file, const Format &format, std::uint32_t tablePage, TableLayout &layout,
                      TextEncoder &text, const RowSource &next) {
    TableExtent extent;
    extent.firstPage = file.NextPage();
    PageBuilder page(format);
    std::vector<Value> row;
    std::string packed;
    auto flush = [&] {
        file.Append(page.Finish(tablePage));
        ++extent.pageCount;
        page.Reset();
    };
    for (;;) {
        row.clear();
        if (!next(row))
            break;
        // Adds the table and the row to the message. extent.rows counts the rows already stored,
        // so 1 more is this row's number, counted from 1.
        try {
            layout.PackRow(row, text, packed);
        } catch (const std::runtime_error &error) {
            throw std::runtime_error("table " + layout.Name() + ", row " + std::to_string(extent.rows + 1) +
                                     ": " + error.what());
        }
        // A row is not split over pages: if it does not fit, the page goes out with its gap and
        // the row opens the next one.
        if (!page.Fits(packed.size()))
            flush();
        page.Add(packed);
        ++extent.rows;
    }
    // A table without rows gets no data page: pageCount stays 0, and firstPage is just the next
    // free number.
    if (!page.Empty())
        flush();
    return extent;
}

// A table's usage map: inline (a start page and a bitmap) when its pages fit, else a list of map
// pages (type 0x05), each a bitmap of a fixed stretch of the file, appended to the file.
std::string UsageMap(PageFile &file, const Format &format, const TableExtent &extent) {
    // One bit for each page: a bitmap of 64 bytes, for instance, would cover 512 pages.
    const std::size_t inlineBits = static_cast<std::size_t>(format.mapBitmapBytes) * 8;
    if (extent.pageCount <= inlineBits) {
        std::string map(1 + 4 + static_cast<std::size_t>(format.mapBitmapBytes), '\0');
        auto *p = reinterpret_cast<std::uint8_t *>(map.data());
        Put32(p + 1, extent.firstPage);
        // Bit i stands for page firstPage + i, so the page 10 after the first is bit 2 of the
        // second bitmap byte.
        for (std::uint32_t i = 0; i < extent.pageCount; ++i)
            p[5 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        return map;
    }
    std::string map(1 + 4 * static_cast<std::size_t>(format.mapPagePointers), '\0');
    auto *p = reinterpret_cast<std::uint8_t *>(map.data());
    p[0] = 0x01;
    // A map page has 4 bytes before its bitmap, so at 4096 bytes it covers 4092 * 8 = 32736 pages.
    const std::uint32_t span = static_cast<std::uint32_t>(format.pageSize - 4) * 8;
    const std::uint32_t last = extent.firstPage + extent.pageCount - 1;
    std::vector<std::uint8_t> mapPage(static_cast<std::size_t>(format.pageSize));
    // Here bits count from the start of the file's stretch, not from the table's first page: page
    // n belongs to map page n / span, at bit n % span. A table on pages 5 to 40004 with a span of
    // 32736 needs indexes 0 and 1, and the second ends at bit 7268. Pointers of stretches without
    // pages of the table stay 0.
    for (std::uint32_t index = extent.firstPage / span; index <= last / span; ++index) {
        // The row has room for just this many pointers, so the check must come before the slot is
        // written.
        if (index >= static_cast<std::uint32_t>(format.mapPagePointers))
            throw std::runtime_error("file too large for a usage map");
        std::fill(mapPage.begin(), mapPage.end(), 0);
        mapPage[0] = 0x05;
        mapPage[1] = 0x01;
        // The table's range clipped to the stretch that this map page covers.
        const std::uint32_t from = std::max(extent.firstPage, index * span);
        const std::uint32_t to = std::min(last, index * span + span - 1);
        for (std::uint32_t page = from; page <= to; ++page) {
            const std::uint32_t bit = page - index * span;
            mapPage[4 + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        // Map pages are appended after the rows of all tables, so they do not break up a table's
        // run of data pages.
        Put32(p + 1 + 4 * index, file.Append(mapPage.data()));
    }
    return map;
}

// Pages with free space: none are offered, so a program adding rows takes new pages.
std::string FreeSpaceMap(const Format &format) {
    return std::string(1 + 4 + static_cast<std::size_t>(format.mapBitmapBytes), '\0');
}

// CatalogRow gives its values in this column order, so the two must change together.
TableLayout CatalogLayout(const Format &format) {
    std::vector<ColumnDef> columns = {
        {"Id", kLong},    {"ParentId", kLong},       {"Name", kText, false, 128},
        {"Type", kInt},   {"DateCreate", kDateTime}, {"DateUpdate", kDateTime},
        {"Flags", kLong}, {"LvProp", kOle},
    };
    return TableLayout(format, "MSysObjects", std::move(columns), true);
}

// The Id is the number of the table's definition page, which ties the catalog row to the table.
std::vector<Value> CatalogRow(std::uint32_t page, const std::string &name, std::int64_t flags) {
    const DateTimeValue created = OleDate(2000, 1, 1);
    return {std::int64_t{page}, kTablesContainerId, name, std::int64_t{1}, created, created, flags,
            std::monostate{}};
}

} // namespace

void WriteAccessFile(const std::string &path, const StreamContent &content) {
    const Format &format = FormatFor(content.version);
    // Starts with the catalog's own name, so that no table can take it. The names are checked
    // before PageFile empties the path, so a bad one leaves an existing file as it was.
    std::set<std::string> names{"MSysObjects"};
    for (const StreamTable &table : content.tables)
        if (table.name.empty() || !names.insert(table.name).second)
            throw std::runtime_error("table names must be given and distinct: " + table.name);

    TextEncoder text(content.version, content.compressText, content.jet3Charset);
    // Catalog rows are plain texts whatever the data's form, as Access writes them.
    TextEncoder plainText(content.version, false, content.jet3Charset);
    // The catalog is at 0, so content.tables[i] has its layout, extent and map rows at i + 1.
    std::vector<TableLayout> layouts;
    layouts.push_back(CatalogLayout(format));
    for (const StreamTable &table : content.tables) {
        std::vector<ColumnDef> columns;
        for (const Column &column : table.columns)
            columns.push_back(ToColumnDef(column));
        layouts.emplace_back(format, table.name, std::move(columns), false);
    }

    PageFile file(path, format);
    // Page 0 header, page 1 usage maps, then one definition page per table, the catalog's first.
    const std::vector<std::uint8_t> blank(static_cast<std::size_t>(format.pageSize), 0);
    // With two tables this reserves pages 0 to 4: the header, the maps and three definitions. The
    // catalog's rows then start on page 5.
    for (std::size_t i = 0; i < 2 + layouts.size(); ++i)
        file.Append(blank.data());
    auto tablePage = [](std::size_t index) { return kCatalogPage + static_cast<std::uint32_t>(index); };

    std::vector<TableExtent> extents;
    std::vector<std::vector<Value>> catalog;
    catalog.push_back(CatalogRow(kCatalogPage, "MSysObjects", kSystemTableFlags));
    for (std::size_t i = 0; i < content.tables.size(); ++i)
        catalog.push_back(CatalogRow(tablePage(i + 1), content.tables[i].name, 0));
    // Lives outside the callback, which WriteRows calls once for each row until it returns false.
    std::size_t catalogIndex = 0;
    extents.push_back(
        WriteRows(file, format, kCatalogPage, layouts[0], plainText, [&](std::vector<Value> &row) {
            if (catalogIndex == catalog.size())
                return false;
            row = catalog[catalogIndex++];
            return true;
        }));
    for (std::size_t i = 0; i < content.tables.size(); ++i)
        extents.push_back(
            WriteRows(file, format, tablePage(i + 1), layouts[i + 1], text, content.tables[i].nextRow));

    PageBuilder maps(format);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mapRows;
    for (const TableExtent &extent : extents) {
        const std::string used = UsageMap(file, format, extent);
        const std::string free = FreeSpaceMap(format);
        // Fits counts the offset slot of one row only; the 2 added here are for the second row's
        // slot.
        if (!maps.Fits(used.size() + free.size() + 2))
            throw std::runtime_error("too many tables for one usage map page");
        const unsigned usedRow = maps.Add(used);
        const unsigned freeRow = maps.Add(free);
        // A row reference holds the page number above the lowest byte and the row in it: row 3 of
        // page 1 is 259. Each table takes two rows in turn, 0 and 1 for the catalog, 2 and 3 for
        // the next.
        mapRows.emplace_back(kMapPage << 8 | usedRow, kMapPage << 8 | freeRow);
    }
    // Called for the header it writes into the page, which Page then copies; the returned pointer
    // is not needed.
    maps.Finish(0);
    file.Rewrite(kMapPage, maps.Page());
    for (std::size_t i = 0; i < layouts.size(); ++i)
        file.Rewrite(tablePage(i), layouts[i].DefinitionPage(plainText, extents[i].rows, mapRows[i].first,
                                                             mapRows[i].second, content.compressText));
    file.Rewrite(0, HeaderPage(format, content.version == JetVersion::Jet4 ? 1252 : text.CodePage()));
    // Has to be reached for the file to stay: on an exception before this, the destructor of
    // PageFile removes it.
    file.Close();
}

void WriteAccessFile(const std::string &path, const FileContent &content) {
    StreamContent stream;
    stream.version = content.version;
    stream.compressText = content.compressText;
    stream.jet3Charset = content.jet3Charset;
    for (const Table &table : content.tables) {
        // Shared, because a std::function may be copied and the copies must go on from the same
        // position. The rows are only pointed to, which is enough as the call below finishes
        // before content can go away.
        auto index = std::make_shared<std::size_t>(0);
        const std::vector<std::vector<Value>> *rows = &table.rows;
        stream.tables.push_back({table.name, table.columns, [index, rows](std::vector<Value> &row) {
                                     if (*index == rows->size())
                                         return false;
                                     row = (*rows)[(*index)++];
                                     return true;
                                 }});
    }
    WriteAccessFile(path, stream);
}

std::vector<Column> DeskRoomColumns() {
    return {{"RoomNo", ColumnType::Text, 50}, {"LastCheckInTime", ColumnType::DateTime}};
}

// DeskFile puts the Id in front itself, so the records passed to it start with RegisterId and have
// ten values.
std::vector<Column> DeskRecordColumns() {
    return {
        {"Id", ColumnType::AutoNumber},         {"RegisterId", ColumnType::Text, 50},
        {"CardNo", ColumnType::Text, 50},       {"RoomNo", ColumnType::Text, 50},
        {"CardType", ColumnType::Long},         {"LastCheckInTime", ColumnType::DateTime},
        {"CheckInTime", ColumnType::DateTime},  {"CheckOutTime", ColumnType::DateTime},
        {"IsCopy", ColumnType::Boolean},        {"GuestName", ColumnType::Text, 50},
        {"OpratingTime", ColumnType::DateTime},
    };
}

FileContent DeskFile(std::vector<std::vector<Value>> rooms, std::vector<std::vector<Value>> records,
                     JetVersion version) {
    FileContent content;
    content.version = version;
    // The Id comes first and is numbered by the writer.
    for (std::vector<Value> &record : records) {
        // One default value holds the place of the Id. The records were passed by value, so moving
        // out of them leaves the caller's own alone unless they were moved in.
        std::vector<Value> withId(1);
        withId.reserve(record.size() + 1);
        std::move(record.begin(), record.end(), std::back_inserter(withId));
        record = std::move(withId);
    }
    content.tables.push_back({"T_Room", DeskRoomColumns(), std::move(rooms)});
    content.tables.push_back({"T_IssueCardRecord", DeskRecordColumns(), std::move(records)});
    return content;
}

DateTimeValue OleDate(int y, int mo, int d, int h, int mi, int s, int ms) {
    // Days from the civil date (proleptic Gregorian), counted from 1899-12-30.
    const int yy = mo <= 2 ? y - 1 : y;
    // Years are counted from March, which puts the leap day last, and grouped in eras of 400 years
    // or 146097 days. The -399 makes the division round down for negative years.
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const int yoe = yy - era * 400;
    // Days since 1 March, which is 0; 1 January is 306. For 2000-01-01, yy is 1999, era 4, yoe 399
    // and doe 146037, which gives 10957 days since 1970.
    const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long days = static_cast<long>(era) * 146097 + doe - 719468; // since 1970-01-01
    // 1970-01-01 is day 25569 counted from 1899-12-30, so 2000-01-01 becomes 36526.
    const long oleDays = days + 25569;
    // The part of the day that has passed: 06:00 gives 0.25. On 1899-12-29, which is day -1, the
    // same time comes out as -1.25.
    const double fraction = (((h * 60.0 + mi) * 60.0 + s) * 1000.0 + ms) / 86400000.0;
    // Before the epoch the fraction still counts forward from midnight, away from zero.
    return {oleDays >= 0 ? static_cast<double>(oleDays) + fraction : static_cast<double>(oleDays) - fraction};
}

} // namespace accesstest
