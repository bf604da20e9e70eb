#include "RecordStoreFactory.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include <libpq-fe.h>

#include "AccessFileSignature.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "IniFile.h"
#include "PgRecordEngine.h"
#include "StartReport.h"
#include "StatusNotes.h"
#include "UnusableRecordEngine.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

std::string RecordStoreSetting(const std::string &iniFile) {
    return ini::ReadString(iniFile, "RecordStore", "PostgreSql", "");
}

namespace {

// accessFile: Client.mdb is the Windows desk's Access database, which no call may open, let alone
// write.
std::shared_ptr<TDoorlockRecordManager> MakeManager(const std::string &directory,
                                                    const std::string &postgreSql, bool accessFile) {
    if (!postgreSql.empty()) {
        auto manager =
            std::make_shared<TDoorlockRecordManager>(std::make_unique<TPgRecordEngine>(postgreSql));
        manager->PostgreSql = postgreSql;
        return manager;
    }
    auto manager =
        accessFile ? std::make_shared<TDoorlockRecordManager>(
                         std::make_unique<TUnusableRecordEngine>(start_report::AccessStoreLine(directory)))
                   : std::make_shared<TDoorlockRecordManager>();
    manager->DatabaseFile = directory + "Client.mdb";
    return manager;
}

bool IsAccessStore(const std::string &directory, const std::string &postgreSql) {
    return postgreSql.empty() && IsAccessFile(directory + "Client.mdb");
}

} // namespace

std::shared_ptr<TDoorlockRecordManager> MakeDoorlockRecordManager(const std::string &directory,
                                                                  const std::string &postgreSql) {
    return MakeManager(directory, postgreSql, IsAccessStore(directory, postgreSql));
}

std::string StartDoorlockRecordManager(const std::string &directory) {
    std::shared_ptr<TDoorlockRecordManager> manager;
    bool accessFile = false;
    try {
        const std::string setting = RecordStoreSetting(directory + "Option.ini");
        accessFile = IsAccessStore(directory, setting);
        if (accessFile)
            NoteStoreUnusable(start_report::AccessStoreShortNote());
        manager = MakeManager(directory, setting, accessFile);
        SetDoorlockRecordManager(manager);
        manager->Open();
    } catch (const std::exception &error) {
        WriteLog(error.what());
    }
    // Also when the store cannot be reached now: what it does not take waits in the spool.
    if (manager)
        manager->UseSpool(directory);
    return accessFile ? start_report::AccessStoreLine(directory) : std::string();
}

std::string RecordStoreDescription(const std::string &directory, const std::string &postgreSql) {
    if (postgreSql.empty())
        return "SQLite " + gbk::FromUtf8(directory + "Client.mdb");

    // libpq's own reading of the string, keyword/value or URI alike; its error text may quote the
    // string, so it is not shown.
    char *parseError = nullptr;
    PQconninfoOption *parsed = PQconninfoParse(postgreSql.c_str(), &parseError);
    PQfreemem(parseError);
    if (parsed == nullptr)
        return "PostgreSQL (连接字符串无法解析)"_gbk;
    // The setting's values are Option.ini's text (GBK); the environment's are UTF-8.
    const struct {
        const char *keyword;
        const char *variable;
    } shown[] = {
        {"host", "PGHOST"}, {"hostaddr", "PGHOSTADDR"}, {"port", "PGPORT"}, {"dbname", "PGDATABASE"}};
    std::string description = "PostgreSQL";
    for (const auto &[keyword, variable] : shown) {
        std::string value;
        for (const PQconninfoOption *option = parsed; option->keyword != nullptr; ++option)
            if (std::strcmp(option->keyword, keyword) == 0 && option->val != nullptr)
                value = option->val;
        if (const char *environment = std::getenv(variable); value.empty() && environment != nullptr)
            value = gbk::FromUtf8(environment);
        if (!value.empty())
            description += std::string(" ") + keyword + "=" + value;
    }
    PQconninfoFree(parsed);
    return description;
}
