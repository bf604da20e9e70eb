#pragma once

// One table as a Jet file lays it out: where each column sits in a row, how a row is packed, and
// the table definition page.

#include "AccessWriter.h"
#include "JetFormat.h"
#include "JetText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace accesstest::jet {

struct ColumnDef {
    std::string name;
    TypeCode type;
    bool autoNumber = false;
    int textLength = 0; // characters, for Text
    // Place in the row, set by TableLayout.
    int number = 0;
    bool fixed = false;
    int fixedOffset = 0;
    int varIndex = 0;
    int size = 0; // bytes in the fixed part, or the stored text length limit
};
ColumnDef ToColumnDef(const Column &column);

class TableLayout {
public:
    TableLayout(const Format &format, std::string name, std::vector<ColumnDef> columns, bool system);

    const std::string &Name() const { return name_; }
    const std::vector<ColumnDef> &Columns() const { return columns_; }

    // Packs one row (one value per column) into `out`. Throws std::runtime_error naming the column
    // for a value that the column cannot hold.
    void PackRow(const std::vector<Value> &row, TextEncoder &text, std::string &out);

    // The table definition page, once the rows are written; the map arguments are row pointers
    // (page << 8 | row) to the table's usage map and free-space map.
    std::vector<std::uint8_t> DefinitionPage(TextEncoder &names, std::uint32_t rowCount,
                                             std::uint32_t usedMap, std::uint32_t freeMap,
                                             bool compressTexts) const;

private:
    void PackTail(std::string &out, const std::vector<int> &varOffsets,
                  const std::vector<std::uint8_t> &mask) const;

    const Format &format_;
    std::string name_;
    std::vector<ColumnDef> columns_;
    bool system_;
    int fixedSize_ = 0;
    int varCount_ = 0;
    bool hasAutoNumber_ = false;
    std::int64_t nextAutoNumber_ = 1;
    std::vector<int> varOffsets_;
    std::vector<std::uint8_t> mask_;
};

} // namespace accesstest::jet
