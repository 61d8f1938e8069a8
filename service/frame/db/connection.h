// Opening a service connection: the encrypting file layer, the open flags,
// the busy timeout, the journal (a write-ahead log on disk) and the service's SQL functions
// ("blob2int", "text2base64", "int2blob"). The pool and the handlers' private
// connections both open this way.
#pragma once
#include <memory>
#include <string>

#include "service/frame/db/sqlite_db.h"

// The host file of a database path: Windows-form paths ("C:\\x\\y.rdb") go
// through the machine's path mapping, host paths stay as they are.
std::string DatabaseFilePath(const std::u16string& path);

// Switches a connection's file to the write-ahead log (synchronous NORMAL);
// a file that holds no database yet, or that cannot be switched, keeps the
// rollback journal on disk (synchronous FULL). True when the log is in use.
bool UseWriteAheadLog(SQLiteDB& db);

// Busy timeout, journal mode and SQL functions of an open connection.
void SetUpConnection(SQLiteDB& db);

// The files SQLite keeps beside a database ("-wal", "-shm", "-journal").
extern const char* const kDatabaseSideFiles[3];

// Renames a database file (host path) and the files beside it, so that no
// log of the old file is left for a new one of the same name. Files beside
// `to` are removed first. False (the Win32 code in *err) when the database itself
// could not be moved.
bool MoveDatabaseFiles(const std::string& from, const std::string& to, int* err = nullptr);

// Removes the files beside a database (host path), not the database.
void RemoveDatabaseSideFiles(const std::string& path);

// A new, set-up connection on the file (UTF-16 path). Throws SQLiteException;
// refuses (code 1000) when the encrypting layer cannot be registered, since
// the file would otherwise be written in clear.
std::unique_ptr<SQLiteDB> OpenServiceConnection(const std::u16string& path);

// Copies the database at source, which other connections may be writing,
// to target as one consistent state in the same enciphered format: SQLite's
// online backup into a new file beside the target, which then replaces the
// target and the logs beside it (an old log must not be replayed into the
// copy). Both paths UTF-16, as for OpenServiceConnection. False, with the
// reason in *error, when it failed; the target is then as it was.
bool CopyServiceDatabase(const std::u16string& source, const std::u16string& target,
                         std::string* error);
