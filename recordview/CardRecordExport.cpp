/*
 * Writes the header, then copies records page by page from the reader to the CSV, handing the last
 * record of each page back as the place where the next one starts. If the filter finds nothing,
 * progress is not called and the result is 0.
 */
#include "CardRecordExport.h"

#include <string>
#include <vector>

#include "CardRecordColumns.h"
#include "CardRecordReader.h"
#include "CsvWriter.h"

std::optional<std::int64_t> ExportCardRecords(TCardRecordReader &reader, const TCardRecordFilter &filter,
                                              TCsvWriter &csv,
                                              const std::function<bool(std::int64_t written)> &progress,
                                              std::size_t pageRows) {
    namespace columns = card_record_columns;
    std::vector<std::string> fields;
    for (int column = 0; column < columns::ColumnCount; ++column)
        fields.emplace_back(columns::Caption(column));
    csv.WriteRow(fields);

    std::int64_t written = 0;
    std::vector<TCardRecord> page = reader.ReadRecords(filter, nullptr, pageRows);
    while (!page.empty()) {
        for (const TCardRecord &record : page) {
            for (int column = 0; column < columns::ColumnCount; ++column)
                fields[column] = columns::Text(record, column);
            csv.WriteRow(fields);
        }
        written += static_cast<std::int64_t>(page.size());
        // Rows already written stay in the CSV after a stop.
        if (!progress(written))
            return std::nullopt;
        // A short page is the last: 4500 records in pages of 2000 end after the third read, while
        // 4000 need a third, empty one.
        if (page.size() < pageRows)
            break;
        page = reader.ReadRecords(filter, &page.back(), pageRows);
    }
    return written;
}
