#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DateTimeUtil.h"

namespace access_import {

class TStrictConverter;

// Anything about the Access file that stops the import; the text names the file and, where it
// applies, the table, row and column.
class EAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An Access database (Jet 3 or Jet 4) opened read-only through libmdb.
class TAccessFile {
public:
    // jet3Charset: the code page of a Jet 3 file's texts. Throws EAccessError when the file is no
    // Access file or cannot be opened.
    TAccessFile(const std::string &path, const std::string &jet3Charset);
    ~TAccessFile();
    TAccessFile(const TAccessFile &) = delete;
    TAccessFile &operator=(const TAccessFile &) = delete;

    const std::string &Path() const { return path_; }
    bool IsJet3() const;

    struct Handle;
    Handle &Mdb() { return *handle_; }
    // The converter from the Jet 3 code page to UTF-8.
    const TStrictConverter &Jet3ToUtf8() const { return *jet3ToUtf8_; }

private:
    std::string path_;
    std::unique_ptr<Handle> handle_;
    std::unique_ptr<TStrictConverter> jet3ToUtf8_;
};

// One table of the file, read row after row in the file's order. Columns are found by name; the
// others are never read.
class TAccessTable {
public:
    // Throws EAccessError naming the table when the file has none of that name.
    TAccessTable(TAccessFile &file, const std::string &name);
    ~TAccessTable();
    TAccessTable(const TAccessTable &) = delete;
    TAccessTable &operator=(const TAccessTable &) = delete;

    enum class Kind { Text, DateTime, Number, Flag };
    // The column's index for the getters; throws naming table and column when it is missing or of
    // a type that does not carry that kind of value.
    int Column(const std::string &name, Kind kind);

    // The number of rows the table's definition gives.
    std::uint64_t RowCount() const;
    // The next row; false after the last. Throws when the file ends before the table's rows do.
    bool Next();
    // 1 for the first row.
    std::uint64_t RowNumber() const { return row_; }

    // Values of the current row; nullopt for an empty value. Texts are UTF-8; a text that
    // does not decode throws, unless replace is set ('?' each, counted in replaced).
    std::string Text(int column, bool replace, std::size_t &replaced);
    std::optional<TDateTime> DateTime(int column);
    std::optional<std::int64_t> Number(int column);
    std::optional<bool> Flag(int column);

    // "FILE: table T_X, row N, column C" for messages.
    std::string Where(int column) const;

private:
    struct Bound;
    TAccessFile &file_;
    std::string name_;
    void *table_ = nullptr;
    std::vector<std::unique_ptr<Bound>> bound_;
    std::uint64_t row_ = 0;
};

} // namespace access_import
