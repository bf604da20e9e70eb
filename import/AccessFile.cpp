/*
 * Reads an Access database through libmdb and hands out its values as UTF-8 texts, day counts,
 * integers and flags. TAccessFile checks and opens the file and holds the one libmdb handle; a
 * TAccessTable keeps a reference to it, so the file must outlive its tables. Call Column for the
 * wanted columns first, then Next for each row, then the getters for that row. Texts that libmdb
 * decodes land in bound buffers during Next; other values are taken from the row's bytes in the
 * page buffer.
 */
#include "AccessFile.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include <iconv.h>
#include <mdbtools.h>

#include "AccessFileSignature.h"
#include "StrictText.h"

namespace access_import {

// Keeps libmdb's types out of the header, as the void pointer in TAccessTable does.
struct TAccessFile::Handle {
    MdbHandle *mdb = nullptr;
};

namespace {

MdbHandle *MdbOf(TAccessFile &file) {
    return file.Mdb().mdb;
}

// Column names are compared without regard to case, so "roomno" in the file matches "RoomNo".
bool SameName(const char *a, const std::string &b) {
    return strcasecmp(a, b.c_str()) == 0;
}

// Replaces libmdb's text decoder: for Jet 4 UTF-16 instead of UCS-2, so that characters beyond
// the basic plane arrive whole (and then fail as GBK cannot hold them) rather than as '?'.
void SetTextDecoder(MdbHandle *mdb, const char *from) {
    // When iconv does not know the charset, libmdb keeps the decoder it had.
    const iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return;
    if (mdb->iconv_in != reinterpret_cast<iconv_t>(-1))
        iconv_close(mdb->iconv_in);
    mdb->iconv_in = cd;
}

} // namespace

TAccessFile::TAccessFile(const std::string &path, const std::string &jet3Charset)
    : path_(path), handle_(std::make_unique<Handle>()) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Told apart from the next case only for a clearer message. A directory, or a path whose
    // status cannot be read, is reported as no regular file.
    if (status.type() == std::filesystem::file_type::not_found)
        throw EAccessError(path + ": no such file");
    if (status.type() != std::filesystem::file_type::regular)
        throw EAccessError(path + ": not a regular file");
    if (!::IsAccessFile(path))
        throw EAccessError(path + ": not an Access database (no Jet or ACE signature on its first page)");
    jet3ToUtf8_ = std::make_unique<TStrictConverter>("UTF-8", jet3Charset);

    MdbHandle *mdb = mdb_open(path.c_str(), MDB_NOFLAGS);
    if (mdb == nullptr)
        throw EAccessError(path + ": the Access database cannot be opened (unreadable or damaged)");
    handle_->mdb = mdb;
    // The signature check lets newer ACE files through as well; they are turned away here by their
    // version.
    if (mdb->f->jet_version != MDB_VER_JET3 && mdb->f->jet_version != MDB_VER_JET4) {
        throw EAccessError(path + ": an Access 2007 or later database (.accdb format); save it in the "
                                  "Access 2000-2003 format first");
    }
    const auto size = std::filesystem::file_size(path, error);
    const auto page = static_cast<std::uintmax_t>(mdb->fmt->pg_size);
    // Finds a file cut off inside a page: with pages of 4096 bytes, 1000000 bytes leave a rest of
    // 576 and are refused. A file cut exactly between two pages passes, and Next notices it when
    // rows are missing.
    if (error || page == 0 || size % page != 0)
        throw EAccessError(path + ": the file is truncated (its size is no whole number of pages)");
    SetTextDecoder(mdb, IsJet3() ? jet3Charset.c_str() : "UTF-16LE");
    // Read once: reading it again frees the entries that open tables point to.
    if (mdb_read_catalog(mdb, MDB_TABLE) == nullptr)
        throw EAccessError(path + ": the list of tables cannot be read (damaged file)");
}

TAccessFile::~TAccessFile() {
    if (handle_->mdb)
        mdb_close(handle_->mdb);
}

bool TAccessFile::IsJet3() const {
    return handle_->mdb->f->jet_version == MDB_VER_JET3;
}

struct TAccessTable::Bound {
    // Points into the table definition, which the destructor frees; it holds the position and
    // length of the value in the current row.
    MdbColumn *column = nullptr;
    std::string name;
    // Empty means that the column is not bound, and Text chooses its way by that. libmdb keeps the
    // address of this buffer, so it must not be resized after binding.
    std::vector<char> text; // libmdb's decoded text, for bound columns
    int length = 0;
};

TAccessTable::TAccessTable(TAccessFile &file, const std::string &name) : file_(file), name_(name) {
    MdbHandle *mdb = MdbOf(file);
    MdbCatalogEntry *entry = mdb_get_catalogentry_by_name(mdb, name.c_str());
    if (entry == nullptr || entry->object_type != MDB_TABLE)
        throw EAccessError(file.Path() + ": table " + name + " is missing");
    MdbTableDef *table = mdb_read_table(entry);
    if (table == nullptr)
        throw EAccessError(file.Path() + ": table " + name + ": its definition cannot be read");
    table_ = table;
    if (!mdb_read_columns(table))
        throw EAccessError(file.Path() + ": table " + name + ": its columns cannot be read");
    // Puts the reading before the first row, so that the first Next fetches row 1.
    mdb_rewind_table(table);
}

TAccessTable::~TAccessTable() {
    if (table_)
        mdb_free_tabledef(static_cast<MdbTableDef *>(table_));
}

// Returns the place in bound_, not the column's place in the table: the first call gives 0 even
// for the table's fifth column. Call it before the first Next, because bound texts are filled as a
// row is fetched, and once for each column, as libmdb writes to the buffer bound last.
int TAccessTable::Column(const std::string &name, Kind kind) {
    auto *table = static_cast<MdbTableDef *>(table_);
    for (unsigned int i = 0; i < table->num_cols; ++i) {
        auto *column = static_cast<MdbColumn *>(g_ptr_array_index(table->columns, i));
        if (!SameName(column->name, name))
            continue;
        const int type = column->col_type;
        bool fits = false;
        switch (kind) {
        case Kind::Text:
            fits = type == MDB_TEXT || type == MDB_MEMO;
            break;
        case Kind::DateTime:
            fits = type == MDB_DATETIME;
            break;
        case Kind::Number:
            fits = type == MDB_BYTE || type == MDB_INT || type == MDB_LONGINT;
            break;
        case Kind::Flag:
            // Flags may also be stored as whole numbers, where Flag takes any value but 0 as yes.
            fits = type == MDB_BOOL || type == MDB_BYTE || type == MDB_INT || type == MDB_LONGINT;
            break;
        }
        if (!fits)
            throw EAccessError(file_.Path() + ": table " + name_ + ", column " + name +
                               ": a column of an unexpected type (" + std::to_string(type) + ")");
        auto bound = std::make_unique<Bound>();
        bound->column = column;
        bound->name = column->name;
        // Texts other than a Jet 3 file's in-row texts are decoded by libmdb (Jet 4's compressed
        // form, memo pages); the rest is read from the row's own bytes.
        if (type == MDB_MEMO || (type == MDB_TEXT && !file_.IsJet3())) {
            bound->text.assign(MdbOf(file_)->bind_size + 1, '\0');
            // libmdb counts columns from 1. It keeps both addresses, which stay good while bound_
            // grows because each Bound is allocated on its own.
            mdb_bind_column(table, static_cast<int>(i) + 1, bound->text.data(), &bound->length);
        }
        bound_.push_back(std::move(bound));
        return static_cast<int>(bound_.size()) - 1;
    }
    throw EAccessError(file_.Path() + ": table " + name_ + ": column " + name + " is missing");
}

std::uint64_t TAccessTable::RowCount() const {
    return static_cast<MdbTableDef *>(table_)->num_rows;
}

bool TAccessTable::Next() {
    if (mdb_fetch_row(static_cast<MdbTableDef *>(table_))) {
        // Counted only after a successful fetch, so that messages name the row whose values are
        // being read.
        ++row_;
        return true;
    }
    // libmdb ends quietly at a page it cannot read.
    if (row_ < RowCount())
        throw EAccessError(file_.Path() + ": table " + name_ + ": the file ends after row " +
                           std::to_string(row_) + " of " + std::to_string(RowCount()) +
                           " (truncated or damaged)");
    return false;
}

std::string TAccessTable::Where(int column) const {
    return file_.Path() + ": table " + name_ + ", row " + std::to_string(row_) + ", column " +
           bound_.at(static_cast<std::size_t>(column))->name;
}

namespace {

// Points into the page buffer of the handle, which all tables of the file share. Take the value
// before the next fetch from any of them, and read one table to its end before starting another.
const unsigned char *ValueBytes(MdbHandle *mdb, const MdbColumn *column) {
    return mdb->pg_buf + column->cur_value_start;
}

} // namespace

std::string TAccessTable::Text(int column, bool replace, std::size_t &replaced) {
    Bound &bound = *bound_.at(static_cast<std::size_t>(column));
    // Taken by its length and not up to a zero byte, as the buffer is longer than the text.
    if (!bound.text.empty())
        return std::string(bound.text.data(), static_cast<std::size_t>(bound.length));
    const MdbColumn *mdbColumn = bound.column;
    // A null text and an empty one both come back as an empty string.
    if (mdbColumn->cur_value_len <= 0)
        return {};
    const auto *bytes = reinterpret_cast<const char *>(ValueBytes(MdbOf(file_), mdbColumn));
    auto result = file_.Jet3ToUtf8().Convert(
        std::string_view(bytes, static_cast<std::size_t>(mdbColumn->cur_value_len)), replace);
    if (result.FailedAt)
        throw EAccessError(Where(column) + ": " + DescribeCharacter(result.FailedBytes, false) +
                           " are no text in the Jet 3 code page (--jet3-charset)");
    replaced += result.Replaced;
    return result.Text;
}

std::optional<TDateTime> TAccessTable::DateTime(int column) {
    const MdbColumn *mdbColumn = bound_.at(static_cast<std::size_t>(column))->column;
    if (mdbColumn->cur_value_len == 0)
        return std::nullopt;
    if (mdbColumn->cur_value_len != 8)
        throw EAccessError(Where(column) + ": a date-time of " + std::to_string(mdbColumn->cur_value_len) +
                           " bytes");
    // The stored day count itself: libmdb's own date texts lose the year's century and the
    // milliseconds. Little-endian, as the file is.
    const unsigned char *bytes = ValueBytes(MdbOf(file_), mdbColumn);
    std::uint64_t bits = 0;
    // Starts at the highest byte, so the result does not depend on the machine's byte order. The
    // bytes 00 00 00 00 00 00 E0 3F give 0x3FE0000000000000, which is 0.5, or half a day.
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | bytes[i];
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::optional<std::int64_t> TAccessTable::Number(int column) {
    const MdbColumn *mdbColumn = bound_.at(static_cast<std::size_t>(column))->column;
    // Has to come before the test for null: for a yes/no column a length of 0 means yes, for the
    // others it means no value.
    if (mdbColumn->col_type == MDB_BOOL)
        return mdbColumn->cur_value_len == 0 ? 1 : 0;
    const int length = mdbColumn->cur_value_len;
    if (length == 0)
        return std::nullopt;
    const unsigned char *bytes = ValueBytes(MdbOf(file_), mdbColumn);
    switch (mdbColumn->col_type) {
    case MDB_BYTE:
        // Unsigned, 0 to 255, unlike the two wider types.
        return bytes[0];
    case MDB_INT:
        // The cast through 16 bits brings back the sign: FE FF becomes 0xFFFE and then -2.
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    // Column admits no other type for numbers, so this is MDB_LONGINT. Each byte is widened before
    // its shift, so that the top one does not run into the sign bit of an int.
    default: {
        const std::uint32_t bits =
            static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
            (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
        return static_cast<std::int32_t>(bits);
    }
    }
}

std::optional<bool> TAccessTable::Flag(int column) {
    const MdbColumn *mdbColumn = bound_.at(static_cast<std::size_t>(column))->column;
    // A yes/no value lives in the row's null mask: set (no null) means yes.
    if (mdbColumn->col_type == MDB_BOOL)
        return mdbColumn->cur_value_len == 0;
    const auto number = Number(column);
    if (!number)
        return std::nullopt;
    return *number != 0;
}

} // namespace access_import
