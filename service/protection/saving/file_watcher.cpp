#include "service/protection/saving/file_watcher.h"

#include <cstring>

#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/dir_notify.h"
#include "platform/win/modules.h"
#include "platform/win/sync/sync.h"
#include "service/protection/saving/regexp_set.h"

namespace {

std::string U8(const std::u16string& s) { return vyk::u8(s); }

std::u16string Lower(std::u16string s) {
  LowerCaseInPlace(s);
  return s;
}

// PathStripPathW: the last component.
std::u16string LastComponent(const std::u16string& path) {
  size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The nearest folder above a missing path that exists; empty when none.
std::u16string ExistingAncestor(const std::u16string& path) {
  std::u16string at = path;
  while (at.size() > 3) {
    std::u16string up = win::get_parent_path(at);
    if (up.empty() || up.size() >= at.size()) break;
    at = std::move(up);
    const DWORD a = GetFileAttributesW(at.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) ? at : std::u16string();
  }
  return {};
}

}  // namespace

// ---- FileWatcher ----

FileWatcher::~FileWatcher() { StopMonitoring(); }

uint32_t FileWatcher::GetFileAttributesW(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) {
    applog_write(3, "FileWatcher::GetFileAttributesW", "Error while GetFileAttributesEx - %i",
                 static_cast<int>(::GetLastError()));
    return 0;
  }
  return d.dwFileAttributes;
}

uint64_t FileWatcher::GetFileSize(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) {
    applog_write(3, "FileWatcher::GetFileSize", "Error - %i while getting attributes for file - %s",
                 static_cast<int>(::GetLastError()), U8(path).c_str());
    return 0;
  }
  return (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
}

void FileWatcher::StartMonitoring() {
  for (const std::u16string& path : paths_) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    std::u16string awaited;  // the folder that will hold a missing item
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        awaited = ExistingAncestor(path);
      if (awaited.empty()) {
        applog_write(3, "FileWatcher::StartMonitoring",
                     "Error - %i while getting attributes for file - %s", static_cast<int>(error),
                     U8(path).c_str());
        continue;
      }
    }
    auto* e = new WatchEntry;
    e->status = new IO_STATUS_BLOCK{};
    e->callback = callback_;
    e->overflow = overflow_;
    e->context = context_;
    if (!awaited.empty()) {
      // Not there yet: its nearest folder is watched for it, so that it is
      // seen when it is made, as a file or as a folder with its contents.
      applog_write(1, "FileWatcher::StartMonitoring", "Waiting for %s in %s", U8(path).c_str(),
                   U8(awaited).c_str());
      e->dir = awaited;
      e->file_name = Lower(path.substr(awaited.size() + (awaited.back() == u'\\' ? 0 : 1)));
      e->item = path;
    } else if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      e->dir = path;
    } else {
      e->dir = win::get_parent_path(path);
      e->file_name = Lower(LastComponent(path));
    }
    entries_.push_back(e);
  }
  for (WatchEntry* e : entries_) {
    if (e->directory || e->armed) continue;
    std::u16string nt = win::get_device_path(e->dir);
    if (nt.empty()) nt = u"\\??\\" + e->dir;
    UNICODE_STRING name{static_cast<USHORT>(nt.size() * 2), static_cast<USHORT>(nt.size() * 2),
                        nt.data()};
    OBJECT_ATTRIBUTES oa{sizeof(OBJECT_ATTRIBUTES), nullptr, &name,
                         OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    if (!NT_SUCCESS(NtCreateFile(&h, FILE_LIST_DIRECTORY, &oa, &io, nullptr, 0,
                                 7 /* read, write, delete */, FILE_OPEN, 0, nullptr, 0)))
      h = nullptr;
    e->directory = h;
    if (!e->buffer) e->buffer = new uint8_t[kBufferSize];
    SubscribeForEvents(e);
  }
}

NTSTATUS FileWatcher::SubscribeForEvents(WatchEntry* e) {
  if (!e->directory) {
    applog_write(3, "FileWatcher::SubscribeForEvents", "Invalid handle specified for file %s",
                 U8(e->dir + e->file_name).c_str());
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS s = NtNotifyChangeDirectoryFile(e->directory, nullptr, &FileWatcher::NotifyAPC, e,
                                           e->status, e->buffer, kBufferSize, kFilter, TRUE);
  if (s != STATUS_PENDING && !NT_SUCCESS(s)) {
    applog_write(3, "FileWatcher::SubscribeForEvents",
                 "Error %i while ZwNotifyChangeDirectoryFile to file - %s", static_cast<int>(s),
                 U8(e->dir).c_str());
    return s;
  }
  e->armed = true;
  return s;
}

void FileWatcher::Free(WatchEntry* e) {
  delete e->status;
  delete[] e->buffer;
  delete e;
}

void FileWatcher::StopMonitoring() {
  for (WatchEntry* e : entries_) {
    if (e->directory) {
      if (!CancelIo(e->directory))
        applog_write(3, "FileWatcher::StopMonitoring", "Error while CancelIo - %i",
                     static_cast<int>(::GetLastError()));
      CloseHandle(e->directory);
      e->directory = nullptr;
    }
    // An entry with a request out is freed by its last notification, which
    // comes in a later alertable wait; the others go now.
    if (e->armed)
      e->removed = true;
    else
      Free(e);
  }
  entries_.clear();
}

void FileWatcher::NotifyAPC(PVOID context, IO_STATUS_BLOCK* io, ULONG) {
  constexpr const char* kWho = "FileWatcher::NotifyAPC";
  auto* e = static_cast<WatchEntry*>(context);
  e->armed = false;
  applog_write(1, kWho, "Notification status %i, %u bytes", static_cast<int>(io->Status),
               static_cast<unsigned>(io->Information));
  if (e->removed) {
    Free(e);
    return;
  }
  if (io->Status == STATUS_CANCELLED) {
    applog_write(1, kWho, "Watch operation cancelled");
    return;
  }
  if (io->Information == 0) {
    // Nothing passed: the changes did not fit the buffer.
    if (e->overflow) e->overflow(e->dir, e->context);
  } else {
    size_t off = 0;
    for (;;) {
      if (off + 12 > io->Information) break;
      DWORD next, action, bytes;
      std::memcpy(&next, e->buffer + off, 4);
      std::memcpy(&action, e->buffer + off + 4, 4);
      std::memcpy(&bytes, e->buffer + off + 8, 4);
      if (off + 12 + bytes > io->Information) break;
      std::u16string name(bytes / 2, u'\0');
      std::memcpy(name.data(), e->buffer + off + 12, bytes / 2 * 2);
      std::u16string full = e->dir;
      if (full.empty() || full.back() != u'\\') full += u'\\';
      full += name;
      applog_write(1, kWho, "Notification %i arrived for %s", static_cast<int>(action),
                   U8(name).c_str());
      if (e->callback) {
        const std::u16string lower = Lower(name);
        if (e->file_name.empty() || lower == e->file_name ||
            (!e->item.empty() && lower.starts_with(e->file_name + u"\\"))) {
          e->callback(full, action, e->context);
        } else if (!e->item.empty() &&
                   (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) &&
                   e->file_name.starts_with(lower + u"\\") &&
                   GetFileAttributesW(e->item.c_str()) != INVALID_FILE_ATTRIBUTES) {
          // A folder on the way came with the item inside it.
          e->callback(e->item, FILE_ACTION_ADDED, e->context);
        }
      }
      if (next == 0) break;
      off += next;
    }
  }
  if (!e->removed) SubscribeForEvents(e);
}

// ---- FileWorker ----

namespace {

template <class F>
void Bind(F*& out, HMODULE module, const char* name) {
  out = module ? reinterpret_cast<F*>(GetProcAddress(module, name)) : nullptr;
}

HMODULE ModuleOf(const char16_t* name) {
  if (HMODULE m = GetModuleHandleW(name)) return m;
  char16_t sys[260] = {};
  UINT n = win::os::GetSystemDirectoryW(sys, 260);
  std::u16string path =
      n && n < 260 ? std::u16string(sys, n) : std::u16string(u"C:\\Windows\\system32");
  return LoadLibraryW((path + u"\\" + name).c_str());
}

bool IsMissing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

}  // namespace

FileWorker::FileWorker() {
  HMODULE kernel = ModuleOf(u"kernel32.dll");
  HMODULE ktm = ModuleOf(u"KtmW32.dll");
  Bind(create_transaction_, ktm, "CreateTransaction");
  Bind(commit_transaction_, ktm, "CommitTransaction");
  Bind(rollback_transaction_, ktm, "RollbackTransaction");
  Bind(copy_file_, kernel, "CopyFileTransactedW");
  Bind(delete_file_, kernel, "DeleteFileTransactedW");
  Bind(create_directory_, kernel, "CreateDirectoryTransactedW");
  Bind(remove_directory_, kernel, "RemoveDirectoryTransactedW");
  Bind(set_attributes_, kernel, "SetFileAttributesTransactedW");
  transactions_ = kernel && ktm && create_transaction_ && commit_transaction_ &&
                  rollback_transaction_ && copy_file_ && delete_file_ && create_directory_ &&
                  remove_directory_ && set_attributes_;
}

FileWorker::~FileWorker() {
  if (transaction_) CancelTransaction();
  // Never committed: rolled back as their handles close.
  for (HANDLE t : set_aside_) CloseHandle(t);
}

bool FileWorker::StartTransaction() {
  if (!transactions_) return true;
  if (transaction_) CancelTransaction();
  HANDLE t = create_transaction_(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (!t || t == INVALID_HANDLE_VALUE) {
    applog_write(3, "FileWorker::StartTransaction", "Error - %i while StartTransaction",
                 static_cast<int>(::GetLastError()));
    t = nullptr;
  }
  transaction_ = t;
  return true;
}

bool FileWorker::Commit(HANDLE transaction, DWORD* error) {
  BOOL ok = commit_transaction_(transaction);
  *error = ok == TRUE ? ERROR_SUCCESS : ::GetLastError();
  if (ok != TRUE)
    applog_write(3, "FileWorker::CommitTransaction", "Error - %i while CommitTransaction",
                 static_cast<int>(*error));
  CloseHandle(transaction);
  if (ok != TRUE && !*error) *error = ERROR_TRANSACTION_NOT_ACTIVE;
  return ok == TRUE;
}

bool FileWorker::CommitTransaction() {
  if (!transactions_) return true;
  if (!transaction_) return false;
  DWORD error = 0;
  const bool ok = Commit(transaction_, &error);
  transaction_ = nullptr;
  ::SetLastError(error);
  return ok;
}

bool FileWorker::SetAside() {
  if (!transactions_ || !transaction_) return false;
  set_aside_.push_back(transaction_);
  transaction_ = nullptr;
  return true;
}

std::vector<DWORD> FileWorker::CommitSetAside() {
  std::vector<DWORD> errors(set_aside_.size(), ERROR_SUCCESS);
  for (size_t i = 0; i < set_aside_.size(); ++i) Commit(set_aside_[i], &errors[i]);
  set_aside_.clear();
  return errors;
}

bool FileWorker::CancelTransaction() {
  if (!transactions_) return true;
  if (!transaction_) return false;
  BOOL ok = rollback_transaction_(transaction_);
  if (ok != TRUE)
    applog_write(3, "FileWorker::CancelTransaction", "Error - %i while RollbackTransaction",
                 static_cast<int>(::GetLastError()));
  CloseHandle(transaction_);
  transaction_ = nullptr;
  return ok == TRUE;
}

void FileWorker::Copy(const std::u16string& source, const std::u16string& target, DWORD attributes,
                      const ErrorCallback& callback) {
  ProcessDirectory(source, target, false, true, attributes, callback);
}

void FileWorker::Delete(const std::u16string& path, DWORD attributes,
                        const ErrorCallback& callback) {
  ProcessDirectory(path, u"", true, false, attributes, callback);
}

DWORD FileWorker::CopyProgressRoutine(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER,
                                      DWORD, DWORD, HANDLE, HANDLE, LPVOID data) {
  auto* w = static_cast<FileWorker*>(data);
  if (w->cancel_ && WaitForSingleObject(w->cancel_, 0) == WAIT_OBJECT_0) {
    applog_write(1, "FileWorker::CopyProgressRoutine", "Cancelling copy operation");
    return PROGRESS_CANCEL;
  }
  return PROGRESS_CONTINUE;
}

bool FileWorker::CopyOne(const std::u16string& source, const std::u16string& target, bool overwrite,
                         DWORD* error) {
  const DWORD flags = overwrite ? 0 : COPY_FILE_FAIL_IF_EXISTS;
  bool ok = false;
  DWORD e = ERROR_SUCCESS;
  if (transactions_ && transaction_) {
    ok = copy_file_(source.c_str(), target.c_str(), &FileWorker::CopyProgressRoutine, this, nullptr,
                    flags, transaction_);
    e = ok ? ERROR_SUCCESS : ::GetLastError();
  }
  if (!ok && (!transactions_ || !transaction_ || e != ERROR_TRANSACTIONAL_CONFLICT)) {
    ok = CopyFileExW(source.c_str(), target.c_str(), &FileWorker::CopyProgressRoutine, this,
                     nullptr, flags);
    e = ok ? ERROR_SUCCESS : ::GetLastError();
  }
  *error = e;
  return ok || e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
}

bool FileWorker::DeleteOne(const std::u16string& path, DWORD* error) {
  bool ok = false;
  if (transactions_ && transaction_) {
    set_attributes_(path.c_str(), FILE_ATTRIBUTE_NORMAL, transaction_);
    ok = delete_file_(path.c_str(), transaction_);
  }
  if (!ok) {
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ok = ::DeleteFileW(path.c_str());
  }
  *error = ok ? ERROR_SUCCESS : ::GetLastError();
  return ok || *error == ERROR_FILE_NOT_FOUND;
}

void FileWorker::ProcessDirectory(const std::u16string& source, const std::u16string& target,
                                  bool del, bool overwrite, DWORD attributes,
                                  const ErrorCallback& callback) {
  constexpr const char* kWho = "FileWorker::ProcessDirectory";
  const bool tx = transactions_ && transaction_;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link is neither followed nor written through.
    applog_write(1, kWho, "Skipping link %s", U8(source).c_str());
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DWORD e = ERROR_SUCCESS;
    if (del) {
      if (!DeleteOne(source, &e)) {
        applog_write(3, kWho, "Error %i while DeleteFile %s", static_cast<int>(e),
                     U8(source).c_str());
        if (callback) callback(source, e, 2);
      }
    } else if (!CopyOne(source, target, overwrite, &e)) {
      applog_write(3, kWho, "Error %i while CopyFile %s", static_cast<int>(e), U8(source).c_str());
      if (callback) callback(source, e, 1);
    }
    return;
  }
  if (!del) {
    bool ok = false;
    DWORD e = ERROR_SUCCESS;
    if (tx) {
      ok = create_directory_(source.c_str(), target.c_str(), nullptr, transaction_);
      e = ok ? ERROR_SUCCESS : ::GetLastError();
    }
    if (!ok && (!tx || e != ERROR_ALREADY_EXISTS)) {
      ok = CreateDirectoryExW(source.c_str(), target.c_str(), nullptr);
      e = ok ? ERROR_SUCCESS : ::GetLastError();
    }
    if (!ok && e != ERROR_ALREADY_EXISTS) {
      applog_write(3, kWho, "Error %i while CreateDirectory %s", static_cast<int>(e),
                   U8(source).c_str());
      if (callback) callback(source, e, 1);
    }
  }
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW((source + u"\\*.*").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::u16string name(fd.cFileName);
      if (name == u"." || name == u"..") continue;
      const std::u16string s = source + u"\\" + name;
      const std::u16string t = del ? std::u16string() : target + u"\\" + name;
      // The search's attributes are the item's own (links as reparse points).
      const DWORD attributes = fd.dwFileAttributes;
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        applog_write(1, kWho, "Skipping link %s", U8(s).c_str());
        continue;
      }
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ProcessDirectory(s, t, del, overwrite, attributes, callback);
        continue;
      }
      DWORD e = ERROR_SUCCESS;
      const bool ok = del ? DeleteOne(s, &e) : CopyOne(s, t, overwrite, &e);
      if (!ok) {
        applog_write(3, kWho, "Error %i while processing %s", static_cast<int>(e),
                     U8(source).c_str());
        if (callback) callback(source, e, del ? 2 : 1);
      }
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  if (del) {
    bool ok = false;
    DWORD e = ERROR_SUCCESS;
    if (tx) {
      set_attributes_(source.c_str(), FILE_ATTRIBUTE_NORMAL, transaction_);
      ok = remove_directory_(source.c_str(), transaction_);
      e = ok ? ERROR_SUCCESS : ::GetLastError();
      ok = ok || e == ERROR_PATH_NOT_FOUND || e == ERROR_TRANSACTIONAL_CONFLICT;
    }
    if (!ok) {
      ::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
      ok = ::RemoveDirectoryW(source.c_str());
      e = ok ? ERROR_SUCCESS : ::GetLastError();
    }
    if (!ok && !IsMissing(e)) {
      applog_write(3, kWho, "Error %i while RemoveDirectory %s", static_cast<int>(e),
                   U8(source).c_str());
      if (callback) callback(source, e, 2);
    }
  }
}
