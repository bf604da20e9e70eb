#pragma once

#include <string>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

// The PostgreSQL server that pg_virtualenv (or the PG* variables) names; tests that need it skip
// without one.
bool PgServerAvailable();
// A libpq connection string for that server, without the password (libpq takes PGPASSWORD).
std::string PgServerConnectionString();

// A schema of its own on that server, with the store's tables from records/Client.pg.sql (unless
// asked not to), dropped with the object. Stores reach it through ConnectionString(), which puts
// the schema first on their search path, so tests and programs running at once do not meet.
class PgTestSchema {
public:
    explicit PgTestSchema(bool withTables = true);
    ~PgTestSchema();
    PgTestSchema(const PgTestSchema &) = delete;
    PgTestSchema &operator=(const PgTestSchema &) = delete;

    const std::string &Name() const { return name_; }
    // extra: more "keyword=value" settings, e.g. "application_name=x".
    std::string ConnectionString(const std::string &extra = {}) const;

    void MakeTables();
    // Runs SQL inside the schema; throws with the server's message.
    void Exec(const std::string &sql);
    // Every column as text, NULL as "<null>", timestamps as "yyyy-mm-dd hh:nn:ss.zzz", booleans as
    // "1" or "0" (the forms the SQLite store shows), so that one expectation fits both engines.
    std::vector<std::vector<std::string>> Rows(const std::string &sql);
    // The first value of a query; "<no row>" when there is none.
    std::string One(const std::string &sql) {
        const auto rows = Rows(sql);
        return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
    }
    // The output of psql -At for a query, without the last line end.
    std::string Psql(const std::string &sql) const;

private:
    PGresult *Run(const std::string &sql);

    std::string name_;
    PGconn *connection_ = nullptr;
};

// Stops and starts the cluster that pg_virtualenv made (as root too). Throws when it cannot.
void StopPgServer();
void StartPgServer();
