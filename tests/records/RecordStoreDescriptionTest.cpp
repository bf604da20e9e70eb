// How the log's start line names the record store: where it is, never the password.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "RecordStoreFactory.h"

namespace {

class RecordStoreDescriptionTest : public ::testing::Test {
protected:
    // libpq's defaults for what the string leaves out come from these; the test sets its own.
    void SetUp() override {
        for (const char *name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGPASSWORD"}) {
            if (const char *value = std::getenv(name))
                saved_.push_back({name, value});
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char *name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGPASSWORD"})
            ::unsetenv(name);
        for (const auto &[name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(RecordStoreDescriptionTest, NamesTheStoreWithoutThePassword) {
    const struct {
        const char *setting;
        const char *description; // UTF-8
    } cases[] = {
        {"", "SQLite /desk/前台/Client.mdb"},
        {"host=db.hotel.example port=5433 dbname=doorlock user=desk password=S3cret sslmode=verify-full",
         "PostgreSQL host=db.hotel.example port=5433 dbname=doorlock"},
        {"postgresql://desk:S3cret@db.hotel.example:5433/doorlock?sslmode=require",
         "PostgreSQL host=db.hotel.example port=5433 dbname=doorlock"},
        {"hostaddr=192.0.2.7 dbname='door lock' password='S3cret'",
         "PostgreSQL hostaddr=192.0.2.7 dbname=door lock"},
        {"host=a,b port=5432,5433 dbname=doorlock", "PostgreSQL host=a,b port=5432,5433 dbname=doorlock"},
        {"password=S3cret dbname=doorlock host='unclosed", "PostgreSQL (连接字符串无法解析)"},
        {"postgresql://desk:S3cret@[::1", "PostgreSQL (连接字符串无法解析)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        const std::string description = gbk::ToUtf8(RecordStoreDescription("/desk/前台/", c.setting));
        EXPECT_EQ(description, c.description);
        EXPECT_EQ(description.find("S3cret"), std::string::npos);
    }
}

TEST_F(RecordStoreDescriptionTest, WhatTheStringLeavesOutComesFromLibpqsEnvironment) {
    ::setenv("PGHOST", "/run/postgresql", 1);
    ::setenv("PGPORT", "5439", 1);
    ::setenv("PGDATABASE", "desks", 1);
    ::setenv("PGPASSWORD", "S3cret", 1);
    EXPECT_EQ(RecordStoreDescription("/desk/", "user=desk"),
              "PostgreSQL host=/run/postgresql port=5439 dbname=desks");
    EXPECT_EQ(RecordStoreDescription("/desk/", "dbname=doorlock"),
              "PostgreSQL host=/run/postgresql port=5439 dbname=doorlock");
}

} // namespace
