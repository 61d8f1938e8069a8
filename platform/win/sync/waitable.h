// The wait engine's side of a waitable object, for handle kinds that can be
// passed to WaitFor*Object(s) (events, mutexes, semaphores, timers, threads,
// and later kinds such as devices).
//
// Every waitable object exposes a futex word (`seq`) that it bumps after each
// change that might satisfy a waiter, plus a count of sleeping waiters so that
// a change with nobody waiting costs no system call. A waiter reads `seq`,
// checks the object, and sleeps only while `seq` still has the value it read.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/win/sync/handle.h"

namespace vyk::win {

struct WaitWord {
  std::atomic<uint32_t>* seq;
  std::atomic<uint32_t>* waiters;
  bool shared;  // the word lives in memory shared between processes
};

// Bumps the word and wakes every sleeper on it. Call after the state change
// is visible (after the store, or before leaving the dispatcher lock).
void notify(const WaitWord& w);

// One process-wide lock guards the state of all process-local waitable
// objects and the APC queues, so that a wait-all can check and take several
// objects at once. Held only for short, non-blocking steps; user code never
// runs under it.
std::mutex& dispatcher_lock();

class Waitable : public HandleObject {
 public:
  virtual WaitWord wait_word() = 0;

  // Called with the dispatcher lock held: when the object is signalled, take
  // it for the calling thread (reset an auto-reset event, count a semaphore
  // down, own a mutex) and return true. `*abandoned` is set for a mutex taken
  // from an ended holder.
  virtual bool try_acquire(bool* abandoned) = 0;

  // Dispatcher lock held. Wait-all only: undo a try_acquire of this wait when
  // a later object could not be taken.
  virtual void undo_acquire(bool abandoned) = 0;

  // Dispatcher lock held. False when try_acquire would surely fail now; kinds
  // whose state lives outside this process may answer true and rely on undo.
  virtual bool maybe_ready() { return true; }

  // Longest sleep before the object must be checked again even without a
  // wake-up (ms; INFINITE = never needed).
  virtual DWORD recheck_ms() const { return INFINITE; }

  Waitable* as_waitable() final { return this; }

  // The sync kit's own operations, answered by the kinds that have them; the
  // others refuse with ERROR_INVALID_HANDLE. They return a Win32 error code.
  virtual DWORD set_event(bool) { return ERROR_INVALID_HANDLE; }
  virtual DWORD release_mutex() { return ERROR_INVALID_HANDLE; }
  virtual DWORD release_semaphore(LONG, LONG*) { return ERROR_INVALID_HANDLE; }
};

// A waitable object whose state lives in this process, guarded by the
// dispatcher lock.
class LocalWaitable : public Waitable {
 public:
  WaitWord wait_word() override { return WaitWord{&seq_, &waiters_, false}; }

 protected:
  // Dispatcher lock held: the state changed in a way that may satisfy waiters.
  void signal_changed() { notify(wait_word()); }

 private:
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace vyk::win
