#pragma once

#include <string>

namespace access_import {

// The desk's own Client.mdb is the Access file: it steps aside as Client.mdb.access, never changed,
// and a new empty store takes its name. Until Keep() the destructor puts everything back as it
// was: the Access file under its own name again, byte for byte, and no trace of the new store.
class TInPlaceStore {
public:
    static constexpr const char *kAccessSuffix = ".access";

    // storeFile: the desk's Client.mdb. Throws std::runtime_error when the Access file cannot step
    // aside (Client.mdb.access exists) or the new store cannot be made; then nothing has changed.
    TInPlaceStore(const std::string &storeFile, const std::string &schema);
    ~TInPlaceStore();
    TInPlaceStore(const TInPlaceStore &) = delete;
    TInPlaceStore &operator=(const TInPlaceStore &) = delete;

    const std::string &AccessFile() const { return accessFile_; }
    void Keep() { kept_ = true; }

private:
    void Restore() noexcept;
    std::string storeFile_;
    std::string accessFile_;
    bool kept_ = false;
};

// The text of records/Client.sql: the tables and indexes of an empty Client.mdb.
const char *ClientSchemaSql();

} // namespace access_import
