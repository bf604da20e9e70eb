#include "RecordStoreFactory.h"

#include <exception>

#include "DoorlockRecordManagerUnit.h"
#include "Globals.h"
#include "IniFile.h"
#include "PgRecordEngine.h"

std::string RecordStoreSetting(const std::string &iniFile) {
    return ini::ReadString(iniFile, "RecordStore", "PostgreSql", "");
}

std::shared_ptr<TDoorlockRecordManager> MakeDoorlockRecordManager(const std::string &directory,
                                                                  const std::string &postgreSql) {
    if (!postgreSql.empty())
        return std::make_shared<TDoorlockRecordManager>(std::make_unique<TPgRecordEngine>(postgreSql));
    auto manager = std::make_shared<TDoorlockRecordManager>();
    manager->DatabaseFile = directory + "Client.mdb";
    return manager;
}

void StartDoorlockRecordManager(const std::string &directory) {
    std::shared_ptr<TDoorlockRecordManager> manager;
    try {
        manager = MakeDoorlockRecordManager(directory, RecordStoreSetting(directory + "Option.ini"));
        SetDoorlockRecordManager(manager);
        manager->Open();
    } catch (const std::exception &error) {
        WriteLog(error.what());
    }
    // Also when the store cannot be reached now: what it does not take waits in the spool.
    if (manager)
        manager->UseSpool(directory);
}
