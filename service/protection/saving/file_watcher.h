// The directory watcher and the transacted file worker of file saving.
//
// FileWatcher watches folders and single files with the native
// directory-change notification; the notifications run as APCs on the
// thread that called StartMonitoring, only while it waits alertably. It
// belongs to that one thread.
//
// FileWorker copies and deletes files and folder trees, inside a file-system
// transaction where the system has the transacted calls (bound by name from
// the module table), else directly. It belongs to one thread; one
// transaction is current at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/win/native_files.h"
#include "platform/win/transactions.h"

class FileWatcher {
 public:
  // (full path, action, context).
  using Callback = void (*)(const std::u16string& path, DWORD action, void* context);
  // A completion without records (the changes did not fit): what changed
  // is unknown, the owner must look again.
  using OverflowCallback = void (*)(const std::u16string& directory, void* context);

  FileWatcher() = default;
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  void SetCallback(Callback callback, void* context) {
    callback_ = callback;
    context_ = context;
  }
  void SetOverflowCallback(OverflowCallback callback) { overflow_ = callback; }
  void SetPaths(std::vector<std::u16string> paths) { paths_ = std::move(paths); }
  void StartMonitoring();
  void StopMonitoring();
  size_t WatchedCount() const { return entries_.size(); }

  static uint32_t GetFileAttributesW(const std::u16string& path);
  static uint64_t GetFileSize(const std::u16string& path);

  static constexpr ULONG kBufferSize = 102400;
  static constexpr ULONG kFilter = 0xFDF;

  struct WatchEntry {
    HANDLE directory = nullptr;
    IO_STATUS_BLOCK* status = nullptr;
    Callback callback = nullptr;
    OverflowCallback overflow = nullptr;
    void* context = nullptr;
    std::u16string dir;
    // Lower case; empty for a whole folder. For an item not yet there, its
    // path below dir.
    std::u16string file_name;
    std::u16string item;  // the awaited item's own path; empty when it was there
    uint8_t* buffer = nullptr;
    bool armed = false;    // a request is out: its APC will come
    bool removed = false;  // StopMonitoring dropped it; the APC frees it
  };

 private:
  static NTSTATUS SubscribeForEvents(WatchEntry* entry);
  static void NotifyAPC(PVOID context, IO_STATUS_BLOCK* io, ULONG reserved);
  static void Free(WatchEntry* entry);

  Callback callback_ = nullptr;
  OverflowCallback overflow_ = nullptr;
  void* context_ = nullptr;
  std::vector<std::u16string> paths_;
  std::vector<WatchEntry*> entries_;
};

class FileWorker {
 public:
  // (path, Win32 error, operation: 1 copy or creation, 2 delete or removal).
  using ErrorCallback = std::function<void(const std::u16string& path, DWORD error, int operation)>;

  FileWorker();
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  bool TransactionsAvailable() const { return transactions_; }
  // Always true.
  bool StartTransaction();
  bool CommitTransaction();
  bool CancelTransaction();
  // Sets the current transaction aside, to be committed with the others set
  // aside by CommitSetAside: their staged files share one flush. False
  // without transactions (nothing to commit).
  bool SetAside();
  // Commits what was set aside, in order: each one's error (0 committed).
  std::vector<DWORD> CommitSetAside();
  void Copy(const std::u16string& source, const std::u16string& target, DWORD attributes,
            const ErrorCallback& callback);
  void Delete(const std::u16string& path, DWORD attributes, const ErrorCallback& callback);

 private:
  void ProcessDirectory(const std::u16string& source, const std::u16string& target, bool del,
                        bool overwrite, DWORD attributes, const ErrorCallback& callback);
  bool CopyOne(const std::u16string& source, const std::u16string& target, bool overwrite,
               DWORD* error);
  bool DeleteOne(const std::u16string& path, DWORD* error);
  static DWORD CopyProgressRoutine(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER,
                                   DWORD, DWORD, HANDLE, HANDLE, LPVOID data);

  bool Commit(HANDLE transaction, DWORD* error);

  bool transactions_ = false;
  HANDLE transaction_ = nullptr;
  std::vector<HANDLE> set_aside_;
  HANDLE cancel_ = nullptr;
  decltype(&::CreateTransaction) create_transaction_ = nullptr;
  decltype(&::CommitTransaction) commit_transaction_ = nullptr;
  decltype(&::RollbackTransaction) rollback_transaction_ = nullptr;
  decltype(&::CopyFileTransactedW) copy_file_ = nullptr;
  decltype(&::DeleteFileTransactedW) delete_file_ = nullptr;
  decltype(&::CreateDirectoryTransactedW) create_directory_ = nullptr;
  decltype(&::RemoveDirectoryTransactedW) remove_directory_ = nullptr;
  decltype(&::SetFileAttributesTransactedW) set_attributes_ = nullptr;
};
