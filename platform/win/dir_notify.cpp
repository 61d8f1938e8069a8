#include "platform/win/dir_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"

namespace vyk::win {
namespace {

std::atomic<size_t> g_change_limit{65536};

struct Change {
  DWORD action;
  ULONG klass;          // the FILE_NOTIFY_CHANGE_* bits this change belongs to
  std::u16string name;  // relative, "\" separated
};

struct Pending {
  PIO_APC_ROUTINE apc;
  PVOID context;
  IO_STATUS_BLOCK* io;
  uint8_t* buffer;
  ULONG length;
  HANDLE thread;  // a real handle of the arming thread
};

struct ApcCall {
  PIO_APC_ROUTINE apc;
  PVOID context;
  IO_STATUS_BLOCK* io;
};

void CALLBACK run_apc(ULONG_PTR data) {
  auto* call = reinterpret_cast<ApcCall*>(data);
  if (call->apc) call->apc(call->context, call->io, 0);
  delete call;
}

std::u16string rel_name(const std::string& rel) {
  std::u16string s = vyk::u16(rel);
  for (char16_t& c : s)
    if (c == u'/') c = u'\\';
  return s;
}

class DirectoryHandle final : public HandleObject {
 public:
  explicit DirectoryHandle(std::string root) : root_(std::move(root)) {}

  bool start() {
    ifd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ifd_ < 0 || wake_ < 0) return false;
    return true;
  }

  NTSTATUS arm(const Pending& p, ULONG filter, bool subtree) {
    std::unique_lock<std::mutex> g(mu_);
    if (closed_) return STATUS_INVALID_HANDLE;
    if (pending_) return STATUS_INVALID_PARAMETER;
    if (!watching_) {
      filter_ = filter;
      subtree_ = subtree;
      watching_ = true;
      if (!add_watch_locked("", false)) {
        watching_ = false;
        return STATUS_ACCESS_DENIED;
      }
      reader_ = std::thread([this] { read_loop(); });
    }
    pending_ = p;
    complete_locked();
    return STATUS_PENDING;
  }

  bool cancel(NTSTATUS status) {
    std::lock_guard<std::mutex> g(mu_);
    if (!pending_) return true;
    finish_locked(status, 0);
    return true;
  }

 protected:
  ~DirectoryHandle() override {
    if (ifd_ >= 0) ::close(ifd_);
    if (wake_ >= 0) ::close(wake_);
  }

  void on_last_handle_closed() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      if (pending_) finish_locked(STATUS_NOTIFY_CLEANUP, 0);
    }
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
  }

 private:
  // Puts a watch on the folder at rel (and, for the subtree, on every
  // folder below it); report: what it holds is reported as added.
  bool add_watch_locked(const std::string& rel, bool report) {
    const std::string host = rel.empty() ? root_ : root_ + "/" + rel;
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                          IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR |
                          IN_EXCL_UNLINK;
    const int wd = ::inotify_add_watch(ifd_, host.c_str(), mask);
    if (wd < 0) return false;
    wd_rel_[wd] = rel;
    if (!subtree_ && !report) return true;
    DIR* d = ::opendir(host.c_str());
    if (!d) return true;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      entries.emplace_back(e->d_name, e->d_type == DT_DIR);
    }
    ::closedir(d);
    for (const auto& [name, dir] : entries) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      if (report)
        add_change_locked(FILE_ACTION_ADDED,
                          dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME, child);
      if (dir && subtree_) add_watch_locked(child, report);
    }
    return true;
  }

  void add_change_locked(DWORD action, ULONG klass, const std::string& rel) {
    if (!(klass & filter_)) return;
    if (overflow_) return;
    if (changes_.size() >= g_change_limit.load()) {
      changes_.clear();
      overflow_ = true;
      return;
    }
    std::u16string name = rel_name(rel);
    // A change already waiting for the same name is not repeated.
    if (action == FILE_ACTION_MODIFIED && !changes_.empty() && changes_.back().action == action &&
        changes_.back().name == name)
      return;
    changes_.push_back({action, klass, std::move(name)});
  }

  void forget_tree_locked(const std::string& rel) {
    for (auto it = wd_rel_.begin(); it != wd_rel_.end();) {
      const std::string& r = it->second;
      if (!rel.empty() &&
          (r == rel ||
           (r.size() > rel.size() && r.compare(0, rel.size(), rel) == 0 && r[rel.size()] == '/'))) {
        ::inotify_rm_watch(ifd_, it->first);
        it = wd_rel_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle_event_locked(const inotify_event* ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
      changes_.clear();
      overflow_ = true;
      return;
    }
    if (ev->mask & IN_IGNORED) {
      wd_rel_.erase(ev->wd);
      return;
    }
    auto it = wd_rel_.find(ev->wd);
    if (it == wd_rel_.end() || ev->len == 0) return;
    const std::string name(ev->name);
    const std::string rel = it->second.empty() ? name : it->second + "/" + name;
    const bool dir = ev->mask & IN_ISDIR;
    const ULONG name_class = dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
    if (ev->mask & IN_CREATE) {
      add_change_locked(FILE_ACTION_ADDED, name_class, rel);
      if (dir && subtree_) add_watch_locked(rel, true);
    } else if (ev->mask & IN_MOVED_TO) {
      add_change_locked(FILE_ACTION_RENAMED_NEW_NAME, name_class, rel);
      if (dir && subtree_) add_watch_locked(rel, true);
    } else if (ev->mask & IN_DELETE) {
      add_change_locked(FILE_ACTION_REMOVED, name_class, rel);
      if (dir) forget_tree_locked(rel);
    } else if (ev->mask & IN_MOVED_FROM) {
      add_change_locked(FILE_ACTION_RENAMED_OLD_NAME, name_class, rel);
      if (dir) forget_tree_locked(rel);
    } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      if (!dir)
        add_change_locked(FILE_ACTION_MODIFIED,
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE, rel);
    } else if (ev->mask & IN_ATTRIB) {
      add_change_locked(FILE_ACTION_MODIFIED,
                        FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY, rel);
    }
  }

  void read_loop() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      std::lock_guard<std::mutex> g(mu_);
      for (;;) {
        ssize_t n = ::read(ifd_, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
          handle_event_locked(ev);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      complete_locked();
    }
  }

  // Completes the pending request when there is something to give.
  void complete_locked() {
    if (!pending_) return;
    if (overflow_) {
      overflow_ = false;
      finish_locked(STATUS_NOTIFY_ENUM_DIR, 0);
      return;
    }
    if (changes_.empty()) return;
    // Records are DWORD-aligned; everything collected must fit, else the
    // request reports the overflow and the changes are gone (as on Windows).
    size_t need = 0;
    for (const Change& c : changes_) need = (need + 3) & ~size_t{3}, need += 12 + c.name.size() * 2;
    if (need > pending_->length) {
      changes_.clear();
      finish_locked(STATUS_NOTIFY_ENUM_DIR, 0);
      return;
    }
    uint8_t* out = pending_->buffer;
    size_t off = 0, last = 0;
    for (const Change& c : changes_) {
      off = (off + 3) & ~size_t{3};
      if (off) {
        const DWORD next = static_cast<DWORD>(off - last);
        std::memcpy(out + last, &next, 4);
      }
      last = off;
      const DWORD zero = 0, bytes = static_cast<DWORD>(c.name.size() * 2);
      std::memcpy(out + off, &zero, 4);
      std::memcpy(out + off + 4, &c.action, 4);
      std::memcpy(out + off + 8, &bytes, 4);
      std::memcpy(out + off + 12, c.name.data(), bytes);
      off += 12 + bytes;
    }
    changes_.clear();
    finish_locked(STATUS_SUCCESS, off);
  }

  void finish_locked(NTSTATUS status, size_t bytes) {
    Pending p = *pending_;
    pending_.reset();
    p.io->Status = status;
    p.io->Information = bytes;
    auto* call = new ApcCall{p.apc, p.context, p.io};
    if (!::QueueUserAPC(run_apc, p.thread, reinterpret_cast<ULONG_PTR>(call))) delete call;
    ::CloseHandle(p.thread);
  }

  const std::string root_;
  int ifd_ = -1;
  int wake_ = -1;
  std::thread reader_;
  std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<int, std::string> wd_rel_;
  std::deque<Change> changes_;
  std::optional<Pending> pending_;
  bool overflow_ = false;
  bool watching_ = false;
  bool closed_ = false;
  bool subtree_ = false;
  ULONG filter_ = 0;
};

}  // namespace

HANDLE open_directory_handle(const std::string& host) {
  struct ::stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    ::SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : vyk::win32_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  if (!S_ISDIR(st.st_mode)) {
    ::SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  if (::access(host.c_str(), R_OK | X_OK) != 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto* d = new DirectoryHandle(host);
  if (!d->start()) {
    d->release();
    ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  d->set_granted_access(FILE_LIST_DIRECTORY);
  ::SetLastError(ERROR_SUCCESS);
  return publish(d);
}

bool cancel_directory_request(HANDLE h) {
  ObjectRef holder = resolve(h);
  auto* d = holder.as<DirectoryHandle>();
  return d && d->cancel(STATUS_CANCELLED);
}

size_t set_directory_change_limit(size_t records) {
  return g_change_limit.exchange(records ? records : 1);
}

}  // namespace vyk::win

NTSTATUS NtNotifyChangeDirectoryFile(HANDLE directory, HANDLE event, PIO_APC_ROUTINE apc,
                                     PVOID apc_context, IO_STATUS_BLOCK* io, PVOID buffer,
                                     ULONG length, ULONG filter, BOOLEAN watch_tree) {
  using namespace vyk::win;
  if (event || !io || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  ObjectRef holder = resolve(directory);
  auto* d = holder.as<DirectoryHandle>();
  if (!d) return STATUS_INVALID_HANDLE;
  HANDLE self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                         0, FALSE, DUPLICATE_SAME_ACCESS))
    return STATUS_INSUFFICIENT_RESOURCES;
  io->Status = STATUS_PENDING;
  io->Information = 0;
  NTSTATUS s = d->arm({apc, apc_context, io, static_cast<uint8_t*>(buffer), length, self}, filter,
                      watch_tree);
  if (s != STATUS_PENDING) ::CloseHandle(self);
  return s;
}
