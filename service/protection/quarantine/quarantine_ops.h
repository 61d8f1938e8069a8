// Quarantine operations: detection messages turned into quarantine work and
// back. MoveToQuarantine quarantines what each stored detection report
// names (its file and the start-up locations it was found in) into one
// journal of the quarantine store, optionally puts a clean copy from a
// snapshot in its place, and writes the outcome into the message;
// GetQuarantine lists the store; RestoreQuarantine and CleanQuarantine put
// journals back or delete them.
//
// An object serves one operation on the calling thread (an automation
// method's, or the monitoring handler's command); its DOS device table is
// its own. Message updates are serialised by RestorationImpl; the store
// takes no lock.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

class AVDetectReport;
class ServiceQueue;
struct CommandData;

// What MoveToQuarantine is asked to do.
struct QuarantineMoveRequest {
  std::vector<int64_t> message_ids;
  bool restore = false;              // also put a clean copy in place
  bool analysis = false;             // asked by the restoration analysis
  ServiceQueue* progress = nullptr;  // progress events (kind 9), or none
  HANDLE token = nullptr;            // the user to act for; taken and closed by the operation
  bool* fixed = nullptr;             // set when a message was fixed, or none
};

// The payloads of QCMD_MOVE_TO_QUARANTINE and QCMD_RESTORE_QUARANTINE, as
// records that own them (and their tokens) until a taker claims them.
struct QuarantineRestoreRequest {
  std::vector<std::u16string> guids;
  bool exclude = false;
  std::u16string folder;   // empty: the former places
  HANDLE token = nullptr;  // the caller's; taken and closed by the operation
};
CommandData* CreateMoveToQuarantineData(std::vector<int64_t> ids, bool restore, HANDLE token);
CommandData* CreateRestoreQuarantineData(std::vector<std::u16string> guids, bool exclude,
                                         std::u16string folder, HANDLE token);
// Free with delete; the token then is the caller's to close.
QuarantineMoveRequest* TakeMoveToQuarantineData(CommandData* record);
QuarantineRestoreRequest* TakeRestoreQuarantineData(CommandData* record);

struct QuarantineListing {
  std::vector<std::u16string> guids;  // without braces
  std::vector<int64_t> created;       // ms since 1970
  std::vector<std::u16string> paths;  // of each journal's first file
  std::vector<std::u16string> names;  // the journals' purposes
  std::vector<uint64_t> sizes;        // journal and backups, bytes
};

// Adds a restored path to the excluded files (list 2) for the token's user.
using ExclusionTarget = std::function<void(const std::u16string& path, HANDLE token)>;

class QuarantineImpl {
 public:
  // database_path: the service database (borrowed from the process pool
  // when the pool serves it).
  explicit QuarantineImpl(std::u16string database_path);
  QuarantineImpl(const QuarantineImpl&) = delete;
  QuarantineImpl& operator=(const QuarantineImpl&) = delete;

  // Always true; outcomes go into the messages.
  bool MoveToQuarantine(QuarantineMoveRequest& request);
  bool GetQuarantine(QuarantineListing* out);
  // token: the caller's (taken and closed), or null for the automation
  // caller's. One result per GUID text; a restore into a folder needs the
  // journal's own user or an administrator. Always true.
  bool RestoreQuarantine(const std::vector<std::u16string>& guids, bool exclude,
                         const ExclusionTarget& target, const char16_t* folder,
                         std::vector<int32_t>* results, ServiceQueue* progress,
                         HANDLE token = nullptr);
  bool CleanQuarantine(const std::vector<std::u16string>& guids);

  // A clean copy of the report's file in the snapshot of its latest clean
  // location, through that location's provider; empty when there is none.
  std::u16string FindCleanCopy(const AVDetectReport& report);
  // Appends every DOS device name with its device path, both upper-case.
  void LoadDosDeviceTable();
  // Upper-cased; a leading device path of the table (followed by "\" or
  // the end) becomes "\\?\" and its DOS name.
  std::u16string DevicePathToDosPath(std::u16string_view path) const;
  const std::vector<std::pair<std::u16string, std::u16string>>& dos_devices() const {
    return dos_devices_;
  }

 private:
  bool OpenDatabase(class DBHandlerGeneric& db) const;

  std::u16string database_path_;
  std::vector<std::pair<std::u16string, std::u16string>> dos_devices_;  // (DOS name, device path)
};

// Quarantines one detection into a new journal, or into the journal named
// by `guid` (reopened; what it already holds is not added again). Answers
// 0, 350 (saved; a removal waits), 6009 (saved on a read-only volume) or
// the error that made it undo the journal. *pending: the journal whose
// removal waits; *journal: the journal that keeps the items after a clean
// quarantine.
DWORD QuarantineDetection(const AVDetectReport& report, HANDLE token, const GUID* guid,
                          std::optional<GUID>* pending, std::optional<GUID>* journal = nullptr);

// A path in upper-case device form when it starts with a drive ("C:\x",
// "\??\C:\x"); any other path only upper-cased.
std::u16string QuarantineComparablePath(std::u16string_view path);
