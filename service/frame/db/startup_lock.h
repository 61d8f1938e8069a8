// The lock that serialises database start-up between the service's
// processes (both identities start on the same database): an exclusive
// flock on the file "{4ABE97B1-FBB2-4224-A396-9973F4535D92}" in
// VYK_ROOT/run/lock. The folder must belong to the service's own user and be
// closed to everyone else (0700), so no other process can take or hold the
// service's start. The lock goes with its descriptor, so a process that dies
// holding it releases it.
#pragma once
#include <cstdint>
#include <string>

inline constexpr char kStartupLockName[] = "{4ABE97B1-FBB2-4224-A396-9973F4535D92}";

// How long a start waits for another process's start to finish. Default
// 300000 ms; tests shorten it.
void SetStartupLockTimeout(uint32_t ms);
uint32_t GetStartupLockTimeout();

class StartupLock {
 public:
  enum class Outcome {
    Owned,          // this process initialises; the lock is held until destruction
    OtherFinished,  // another process held it and has released it: nothing to do
    Failed,         // folder or file refused, or the wait timed out (logged)
  };

  StartupLock() = default;
  ~StartupLock();
  StartupLock(const StartupLock&) = delete;
  StartupLock& operator=(const StartupLock&) = delete;

  Outcome Acquire();
  void Release();

  // VYK_ROOT/run/lock/<name>.
  static std::string Path();

 private:
  int fd_ = -1;  // holds the flock while Owned
};
