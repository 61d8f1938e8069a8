// The server message queues (tables incoming and outgoing), the file lists
// (table filelist) and the startup module signatures. Conventions as in
// msg_store.h: an open handler, failures logged and answered.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/sync/handle.h"

class DBHandlerGeneric;
class ServiceQueue;

constexpr char kIncomingTable[] = "incoming";
constexpr char kOutgoingTable[] = "outgoing";
// Where incoming rows that cannot be decoded are kept until they expire.
constexpr char kIncomingRejectedTable[] = "incoming_rejected";

// One queued message, handed out by FetchMessages: command id, message id
// bytes, group (the decimal value of the group's name, -1 without one), body
// bytes, priority, timestamp, expiration, the handler, the caller's context.
// The byte buffers are valid only during the call. True: processed (the row
// is deleted after the pass); false ends the pass.
using QueuedMessageCallback = bool (*)(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size,
                                       int32_t group, const uint8_t* body, uint32_t body_size,
                                       int32_t priority, int64_t timestamp, int64_t expiration,
                                       DBHandlerGeneric* db, void* context);

// Commands 501, 402 and 502 keep only their latest message.
bool AddMessage(DBHandlerGeneric& db, const char* table, int32_t cmd, const uint8_t* msgid,
                uint32_t msgid_size, const uint8_t* body, uint32_t body_size, int32_t priority,
                int64_t timestamp, int64_t expiration, int32_t group_id);
// Deletes the expired rows, then hands the rest out in order (incoming by
// timestamp, others by row id), skipping rows whose group is not one of the
// client's. Exactly the rows the callback processed are deleted afterwards,
// by row id.
void FetchMessages(DBHandlerGeneric& db, const char* table, QueuedMessageCallback callback,
                   void* context);
// Both throw SQLiteException.
void DeleteQueuedRow(DBHandlerGeneric& db, int64_t row_id, const char* table);
bool QueuedRowExists(DBHandlerGeneric& db, int64_t row_id, const char* table);
// Keeps a message that cannot be processed out of the incoming queue (until
// its expiration) so that it neither blocks nor silently vanishes.
bool SetAsideIncomingMessage(DBHandlerGeneric& db, int32_t cmd, const uint8_t* msgid,
                             uint32_t msgid_size, int32_t group, const uint8_t* body,
                             uint32_t body_size, int32_t priority, int64_t timestamp,
                             int64_t expiration);

// ---- file lists ----

constexpr int32_t kVolumeSerialList = 1;

struct FileList {
  std::vector<std::u16string> values;
  std::vector<int32_t> enabled;
  std::vector<uint16_t> is_directory;
};

// Replaces the whole list in one transaction. registry_list: entries are
// registry keys (native form by prefix). as_user: resolve (GetNativePath)
// as the user of `token` when one is given, else as the COM caller.
// require_native: leave out entries that resolve neither so nor in the
// service's context.
bool SetFileList(DBHandlerGeneric& db, int32_t list, const std::vector<std::u16string>& entries,
                 const std::vector<int32_t>& enabled, bool registry_list, bool as_user,
                 bool require_native, HANDLE token = nullptr);
bool GetFileList(DBHandlerGeneric& db, int32_t list, bool only_enabled, FileList* out);

constexpr int32_t kExcludedFilesList = 2;
// Enables the path in list 2 (the files the scans leave alone), or appends
// it enabled; entries compare without case. The list is stored as a path
// list is (checked as the token's user, else the automation caller, then
// as the service) and, once stored, QCMD_FILE_LIST_SET is posted for it
// when a queue is given.
bool AddFileToExcludedList(DBHandlerGeneric& db, ServiceQueue* queue, const std::u16string& path,
                           HANDLE token = nullptr);
bool GetNativeFileList(DBHandlerGeneric& db, int32_t list, std::vector<std::u16string>* out);
bool IfListItemExists(DBHandlerGeneric& db, int32_t list, const std::u16string& item);
// One entry of a list under a new path, in place: its native path resolved
// again (the drive's device form when the path does not resolve), its other
// columns and every other row of the list as they were.
struct FileListRename {
  std::u16string value, native;  // as stored
  std::u16string new_value;
};
bool RenameFileListEntries(DBHandlerGeneric& db, int32_t list,
                           const std::vector<FileListRename>& renames);

bool SaveStartupModulesSignature(DBHandlerGeneric& db, int32_t hash);
bool DeleteStartupModulesSignature(DBHandlerGeneric& db, int32_t hash);
void GetFirstStartupModulesSignatures(DBHandlerGeneric& db, std::vector<int32_t>* list);
