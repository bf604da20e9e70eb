/*
 * Gives a test its own schema on a PostgreSQL server and reads the results back as text. The
 * server's address comes from the PG* environment variables. Queries through Exec and Rows share
 * one libpq connection and go through Run, which reconnects when the server has been restarted.
 * Psql and the server's stop and start use shell commands instead, and those throw when the
 * command fails.
 */
#include "PgTestSchema.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include <libpq-fe.h>

#include "DateTimeUtil.h"
#include "TestSupport.h"

namespace {

// The server's built-in type numbers for bool and for timestamp without time zone, as PQftype
// reports them.
constexpr unsigned kBoolOid = 16;
constexpr unsigned kTimestampOid = 1114;

// An unset variable and an empty one look the same to the callers.
std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Quotes a value for a libpq connection string, where a backslash escapes quotes and backslashes:
// o'x becomes 'o\'x'. This is not SQL quoting.
std::string Quoted(const std::string &value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// Output of a shell command; throws when it fails.
std::string Shell(const std::string &command) {
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    // pclose gives the command's exit status, so the output counts only when that is zero. Only
    // standard output is captured; a command that wants its error text in the exception must add
    // 2>&1, as ClusterCommand does.
    if (::pclose(pipe) != 0)
        throw std::runtime_error(command + " failed: " + output);
    return output;
}

// "15/regress": the cluster pg_virtualenv made.
std::pair<std::string, std::string> ClusterName() {
    // The answer "15/regress" with its line end becomes the pair "15" and "regress".
    const std::string name = Shell("psql -X -At -c 'show cluster_name'");
    const auto slash = name.find('/');
    if (slash == std::string::npos)
        throw std::runtime_error("the server has no cluster name: " + name);
    std::string cluster = name.substr(slash + 1);
    while (!cluster.empty() && (cluster.back() == '\n' || cluster.back() == '\r'))
        cluster.pop_back();
    return {name.substr(0, slash), cluster};
}

std::string ClusterCommand(const char *action) {
    // Asked once and kept, because the question needs a running server. StartPgServer can
    // therefore work on a stopped server only if StopPgServer, or another call to this function,
    // has succeeded earlier in the same process.
    static const auto [version, cluster] = ClusterName();
    return "pg_ctlcluster " + version + " " + cluster + " " + action + " 2>&1";
}

} // namespace

bool PgServerAvailable() {
    return !Env("PGHOST").empty() || !Env("PGPORT").empty();
}

std::string PgServerConnectionString() {
    std::string text;
    // Variables that are empty are left out, so libpq uses its defaults for them. PGHOST=/tmp and
    // PGPORT=5433 alone give host='/tmp' port='5433'.
    for (const auto &[keyword, variable] : {std::pair{"host", "PGHOST"}, std::pair{"port", "PGPORT"},
                                            std::pair{"dbname", "PGDATABASE"}, std::pair{"user", "PGUSER"}}) {
        const std::string value = Env(variable);
        if (!value.empty())
            text += std::string(text.empty() ? "" : " ") + keyword + "=" + Quoted(value);
    }
    return text;
}

PgTestSchema::PgTestSchema(bool withTables) {
    static std::atomic<int> counter{0};
    // The process id keeps programs that run at once apart, and the counter does so for the
    // objects within one process: test_4711_0, then test_4711_1.
    name_ = "test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    connection_ = PQconnectdb(PgServerConnectionString().c_str());
    // Drops the server's notices, which libpq would otherwise print to standard error.
    PQsetNoticeProcessor(
        connection_, [](void *, const char *) {}, nullptr);
    if (PQstatus(connection_) != CONNECTION_OK)
        throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(connection_));
    Exec("set client_encoding=UTF8; set DateStyle=ISO; create schema " + name_ +
         "; set search_path=" + name_);
    if (withTables)
        MakeTables();
}

PgTestSchema::~PgTestSchema() {
    // Uses Run rather than Exec because a destructor must not throw; the result is cleared unread.
    PQclear(Run("drop schema if exists " + name_ + " cascade"));
    PQfinish(connection_);
}

std::string PgTestSchema::ConnectionString(const std::string &extra) const {
    return PgServerConnectionString() + " options='-c search_path=" + name_ + "'" +
           (extra.empty() ? "" : " " + extra);
}

void PgTestSchema::MakeTables() {
    const std::string schema = ReadFileBytes((SourceDir() / "records" / "Client.pg.sql").string());
    // ReadFileBytes returns an empty string for a file it cannot open, so empty means not found
    // here.
    if (schema.empty())
        throw std::runtime_error("records/Client.pg.sql not found");
    Exec(schema);
}

PGresult *PgTestSchema::Run(const std::string &sql) {
    PGresult *result = PQexec(connection_, sql.c_str());
    // The server may have been stopped and started again since the last query.
    if (PQstatus(connection_) == CONNECTION_BAD) {
        PQclear(result);
        PQreset(connection_);
        PQclear(PQexec(connection_,
                       ("set client_encoding=UTF8; set DateStyle=ISO; set search_path=" + name_).c_str()));
        result = PQexec(connection_, sql.c_str());
    }
    return result;
}

void PgTestSchema::Exec(const std::string &sql) {
    PGresult *result = Run(sql);
    const auto status = PQresultStatus(result);
    // Copied before PQclear, which frees the message along with the result.
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + message);
}

std::vector<std::vector<std::string>> PgTestSchema::Rows(const std::string &sql) {
    PGresult *result = Run(sql);
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        throw std::runtime_error(sql + ": " + message);
    }
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < PQntuples(result); ++row) {
        std::vector<std::string> values;
        for (int column = 0; column < PQnfields(result); ++column) {
            if (PQgetisnull(result, row, column)) {
                values.emplace_back("<null>");
                continue;
            }
            std::string text = PQgetvalue(result, row, column);
            // Relies on DateStyle=ISO, which the constructor and Run set. A timestamp that does
            // not parse, such as infinity, keeps the server's text.
            TDateTime time = 0;
            if (PQftype(result, column) == kTimestampOid && TryIsoTextToDateTime(text, time))
                text = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", time);
            else if (PQftype(result, column) == kBoolOid)
                text = text == "t" ? "1" : "0";
            values.push_back(text);
        }
        rows.push_back(std::move(values));
    }
    PQclear(result);
    return rows;
}

std::string PgTestSchema::Psql(const std::string &sql) const {
    // A single quote cannot stand inside a single-quoted shell word, so each one closes the word,
    // adds an escaped quote and opens the word again: 'a' becomes '\''a'\''.
    std::string quoted;
    for (char c : sql)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // The schema is passed through PGOPTIONS, since psql opens a connection of its own.
    // ON_ERROR_STOP makes a failed statement end psql with an error status, which Shell turns into
    // an exception.
    std::string output =
        Shell("PGOPTIONS='-c search_path=" + name_ + "' psql -X -At -v ON_ERROR_STOP=1 -c '" + quoted + "'");
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

void StopPgServer() {
    Shell(ClusterCommand("stop -m fast"));
}

void StartPgServer() {
    Shell(ClusterCommand("start"));
}
