/*
 * Picks the engine by postgreSql alone: a non-empty one wins and databaseFile is then ignored,
 * whether or not the server answers.
 */
#include "CardRecordReaderFactory.h"

#include "PgCardRecordReader.h"
#include "SqliteCardRecordReader.h"

std::unique_ptr<TCardRecordReader> MakeCardRecordReader(const std::string &databaseFile,
                                                        const std::string &postgreSql) {
    if (!postgreSql.empty())
        return std::make_unique<TPgCardRecordReader>(postgreSql);
    return std::make_unique<TSqliteCardRecordReader>(databaseFile);
}
