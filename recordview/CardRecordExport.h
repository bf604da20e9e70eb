#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "CardRecordFilter.h"

class TCardRecordReader;
class TCsvWriter;

// Writes the records the filter finds, newest first, as CSV: a header row of the column captions,
// then a row per record. Reads them a page at a time, never all at once. After each page,
// progress gets the number of records written so far and says whether to go on. The number of
// records written; nullopt when progress said stop.
std::optional<std::int64_t> ExportCardRecords(TCardRecordReader &reader, const TCardRecordFilter &filter,
                                              TCsvWriter &csv,
                                              const std::function<bool(std::int64_t written)> &progress,
                                              std::size_t pageRows = 2000);
