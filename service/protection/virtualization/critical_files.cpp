// The Virtualization object's work at the edge of the session: its critical
// files copied past the virtualization to the real volume, so that a
// restart that drops the session's changes keeps them, and the callback
// thread that turns the driver's cache-overflow notice into a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "common/applog.h"
#include "common/win_files.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/local_message_data.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/store/product_paths.h"
#include "service/protection/virtualization/virtualization.h"

namespace {

constexpr int32_t kPlace = static_cast<int32_t>(0x80000004u);
constexpr uint32_t kOverflowNoticeMs = 2678400000u;
constexpr int32_t kOverflowNoticePriority = 20001;

// The update files of the data folder, in the order they are copied.
constexpr const char16_t* kUpdateFiles[] = {u"vykmon.upd", u"vykmon.stg", u"vykmon.upd.prv",
                                            u"vykmon.stg.prv"};

char16_t UpperLetter(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

std::u16string Folder(const std::u16string& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? std::u16string() : path.substr(0, at + 1);
}

std::u16string Joined(std::u16string folder, const char16_t* name) {
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  return folder + name;
}

bool Exists(const std::u16string& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates the folders of path below prefix that are missing: a folder made
// in the session (the data folder of a first update) is not on the real
// volume yet.
void CreateFoldersBelow(const std::u16string& prefix, const std::u16string& path) {
  for (size_t at = path.find(u'\\', prefix.size()); at != std::u16string::npos;
       at = path.find(u'\\', at + 1)) {
    const std::u16string folder = path.substr(0, at);
    if (!Exists(folder)) CreateDirectoryW(folder.c_str(), nullptr);
  }
}

uint64_t SizeOf(const std::u16string& path) {
  DWORD e = 0;
  const std::string host = vyk::win::host_file_path(path, &e);
  struct stat st {};
  return !e && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<uint64_t>(st.st_size)
             : 0;
}

// Cache room the copies may take on the real volume: every sector they
// write there first has its former content copied into the cache. Each file
// in whole MiB and one more for its records, index and bitmap, and room for
// what the file system writes when it is mounted and put away.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPerFileRoom = kMiB;
constexpr uint64_t kMountRoom = 16 * kMiB;

// What the real volume's file system still holds reaches its sectors while
// the copies' room is held.
void SyncRealVolume() {
  DWORD e = 0;
  const std::string host = vyk::win::host_file_path(Virtualization::RealVolumePrefix(), &e);
  const int fd = e ? -1 : ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

uint64_t CopyRoom(const std::vector<std::u16string>& sources) {
  uint64_t bytes = kMountRoom;
  for (const std::u16string& s : sources)
    bytes += (SizeOf(s) + kMiB - 1) / kMiB * kMiB + kPerFileRoom;
  return bytes;
}

}  // namespace

void Virtualization::SetLogPath(std::u16string path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  log_path_ = std::move(path);
}

void Virtualization::SetDataFolder(std::u16string folder) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  data_folder_ = std::move(folder);
}

std::u16string Virtualization::RealVolumePath(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Only a path of the protected volume has a place there.
  if (path.size() < 4 || path[1] != u':' || path[2] != u'\\' ||
      UpperLetter(path[0]) != UpperLetter(protected_letter_))
    return {};
  return RealVolumePrefix() + path.substr(3);
}

void Virtualization::CloseDatabasePoolForced() {
  SQLitePool* pool = GetConnectionPool();
  if (!pool) return;
  // Only the idle connections close; those in use stay with their threads
  // and close when they come back. The copy reads the database through a
  // connection of its own, so it needs none of them closed.
  try {
    pool->resize(0);
  } catch (const std::exception& e) {
    applog_write(2, "Virtualization::CloseDatabasePoolForced", "%s", e.what());
  }
}

void Virtualization::CommitCriticalFiles(bool updates) {
  constexpr const char* kWho = "Virtualization::CommitCriticalFiles";
  if (!updates) CloseDatabasePoolForced();
  applog_write(1, kWho, "Checking for the need of committing files");
  bool in_session, saved_anyway;
  std::u16string log_path, data_folder;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    in_session = protected_now_ || session_lock_;
    saved_anyway = shutdown_action_ == 1;
    log_path = log_path_;
    data_folder = data_folder_.empty() ? GetProductPaths().data_folder : data_folder_;
  }
  if (!in_session) {
    applog_write(1, kWho, "Virtual Mode is off: the files are on the real volume already");
    return;
  }
  if (saved_anyway) {
    applog_write(1, kWho, "All changes are saved at shutdown: nothing to commit");
    return;
  }
  if (IsLimitedCacheMode()) {
    applog_write(
        1, kWho,
        "Changes go into free space: the real volume cannot be written, nothing is committed");
    return;
  }
  applog_write(1, kWho, "Files will be commited");
  if (!updates) applog_write(7, kWho, "Database commit starts");
  const std::u16string database = db_ ? db_->path() : std::u16string();
  const std::u16string recovery = Joined(Folder(database), u"recover.db");
  // A recovery copy waiting for the next start is what that start needs.
  const bool recover = !database.empty() && Exists(recovery);
  const std::u16string source = recover ? recovery : database;

  // A copy that meets a full cache half-way would leave the real volume's
  // file system half-written: the room is held first, or nothing is written.
  std::vector<std::u16string> copied;
  if (!updates) {
    copied = {source, source + u"-wal"};
  } else {
    for (const char16_t* name : kUpdateFiles) copied.push_back(Joined(data_folder, name));
  }
  if (!log_path.empty()) copied.push_back(log_path);
  const uint64_t room = CopyRoom(copied);
  uint64_t free_sectors = 0;
  if (DWORD e = engine_.SpReserve(room / 512, &free_sectors)) {
    applog_write(1, kWho,
                 "Files are not committed: the copies need %llu KiB of the cache and %llu KiB are "
                 "free (%u); "
                 "nothing is written to the real volume",
                 static_cast<unsigned long long>(room >> 10),
                 static_cast<unsigned long long>(free_sectors / 2), static_cast<unsigned>(e));
    if (!updates) applog_write(1, kWho, "Database commit finished: %i", 0);
    return;
  }
  applog_write(7, kWho, "%llu KiB of the cache held for the copies",
               static_cast<unsigned long long>(room >> 10));
  if (!MountRealPartition(nullptr, false, true)) {
    engine_.SpReserve(0, nullptr);
    return;
  }
  applog_write(1, kWho, "Real partition mounted");
  try {
    if (!updates) {
      const std::u16string target = RealVolumePath(source);
      if (target.empty()) {
        applog_write(1, kWho, "The database is not on the protected volume: %s",
                     vyk::u8(source).c_str());
      } else {
        applog_write(1, kWho, "Committing database %s to %s", vyk::u8(source).c_str(),
                     vyk::u8(target).c_str());
        // The live database is copied as one consistent state; the recovery
        // copy is a plain file nobody writes.
        std::string why;
        const bool ok =
            recover ? win::CopyFileNoBuffering(source.c_str(), target.c_str(), false, nullptr)
                    : CopyServiceDatabase(source, target, &why);
        if (!why.empty()) applog_write(3, kWho, "%s", why.c_str());
        applog_write(1, kWho, "Database commit finished: %i", ok ? 1 : 0);
      }
    } else {
      for (const char16_t* name : kUpdateFiles) {
        const std::u16string source = Joined(data_folder, name);
        const std::u16string target = RealVolumePath(source);
        DWORD e = ERROR_PATH_NOT_FOUND;
        if (!target.empty() && Exists(source)) CreateFoldersBelow(RealVolumePrefix(), target);
        if (!target.empty())
          e = win::CopyFileNoBuffering(source.c_str(), target.c_str(), false, nullptr)
                  ? 0
                  : GetLastError();
        applog_write(6, kWho, "Committing update to %s: %d",
                     vyk::u8(target.empty() ? source : target).c_str(), static_cast<int>(e));
      }
    }
    if (!log_path.empty()) {
      const std::u16string target = RealVolumePath(log_path);
      if (target.empty())
        applog_write(1, kWho, "The service log is not on the protected volume: %s",
                     vyk::u8(log_path).c_str());
      else
        win::CopyFileNoBuffering(log_path.c_str(), target.c_str(), false, nullptr);
    }
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  SyncRealVolume();
  DismountRealPartition(false);
  engine_.SpReserve(0, nullptr);
}

void Virtualization::CallbackThread() {
  applog_write(1, "Virtualization::CallbackThread", "STARTED THREAD - %i",
               static_cast<int>(GetCurrentThreadId()));
  // Its own file operations are the service's, not judged by monitoring.
  ServiceThreadScope service_thread;
  if (engine_.NotifyCacheOverflow(overflow_event_) != 0) return;
  const HANDLE waits[2] = {overflow_event_, stop_event_};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
  if (CommandData* r = CreateLocalMessageData(GetLocalMessageText(27), kOverflowNoticeMs, 0,
                                              kOverflowNoticePriority, kPlace))
    PostCommand(QCMD_ADD_LOCAL_MESSAGE, r);
}

void Virtualization::EndCallbackThread() {
  constexpr const char* kWho = "Virtualization::Stop";
  if (callback_thread_.joinable()) {
    applog_write(7, kWho, "wait begin");
    SetEvent(stop_event_);
    callback_thread_.join();
    applog_write(7, kWho, "wait end");
  }
  // The driver's wait must not set the event after it is closed.
  if (overflow_event_) engine_.CancelOverflowWait();
  if (overflow_event_) CloseHandle(overflow_event_);
  if (stop_event_) CloseHandle(stop_event_);
  overflow_event_ = stop_event_ = nullptr;
}
