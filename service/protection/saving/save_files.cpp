#include "service/protection/saving/save_files.h"

#include <cinttypes>
#include <cstring>
#include <unordered_set>

#include "common/applog.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/transactions.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/lifecycle/handler_table.h"
#include "service/frame/lifecycle/service_wrapper.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/queue_store.h"
#include "service/protection/saving/file_watcher.h"

namespace {

std::string U8(const std::u16string& s) { return vyk::u8(s); }

std::u16string Lower(std::u16string s) {
  LowerCaseInPlace(s);
  return s;
}

bool IsMissing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// The item's attributes; false with *error when it cannot be read.
bool Attributes(const std::u16string& path, WIN32_FILE_ATTRIBUTE_DATA* d, DWORD* error) {
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, d)) return true;
  *error = ::GetLastError();
  return false;
}

constexpr const char16_t* kTemporaryMasks[] = {
    u"?:\\...\\*.swp", u"?:\\...\\*.$$$",  u"?:\\...\\*.~*",  u"?:\\...\\*.__", u"?:\\...\\*.^",
    u"?:\\...\\*.tmp", u"?:\\...\\*.temp", u"?:\\...\\*.---", u"?:\\...\\~*.*", u"?:\\...\\*.??~",
};

// Folders committed together at most, and the data they stage.
constexpr size_t kStagedFolders = 256;
constexpr uint64_t kStagedBytes = 64ull << 20;

constexpr int64_t kMessageDurationMs = 3600000;
constexpr int32_t kMessagePriority = 10001;

}  // namespace

// ---- the queue ----

void FileQueue::Remove(std::map<std::u16string, std::list<FileQueueEntry>::iterator>::iterator it) {
  total_ -= it->second->size;
  order_.erase(it->second);
  index_.erase(it);
}

void FileQueue::Add(FileQueueEntry entry) {
  const std::u16string key = Lower(entry.path);
  auto same = index_.find(key);
  if (same != index_.end()) Remove(same);
  const std::u16string below = key + u"\\";
  for (auto it = index_.lower_bound(below);
       it != index_.end() && it->first.compare(0, below.size(), below) == 0;) {
    auto next = std::next(it);
    Remove(it);
    it = next;
  }
  total_ += entry.size;
  order_.push_back(std::move(entry));
  index_.emplace(key, std::prev(order_.end()));
}

std::vector<FileQueueEntry> FileQueue::TakeAll() {
  std::vector<FileQueueEntry> out(std::make_move_iterator(order_.begin()),
                                  std::make_move_iterator(order_.end()));
  order_.clear();
  index_.clear();
  total_ = 0;
  return out;
}

void FileQueue::SetSize(const std::u16string& path, uint64_t size) {
  auto it = index_.find(Lower(path));
  if (it == index_.end()) return;
  total_ = total_ - it->second->size + size;
  it->second->size = size;
}

void FileQueue::Sizes(std::vector<uint64_t>* out) const {
  out->clear();
  out->reserve(order_.size());
  for (const FileQueueEntry& e : order_) out->push_back(e.size);
}

// ---- SaveFilesImpl ----

SaveFilesImpl::SaveFilesImpl(std::u16string database_path, ServiceQueue* queue,
                             CallbackSlots* slots)
    : database_path_(std::move(database_path)), queue_(queue), slots_(slots) {
  constexpr const char* kWho = "SaveFilesImpl::SaveFilesImpl";
  InitializeCriticalSection(&lock_);
  for (HANDLE* e : {&stop_, &reload_, &save_now_, &cancel_}) {
    *e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!*e) applog_write(3, kWho, "Error creating event - %i", static_cast<int>(::GetLastError()));
  }
  timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (!timer_)
    applog_write(3, kWho, "Error creating timer - %i", static_cast<int>(::GetLastError()));
  for (const char16_t* m : kTemporaryMasks) temporary_masks_.Add(m);
  temporary_masks_.Compile();
  SetFileSaver(this);
}

SaveFilesImpl::~SaveFilesImpl() {
  SetFileSaver(nullptr);
  Stop();
  for (HANDLE h : {stop_, reload_, save_now_, cancel_, timer_})
    if (h) CloseHandle(h);
  DeleteCriticalSection(&lock_);
}

bool SaveFilesImpl::OpenDB(DBHandlerGeneric& db, const char* who) {
  // A pooled connection where the service has its pool, else a private one.
  if (db.OpenDB(false) || db.OpenDB(true)) return true;
  applog_write(3, who, "Invalid DBHandler");
  return false;
}

bool SaveFilesImpl::VirtualModeActive() {
  int64_t on = 0, lock = 0;
  const bool a = slots_ && slots_->QueryFeature(0, kFeatureVirtualOn, &on);
  const bool b = slots_ && slots_->QueryFeature(0, kFeatureSessionLock, &lock);
  return (a && on) || (b && lock);
}

std::vector<std::u16string> SaveFilesImpl::LoadFileList(DBHandlerGeneric& db) {
  FileList list;
  std::vector<std::u16string> out;
  if (!GetFileList(db, kSavedFileList, false, &list)) return out;
  for (std::u16string v : list.values) {
    if (!v.empty() && v.back() == u'\\') v.pop_back();
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

bool SaveFilesImpl::Init() {
  DBHandler db(database_path_);
  if (!OpenDB(db, "SaveFilesImpl::Init")) return false;
  if (VirtualModeActive() && !LoadFileList(db).empty()) {
    SetEvent(reload_);
    if (!StartThread(&watcher_thread_, &SaveFilesImpl::WatcherMain, "SaveFilesImpl::RunWatcher"))
      return false;
  }
  RestartTimerIfNeeded(&db);
  return true;
}

bool SaveFilesImpl::StartThread(HANDLE* thread, unsigned(WINAPI* fn)(void*), const char* who) {
  std::lock_guard<std::mutex> g(threads_mu_);
  if (*thread) return true;
  uintptr_t h = _beginthreadex(nullptr, 0, fn, this, 0, nullptr);
  if (!h) {
    applog_write(3, who, "Error while _beginthreadex - %i", errno);
    return false;
  }
  *thread = reinterpret_cast<HANDLE>(h);
  return true;
}

void SaveFilesImpl::OnFileListSet(uint8_t list) {
  if (list != kSavedFileList || !VirtualModeActive()) return;
  bool running;
  {
    std::lock_guard<std::mutex> g(threads_mu_);
    running = watcher_thread_ != nullptr;
  }
  if (!running) {
    applog_write(1, "SaveFilesImpl::OnFileListSet", "Running watcher first time");
    StartThread(&watcher_thread_, &SaveFilesImpl::WatcherMain, "SaveFilesImpl::RunWatcher");
  }
  SetEvent(reload_);
}

void SaveFilesImpl::OnSpMount(uint8_t letter) {
  char text[3] = {static_cast<char>(letter), ':', 0};
  applog_write(1, "SaveFilesImpl::OnSpMount", "SF: Arrived letter - %s", text);
}

void SaveFilesImpl::OnLogOff() {
  DBHandler db(database_path_);
  if (!OpenDB(db, "SaveFilesImpl::OnLogOff")) return;
  if (IsFeatureEnabled(&db, kFeatureSaveOnLogOff)) {
    applog_write(1, "SaveFilesImpl::OnLogOff", "Saving files on logoff");
    StartSaveOperation();
  }
}

bool SaveFilesImpl::StartSaveOperation() {
  if (operations_in_progress_.load() > 0 || WaitForSingleObject(save_now_, 0) == WAIT_OBJECT_0)
    return false;
  if (!StartThread(&saver_thread_, &SaveFilesImpl::SaverMain, "SaveFilesImpl::RunSaver"))
    return false;
  SetEvent(save_now_);
  return true;
}

bool SaveFilesImpl::IsSaveOperationInProgress() {
  return operations_in_progress_.load() > 0 || WaitForSingleObject(save_now_, 0) == WAIT_OBJECT_0;
}

void SaveFilesImpl::GetQueueStatus(std::vector<uint64_t>* sizes) {
  EnterCriticalSection(&lock_);
  std::vector<FileQueueEntry> entries = file_queue_.Entries();
  LeaveCriticalSection(&lock_);
  // Read outside the lock: the watcher's additions do not wait for a
  // queue's worth of file reads.
  RefreshSizes(&entries);
  sizes->clear();
  sizes->reserve(entries.size());
  EnterCriticalSection(&lock_);
  for (const FileQueueEntry& e : entries) {
    file_queue_.SetSize(e.path, e.size);
    sizes->push_back(e.size);
  }
  LeaveCriticalSection(&lock_);
}

void SaveFilesImpl::RefreshSizes(std::vector<FileQueueEntry>* entries) {
  // A size read when a change was handled is the file's size then: a write
  // whose notification has not come, or never comes, is seen here.
  for (FileQueueEntry& e : *entries) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    DWORD error = 0;
    if (e.operation != 0 || !Attributes(e.path, &d, &error) ||
        (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      continue;
    const uint64_t size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
    e.size = size ? size : 1;
  }
}

size_t SaveFilesImpl::QueueSize() {
  EnterCriticalSection(&lock_);
  size_t n = file_queue_.size();
  LeaveCriticalSection(&lock_);
  return n;
}

std::vector<FileQueueEntry> SaveFilesImpl::QueueEntries() {
  EnterCriticalSection(&lock_);
  std::vector<FileQueueEntry> out = file_queue_.Entries();
  LeaveCriticalSection(&lock_);
  return out;
}

void SaveFilesImpl::RestartTimerIfNeeded(DBHandlerGeneric* db) {
  constexpr const char* kWho = "SaveFilesImpl::RestartTimerIfNeeded";
  int64_t v = GetFeatureInt(db, kFeatureInterval);
  const int32_t minutes = v < 0 ? 0 : static_cast<int32_t>(v);
  if (minutes == timer_interval_) return;
  applog_write(1, kWho, "Changing timer interval to %i minutes", minutes);
  CancelWaitableTimer(timer_);
  timer_interval_ = minutes;
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<int64_t>(minutes) * 60 * 10000000;  // 0: now
  if (!SetWaitableTimer(timer_, &due, minutes * 60000, nullptr, nullptr, FALSE)) {
    applog_write(3, kWho, "Error while SetWaitableTimer - %i", static_cast<int>(::GetLastError()));
    return;
  }
  StartThread(&saver_thread_, &SaveFilesImpl::SaverMain, "SaveFilesImpl::RunSaver");
}

void SaveFilesImpl::PrepareForStop() {
  constexpr const char* kWho = "SaveFilesImpl::PrepareForStop";
  SetEvent(stop_);
  HANDLE shutdown = ServiceWrapper::ShutdownEvent();
  if (shutdown && WaitForSingleObject(shutdown, 0) == WAIT_OBJECT_0) {
    applog_write(1, kWho, "Waiting file queue on Stop");
  } else {
    applog_write(1, kWho, "Cancelling file queue due to Stop");
    SetEvent(cancel_);
  }
}

void SaveFilesImpl::Stop() {
  SetEvent(stop_);
  for (HANDLE* t : {&watcher_thread_, &saver_thread_}) {
    HANDLE h;
    {
      std::lock_guard<std::mutex> g(threads_mu_);
      h = *t;
      *t = nullptr;
    }
    if (!h) continue;
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

// ---- progress ----

void SaveFilesImpl::NotifyQueueChanged(const std::u16string& path) {
  if (queue_)
    queue_->PostCommand(
        QCMD_PROGRESS,
        CreateProgressData(11, 1, 1, u"Save Files Queue has been changed", 100, path));
}

void SaveFilesImpl::NotifyCommitFailed(const std::u16string& path, DWORD error) {
  if (queue_)
    queue_->PostCommand(QCMD_PROGRESS,
                        CreateProgressData(13, 0, static_cast<int32_t>(error),
                                           u"Commit file operation failed", 100, path));
}

void SaveFilesImpl::ReportProgress(int32_t count, int32_t index, const std::u16string& name,
                                   const std::u16string& path) {
  if (queue_)
    queue_->PostCommand(QCMD_PROGRESS, CreateProgressData(12, count, index, name, 100, path));
}

// ---- the queue and the comparison ----

std::u16string SaveFilesImpl::RealPath(const std::u16string& path) {
  return std::u16string(kRealVolumePrefix) + (path.size() > 3 ? path.substr(3) : std::u16string());
}

void SaveFilesImpl::AddFileToQueue(DWORD action, const std::u16string& path, DBHandlerGeneric* db,
                                   bool warn) {
  constexpr const char* kWho = "SaveFilesImpl::AddFileToQueue";
  int32_t op;
  switch (action) {
    case 1:
    case 3:
    case 5:
      op = 0;
      break;
    case 2:
    case 4:
      op = 1;
      break;
    default:
      applog_write(3, kWho, "Unknown operation - %i on %s", static_cast<int>(action),
                   U8(path).c_str());
      return;
  }
  uint64_t size = 1;
  if (op == 0) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    DWORD e = 0;
    if (!Attributes(path, &d, &e) ||
        (action == 3 && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
      applog_write(1, kWho, "Ignoring %s", U8(path).c_str());
      return;
    }
    size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
    if (size == 0) size = 1;
  }
  bool critical = false;
  EnterCriticalSection(&lock_);
  file_queue_.Add({path, op, size});
  critical = warn && file_queue_.total() > kCriticalQueueBytes;
  LeaveCriticalSection(&lock_);
  if (critical)
    Messaging::Instance().sendLocalMessage(GetLocalMessageText(81), kMessageDurationMs,
                                           kMessagePriority, static_cast<int32_t>(0x80000006), db);
  NotifyQueueChanged(path);
}

void SaveFilesImpl::EnumFreshFiles(std::vector<FileQueueEntry>* result,
                                   const std::u16string& session, const std::u16string& real,
                                   const std::u16string& folder) {
  constexpr const char* kWho = "SaveFilesImpl::EnumFreshFiles";
  WIN32_FILE_ATTRIBUTE_DATA top{};
  DWORD e = 0;
  if (!Attributes(session + (folder == u"\\" ? u"" : folder.substr(0, folder.size() - 1)), &top,
                  &e)) {
    if (!IsMissing(e))
      applog_write(3, kWho, "Error %i while reading %s", static_cast<int>(e), U8(session).c_str());
    return;
  }
  std::vector<std::u16string> names;
  if (top.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW((session + folder + u"*.*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) {
      applog_write(3, kWho, "Error while FindFirstFile - %i", static_cast<int>(::GetLastError()));
      return;
    }
    do {
      std::u16string n(fd.cFileName);
      if (n != u"." && n != u"..") names.push_back(std::move(n));
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  } else {
    // A single file: the item itself.
    WIN32_FILE_ATTRIBUTE_DATA r{};
    if (!Attributes(real, &r, &e)) {
      if (IsMissing(e))
        result->push_back({session, 0, std::max<uint64_t>(1, FileWatcher::GetFileSize(session))});
      else
        applog_write(3, kWho, "Error %i while reading %s", static_cast<int>(e), U8(real).c_str());
    } else if (vyk::filetime_ticks(top.ftLastWriteTime) > vyk::filetime_ticks(r.ftLastWriteTime)) {
      result->push_back({session, 0, std::max<uint64_t>(1, FileWatcher::GetFileSize(session))});
    }
    return;
  }
  for (const std::u16string& n : names) {
    const std::u16string s = session + folder + n, r = real + folder + n;
    WIN32_FILE_ATTRIBUTE_DATA sd{}, rd{};
    if (!Attributes(s, &sd, &e)) continue;
    if (sd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (!Attributes(r, &rd, &e)) {
      if (IsMissing(e)) {
        const uint64_t size = (uint64_t{sd.nFileSizeHigh} << 32) | sd.nFileSizeLow;
        result->push_back({s, 0, size ? size : 1});
      } else {
        applog_write(3, kWho, "Error %i while reading %s", static_cast<int>(e), U8(r).c_str());
      }
      continue;
    }
    if (sd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (rd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        EnumFreshFiles(result, session, real, folder + n + u"\\");
      else
        result->push_back({s, 0, 1});  // a folder where the real volume has a file
    } else if (vyk::filetime_ticks(sd.ftLastWriteTime) > vyk::filetime_ticks(rd.ftLastWriteTime) ||
               (rd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      const uint64_t size = (uint64_t{sd.nFileSizeHigh} << 32) | sd.nFileSizeLow;
      result->push_back({s, 0, size ? size : 1});
    }
  }
}

void SaveFilesImpl::EnumAbsentFiles(std::vector<FileQueueEntry>* result,
                                    const std::u16string& session, const std::u16string& real,
                                    const std::u16string& folder) {
  constexpr const char* kWho = "SaveFilesImpl::EnumAbsentFiles";
  WIN32_FILE_ATTRIBUTE_DATA top{};
  DWORD e = 0;
  const std::u16string rel = folder == u"\\" ? u"" : folder.substr(0, folder.size() - 1);
  if (!Attributes(real + rel, &top, &e)) {
    // An item the real volume lacks has nothing to delete there: the
    // comparison's copy of it stands.
    if (!IsMissing(e)) {
      applog_write(3, kWho, "Error %i while reading %s", static_cast<int>(e), U8(real).c_str());
    }
    return;
  }
  if (!(top.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    WIN32_FILE_ATTRIBUTE_DATA sd{};
    if (!Attributes(session, &sd, &e)) {
      if (IsMissing(e))
        result->push_back({session, 1, 1});
      else
        applog_write(3, kWho, "Error %i while reading %s", static_cast<int>(e),
                     U8(session).c_str());
    }
    return;
  }
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW((real + folder + u"*.*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) {
    applog_write(3, kWho, "Error while FindFirstFile - %i", static_cast<int>(::GetLastError()));
    return;
  }
  std::vector<std::u16string> names;
  do {
    std::u16string n(fd.cFileName);
    if (n != u"." && n != u"..") names.push_back(std::move(n));
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  for (const std::u16string& n : names) {
    const std::u16string s = session + folder + n, r = real + folder + n;
    WIN32_FILE_ATTRIBUTE_DATA sd{}, rd{};
    if (!Attributes(r, &rd, &e)) continue;
    if (!Attributes(s, &sd, &e)) {
      // Only an item that is not there is absent; one that cannot be read
      // stays on the real volume.
      if (IsMissing(e))
        result->push_back({s, 1, 1});
      else
        applog_write(3, kWho, "Error %i while reading %s", static_cast<int>(e), U8(s).c_str());
      continue;
    }
    if ((sd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (rd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(rd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        !(sd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      EnumAbsentFiles(result, session, real, folder + n + u"\\");
  }
}

// ---- the watcher ----

unsigned WINAPI SaveFilesImpl::WatcherMain(void* self) {
  static_cast<SaveFilesImpl*>(self)->WatcherThread();
  return 0;
}

void SaveFilesImpl::OnWatchNotification(const std::u16string& path, DWORD action, void* context) {
  auto* self = static_cast<SaveFilesImpl*>(context);
  self->AddFileToQueue(action, path, self->watcher_db_, true);
}

void SaveFilesImpl::OnWatchOverflow(const std::u16string& directory, void* context) {
  // What changed is not known: the comparison finds it.
  applog_write(1, "SaveFilesImpl::OnWatchOverflow", "Changes lost in %s, reloading",
               U8(directory).c_str());
  auto* self = static_cast<SaveFilesImpl*>(context);
  self->overflow_reloads_.fetch_add(1);
  SetEvent(self->reload_);
}

void SaveFilesImpl::Reload(DBHandlerGeneric& db, FileWatcher& watcher) {
  constexpr const char* kWho = "SaveFilesImpl::WatcherThread";
  ResetEvent(reload_);
  std::vector<std::u16string> items = LoadFileList(db);
  applog_write(1, kWho, "Reloading file list - %i items", static_cast<int>(items.size()));
  watcher.StopMonitoring();
  if (items.empty()) return;
  // Watching first: a change made while the comparison runs is not missed
  // (its notification comes after the comparison's entries).
  watcher.SetPaths(items);
  watcher.StartMonitoring();
  std::vector<FileQueueEntry> result;
  for (const std::u16string& p : items) {
    const std::u16string r = RealPath(p);
    EnumFreshFiles(&result, p, r, u"\\");
    EnumAbsentFiles(&result, p, r, u"\\");
    NotifyQueueChanged(p);
  }
  EnterCriticalSection(&lock_);
  for (FileQueueEntry& e : result) file_queue_.Add(std::move(e));
  LeaveCriticalSection(&lock_);
}

void SaveFilesImpl::WatcherThread() {
  constexpr const char* kWho = "SaveFilesImpl::WatcherThread";
  ServiceThreadScope service_thread;
  FileWatcher watcher;
  watcher.SetCallback(&SaveFilesImpl::OnWatchNotification, this);
  watcher.SetOverflowCallback(&SaveFilesImpl::OnWatchOverflow);
  DBHandler db(database_path_);
  if (!OpenDB(db, kWho)) return;
  watcher_db_ = &db;
  HANDLE waits[2] = {stop_, reload_};
  for (;;) {
    DWORD w = WaitForMultipleObjectsEx(2, waits, FALSE, INFINITE, TRUE);
    if (w == WAIT_IO_COMPLETION) continue;
    if (w == WAIT_OBJECT_0 + 1) {
      Reload(db, watcher);
      continue;
    }
    watcher.StopMonitoring();
    applog_write(1, kWho, "Stopping");
    break;
  }
  // The cancelled requests' last notifications free their entries.
  while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
  }
  watcher_db_ = nullptr;
}

// ---- the saver ----

unsigned WINAPI SaveFilesImpl::SaverMain(void* self) {
  static_cast<SaveFilesImpl*>(self)->SavingThread();
  return 0;
}

void SaveFilesImpl::CreateFolders(const std::u16string& path, const std::u16string& session) {
  // Every folder along the path after the prefix's own.
  const size_t start = std::u16string_view(kRealVolumePrefix).size();
  // Mostly the file's folder is there, and with it every one above.
  const size_t last = path.rfind(u'\\');
  if (last == std::u16string::npos || last < start) return;
  if (GetFileAttributesW(path.substr(0, last + 1).c_str()) != INVALID_FILE_ATTRIBUTES) return;
  for (size_t pos = path.find(u'\\', start); pos != std::u16string::npos;
       pos = path.find(u'\\', pos + 1)) {
    const std::u16string part = path.substr(0, pos + 1);
    if (GetFileAttributesW(part.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    // The session's folder of the same place gives mode and owner.
    const std::u16string twin = session.substr(0, 3) + part.substr(start);
    CreateDirectoryExW(twin.c_str(), part.c_str(), nullptr);
  }
}

void SaveFilesImpl::Requeue(const std::vector<FileQueueEntry>& entries) {
  if (entries.empty()) return;
  EnterCriticalSection(&lock_);
  for (const FileQueueEntry& e : entries) file_queue_.Add(e);
  LeaveCriticalSection(&lock_);
  NotifyQueueChanged(u"");
}

void SaveFilesImpl::OnFileOperationFailed(const std::u16string& path, DWORD error, int operation) {
  group_failed_ = true;
  // A failed delete names the real volume's item: it is queued again as the
  // session's.
  std::u16string session = path;
  const std::u16string_view prefix(kRealVolumePrefix);
  if (session.size() >= prefix.size() &&
      Lower(session.substr(0, prefix.size())) == Lower(std::u16string(prefix)))
    session = group_drive_ + session.substr(prefix.size());
  EnterCriticalSection(&lock_);
  file_queue_.Add({session, operation == 1 ? 0 : 1,
                   operation == 1 ? std::max<uint64_t>(1, FileWatcher::GetFileSize(session)) : 1});
  LeaveCriticalSection(&lock_);
  NotifyQueueChanged(u"");
  NotifyCommitFailed(path, error);
}

void SaveFilesImpl::SaveRun(DBHandlerGeneric& db, FileWorker& worker) {
  constexpr const char* kWho = "SaveFilesImpl::SavingThread";
  if (IsFeatureEnabled(&db, kFeatureSaveAllChanges)) {
    applog_write(1, kWho, "Save operation ignored due to virtualization settings");
    Messaging::Instance().sendLocalMessage(GetLocalMessageText(82), kMessageDurationMs,
                                           kMessagePriority, static_cast<int32_t>(0x80000004), &db);
    ReportProgress(0, -1, u"0", u"");
    return;
  }
  EnterCriticalSection(&lock_);
  std::vector<FileQueueEntry> entries = file_queue_.TakeAll();
  LeaveCriticalSection(&lock_);
  // The run's total and its batches count what is copied now.
  RefreshSizes(&entries);
  applog_write(1, kWho, "Fetching files for commit - %i items", static_cast<int>(entries.size()));
  std::u16string total = u"0";
  bool cancelled = false;
  // What this run put in place: until the volume is flushed it is not
  // saved.
  std::vector<FileQueueEntry> placed;
  // A run whose every tried entry failed saved nothing: it is no save to
  // report, though it went through all its folders.
  size_t committed = 0;
  bool failed = false;
  if (!entries.empty()) {
    uint64_t sum = 0;
    for (const FileQueueEntry& e : entries) sum += e.size;
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(sum));
    total = vyk::u16(text);
    NotifyQueueChanged(u"");
    ReportProgress(0, 0, total, u"");
    // Folders in ascending order of their text; one transaction each.
    std::map<std::u16string, std::vector<FileQueueEntry>> groups;
    for (FileQueueEntry& e : entries)
      groups[Lower(win::get_parent_path(e.path))].push_back(std::move(e));
    const int32_t count = static_cast<int32_t>(entries.size());
    int32_t index = 0;
    // Folders whose transactions wait to be committed together (their
    // staged files then share one flush of the file system), and the paths
    // their entries write, in lower case.
    struct Staged {
      std::u16string folder;
      std::vector<FileQueueEntry> entries;
    };
    std::vector<Staged> staged;
    std::unordered_set<std::u16string> staged_paths;
    uint64_t staged_bytes = 0;
    auto commit_staged = [&] {
      const std::vector<DWORD> errors = worker.CommitSetAside();
      for (size_t k = 0; k < staged.size() && k < errors.size(); ++k) {
        if (!errors[k]) continue;
        // Not (or not wholly) in place: the folder is tried again.
        applog_write(3, kWho, "Error %i while committing %s, %i items queued again",
                     static_cast<int>(errors[k]), U8(staged[k].folder).c_str(),
                     static_cast<int>(staged[k].entries.size()));
        Requeue(staged[k].entries);
        NotifyCommitFailed(staged[k].folder, errors[k]);
        failed = true;
      }
      for (size_t k = 0; k < staged.size(); ++k)
        if (k >= errors.size() || !errors[k]) committed += staged[k].entries.size();
      staged.clear();
      staged_paths.clear();
      staged_bytes = 0;
    };
    // A folder at or below a path a waiting folder writes sees that path
    // only once it is in place.
    auto under_staged = [&](const std::u16string& folder) {
      if (staged_paths.count(folder)) return true;
      for (size_t pos = folder.find(u'\\'); pos != std::u16string::npos;
           pos = folder.find(u'\\', pos + 1))
        if (staged_paths.count(folder.substr(0, pos))) return true;
      return false;
    };
    auto g = groups.begin();
    for (; g != groups.end() && !cancelled; ++g) {
      if (!staged.empty() && under_staged(g->first)) commit_staged();
      // The drive table is read once for the folder's paths.
      vyk::win::DriveTableSnapshot once;
      group_failed_ = false;
      bool folders_made = false;  // the group's one folder, once
      worker.StartTransaction();
      auto on_error = [this](const std::u16string& p, DWORD e, int op) {
        OnFileOperationFailed(p, e, op);
      };
      std::vector<FileQueueEntry> done;
      size_t i = 0;
      for (; i < g->second.size(); ++i) {
        const FileQueueEntry& e = g->second[i];
        ++index;
        const std::u16string r = RealPath(e.path);
        group_drive_ = e.path.substr(0, 3);
        if (IsTemporary(e.path)) {
          applog_write(1, kWho, "File has been ignored since it is temporary");
          ReportProgress(count, index, total, r);
          continue;
        }
        WIN32_FILE_ATTRIBUTE_DATA d{};
        DWORD err = 0;
        if (Attributes(e.operation == 1 ? r : e.path, &d, &err)) {
          applog_write(1, kWho, "SF: Operation - %s - %s", U8(e.path).c_str(), U8(r).c_str());
          if (e.operation == 1) {
            worker.Delete(r, d.dwFileAttributes, on_error);
          } else {
            if (!folders_made) CreateFolders(r, e.path);
            folders_made = true;
            worker.Copy(e.path, r, d.dwFileAttributes, on_error);
          }
          saved_in_this_run_.store(1);
          done.push_back(e);
        } else if (!IsMissing(err)) {
          // Not readable for another reason: kept for a later run.
          applog_write(3, kWho, "Error %i while reading %s", static_cast<int>(err),
                       U8(e.path).c_str());
          done.push_back(e);
          group_failed_ = true;
        }
        ReportProgress(count, index, total, r);
        if (WaitForSingleObject(cancel_, 0) == WAIT_OBJECT_0) {
          ResetEvent(cancel_);
          cancelled = true;
          ++i;
          break;
        }
      }
      if (cancelled || group_failed_) {
        worker.CancelTransaction();
        // Nothing of the folder reached the real volume: all of it is
        // queued again, the untried rest of a cancelled run too.
        for (; i < g->second.size(); ++i) done.push_back(g->second[i]);
        failed |= group_failed_;
        if (group_failed_)
          applog_write(3, kWho, "Folder %s rolled back, %i items queued again",
                       U8(win::get_parent_path(g->second.front().path)).c_str(),
                       static_cast<int>(done.size()));
        Requeue(done);
      } else if (worker.SetAside()) {
        placed.insert(placed.end(), done.begin(), done.end());
        for (const FileQueueEntry& e : done) {
          staged_paths.insert(Lower(e.path));
          staged_bytes += e.size;
        }
        staged.push_back({win::get_parent_path(g->second.front().path), std::move(done)});
        if (staged.size() >= kStagedFolders || staged_bytes >= kStagedBytes) commit_staged();
      } else {
        worker.CommitTransaction();
        placed.insert(placed.end(), done.begin(), done.end());
        committed += done.size();
      }
    }
    // What was done before a cancel stays done.
    commit_staged();
    if (cancelled) {
      // The folders not reached go back too; the watcher's comparison
      // finds anything else.
      std::vector<FileQueueEntry> rest;
      for (; g != groups.end(); ++g) rest.insert(rest.end(), g->second.begin(), g->second.end());
      Requeue(rest);
      SetEvent(reload_);
    }
  }
  // What the run committed is on the disk before the run is done; a flush
  // that fails leaves all of it to be saved again.
  DWORD flush_error = ERROR_SUCCESS;
  if (!placed.empty()) flush_error = vyk::win::flush_volume(kRealVolumePrefix);
  if (flush_error) {
    applog_write(3, kWho, "Error %i while flushing the real volume, %i items queued again",
                 static_cast<int>(flush_error), static_cast<int>(placed.size()));
    Requeue(placed);
    NotifyCommitFailed(kRealVolumePrefix, flush_error);
  }
  if (failed && committed == 0)
    applog_write(3, kWho, "Nothing of the run's %i items was saved",
                 static_cast<int>(entries.size()));
  if (!cancelled && !flush_error && !(failed && committed == 0)) {
    const int64_t now = GetUnixTimeMs();
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
      bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (8 * i));
    db.SetParameter("LastAutoCommitTime", bytes, sizeof bytes);
    if (queue_) {
      queue_->PostCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
      queue_->PostCommand(QCMD_NOTIFY_CONFIGURATION_CHANGED, nullptr);
    }
  }
  ReportProgress(0, -1, total, u"");
}

void SaveFilesImpl::SavingThread() {
  constexpr const char* kWho = "SaveFilesImpl::SavingThread";
  ServiceThreadScope service_thread;
  FileWorker worker;
  DBHandler db(database_path_);
  if (!OpenDB(db, kWho)) return;
  HANDLE waits[3] = {stop_, save_now_, timer_};
  for (;;) {
    DWORD w = WaitForMultipleObjectsEx(3, waits, FALSE, INFINITE, TRUE);
    if (w == WAIT_IO_COMPLETION) continue;
    if (w == WAIT_OBJECT_0) {
      applog_write(1, kWho, "Stopping");
      break;
    }
    if (w != WAIT_OBJECT_0 + 1 && w != WAIT_OBJECT_0 + 2) break;
    operations_in_progress_.fetch_add(1);
    ResetEvent(cancel_);
    if (w == WAIT_OBJECT_0 + 1) ResetEvent(save_now_);
    SaveRun(db, worker);
    operations_in_progress_.fetch_sub(1);
  }
}

// ---- the handler ----

SaveFilesHandler::SaveFilesHandler(ServiceQueue& queue, DBHandlerGeneric* db, CallbackSlots& slots)
    : impl_(std::make_unique<SaveFilesImpl>(db ? db->path() : std::u16string(), &queue, &slots)),
      db_(std::make_unique<DBHandler>(db ? db->path() : std::u16string())) {}

SaveFilesHandler::~SaveFilesHandler() = default;

bool SaveFilesHandler::AcceptsCommand(int32_t id) {
  return id == QCMD_FILE_LIST_SET || id == QCMD_REAL_PARTITION_MOUNTED ||
         id == QCMD_START_SAVE_FILES || id == QCMD_LOG_OFF;
}

void SaveFilesHandler::HandleCommand(int32_t id, CommandData* record) {
  switch (id) {
    case QCMD_FILE_LIST_SET:
      impl_->OnFileListSet(CommandByte(record));
      break;
    case QCMD_REAL_PARTITION_MOUNTED:
      impl_->OnSpMount(CommandByte(record));
      break;
    case QCMD_CONFIGURATION_CHANGED:
      if (db_->IsOpen() || db_->OpenDB(false) || db_->OpenDB(true))
        impl_->RestartTimerIfNeeded(db_.get());
      break;
    case QCMD_START_SAVE_FILES:
      impl_->StartSaveOperation();
      break;
    case QCMD_LOG_OFF:
      impl_->OnLogOff();
      break;
    default:
      break;
  }
}

bool SaveFilesHandler::Init() { return impl_->Init(); }

void SaveFilesHandler::PrepareForStop() { impl_->PrepareForStop(); }

void SaveFilesHandler::Stop() {
  impl_->Stop();
  db_->CloseDB();
}

void InstallSaveFilesHandler() {
  SetHandlerFactoryOverride("SaveFilesHandler",
                            [](ServiceQueue& q, const OptionMap&, DBHandlerGeneric* db,
                               CallbackSlots& s) { return new SaveFilesHandler(q, db, s); });
}
