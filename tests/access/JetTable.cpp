/*
 * Turns column definitions and rows of values into the bytes of a Jet table. ToColumnDef checks
 * and translates a column, the TableLayout constructor then gives each column its place, and
 * PackRow and DefinitionPage both work from those places, so rows and definition agree. PackRow
 * builds a row from front to back: column count, fixed part, variable data, then the tail from
 * PackTail. The layout also keeps the AutoNumber counter and two scratch buffers that PackRow
 * changes on each call, so one layout cannot pack two rows at once. DefinitionPage reads that
 * counter and therefore has to come after the last row.
 */
#include "JetTable.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace accesstest::jet {

namespace {

constexpr std::uint8_t kFlagFixed = 0x01;
constexpr std::uint8_t kFlagNullable = 0x02;
constexpr std::uint8_t kFlagAutoLong = 0x04;
constexpr unsigned kSortGeneral = 0x0409;
// Bytes reserved before a memo's text; PackRow fills only the first four and leaves the rest zero.
constexpr std::size_t kMemoHeader = 12;

// A result of -1 means the column belongs to the variable part. Zero is a real fixed size, so
// callers must test for >= 0 and not for > 0, or Boolean columns would land among the variable
// ones.
int FixedSizeOf(TypeCode type) {
    switch (type) {
    case kBool:
        return 0; // kept in the null mask
    case kInt:
        return 2;
    case kLong:
        return 4;
    case kDateTime:
        return 8;
    default:
        return -1;
    }
}

// Rejects a value outside low..high instead of letting Put16 or Put32 cut it down silently: 40000
// in an Integer column throws rather than being stored as -25536.
std::int64_t IntegerValue(const Value &value, std::int64_t low, std::int64_t high, const ColumnDef &column) {
    const auto *number = std::get_if<std::int64_t>(&value);
    if (number == nullptr)
        throw std::runtime_error("column " + column.name + ": a number is needed");
    if (*number < low || *number > high)
        throw std::runtime_error("column " + column.name + ": " + std::to_string(*number) + " out of range");
    return *number;
}

// The encoder does not know which column it is working for, so its error is caught and thrown
// again with the column name in front.
std::size_t EncodeText(TextEncoder &text, const ColumnDef &column, const std::string &value,
                       std::string &out) {
    try {
        return text.Encode(value, out);
    } catch (const std::runtime_error &error) {
        throw std::runtime_error("column " + column.name + ": " + error.what());
    }
}

} // namespace

// Only name, type, length and the AutoNumber flag are set here; the place in the row keeps its
// defaults until a TableLayout takes the column over.
ColumnDef ToColumnDef(const Column &column) {
    ColumnDef def;
    def.name = column.name;
    switch (column.type) {
    case ColumnType::Text:
        if (column.textLength < 1 || column.textLength > 255)
            throw std::runtime_error("column " + column.name + ": text length must be 1-255");
        def.type = kText;
        def.textLength = column.textLength;
        break;
    case ColumnType::Memo:
        def.type = kMemo;
        break;
    case ColumnType::Long:
        def.type = kLong;
        break;
    case ColumnType::Integer:
        def.type = kInt;
        break;
    case ColumnType::Boolean:
        def.type = kBool;
        break;
    case ColumnType::DateTime:
        def.type = kDateTime;
        break;
    case ColumnType::AutoNumber:
        // An AutoNumber is stored as a plain Long. The flag alone makes PackRow supply missing
        // values and DefinitionPage mark the column.
        def.type = kLong;
        def.autoNumber = true;
        break;
    }
    return def;
}

// Keeps a reference to the format, so the format must outlive the layout; the ones FormatFor
// returns are static and do. Offsets follow column order: for Long, Boolean, Integer they are 0, 4
// and 4, with a fixed part of 6 bytes, because the Boolean takes no room.
TableLayout::TableLayout(const Format &format, std::string name, std::vector<ColumnDef> columns, bool system)
    : format_(format), name_(std::move(name)), columns_(std::move(columns)), system_(system) {
    // The upper limit also lets the column count fit the single byte that a Jet 3 row has for it.
    if (columns_.empty() || columns_.size() > 255)
        throw std::runtime_error("table " + name_ + ": 1-255 columns are needed");
    int number = 0;
    for (ColumnDef &column : columns_) {
        column.number = number++;
        const int fixedSize = FixedSizeOf(column.type);
        if (fixedSize >= 0) {
            column.fixed = true;
            column.fixedOffset = fixedSize_;
            column.size = fixedSize;
            fixedSize_ += fixedSize;
        } else {
            column.varIndex = varCount_++;
            // A limit in bytes: Text of 50 characters gives 100 in Jet 4 and 50 in Jet 3. A memo
            // has no limit here and gets 0.
            column.size = column.type == kText ? column.textLength * (format_.jet4 ? 2 : 1) : 0;
        }
        hasAutoNumber_ = hasAutoNumber_ || column.autoNumber;
    }
    varOffsets_.resize(static_cast<std::size_t>(varCount_));
    // One bit per column, rounded up to whole bytes: 10 columns need 2.
    mask_.resize((columns_.size() + 7) / 8);
}

// If this throws, out holds a half-built row and must not be used, and an AutoNumber already
// handed out for the row is not taken back. The next call starts by clearing out.
void TableLayout::PackRow(const std::vector<Value> &row, TextEncoder &text, std::string &out) {
    if (row.size() != columns_.size())
        throw std::runtime_error("table " + name_ + ": a row has " + std::to_string(row.size()) +
                                 " values for " + std::to_string(columns_.size()) + " columns");
    out.clear();
    const std::size_t countSize = format_.jet4 ? 2 : 1;
    // The fixed part is created whole and zeroed, so a null column leaves zeros in its place and
    // the columns after it keep their offsets.
    out.resize(countSize + static_cast<std::size_t>(fixedSize_), '\0');
    out[0] = static_cast<char>(columns_.size() & 0xff);
    if (format_.jet4)
        out[1] = static_cast<char>(columns_.size() >> 8);
    // The mask still holds the bits of the previous row.
    std::fill(mask_.begin(), mask_.end(), 0);
    auto setBit = [this](const ColumnDef &column) {
        // A set bit means the column has a value. Column 10 is bit 2 of byte 1.
        mask_[static_cast<std::size_t>(column.number / 8)] |=
            static_cast<std::uint8_t>(1u << (column.number % 8));
    };

    // Fixed columns go first because the variable data is appended behind them. Nothing resizes
    // out during this pass, so the pointers into it stay valid.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const ColumnDef &column = columns_[i];
        if (!column.fixed)
            continue;
        const Value &value = row[i];
        auto *at = reinterpret_cast<std::uint8_t *>(out.data()) + countSize + column.fixedOffset;
        if (column.autoNumber && std::holds_alternative<std::monostate>(value)) {
            // Only a missing value draws from the counter; an explicit number goes through the
            // kLong case below.
            Put32(at, static_cast<std::uint32_t>(nextAutoNumber_++));
            setBit(column);
            continue;
        }
        if (std::holds_alternative<std::monostate>(value))
            continue;
        switch (column.type) {
        case kBool:
            // The value lives in the mask bit itself, so the common setBit at the end of the loop
            // must be skipped, or false would be stored as true. Null and false thus come out the
            // same.
            if (IntegerValue(value, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), column) != 0)
                setBit(column);
            continue;
        case kInt:
            Put16(at, static_cast<unsigned>(IntegerValue(value, -32768, 32767, column)));
            break;
        case kLong: {
            const std::int64_t number = IntegerValue(value, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max(), column);
            Put32(at, static_cast<std::uint32_t>(number));
            // Moves the counter past explicit numbers so that later generated ones do not collide:
            // after an explicit 10 the next missing value gets 11. A smaller explicit number
            // leaves the counter alone.
            if (column.autoNumber && number >= nextAutoNumber_)
                nextAutoNumber_ = number + 1;
            break;
        }
        case kDateTime: {
            const auto *date = std::get_if<DateTimeValue>(&value);
            if (date == nullptr)
                throw std::runtime_error("column " + column.name + ": a date-time is needed");
            PutDouble(at, date->days);
            break;
        }
        default:
            break;
        }
        setBit(column);
    }

    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const ColumnDef &column = columns_[i];
        if (column.fixed)
            continue;
        // Recorded before the null test, so a null column has the same offset as whatever follows
        // it and reads as empty. The offsets therefore never decrease, which the jump search in
        // PackTail relies on. An empty text has the same zero length but sets its mask bit.
        varOffsets_[static_cast<std::size_t>(column.varIndex)] = static_cast<int>(out.size());
        const Value &value = row[i];
        if (std::holds_alternative<std::monostate>(value))
            continue;
        const auto *textValue = std::get_if<std::string>(&value);
        // An OLE column can only be null here, since even a text value is refused.
        if (textValue == nullptr || column.type == kOle)
            throw std::runtime_error("column " + column.name + ": a text is needed");
        if (column.type == kMemo) {
            // Kept in the row itself ("inline"): length with the 0x80 flag, no long-value page.
            const std::size_t start = out.size();
            out.resize(start + kMemoHeader, '\0');
            EncodeText(text, column, *textValue, out);
            // The header is not counted. A memo "abc" in plain two-byte form has length 6 and is
            // stored as 0x80000006. The data pointer is fetched again below because encoding may
            // have moved the buffer.
            const std::size_t length = out.size() - start - kMemoHeader;
            Put32(reinterpret_cast<std::uint8_t *>(out.data()) + start,
                  static_cast<std::uint32_t>(length) | 0x80000000u);
        } else {
            const std::size_t start = out.size();
            // The column limit is in characters, so it is compared with the encoder's return value
            // and not with the bytes appended.
            const std::size_t characters = EncodeText(text, column, *textValue, out);
            if (characters > static_cast<std::size_t>(column.textLength) || out.size() - start > 255 * 2)
                throw std::runtime_error("column " + column.name + ": text longer than " +
                                         std::to_string(column.textLength) + " characters");
        }
        setBit(column);
    }
    PackTail(out, varOffsets_, mask_);
    // Tested only now because the tail counts too. The 4 bytes set aside are for the page's row
    // count and one row offset, which leaves 4080 bytes in Jet 4 and 2036 in Jet 3. Offsets too
    // large for the tail's fields are also caught here, as such a row cannot pass.
    const std::size_t limit = static_cast<std::size_t>(format_.pageSize - format_.rowCountOffset - 4);
    if (out.size() > limit)
        throw std::runtime_error("table " + name_ + ": a row of " + std::to_string(out.size()) +
                                 " bytes does not fit in a page");
}

// Writes the part of a row that is read from its end backwards: the mask is last, the number of
// variable columns before it, and the offsets before that in reverse order. Without variable
// columns the mask is all there is, with no zero count.
void TableLayout::PackTail(std::string &out, const std::vector<int> &varOffsets,
                           const std::vector<std::uint8_t> &mask) const {
    auto push = [&out](unsigned byte) { out.push_back(static_cast<char>(byte & 0xff)); };
    if (varCount_ > 0) {
        const int eod = static_cast<int>(out.size());
        if (format_.jet4) {
            push(static_cast<unsigned>(eod));
            push(static_cast<unsigned>(eod) >> 8);
            for (int v = varCount_ - 1; v >= 0; --v) {
                push(static_cast<unsigned>(varOffsets[static_cast<std::size_t>(v)]));
                push(static_cast<unsigned>(varOffsets[static_cast<std::size_t>(v)]) >> 8);
            }
            push(static_cast<unsigned>(varCount_));
            push(static_cast<unsigned>(varCount_) >> 8);
        } else {
            // One-byte offsets: the jump table names, for each further 256 bytes, the first entry
            // (variable columns, then the end of data) that lies beyond them. A reader works out
            // the number of jumps from the row's whole length, so an extra unused entry (0xff) is
            // put in when the tail itself crosses a 256-byte boundary.
            auto entry = [&](int index) {
                // Index varCount_ stands for the end of data, so the search below can run one past
                // the last column.
                return index == varCount_ ? eod : varOffsets[static_cast<std::size_t>(index)];
            };
            const int needed = eod / 256;
            // End of data, one offset per variable column, their count, and the mask; the jump
            // entries are added separately.
            const int tail = 1 + varCount_ + 1 + static_cast<int>(mask.size());
            int jumps = needed;
            bool dummy = false;
            // With 2 variable columns and a 1-byte mask the tail is 5 bytes. Data ending at 250
            // makes a row of 255 bytes and needs no jump; data ending at 252 makes 257, so a
            // reader expects one jump although no offset reaches 256, and the dummy fills that
            // place.
            if ((eod + tail + jumps - 1) / 256 > jumps) {
                jumps = needed + 1;
                dummy = true;
            }
            // One extra entry is not always enough: 255 variable columns with data ending at 255
            // have a tail of 289 bytes, and the row's length then asks for two jumps where one was
            // added.
            if ((eod + tail + jumps - 1) / 256 != jumps)
                throw std::runtime_error("table " + name_ + ": a row's jump table does not work out");
            push(static_cast<unsigned>(eod));
            for (int v = varCount_ - 1; v >= 0; --v)
                push(static_cast<unsigned>(varOffsets[static_cast<std::size_t>(v)]));
            if (dummy)
                push(0xff);
            // Highest boundary first, to match the backward reading. With offsets 10 and 280 and
            // data ending at 300, the one jump is 1, as column 1 is the first at or beyond 256.
            // The search stops at the latest at the end of data, because that is at least 256 *
            // needed.
            for (int k = needed; k >= 1; --k) {
                int index = 0;
                while (entry(index) < 256 * k)
                    ++index;
                push(static_cast<unsigned>(index));
            }
            push(static_cast<unsigned>(varCount_));
        }
    }
    out.append(reinterpret_cast<const char *>(mask.data()), mask.size());
}

std::vector<std::uint8_t> TableLayout::DefinitionPage(TextEncoder &names, std::uint32_t rowCount,
                                                      std::uint32_t usedMap, std::uint32_t freeMap,
                                                      bool compressTexts) const {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(format_.pageSize), 0);
    std::uint8_t *p = page.data();
    p[0] = 0x02;
    p[1] = 0x01;
    const unsigned columnCount = static_cast<unsigned>(columns_.size());
    const std::uint32_t nextAuto = hasAutoNumber_ ? static_cast<std::uint32_t>(nextAutoNumber_) : 0;
    std::size_t pos;
    if (format_.jet4) {
        Put32(p + 16, rowCount);
        Put32(p + 20, nextAuto);
        p[24] = hasAutoNumber_ ? 0x01 : 0x00;
        p[40] = system_ ? 0x53 : 0x4e;
        Put16(p + 41, columnCount);
        Put16(p + 43, static_cast<unsigned>(varCount_));
        Put16(p + 45, columnCount);
        Put32(p + 55, usedMap);
        Put32(p + 59, freeMap);
        pos = 63;
    } else {
        p[2] = 'V';
        p[3] = 'C';
        Put32(p + 12, rowCount);
        Put32(p + 16, nextAuto);
        p[20] = system_ ? 0x53 : 0x4e;
        Put16(p + 21, columnCount);
        Put16(p + 23, static_cast<unsigned>(varCount_));
        Put16(p + 25, columnCount);
        Put32(p + 35, usedMap);
        Put32(p + 39, freeMap);
        pos = 43;
    }
    const std::size_t entrySize = format_.jet4 ? 25 : 18;
    // Has to run before each write at pos, since the writes go through raw pointers. Definitions
    // are never continued on a second page.
    auto ensure = [&](std::size_t bytes) {
        if (pos + bytes > page.size())
            throw std::runtime_error("table " + name_ + ": the definition does not fit in one page");
    };
    for (const ColumnDef &column : columns_) {
        ensure(entrySize);
        std::uint8_t *e = p + pos;
        const bool textual = column.type == kText || column.type == kMemo;
        std::uint8_t flags = kFlagNullable;
        if (column.fixed)
            flags |= kFlagFixed;
        if (column.autoNumber)
            flags |= kFlagAutoLong;
        // A Boolean is declared with size 1 although it takes no bytes in the fixed part.
        const unsigned size = column.type == kBool ? 1u : static_cast<unsigned>(column.size);
        e[0] = column.type;
        if (format_.jet4) {
            Put16(e + 5, static_cast<unsigned>(column.number));
            Put16(e + 7, static_cast<unsigned>(column.varIndex));
            Put16(e + 9, static_cast<unsigned>(column.number));
            if (textual)
                Put16(e + 11, kSortGeneral);
            e[15] = flags;
            // Only a flag: whether texts are really packed is decided by the TextEncoder given to
            // PackRow, so both must be set up alike.
            e[16] = textual && compressTexts ? 0x01 : 0x00;
            Put16(e + 21, static_cast<unsigned>(column.fixedOffset));
            Put16(e + 23, size);
        } else {
            Put16(e + 1, static_cast<unsigned>(column.number));
            Put16(e + 3, static_cast<unsigned>(column.varIndex));
            Put16(e + 5, static_cast<unsigned>(column.number));
            if (textual) {
                Put16(e + 7, kSortGeneral);
                Put16(e + 9, static_cast<unsigned>(names.CodePage()));
            }
            e[13] = flags;
            Put16(e + 14, static_cast<unsigned>(column.fixedOffset));
            Put16(e + 16, size);
        }
        pos += entrySize;
    }
    // The names form a separate list after all the entries, in the same column order, which is
    // what ties a name to its entry.
    for (const ColumnDef &column : columns_) {
        const std::string name = names.EncodeName(column.name);
        // The limit is in encoded bytes: 128 in Jet 4 are 64 UTF-16 units.
        if (name.empty() || name.size() > (format_.jet4 ? 128u : 64u))
            throw std::runtime_error("table " + name_ + ": bad column name " + column.name);
        ensure(name.size() + 2);
        if (format_.jet4) {
            Put16(p + pos, static_cast<unsigned>(name.size()));
            pos += 2;
        } else {
            p[pos++] = static_cast<std::uint8_t>(name.size());
        }
        std::memcpy(p + pos, name.data(), name.size());
        pos += name.size();
    }
    // No per-column long-value maps: the list ends at once.
    ensure(2);
    Put16(p + pos, 0xffff);
    pos += 2;
    // The length and the free space are known only now. One Jet 4 column named "Id" ends at 63 +
    // 25 + 2 + 4 + 2 = 96, leaving 4096 - 96 - 8 = 3992 as the free count.
    Put32(p + 8, static_cast<std::uint32_t>(pos));
    if (format_.jet4)
        Put16(p + 2, static_cast<unsigned>(page.size() - pos - 8));
    return page;
}

} // namespace accesstest::jet
