// Lock objects of the monitoring and scan engine drivers: an interface
// pointer and a push lock. Every lock in use is a CriticalPushLock, whose
// acquires enter a critical region first (so that no APC runs while the lock
// is held) and whose release leaves it after the push lock.
#pragma once
#include "platform/kernel/ntddk.h"

namespace vyk::drivers {

class PushLock {
 public:
  PushLock() { ExInitializePushLock(&lock_); }
  virtual ~PushLock() = default;
  PushLock(const PushLock&) = delete;
  PushLock& operator=(const PushLock&) = delete;

  virtual bool AcquireShared() {
    ExAcquirePushLockShared(&lock_);
    return true;
  }
  virtual bool AcquireExclusive() {
    ExAcquirePushLockExclusive(&lock_);
    return true;
  }
  // Either kind.
  virtual void Release() { ExReleasePushLock(&lock_); }

 protected:
  EX_PUSH_LOCK lock_;
};
static_assert(sizeof(PushLock) == 16);

class CriticalPushLock : public PushLock {
 public:
  bool AcquireShared() override {
    KeEnterCriticalRegion();
    return PushLock::AcquireShared();
  }
  bool AcquireExclusive() override {
    KeEnterCriticalRegion();
    return PushLock::AcquireExclusive();
  }
  void Release() override {
    PushLock::Release();
    KeLeaveCriticalRegion();
  }
};
static_assert(sizeof(CriticalPushLock) == 16);

// Holds a lock for a scope.
class LockHold {
 public:
  LockHold(PushLock& lock, bool exclusive) : lock_(lock) {
    if (exclusive)
      lock_.AcquireExclusive();
    else
      lock_.AcquireShared();
  }
  ~LockHold() { lock_.Release(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  PushLock& lock_;
};

}  // namespace vyk::drivers
