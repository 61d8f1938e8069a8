// File saving out of the virtual session: the items of file list 3 are
// watched in the session, their changes (and those made before the watch,
// found by comparing the session with the real volume) wait in a queue,
// and a saver thread carries the queue out on the real volume, one folder
// as one transaction: on request, by the timer (feature 20115, minutes), at
// log-off (feature 20116) and before a controlled stop.
//
// Threads: the command loop calls the handler's entry points; the watcher
// thread adds to the queue (its notifications run on it, in its alertable
// wait); the saver thread takes the queue. The queue is guarded by lock_.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/sync/sync.h"
#include "service/frame/core/command_handler.h"
#include "service/frame/core/file_saver.h"
#include "service/protection/saving/regexp_set.h"

class CallbackSlots;
class DBHandlerGeneric;
class ServiceQueue;
class FileWatcher;
class FileWorker;

inline constexpr char16_t kRealVolumePrefix[] = u"\\\\.\\83D7190E379A8418258E9BB516CD810F\\";
inline constexpr int32_t kSavedFileList = 3;

struct FileQueueEntry {
  std::u16string path;    // as the session sees it, in its case
  int32_t operation = 0;  // 0 copy to the real volume, 1 delete there
  uint64_t size = 0;
};

// The queue in arrival order with an index by path (compared without
// case): adding removes the entries of the same path and below it in
// O(log n + removed).
class FileQueue {
 public:
  std::vector<FileQueueEntry> Entries() const { return {order_.begin(), order_.end()}; }
  void Add(FileQueueEntry entry);
  std::vector<FileQueueEntry> TakeAll();
  void Sizes(std::vector<uint64_t>* out) const;
  // The size of the entry of path, when it is still queued.
  void SetSize(const std::u16string& path, uint64_t size);
  size_t size() const { return order_.size(); }
  uint64_t total() const { return total_; }

 private:
  void Remove(std::map<std::u16string, std::list<FileQueueEntry>::iterator>::iterator it);
  std::list<FileQueueEntry> order_;
  std::map<std::u16string, std::list<FileQueueEntry>::iterator> index_;
  uint64_t total_ = 0;
};

class SaveFilesImpl final : public FileSaver {
 public:
  // The database file of the service; the queue for progress records and
  // commands; the slots that answer whether virtual mode is active.
  SaveFilesImpl(std::u16string database_path, ServiceQueue* queue, CallbackSlots* slots);
  ~SaveFilesImpl() override;
  SaveFilesImpl(const SaveFilesImpl&) = delete;
  SaveFilesImpl& operator=(const SaveFilesImpl&) = delete;

  bool Init();
  void OnFileListSet(uint8_t list);
  void OnSpMount(uint8_t letter);
  void OnLogOff();
  void RestartTimerIfNeeded(DBHandlerGeneric* db);
  void PrepareForStop();
  // Waits for the watcher thread, then for the saver thread.
  void Stop();

  // FileSaver.
  void GetQueueStatus(std::vector<uint64_t>* sizes) override;
  bool StartSaveOperation() override;
  void CancelSaveOperation() override { SetEvent(cancel_); }
  bool IsSaveOperationInProgress() override;
  bool HasSavedFile() override { return saved_in_this_run_.load() != 0; }
  void FileListChanged(int32_t list) override { OnFileListSet(static_cast<uint8_t>(list)); }

  // The queue addition of a change (1 added, 2 removed, 3 modified, 4
  // renamed from, 5 renamed to).
  void AddFileToQueue(DWORD action, const std::u16string& path, DBHandlerGeneric* db, bool warn);
  // The comparison of one list item with the real volume.
  void EnumFreshFiles(std::vector<FileQueueEntry>* result, const std::u16string& session,
                      const std::u16string& real, const std::u16string& folder);
  void EnumAbsentFiles(std::vector<FileQueueEntry>* result, const std::u16string& session,
                       const std::u16string& real, const std::u16string& folder);
  bool IsTemporary(const std::u16string& path) const { return temporary_masks_.Match(path); }
  // The path of a session item on the real volume.
  static std::u16string RealPath(const std::u16string& path);
  size_t QueueSize();
  // The queue as it stands, and how often the watcher reloaded for an
  // overflow (for diagnostics and tests).
  std::vector<FileQueueEntry> QueueEntries();
  int32_t OverflowReloads() const { return overflow_reloads_.load(); }

  static constexpr uint32_t kFeatureVirtualOn = 20100;
  static constexpr uint32_t kFeatureSessionLock = 20102;
  static constexpr uint32_t kFeatureSaveAllChanges = 20106;
  static constexpr uint32_t kFeatureInterval = 20115;
  static constexpr uint32_t kFeatureSaveOnLogOff = 20116;
  static constexpr uint64_t kCriticalQueueBytes = 21474836480ull;

 private:
  static unsigned WINAPI WatcherMain(void* self);
  static unsigned WINAPI SaverMain(void* self);
  void WatcherThread();
  void SavingThread();
  void SaveRun(DBHandlerGeneric& db, FileWorker& worker);
  void Reload(DBHandlerGeneric& db, FileWatcher& watcher);
  bool StartThread(HANDLE* thread, unsigned(WINAPI* fn)(void*), const char* who);
  bool VirtualModeActive();
  std::vector<std::u16string> LoadFileList(DBHandlerGeneric& db);
  bool OpenDB(DBHandlerGeneric& db, const char* who);
  void NotifyQueueChanged(const std::u16string& path);
  void NotifyCommitFailed(const std::u16string& path, DWORD error);
  void ReportProgress(int32_t count, int32_t index, const std::u16string& name,
                      const std::u16string& path);
  void OnFileOperationFailed(const std::u16string& path, DWORD error, int operation);
  void CreateFolders(const std::u16string& path, const std::u16string& session);
  void Requeue(const std::vector<FileQueueEntry>& entries);
  // The copies' sizes as their files are now (a folder's and a delete's
  // stay).
  static void RefreshSizes(std::vector<FileQueueEntry>* entries);
  static void OnWatchNotification(const std::u16string& path, DWORD action, void* context);
  static void OnWatchOverflow(const std::u16string& directory, void* context);

  const std::u16string database_path_;
  DBHandlerGeneric* watcher_db_ = nullptr;  // the watcher thread's own
  std::atomic<int32_t> saved_in_this_run_{0};
  RegExpSet temporary_masks_;
  std::atomic<int32_t> operations_in_progress_{0};
  std::atomic<int32_t> overflow_reloads_{0};
  ServiceQueue* queue_;
  CallbackSlots* slots_;
  CRITICAL_SECTION lock_;
  FileQueue file_queue_;  // guarded by lock_
  std::mutex threads_mu_;
  HANDLE watcher_thread_ = nullptr;  // guarded by threads_mu_
  HANDLE saver_thread_ = nullptr;    // guarded by threads_mu_
  HANDLE stop_ = nullptr;            // never reset: both threads must see it
  HANDLE reload_ = nullptr;
  HANDLE save_now_ = nullptr;
  HANDLE cancel_ = nullptr;
  HANDLE timer_ = nullptr;
  int32_t timer_interval_ = 0;  // minutes; command loop only
  bool group_failed_ = false;   // saver thread only
  std::u16string group_drive_;  // saver thread only: "C:\" of the entry at work
};

// The command handler: commands 2, 3, 24, 67 and 68.
class SaveFilesHandler final : public CommandHandler {
 public:
  SaveFilesHandler(ServiceQueue& queue, DBHandlerGeneric* db, CallbackSlots& slots);
  ~SaveFilesHandler() override;
  bool AcceptsCommand(int32_t id) override;
  void HandleCommand(int32_t id, CommandData* record) override;
  bool Init() override;
  void PrepareForStop() override;
  void Stop() override;
  SaveFilesImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<SaveFilesImpl> impl_;
  std::unique_ptr<DBHandlerGeneric> db_;  // the object's own handler (command 24)
};

// Puts the handler into the core handler table.
void InstallSaveFilesHandler();
