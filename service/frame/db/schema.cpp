// The service database schema: the create list (safe to run on a current
// database) and the upgrade steps, whose count is the schema version. The
// order of both lists is part of the file format: never reorder, only append.
#include "service/frame/db/db_handler.h"

namespace {

constexpr const char* kConfig =
    "CREATE TABLE IF NOT EXISTS config ("
    "name CHAR(20) PRIMARY KEY, "
    "value BLOB DEFAULT NULL);";

#define VYK_INCOMING_COLUMNS                                                          \
  "id INTEGER PRIMARY KEY AUTOINCREMENT, cmd INTEGER NOT NULL, msgid BLOB NOT NULL, " \
  "body BLOB NOT NULL, priority INTEGER NOT NULL, timestamp INTEGER NOT NULL, "       \
  "expiration INTEGER NOT NULL"

#define VYK_INCOMING_TABLE(create)           \
  create " incoming (" VYK_INCOMING_COLUMNS  \
         ", group_id INTEGER DEFAULT NULL, " \
         "FOREIGN KEY (group_id)  REFERENCES client_groups(id));"

constexpr const char* kIncomingOutgoing = VYK_INCOMING_TABLE(
    "CREATE TABLE IF NOT EXISTS") " CREATE TABLE IF NOT EXISTS outgoing (" VYK_INCOMING_COLUMNS
                                  ");";

#define VYK_CLIENT_GROUPS \
  "CREATE TABLE IF NOT EXISTS client_groups (id INTEGER PRIMARY KEY, name TEXT DEFAULT NULL);"

#define VYK_MESSAGING_PROPS                                                     \
  "CREATE TABLE IF NOT EXISTS messaging_props (MsgId INTEGER, PropId INTEGER, " \
  "PropVal TEXT DEFAULT NULL, PRIMARY KEY( MsgId, PropId ));"

constexpr const char* kFeatures =
    "CREATE TABLE IF NOT EXISTS features (feature INTEGER PRIMARY KEY, value TEXT NOT NULL);";

#define VYK_MESSAGING_COLUMNS                                                             \
  "MsgId INTEGER PRIMARY KEY, Status TEXT NOT NULL, Content TEXT NOT NULL, "              \
  "Activated INTEGER NOT NULL, Inactivated INTEGER NOT NULL, Priority INTEGER NOT NULL, " \
  "Duration INTEGER NOT NULL, Category INTEGER NOT NULL, Arrival INTEGER NOT NULL, "      \
  "Count INTEGER NOT NULL, UserStatus INTEGER NOT NULL"

#define VYK_FILELIST_COLUMNS                                             \
  "ListId INTEGER NOT NULL, Value TEXT NOT NULL, Native TEXT NOT NULL, " \
  "Enabled INTEGER NOT NULL, IsDirectory INTEGER NOT NULL"

#define VYK_SIG_COLUMNS(last)                                                  \
  "id INTEGER PRIMARY KEY, used_on INTEGER NOT NULL, filename TEXT NOT NULL, " \
  "sig0 BLOB DEFAULT NULL, sig1 BLOB DEFAULT NULL, sig2 BLOB DEFAULT NULL, "   \
  "sig3 BLOB DEFAULT NULL, sig4 BLOB DEFAULT NULL, sig5 BLOB DEFAULT NULL, "   \
  "sig6 BLOB DEFAULT NULL" last

#define VYK_SB_FILE(create) \
  create " sb_file (" VYK_SIG_COLUMNS(", sig7 BLOB DEFAULT NULL")                  \
         ", UNIQUE(filename, sig0, sig1, sig2, sig3, sig4, sig5, sig6, sig7));"

#define VYK_SB_PROCESS(create)                                                             \
  create                                                                                   \
      " sb_process (id INTEGER PRIMARY KEY, os_pid INTEGER NOT NULL, "                     \
      "started_on INTEGER NOT NULL, revision INTEGER NOT NULL, file_id INTEGER NOT NULL, " \
      "FOREIGN KEY(file_id) REFERENCES sb_file(id), UNIQUE(os_pid, started_on, revision));"

#define VYK_SB_EVENT(rule_type)                                                        \
  " sb_event (id INTEGER PRIMARY KEY, process_id INTEGER NOT NULL, rule_id " rule_type \
  " NOT NULL, triggered_on INTEGER NOT NULL, file_id INTEGER DEFAULT NULL, "           \
  "FOREIGN KEY (process_id) REFERENCES sb_process(id), "                               \
  "FOREIGN KEY (file_id)    REFERENCES sb_file(id));"

#define VYK_SB_TABLES                       \
  VYK_SB_FILE("CREATE TABLE IF NOT EXISTS") \
  " " VYK_SB_PROCESS("CREATE TABLE IF NOT EXISTS")                           \
  " CREATE TABLE IF NOT EXISTS" VYK_SB_EVENT("INTEGER")                      \
  " CREATE TABLE IF NOT EXISTS sb_startup_first_modules (sig_hash INTEGER PRIMARY KEY);"

#define VYK_UL_CHUNK_COLUMNS                                                       \
  "id INTEGER PRIMARY KEY, cksum BLOB NOT NULL, csize INTEGER NOT NULL, "          \
  "needed_since INTEGER NOT NULL DEFAULT 0, uploaded INTEGER NOT NULL DEFAULT 0, " \
  "content BLOB DEFAULT NULL, UNIQUE(cksum, csize)"

#define VYK_UL_TABLES                                                                          \
  "CREATE TABLE IF NOT EXISTS ul_source (id INTEGER PRIMARY KEY, purpose INTEGER NOT NULL, "   \
  "filename TEXT NOT NULL, metadata TEXT NOT NULL, priority INTEGER NOT NULL, "                \
  "expired_on INTEGER NOT NULL, bytes_sent INTEGER NOT NULL DEFAULT 0, "                       \
  "fail_count INTEGER NOT NULL DEFAULT 0, change_count INTEGER NOT NULL DEFAULT 0, "           \
  "approved_on INTEGER NOT NULL DEFAULT 0, UNIQUE(purpose, filename, metadata));"              \
  " CREATE TABLE IF NOT EXISTS ul_announce (id INTEGER PRIMARY KEY, "                          \
  "source_id INTEGER NOT NULL, request_id INTEGER NOT NULL, modified_on INTEGER NOT NULL, "    \
  "announced_on INTEGER NOT NULL DEFAULT 0, FOREIGN KEY(source_id) REFERENCES ul_source(id), " \
  "UNIQUE(source_id, request_id, modified_on));"                                               \
  " CREATE TABLE IF NOT EXISTS ul_blob (id INTEGER PRIMARY KEY, source_id INTEGER NOT NULL, "  \
  "top_level INTEGER NOT NULL, top_cksum BLOB NOT NULL, top_size INTEGER NOT NULL, "           \
  "btm_cksum BLOB NOT NULL, btm_size INTEGER NOT NULL, created_on INTEGER NOT NULL, "          \
  "invalid_on INTEGER NOT NULL DEFAULT 0, FOREIGN KEY(source_id) REFERENCES ul_source(id));"   \
  " CREATE TABLE IF NOT EXISTS ul_chunk (" VYK_UL_CHUNK_COLUMNS                                \
  ");"                                                                                         \
  " CREATE TABLE IF NOT EXISTS ul_btm_part (chunk_id INTEGER NOT NULL, "                       \
  "blob_id INTEGER NOT NULL, src_offset INTEGER NOT NULL, "                                    \
  "FOREIGN KEY(chunk_id) REFERENCES ul_chunk(id), "                                            \
  "FOREIGN KEY(blob_id)  REFERENCES ul_blob (id), UNIQUE(chunk_id, blob_id, src_offset));"     \
  " CREATE TABLE IF NOT EXISTS ul_top_part (chunk_id INTEGER NOT NULL, "                       \
  "blob_id INTEGER NOT NULL, FOREIGN KEY(chunk_id) REFERENCES ul_chunk(id), "                  \
  "FOREIGN KEY(blob_id)  REFERENCES ul_blob (id), UNIQUE(chunk_id, blob_id));"

constexpr const char* kSigIndex =
    "CREATE INDEX IF NOT EXISTS sig_index ON sb_file(sig0, sig1, sig2, sig3, sig4, sig5, sig6, "
    "sig7);";

// Upgrade steps 0 to 3: the frame's own tables.
constexpr const char* kUpgradeFrame[] = {
    // 0: messaging gets Category (from the old Places blob) and UserStatus.
    "ALTER TABLE messaging RENAME TO messaging_old;"
    " CREATE TABLE messaging (" VYK_MESSAGING_COLUMNS ");"
    " INSERT INTO messaging (MsgId, Status, Content, Activated, Inactivated, Priority, Duration,"
    " Category, Arrival, Count, UserStatus)"
    " SELECT MsgId, Status, Content, Activated, Inactivated, Priority, Duration,"
    " blob2int(Places, PlacesLen), Arrival, Count, 1 FROM messaging_old;"
    " DROP TABLE messaging_old;",
    // 1: old product version texts.
    "UPDATE features SET value = '3.2-b3' WHERE feature = 6 AND value IN ('3.0-1', '3.0-2', "
    "'3.0-3');",
    // 2: incoming gets group_id; client groups appear.
    "ALTER TABLE incoming RENAME TO incoming_old;"
    " " VYK_INCOMING_TABLE("CREATE TABLE")
    " INSERT INTO incoming (id, cmd, msgid, body, priority, timestamp, expiration, group_id)"
    " SELECT id, cmd, msgid, body, priority, timestamp, expiration, NULL FROM incoming_old;"
    " DROP TABLE incoming_old;"
    " " VYK_CLIENT_GROUPS,
    // 3
    VYK_MESSAGING_PROPS,
};

// Upgrade steps 4 to 18: the behaviour store and the upload tables.
constexpr const char* kUpgradeStores[] = {
    "", "", "", "",  // 4 to 7: nothing to do
    // 8
    VYK_UL_TABLES,
    // 9: the tables the behaviour store replaced.
    "DROP TABLE IF EXISTS monitoring_events; DROP TABLE IF EXISTS monitoring_processes;"
    " DROP TABLE IF EXISTS monitoring_files;",
    // 10
    VYK_SB_TABLES,
    // 11: rule ids become blobs.
    "DROP TABLE IF EXISTS sb_event; CREATE TABLE" VYK_SB_EVENT("BLOB"),
    // 12
    "ALTER TABLE sb_process RENAME TO sb_process_old;"
    " CREATE TABLE sb_process (id INTEGER PRIMARY KEY, os_pid INTEGER, started_on INTEGER,"
    " file_id INTEGER NOT NULL, FOREIGN KEY(file_id) REFERENCES sb_file(id),"
    " UNIQUE(os_pid, started_on));"
    " INSERT INTO sb_process (id, os_pid, started_on, file_id)"
    " SELECT id, os_pid, started_on, file_id FROM sb_process_old;"
    " DROP TABLE sb_process_old;",
    // 13: ul_chunk gets uploaded.
    "ALTER TABLE ul_chunk RENAME TO ul_chunk_old;"
    " CREATE TABLE ul_chunk (" VYK_UL_CHUNK_COLUMNS ");"
    " INSERT INTO ul_chunk (id, cksum, csize, needed_since, uploaded, content)"
    " SELECT id, cksum, csize, needed_since, 0, content FROM ul_chunk_old;"
    " DROP TABLE ul_chunk_old;",
    // 14: sb_file keeps sig0..sig3 and gains sig6.
    "ALTER TABLE sb_file RENAME TO sb_file_old;"
    " CREATE TABLE sb_file (id INTEGER PRIMARY KEY, used_on INTEGER NOT NULL,"
    " filename TEXT NOT NULL, sig0 BLOB DEFAULT NULL, sig1 BLOB DEFAULT NULL,"
    " sig2 BLOB DEFAULT NULL, sig3 BLOB DEFAULT NULL, sig6 BLOB DEFAULT NULL,"
    " UNIQUE(filename, sig0, sig1, sig2, sig3, sig6));"
    " INSERT INTO sb_file (id, used_on, filename, sig0, sig1, sig2, sig3, sig6)"
    " SELECT id, used_on, filename, sig0, sig1, sig2, sig3, int2blob(1) FROM sb_file_old;"
    " DROP TABLE sb_file_old;",
    // 15: sb_process gets revision.
    "ALTER TABLE sb_process RENAME TO sb_process_old;"
    " " VYK_SB_PROCESS("CREATE TABLE")
    " INSERT INTO sb_process (id, os_pid, started_on, revision, file_id)"
    " SELECT id, os_pid, started_on, 0, file_id FROM sb_process_old;"
    " DROP TABLE sb_process_old;",
    // 16
    "DROP TABLE IF EXISTS sb_file;"
    " CREATE TABLE sb_file (" VYK_SIG_COLUMNS("")
    ", UNIQUE(filename, sig0, sig1, sig2, sig3, sig4, sig5, sig6));",
    // 17
    "DROP TABLE IF EXISTS sb_file; " VYK_SB_FILE("CREATE TABLE"),
    // 18
    "DROP TABLE IF EXISTS filelist; CREATE TABLE filelist (" VYK_FILELIST_COLUMNS ");",
};

}  // namespace

void DBHandlerGeneric::CreateTables() {
  create_statements_.push_back(kConfig);
  create_statements_.push_back(kIncomingOutgoing);
  create_statements_.push_back(VYK_CLIENT_GROUPS);
  create_statements_.push_back(VYK_MESSAGING_PROPS);
  create_statements_.push_back(kFeatures);
  create_statements_.push_back("CREATE TABLE IF NOT EXISTS messaging (" VYK_MESSAGING_COLUMNS ");");
  create_statements_.push_back("CREATE TABLE IF NOT EXISTS filelist (" VYK_FILELIST_COLUMNS ");");
  for (const char* s : kUpgradeFrame) upgrade_statements_.push_back(s);
}

void DBHandler::CreateTables() {
  DBHandlerGeneric::CreateTables();
  create_statements_.push_back(VYK_SB_TABLES);
  create_statements_.push_back(VYK_UL_TABLES);
  create_statements_.push_back(kSigIndex);
  for (const char* s : kUpgradeStores) upgrade_statements_.push_back(s);
}
