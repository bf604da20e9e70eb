#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "CardRecordReader.h"
#include "RecordViewDatabase.h"
#include "TestSupport.h"

// One way to read a store: its engine, and how its reader is made (as the window makes it, or with
// the SQLite reader's slices made small so that every search crosses many).
struct ReaderCase {
    const char *Name;
    std::function<std::unique_ptr<RecordViewDatabase>()> MakeDatabase; // null result: skip
    std::function<std::unique_ptr<TCardRecordReader>(RecordViewDatabase &)> MakeReader;
    std::function<void(RecordViewDatabase &)> Prepare; // before any row is added; may be empty
};

inline void PrintTo(const ReaderCase &c, std::ostream *out) {
    *out << c.Name;
}

// What the records window reads, the same on every engine: each test runs once per case.
class ReaderContractTest : public GlobalsFixture, public ::testing::WithParamInterface<ReaderCase> {
protected:
    void SetUp() override;
    void TearDown() override;

    RecordViewDatabase &db() { return *db_; }
    TCardRecordReader &reader() { return *reader_; }

private:
    std::unique_ptr<RecordViewDatabase> db_;
    std::unique_ptr<TCardRecordReader> reader_;
};

std::string ReaderCaseName(const ::testing::TestParamInfo<ReaderCase> &info);
