#include "service/frame/db/startup_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/applog.h"
#include "platform/base/machine.h"

namespace {

constexpr const char* kWho = "StartupLock::Acquire";
std::atomic<uint32_t> g_timeout_ms{300000};

// Creates VYK_ROOT/run/lock as needed and opens it; refuses a folder that
// is a link, belongs to another user or that others may enter or write.
int OpenLockFolder() {
  std::string run = vyk::machine_path("run").string();
  std::string dir = run + "/lock";
  if (::mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) {
    applog_write(3, kWho, "cannot create %s: %d", run.c_str(), errno);
    return -1;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    applog_write(3, kWho, "cannot create %s: %d", dir.c_str(), errno);
    return -1;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    applog_write(3, kWho, "cannot open %s: %d", dir.c_str(), errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    applog_write(2, kWho, "%s refused: not a private folder of this user", dir.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void SetStartupLockTimeout(uint32_t ms) { g_timeout_ms = ms; }
uint32_t GetStartupLockTimeout() { return g_timeout_ms; }

std::string StartupLock::Path() {
  return vyk::machine_path("run/lock").string() + "/" + kStartupLockName;
}

StartupLock::~StartupLock() { Release(); }

void StartupLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

StartupLock::Outcome StartupLock::Acquire() {
  Release();
  int dir = OpenLockFolder();
  if (dir < 0) return Outcome::Failed;
  int fd = ::openat(dir, kStartupLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = errno;
  ::close(dir);
  if (fd < 0) {
    applog_write(3, kWho, "cannot open the lock file: %d", err);
    return Outcome::Failed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    applog_write(2, kWho, "lock file refused");
    ::close(fd);
    return Outcome::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
    return Outcome::Owned;
  }
  if (errno != EWOULDBLOCK) {
    applog_write(3, kWho, "flock failed: %d", errno);
    ::close(fd);
    return Outcome::Failed;
  }
  // Another process is initialising: wait for it to finish, then leave the
  // database to what it did.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeout_ms.load());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      return Outcome::OtherFinished;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      applog_write(3, kWho, "flock failed: %d", errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      applog_write(2, kWho, "another start holds the database for more than %u ms",
                   g_timeout_ms.load());
      break;
    }
  }
  ::close(fd);
  return Outcome::Failed;
}
