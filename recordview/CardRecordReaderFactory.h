#pragma once

#include <memory>
#include <string>

#include "CardRecordReader.h"

// A reader of the store the record store itself uses: the PostgreSQL database of postgreSql (a
// libpq connection string, GBK) when it is set, else the Client.mdb at databaseFile. Not yet
// connected.
std::unique_ptr<TCardRecordReader> MakeCardRecordReader(const std::string &databaseFile,
                                                        const std::string &postgreSql);
