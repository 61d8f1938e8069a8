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
#include "platform/win/files.h"

namespace {

constexpr const char* kWho = "StartupLock::Acquire";
std::atomic<uint32_t> g_timeout_ms{300000};

// Creates VYK_ROOT/run/lock as needed and checks it: a folder that is a
// link, belongs to another user or that others may enter or write is refused.
bool CheckLockFolder() {
  vyk::win::FileEnv& env = vyk::win::file_env();
  std::string run = vyk::machine_path("run").string();
  std::string dir = run + "/lock";
  DWORD e = env.mkdir(run, 0755);
  if (e && e != ERROR_ALREADY_EXISTS) {
    applog_write(3, kWho, "cannot create %s: %u", run.c_str(), e);
    return false;
  }
  e = env.mkdir(dir, 0700);
  if (e && e != ERROR_ALREADY_EXISTS) {
    applog_write(3, kWho, "cannot create %s: %u", dir.c_str(), e);
    return false;
  }
  int fd = -1;
  if ((e = env.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd))) {
    applog_write(3, kWho, "cannot open %s: %u", dir.c_str(), e);
    return false;
  }
  struct stat st {};
  bool ok = env.stat(fd, &st) == ERROR_SUCCESS && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0;
  env.close(fd);
  if (!ok) applog_write(2, kWho, "%s refused: not a private folder of this user", dir.c_str());
  return ok;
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
  vyk::win::file_env().close(fd_);
  fd_ = -1;
}

StartupLock::Outcome StartupLock::Acquire() {
  Release();
  if (!CheckLockFolder()) return Outcome::Failed;
  vyk::win::FileEnv& env = vyk::win::file_env();
  int fd = -1;
  if (DWORD e = env.open(Path(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600, &fd)) {
    applog_write(3, kWho, "cannot open the lock file: %u", e);
    return Outcome::Failed;
  }
  struct stat st {};
  if (env.stat(fd, &st) != ERROR_SUCCESS || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    applog_write(2, kWho, "lock file refused");
    env.close(fd);
    return Outcome::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
    return Outcome::Owned;
  }
  if (errno != EWOULDBLOCK) {
    applog_write(3, kWho, "flock failed: %d", errno);
    env.close(fd);
    return Outcome::Failed;
  }
  // Another process is initialising: wait for it to finish, then leave the
  // database to what it did.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeout_ms.load());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      env.close(fd);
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
  env.close(fd);
  return Outcome::Failed;
}
