#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace access_import {

struct TImportOptions {
    std::string AccessFile;
    std::string DeskDirectory; // ends with its separator
    bool DryRun = false;
    bool ReplaceUnmappable = false;
    std::string Jet3Charset = "GBK";
};

struct TImportReport {
    std::string Store;      // where the rows went (UTF-8), as the program's start line names it
    std::string AccessKept; // in place: where the Access file now is
    std::uint64_t RoomsRead = 0, RoomsAdded = 0, RoomsKept = 0, RoomsUpdated = 0;
    std::uint64_t RecordsRead = 0, RecordsAdded = 0, RecordsPresent = 0;
    std::size_t Replaced = 0;
};

// The import stopped; nothing was written. The text (UTF-8) names the file and, where it applies,
// the table, row and column.
class EImportFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Records of T_IssueCardRecord done, out of the table's rows; called now and then while reading.
using TImportProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Reads the Access file's T_Room and T_IssueCardRecord into the desk's record store, in one
// transaction. Throws EImportFailed.
TImportReport RunImport(const TImportOptions &options, const TImportProgress &progress = {});

} // namespace access_import
