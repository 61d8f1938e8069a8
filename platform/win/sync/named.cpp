// Named events, mutexes and semaphores shared by the processes of a machine.
//
// Each name is a small file under VYK_ROOT/run/named/, mapped shared. Every
// handle holds a shared flock on its file, so the object exists exactly while
// some process has a handle open (the kernel drops a killed process's locks).
// Create, open and the last close of a handle run under an exclusive flock on
// "run/named/.lock"; whoever then gets an exclusive lock on an object file
// knows that nobody holds it, and re-initialises or removes it.
//
// A mutex records its owner as (pid, tid). A waiter that finds the owner
// gone (the thread or the whole process) takes the mutex over as abandoned.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync_internal.h"

namespace vyk::win {
namespace {

constexpr uint32_t kMagic = 0x4E4B5956;  // "VYKN"
constexpr size_t kMaxNameUnits = 260;
constexpr DWORD kMutexRecheckMs = 50;

// The shared record of one named object. Same build on both sides, but the
// layout is still fixed: processes of different builds may meet in one
// machine folder.
struct SharedObject {
  uint32_t magic;
  uint32_t kind;
  uint32_t size;
  uint32_t reserved;
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> waiters;
  std::atomic<uint32_t> signaled;   // event
  uint32_t manual;                  // event
  std::atomic<int32_t> count;       // semaphore
  int32_t maximum;                  // semaphore
  std::atomic<uint64_t> owner;      // mutex: pid << 32 | tid, 0 = free
  uint32_t recursion;               // mutex: touched by the owner only
  std::atomic<uint32_t> abandoned;  // mutex: the next owner is told
};
static_assert(sizeof(SharedObject) == 56);
static_assert(offsetof(SharedObject, seq) == 16);
static_assert(offsetof(SharedObject, signaled) == 24);
static_assert(offsetof(SharedObject, count) == 32);
static_assert(offsetof(SharedObject, owner) == 40);
static_assert(offsetof(SharedObject, abandoned) == 52);
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

uint64_t self_owner_id() {
  return (static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32) |
         static_cast<uint32_t>(syscall(SYS_gettid));
}

bool owner_alive(uint64_t owner) {
  const auto pid = static_cast<pid_t>(owner >> 32);
  const auto tid = static_cast<pid_t>(owner & 0xFFFFFFFFu);
  if (syscall(SYS_tgkill, pid, tid, 0) == 0) return true;
  return errno != ESRCH;  // EPERM: alive, just not ours to signal
}

// File name of an object name: prefixes dropped, bytes outside a safe set
// escaped as %XX, long names shortened with a hash.
std::string file_name_for(std::u16string_view name) {
  auto strip = [&](std::u16string_view prefix) {
    if (name.size() < prefix.size()) return;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char16_t c = name[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != prefix[i]) return;
    }
    name.remove_prefix(prefix.size());
  };
  strip(u"global\\");
  strip(u"local\\");
  const std::string utf8 = vyk::utf16_to_utf8(name);
  std::string out = "o.";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : utf8) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '{' || c == '}';
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() > 200) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
    std::string tail = "~";
    for (int i = 15; i >= 0; --i) tail += kHex[(h >> (i * 4)) & 15];
    out = out.substr(0, 180) + tail;
  }
  return out;
}

// Serialises create, open and last close across threads and processes.
class NamespaceLock {
 public:
  explicit NamespaceLock(const std::filesystem::path& dir) : lk_(named_namespace_lock()) {
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~NamespaceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  std::lock_guard<std::mutex> lk_;
  int fd_ = -1;
};

class NamedObject final : public Waitable {
 public:
  NamedObject(NamedKind kind, std::filesystem::path dir, std::filesystem::path path, int fd,
              SharedObject* so)
      : kind_(kind), dir_(std::move(dir)), path_(std::move(path)), fd_(fd), so_(so) {}

  ~NamedObject() override {
    NamespaceLock ns(dir_);
    munmap(so_, sizeof(SharedObject));
    ::close(fd_);
    // The last holder anywhere removes the file.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
      ::close(fd);
    }
  }

  NamedKind kind() const { return kind_; }
  SharedObject* shared() const { return so_; }

  WaitWord wait_word() override { return WaitWord{&so_->seq, &so_->waiters, true}; }

  bool try_acquire(bool* abandoned) override {
    switch (kind_) {
      case NamedKind::event: {
        if (so_->manual) return so_->signaled.load(std::memory_order_acquire) != 0;
        uint32_t one = 1;
        return so_->signaled.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
      }
      case NamedKind::semaphore: {
        int32_t cur = so_->count.load(std::memory_order_acquire);
        while (cur > 0) {
          if (so_->count.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel))
            return true;
        }
        return false;
      }
      case NamedKind::mutex: {
        const uint64_t me = self_owner_id();
        uint64_t cur = so_->owner.load(std::memory_order_acquire);
        if (cur == me) {
          ++so_->recursion;
          return true;
        }
        if (cur == 0) {
          if (!so_->owner.compare_exchange_strong(cur, me, std::memory_order_acq_rel)) return false;
          so_->recursion = 1;
          *abandoned = so_->abandoned.exchange(0, std::memory_order_acq_rel) != 0;
          return true;
        }
        if (owner_alive(cur)) return false;
        if (!so_->owner.compare_exchange_strong(cur, me, std::memory_order_acq_rel)) return false;
        so_->recursion = 1;
        so_->abandoned.store(0, std::memory_order_release);
        *abandoned = true;
        return true;
      }
    }
    return false;
  }

  void undo_acquire(bool abandoned) override {
    switch (kind_) {
      case NamedKind::event:
        if (!so_->manual) so_->signaled.store(1, std::memory_order_release);
        break;
      case NamedKind::semaphore:
        so_->count.fetch_add(1, std::memory_order_acq_rel);
        break;
      case NamedKind::mutex:
        if (--so_->recursion != 0) return;
        if (abandoned) so_->abandoned.store(1, std::memory_order_release);
        so_->owner.store(0, std::memory_order_release);
        break;
    }
    notify(wait_word());
  }

  bool maybe_ready() override {
    switch (kind_) {
      case NamedKind::event:
        return so_->signaled.load(std::memory_order_acquire) != 0;
      case NamedKind::semaphore:
        return so_->count.load(std::memory_order_acquire) > 0;
      case NamedKind::mutex:
        return true;
    }
    return false;
  }

  DWORD recheck_ms() const override {
    return kind_ == NamedKind::mutex ? kMutexRecheckMs : INFINITE;
  }

  HandleObject* duplicate(DWORD access, bool same_access) override;
  DWORD set_event(bool on) override;
  DWORD release_mutex() override;
  DWORD release_semaphore(LONG n, LONG* prev) override;

 private:
  const NamedKind kind_;
  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  const int fd_;            // holds the shared flock
  SharedObject* const so_;  // mapping of the file
};

// Namespace lock held. Maps an existing, live object file that `fd` holds a
// shared lock on. Null with the last error set on failure (fd closed).
NamedObject* map_existing(NamedKind kind, const std::filesystem::path& dir,
                          const std::filesystem::path& path, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(SharedObject)) {
    ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(SharedObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    SetLastError(win32_from_errno(e));
    return nullptr;
  }
  auto* so = static_cast<SharedObject*>(p);
  if (so->magic != kMagic || so->size != sizeof(SharedObject) ||
      so->kind != static_cast<uint32_t>(kind)) {
    // Another kind of object holds the name.
    munmap(p, sizeof(SharedObject));
    ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return new NamedObject(kind, dir, path, fd, so);
}

NamedObject* create_fresh(NamedKind kind, const std::filesystem::path& dir,
                          const std::filesystem::path& path, int fd, const NamedInit& init) {
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(SharedObject)) != 0) {
    const int e = errno;
    ::close(fd);
    SetLastError(win32_from_errno(e));
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(SharedObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    SetLastError(win32_from_errno(e));
    return nullptr;
  }
  auto* so = static_cast<SharedObject*>(p);
  so->kind = static_cast<uint32_t>(kind);
  so->size = sizeof(SharedObject);
  so->manual = init.manual_reset ? 1 : 0;
  so->signaled.store(kind == NamedKind::event && init.initial_state ? 1 : 0);
  so->count.store(init.initial_count);
  so->maximum = init.maximum_count;
  so->owner.store(kind == NamedKind::mutex && init.initial_state ? self_owner_id() : 0);
  so->recursion = so->owner.load() != 0 ? 1 : 0;
  __atomic_store_n(&so->magic, kMagic, __ATOMIC_RELEASE);
  // Exclusive -> shared is safe here: others test for holders only under the
  // namespace lock, which we hold.
  flock(fd, LOCK_SH);
  return new NamedObject(kind, dir, path, fd, so);
}

}  // namespace

std::mutex& named_namespace_lock() {
  static auto* m = new std::mutex();
  return *m;
}

HANDLE named_create_or_open(NamedKind kind, PCWSTR name, bool create, DWORD access,
                            const NamedInit& init) {
  if (name == nullptr || name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string_view wname(name, vyk::u16len(name));
  if (wname.size() > kMaxNameUnits) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  install_fork_handlers();
  const std::filesystem::path dir = vyk::machine_path("run/named");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    SetLastError(win32_from_errno(ec.value()));
    return nullptr;
  }
  const std::filesystem::path path = dir / file_name_for(wname);

  NamespaceLock ns(dir);
  if (!ns.ok()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0660);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : win32_from_errno(errno));
    return nullptr;
  }
  NamedObject* obj = nullptr;
  bool existed = false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: new, or left behind by processes that are gone.
    if (!create) {
      ::unlink(path.c_str());
      ::close(fd);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    obj = create_fresh(kind, dir, path, fd, init);
  } else {
    existed = true;
    flock(fd, LOCK_SH);
    obj = map_existing(kind, dir, path, fd);
  }
  if (obj == nullptr) return nullptr;
  obj->set_granted_access(create ? access : (access == 0 ? SYNCHRONIZE : access));
  HANDLE h = publish(obj);
  SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

int named_section_open(std::u16string_view name, uint64_t size, bool* existed, DWORD* error,
                       std::string* path_out) {
  *existed = false;
  if (name.size() > kMaxNameUnits) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  install_fork_handlers();
  const std::filesystem::path dir = vyk::machine_path("run/named");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = win32_from_errno(ec.value());
    return -1;
  }
  const std::filesystem::path path = dir / ("s" + file_name_for(name).substr(1));
  NamespaceLock ns(dir);
  if (!ns.ok()) {
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    *error = win32_from_errno(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: new, or left by processes that are gone.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      *error = win32_from_errno(errno);
      ::close(fd);
      return -1;
    }
  } else {
    *existed = true;
  }
  flock(fd, LOCK_SH);
  *path_out = path.string();
  return fd;
}

void named_section_close(const std::string& path, int fd) {
  const std::filesystem::path p(path);
  NamespaceLock ns(p.parent_path());
  ::close(fd);
  const int again = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (again >= 0) {
    if (flock(again, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(again);
  }
}

HandleObject* NamedObject::duplicate(DWORD access, bool same_access) {
  NamespaceLock ns(dir_);
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(win32_from_errno(errno));
    return nullptr;
  }
  flock(fd, LOCK_SH);
  NamedObject* dup = map_existing(kind_, dir_, path_, fd);
  if (dup) dup->set_granted_access(same_access ? granted_access() : access);
  return dup;
}

DWORD NamedObject::set_event(bool on) {
  if (kind_ != NamedKind::event) return ERROR_INVALID_HANDLE;
  if (!has_access(this, EVENT_MODIFY_STATE)) return ERROR_ACCESS_DENIED;
  so_->signaled.store(on ? 1 : 0, std::memory_order_release);
  if (on) notify(wait_word());
  return ERROR_SUCCESS;
}

DWORD NamedObject::release_mutex() {
  if (kind_ != NamedKind::mutex) return ERROR_INVALID_HANDLE;
  if (so_->owner.load(std::memory_order_acquire) != self_owner_id()) return ERROR_NOT_OWNER;
  if (--so_->recursion == 0) {
    so_->owner.store(0, std::memory_order_release);
    notify(wait_word());
  }
  return ERROR_SUCCESS;
}

DWORD NamedObject::release_semaphore(LONG n, LONG* prev) {
  if (kind_ != NamedKind::semaphore) return ERROR_INVALID_HANDLE;
  if (!has_access(this, SEMAPHORE_MODIFY_STATE)) return ERROR_ACCESS_DENIED;
  int32_t cur = so_->count.load(std::memory_order_acquire);
  do {
    if (n > so_->maximum - cur) return ERROR_TOO_MANY_POSTS;
  } while (!so_->count.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel));
  if (prev) *prev = cur;
  notify(wait_word());
  return ERROR_SUCCESS;
}

}  // namespace vyk::win
