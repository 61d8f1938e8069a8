#include "service/comm/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/comm/master_key.h"
#include "service/comm/signed_container.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/store/product_paths.h"

namespace {

std::mutex g_fetch_mu;
UpdateFetchFn g_fetch;  // guarded by g_fetch_mu

UpdateFetchFn Fetch() {
  std::lock_guard<std::mutex> lock(g_fetch_mu);
  if (g_fetch) return g_fetch;
  return CommFetchUpdates;
}

std::u16string Text(int32_t id) { return vyk::u16(GetLocalMessageText(id)); }

// The definitions revisions the monitoring engine stores as it applies
// records.
struct Revisions {
  int32_t av = 0;
  int32_t lists[3] = {0, 0, 0};
};
Revisions ReadRevisions(DBHandlerGeneric& db) {
  Revisions r;
  r.av = db.GetParameterInt32("AVBaseRevision", 0);
  if (auto lists = db.GetParameter("ListsRevision"); lists && lists->size() == 12)
    std::memcpy(r.lists, lists->data(), 12);
  return r;
}

bool Grew(const Revisions& before, const Revisions& after) {
  if (after.av > before.av) return true;
  for (int i = 0; i < 3; ++i)
    if (after.lists[i] > before.lists[i]) return true;
  return false;
}

// The revision of a container (header word 3); nullopt when it does not open.
bool ContainerRevision(const uint8_t* data, size_t size, int32_t pair[2]) {
  ContainerReader* r = container_open(data, size);
  if (!r) return false;
  container_versions(r, pair);
  container_close(r);
  return true;
}

}  // namespace

void SetUpdateFetch(UpdateFetchFn fetch) {
  std::lock_guard<std::mutex> lock(g_fetch_mu);
  g_fetch = std::move(fetch);
}

// ---- status and files ----

void SaveUpdateStatus(int64_t revision, int64_t success, int64_t failure, int64_t timestamp,
                      DBHandlerGeneric& db) {
  if (revision != -1) db.SetFeature(7, std::to_string(revision).c_str());
  const std::pair<const char*, int64_t> times[] = {
      {"SuccessfulUpdate", success}, {"FailedUpdate", failure}, {"UpdatesTimestamp", timestamp}};
  for (const auto& [name, value] : times)
    if (value != -1) db.SetParameter(name, &value, sizeof value);
}

bool Updater::SaveBlobToFile(const void* data, uint32_t size, const std::u16string& path) {
  const char* func = "Updater::SaveBlobToFile";
  // Written beside the file, flushed, then renamed over it: a service killed
  // mid-write leaves the old file whole, never a torn one.
  const std::u16string beside = path + u".new";
  HANDLE h = vyk::win::create_file(beside.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  if (!vyk::win::file_write(h, data, size, &done) || done != size) {
    applog_write(3, func, "Cannot write update to disk %i", static_cast<int>(GetLastError()));
    CloseHandle(h);
    DeleteFileW(beside.c_str());
    return false;
  }
  if (!FlushFileBuffers(h))
    applog_write(3, func, "Cannot flush update to disk %i", static_cast<int>(GetLastError()));
  CloseHandle(h);
  if (!MoveFileExW(beside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    applog_write(3, func, "Cannot write update to disk %i", static_cast<int>(GetLastError()));
    DeleteFileW(beside.c_str());
    return false;
  }
  return true;
}

bool Updater::KeepPrevious(const std::u16string& current, const std::u16string& previous) {
  if (GetFileAttributesW(current.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  if (CopyFileW(current.c_str(), previous.c_str(), FALSE)) return true;
  applog_write(3, "Updater::MoveFileWithReplacement", "Cannot move");
  return false;
}

bool Updater::MoveFileWithReplacement(const std::u16string& source, const std::u16string& target) {
  const char* func = "Updater::MoveFileWithReplacement";
  if (GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  if (!DeleteFileW(target.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
      !MoveFileExW(target.c_str(), (target + u"_").c_str(), MOVEFILE_REPLACE_EXISTING))
    return false;
  const bool moved = MoveFileExW(source.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
  if (moved)
    applog_write(7, func, "File successfully moved");
  else
    applog_write(3, func, "Cannot move");
  return moved;
}

bool UpdateEnvironment() {
  try {
    const char* old = std::getenv("PATH");
    if (!old || !*old) return false;
    const std::string utils = vyk::u8(GetModuleFilePath(u"utils", false));
    // The host's list separator: a ";" would join the last entry and the
    // tools folder into one name that exists nowhere.
    const std::string value = std::string(old) + ":" + utils;
    return ::setenv("PATH", value.c_str(), 1) == 0;
  } catch (const std::exception& e) {
    applog_write(2, "UpdateEnvironment", "%s", e.what());
    return false;
  }
}

void remote_scheduler_bundle::process_if_needed(int32_t id, const uint8_t* data, size_t size) {
  const char* func = "remote_scheduler_bundle::process_if_needed";
  if (id != 9000 || size == 0) return;
  // The folder keeps its own form: a Windows path, or the program's host
  // folder when the service runs without a configuration folder.
  std::u16string folder = GetProductPaths().remote_folder;
  if (folder.empty()) return;
  const char16_t separator = folder[0] == u'/' ? u'/' : u'\\';
  if (folder.back() == separator) folder.pop_back();
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::u16string target = folder + separator + u"vyklib.js";
  for (int attempt = 0; attempt < 20; ++attempt) {
    HANDLE h =
        vyk::win::create_file(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0);
    DWORD error = ERROR_SUCCESS;
    if (h == INVALID_HANDLE_VALUE) {
      error = GetLastError();
    } else {
      DWORD done = 0;
      if (!vyk::win::file_write(h, data, static_cast<DWORD>(size), &done) || done != size)
        error = GetLastError();
    }
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) {
      if (error != ERROR_SUCCESS)
        applog_write(3, func, "Operation failed - %i", static_cast<int>(error));
      if (h != INVALID_HANDLE_VALUE) {
        // The scripts run as their own account and include the library.
        const std::string host = vyk::win::file_host_path(h);
        if (error == ERROR_SUCCESS && !host.empty()) ::chmod(host.c_str(), 0644);
        CloseHandle(h);
      }
      return;
    }
    applog_write(3, func, "One more try to save VYKLIB_JS - %i", static_cast<int>(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

// ---- the check ----

Updater::Updater(DBHandlerGeneric* db, std::u16string data_folder) : db_(db), files_(data_folder) {}

void Updater::ReloadSettings() {
  FeatureValue f{};
  f.id = 20212;
  if (!db_ || !db_->GetFeatures(&f, 1)) return;
  std::lock_guard<std::mutex> lock(lock_);
  scan_after_update_ = std::strcmp(f.value, "1") == 0;
}

uint32_t Updater::ProgressPercent(uint32_t done, uint32_t total) {
  uint32_t percent = total == 0 ? 0 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
  if (percent < 1) percent = 1;
  if (percent >= 100) percent = 99;
  return percent;
}

void Updater::Post(int32_t id, CommandData* record) {
  if (host_)
    host_->PostCommand(id, record);
  else if (record)
    FreeCommandData(record);
}

void Updater::PostProgress(int32_t completion, const char16_t* item) {
  Post(QCMD_PROGRESS, CreateProgressData(1, 1, 1, Text(5), completion, item));
}

int Updater::FetchCallback(const UpdateProgress* progress, void* argument) {
  auto* self = static_cast<Updater*>(argument);
  try {
    if (self->host_ && self->host_->IsStopping()) return 0;
    if (progress->kind == 0) {
      applog_write(7, "fetch_cb", "Will download the following revisions: %s",
                   progress->text ? progress->text : "");
    } else if (progress->kind == 1) {
      applog_write(7, "fetch_cb", "progress: %d out of %d", static_cast<int>(progress->received),
                   static_cast<int>(progress->total));
      self->PostProgress(static_cast<int32_t>(ProgressPercent(progress->received, progress->total)),
                         u"");
    }
    return 0;
  } catch (const std::exception& e) {
    applog_write(2, "fetch_cb", "%s", e.what());
    return 1;
  }
}

bool Updater::CheckForUpdates(CommSession* session) {
  bool success = false;
  PostProgress(0, u"");
  DBHandlerGeneric db(db_ ? db_->path() : GetProductPaths().database_file);
  // A connection of its own: a check lasts as long as its downloads, and the
  // web thread that runs it already holds one of the pool's few.
  if (!db.OpenDB(true)) {
    PostProgress(100, Text(7).c_str());
    return false;
  }
  try {
    success = Check(session, db);
  } catch (const std::exception& e) {
    applog_write(2, "Updater::CheckForUpdates", "%s", e.what());
    for (int m = 0; m < UpdateFiles::kCount; ++m)
      files_.UnmapFile(static_cast<UpdateFiles::Member>(m));
    return success;
  }
  const int64_t now = GetUnixTimeMs();
  SaveUpdateStatus(-1, success ? now : -1, success ? -1 : now, -1, db);
  if (host_) host_->SetUpdateResultTime(now, success);
  PostProgress(100, Text(success ? 6 : 7).c_str());
  return success;
}

bool Updater::Check(CommSession* session, DBHandlerGeneric& db) {
  const char* func = "Updater::CheckForUpdates";
  std::u16string folder = files_.folder();
  if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return false;

  using M = UpdateFiles;
  for (int m = 0; m < M::kCount; ++m) files_.MapFile(static_cast<M::Member>(m));
  int32_t installed[2] = {0, 0};
  bool have_installed = false;
  if (files_.base(M::kCurrentUpdate)) {
    if (!files_.VerifySignature(M::kCurrentUpdate)) {
      applog_write(2, func, "Updates structure corrupted");
      SaveUpdateStatus(0, 0, 0, -1, db);
      Post(QCMD_NOTIFY_CONFIGURATION_CHANGED, nullptr);
      for (int m = 0; m < M::kCount; ++m) files_.UnmapFile(static_cast<M::Member>(m));
    } else {
      have_installed = ContainerRevision(files_.base(M::kCurrentUpdate),
                                         files_.size(M::kCurrentUpdate), installed);
    }
  }

  CommBlob update{const_cast<uint8_t*>(files_.base(M::kCurrentUpdate)),
                  static_cast<uint32_t>(files_.size(M::kCurrentUpdate))};
  CommBlob staging{const_cast<uint8_t*>(files_.base(M::kCurrentStaging)),
                   static_cast<uint32_t>(files_.size(M::kCurrentStaging))};
  CommBlob new_update, new_staging;
  const UpdateFetchFn fetch = Fetch();
  const CommResult rc =
      fetch ? fetch(session, update.data ? &update : nullptr, staging.data ? &staging : nullptr,
                    &new_update, &new_staging, FetchCallback, this)
            : COMM_E_SYSTEM;
  for (int m = 0; m < M::kCount; ++m) files_.UnmapFile(static_cast<M::Member>(m));

  // The file in place stays whole until its successor replaces it.
  if (new_staging.data && new_staging.length) {
    KeepPrevious(files_.path(M::kCurrentStaging), files_.path(M::kPreviousStaging));
    SaveBlobToFile(new_staging.data, new_staging.length, files_.path(M::kCurrentStaging));
  } else {
    MoveFileWithReplacement(files_.path(M::kCurrentStaging), files_.path(M::kPreviousStaging));
  }
  std::free(new_staging.data);

  struct Release {
    CommBlob* blob;
    ~Release() { std::free(blob->data); }
  } release{&new_update};
  IMonitoringCalls* monitoring = GetMonitoringCalls();
  if (rc != COMM_OK || !monitoring) {
    applog_write(3, func, "CommFetchUpdates retuned %s", CommResultText(rc));
    return false;
  }
  bool success = true;
  if (new_update.data && new_update.length)
    success = Install(new_update, have_installed, installed, db, monitoring);
  Post(QCMD_CONFIGURATION_CHANGED, nullptr);
  return success;
}

bool Updater::Install(const CommBlob& new_update, bool have_installed, const int32_t installed[2],
                      DBHandlerGeneric& db, IMonitoringCalls* monitoring) {
  const char* func = "Updater::CheckForUpdates";
  using M = UpdateFiles;
  {
    const char* error = nullptr;
    int32_t versions[2] = {0, 0};
    if (VerifySignedContainer(new_update.data, new_update.length, kMasterPublicKey,
                              kMasterPublicKeySize, &error) != 0 ||
        !ContainerRevision(new_update.data, new_update.length, versions)) {
      applog_write(3, func, "Cannot verify the new update: %s",
                   error ? error : "update file is corrupt");
      return false;
    }
    // An older signed update must not replace a newer one.
    if (have_installed && versions[0] < installed[0]) {
      applog_write(3, func, "update revision %d is older than the installed %d", versions[0],
                   installed[0]);
      return false;
    }
    DeleteFileW(files_.path(M::kCurrentStaging).c_str());
    DeleteFileW(files_.path(M::kPreviousStaging).c_str());

    const Revisions before = ReadRevisions(db);
    ContainerReader* reader = container_open(new_update.data, new_update.length);
    container_record rec{};
    bool applied = true;
    while (reader && container_next(reader, &rec) == 0 && rec.offset != 0) {
      CommandData* record = CreateCommandData(sizeof(ReloadSettingPayload));
      if (!record) break;
      auto* p = reinterpret_cast<ReloadSettingPayload*>(record->payload());
      HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      p->setting_id = rec.id;
      p->minus_one = rec.kind;  // the record's kind
      p->data = new_update.data + rec.offset;
      p->size = rec.size;
      p->event = done;
      std::memcpy(p->zero, versions, sizeof versions);  // the version pair
      // Held, so that a record the queue drops unanswered ends the wait.
      HoldCommandData(record);
      Post(QCMD_RELOAD_SETTING, record);
      bool answered = !host_;
      while (!answered) {
        if (WaitForSingleObject(done, 200) == WAIT_OBJECT_0) {
          answered = true;
        } else if (CommandDataOnlyHeld(record) || host_->IsStopping()) {
          // Dropped at the quit, or left behind once the command loop ended:
          // nobody will apply it.
          answered = WaitForSingleObject(done, 0) == WAIT_OBJECT_0;
          break;
        }
      }
      FreeCommandData(record);
      CloseHandle(done);
      if (!answered) {
        applied = false;
        break;
      }
    }
    container_close(reader);
    if (!applied) {
      applog_write(3, func, "the service stops: update records left unapplied");
      return false;
    }
    // The new file goes in place once every record is applied: a service
    // killed in the hand-over keeps the old one, and its next check
    // installs the update again instead of finding it current.
    KeepPrevious(files_.path(M::kCurrentUpdate), files_.path(M::kPreviousUpdate));
    SaveBlobToFile(new_update.data, new_update.length, files_.path(M::kCurrentUpdate));
    SaveUpdateStatus(versions[0], -1, -1, -1, db);
    const Revisions after = ReadRevisions(db);
    monitoring->ReEnableAVIfNeeded(db);
    if (Grew(before, after)) {
      std::lock_guard<std::mutex> lock(lock_);
      if (scan_after_update_) Post(QCMD_START_QUICK_SCAN_ON_UPDATE, nullptr);
    }
    CommandData* commit = CreateCommandData(1);
    if (commit) {
      commit->payload()[0] = 1;
      Post(QCMD_COMMIT_CRITICAL_FILES, commit);
    }
  }
  return true;
}
