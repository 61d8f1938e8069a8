// The service's update installer: one check runs the update engine over the
// update files of the Data folder, keeps what it returns, checks a new
// container against the built-in master key, installs it and hands each of
// its records to the monitoring engine (command 42), one after another.
// Beside it: the update status, the file moves, the search path of the
// service's tools and the script library that updates deliver.
//
// A check runs on the server handler's web thread; ReloadSettings on the
// command loop's thread. The lock guards only the scan-after-update flag.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "service/comm/comm_result.h"
#include "service/comm/update_engine.h"
#include "service/frame/messages/file_helpers.h"

struct CommandData;
struct CommSession;
class DBHandlerGeneric;
class IMonitoringCalls;

// The engine a check runs: CommFetchUpdates unless another is set (tests).
using UpdateFetchFn = std::function<CommResult(
    CommSession* session, const CommBlob* update, const CommBlob* staging, CommBlob* new_update,
    CommBlob* new_staging, UpdateProgressFn progress, void* argument)>;
void SetUpdateFetch(UpdateFetchFn fetch);

// What the updater needs of the server handler that owns it.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  // Takes the record (null for none).
  virtual void PostCommand(int32_t id, CommandData* record) = 0;
  virtual void SetUpdateResultTime(int64_t when, bool success) = 0;
  virtual bool IsStopping() = 0;
};

class Updater {
 public:
  // data_folder: the service's "Data" folder (Windows form).
  Updater(DBHandlerGeneric* db, std::u16string data_folder);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void SetHost(UpdaterHost* host) { host_ = host; }
  // Feature 20212: a quick scan after an update that grew the definitions.
  void ReloadSettings();
  // True when the fetch succeeded and any new container was installed.
  bool CheckForUpdates(CommSession* session);

  // The whole new content of the file, replacing the old at once; false
  // when it cannot be created or written whole (the old file then stays).
  static bool SaveBlobToFile(const void* data, uint32_t size, const std::u16string& path);
  // A copy of current as previous, current left in place until
  // SaveBlobToFile replaces it; false when there is none or it fails.
  static bool KeepPrevious(const std::u16string& current, const std::u16string& previous);
  // Moves source over target (an undeletable target is first renamed to its
  // name and "_").
  static bool MoveFileWithReplacement(const std::u16string& source, const std::u16string& target);
  // A download's percent for the progress record: 1 to 99.
  static uint32_t ProgressPercent(uint32_t done, uint32_t total);
  // The engine's callback; argument: the Updater.
  static int FetchCallback(const UpdateProgress* progress, void* argument);

 private:
  void PostProgress(int32_t completion, const char16_t* item);
  void Post(int32_t id, CommandData* record);
  bool Check(CommSession* session, DBHandlerGeneric& db);
  bool Install(const CommBlob& new_update, bool have_installed, const int32_t installed[2],
               DBHandlerGeneric& db, IMonitoringCalls* monitoring);

  DBHandlerGeneric* db_;
  UpdaterHost* host_ = nullptr;
  UpdateFiles files_;
  std::mutex lock_;
  bool scan_after_update_ = false;  // guarded by lock_
};

// Stores each value that is given (not -1): the revision into feature 7, the
// times as "SuccessfulUpdate", "FailedUpdate" and "UpdatesTimestamp".
void SaveUpdateStatus(int64_t revision, int64_t success, int64_t failure, int64_t timestamp,
                      DBHandlerGeneric& db);

// Adds the "utils" folder beside the program to PATH (after a ":"); false
// when PATH is missing or empty.
bool UpdateEnvironment();

namespace remote_scheduler_bundle {
// Record 9000 (with data) becomes "vyklib.js" in the Remote folder; up to 20
// tries 1000 ms apart while another program holds the file.
void process_if_needed(int32_t id, const uint8_t* data, size_t size);
}  // namespace remote_scheduler_bundle
