#pragma once

#include <memory>
#include <string>

class TDoorlockRecordManager;

// Which database the card record store uses is chosen once, at start-up, by section [RecordStore],
// key PostgreSql of Option.ini: a libpq connection string for a PostgreSQL database that several
// desks share, or (empty or absent, the default) Client.mdb beside the program. Nothing writes the
// key.
std::string RecordStoreSetting(const std::string &iniFile);

// The store for that choice, not yet connected. directory ends with its path separator. When
// Client.mdb is the Windows desk's Access database, every call fails at once saying so, and the
// store never opens the file.
std::shared_ptr<TDoorlockRecordManager> MakeDoorlockRecordManager(const std::string &directory,
                                                                  const std::string &postgreSql);

// The start-up step: reads the setting, makes the store the process-wide one and connects it. A
// store that cannot connect is logged with the engine's words and kept: each later operation tries
// again. What the store does not take is kept in a spool in directory (see UseSpool). Returns the
// line (GBK) that the information area shows when Client.mdb is the Windows desk's Access database,
// which the log has then had too; otherwise empty.
std::string StartDoorlockRecordManager(const std::string &directory);

// The store as the log's start line and the status bar name it (GBK): "SQLite <directory>Client.mdb",
// or "PostgreSQL" followed by the host, port and database the connection string names (or the PGHOST,
// PGPORT and PGDATABASE that libpq would take in their place). Nothing else of the string is shown:
// it may hold a password.
std::string RecordStoreDescription(const std::string &directory, const std::string &postgreSql);
