// Opening a service connection: the encrypting file layer, the open flags,
// the busy timeout, the in-memory journal and the service's SQL functions
// ("blob2int", "text2base64", "int2blob"). The pool and the handlers' private
// connections both open this way.
#pragma once
#include <memory>
#include <string>

#include "service/frame/db/sqlite_db.h"

// The host file of a database path: Windows-form paths ("C:\\x\\y.rdb") go
// through the machine's path mapping, host paths stay as they are.
std::string DatabaseFilePath(const std::u16string& path);

// Busy timeout, journal mode and SQL functions of an open connection.
void SetUpConnection(SQLiteDB& db);

// A new, set-up connection on the file (UTF-16 path). Throws SQLiteException;
// refuses (code 1000) when the encrypting layer cannot be registered, since
// the file would otherwise be written in clear.
std::unique_ptr<SQLiteDB> OpenServiceConnection(const std::u16string& path);
