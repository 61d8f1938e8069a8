// Pieces shared by the files of the sync kit; not for use outside platform/win.
#pragma once
#include <sys/types.h>
#include <string>
#include <string_view>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/win/sync/sync.h"
#include "platform/win/sync/waitable.h"

namespace vyk::win {

class Timer;
class LocalMutex;

using Clock = std::chrono::steady_clock;

// One queued APC: a user routine, or the completion routine of a timer (the
// routine and its argument are read from the timer when the APC runs).
struct Apc {
  PAPCFUNC fn = nullptr;
  ULONG_PTR data = 0;
  Timer* timer = nullptr;  // holds a reference while queued
};

// A thread of this process, created by CreateThread or adopted the first time
// it used the kit. Its handle is signalled when the thread ends.
class Thread final : public LocalWaitable {
 public:
  explicit Thread(pid_t tid) : tid_(tid) {}

  bool try_acquire(bool*) override { return exited_; }
  void undo_acquire(bool) override {}
  bool maybe_ready() override { return exited_; }

  pid_t tid() const { return tid_.load(std::memory_order_relaxed); }

  // All fields below: dispatcher lock.
  std::atomic<pid_t> tid_;
  bool exited_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
  int priority_ = THREAD_PRIORITY_NORMAL;
  std::deque<Apc> apcs_;
  std::vector<LocalMutex*> owned_;  // local mutexes this thread owns

  // Bumped when an APC is queued; alertable waits sleep on it too.
  std::atomic<uint32_t> apc_seq_{0};
  // Non-zero while the thread is in an alertable wait (no wake-up needed
  // otherwise).
  std::atomic<uint32_t> alertable_{0};
  // CREATE_SUSPENDED: 1 while the thread waits to be resumed.
  std::atomic<uint32_t> suspended_{0};
};

// The calling thread's object, adopting the thread on first use. The pointer
// stays valid for the thread's life (the thread holds a reference).
Thread* current_thread();

// Pops every queued APC of the thread and runs them outside the lock.
// Returns true when at least one ran.
bool run_apcs(Thread* self);

// Dispatcher lock held: queue an APC and wake the thread's alertable wait.
void queue_apc_locked(Thread* t, Apc apc);

// The wait engine behind every WaitFor* and SleepEx.
DWORD wait_objects(Waitable* const* objs, DWORD count, bool wait_all, DWORD ms, bool alertable);

// Timer: the timer's routine, argument and firing time for a popped APC
// (dispatcher lock held). False when the timer was cancelled meanwhile.
bool take_timer_apc(Timer* t, PTIMERAPCROUTINE* routine, LPVOID* arg, uint64_t* fired);
void release_timer_ref(Timer* t);

// A process-local mutex (unnamed).
class LocalMutex final : public LocalWaitable {
 public:
  bool try_acquire(bool* abandoned) override;
  void undo_acquire(bool abandoned) override;
  bool maybe_ready() override;
  // ERROR_NOT_OWNER when the caller does not own it.
  DWORD release_mutex() override;
  // Dispatcher lock held: the owner ended without releasing.
  void abandon_locked();

 protected:
  void on_last_handle_closed() override;

 private:
  Thread* owner_ = nullptr;  // dispatcher lock
  uint32_t recursion_ = 0;   // dispatcher lock
  bool abandoned_ = false;   // dispatcher lock: the next owner sees WAIT_ABANDONED
};

// Named objects (named.cpp). kind: 1 event, 2 mutex, 3 semaphore.
enum class NamedKind : uint32_t { event = 1, mutex = 2, semaphore = 3 };
struct NamedInit {
  bool manual_reset = false;
  bool initial_state = false;  // event signalled / mutex owned by creator
  LONG initial_count = 0;
  LONG maximum_count = 0;
};
// Create (create=true) or open a named object; sets the last error as the
// Windows functions do. Null on failure.
HANDLE named_create_or_open(NamedKind kind, PCWSTR name, bool create, DWORD access,
                            const NamedInit& init);

// A named section's file under run/named (its own "s." names): sized when
// new, else as it is; fd holds a shared flock on it while the section
// lives, and named_section_close removes the file after its last holder
// anywhere. -1 with *error set on failure; *existed when another process
// held it already.
int named_section_open(std::u16string_view name, uint64_t size, bool* existed, DWORD* error,
                       std::string* path);
void named_section_close(const std::string& path, int fd);

// An unnamed event whose state lives in shared memory, so that it can be
// lent to a driver (event_arena.cpp); null when no memory is left.
HandleObject* new_unnamed_event(bool manual, bool initial);

// Looks up several handles under one lock (see resolve), taking a reference
// on each. Returns true when all are open; otherwise takes none.
bool resolve_many(const HANDLE* handles, DWORD n, HandleObject** out);

// Locks taken around fork so that the child never inherits one held.
std::mutex& handle_registry_lock();
std::mutex& named_namespace_lock();
void install_fork_handlers();
void timer_service_after_fork_child();
void thread_after_fork_child();

// Access check for kinds that keep per-handle access (named objects).
inline bool has_access(const HandleObject* o, DWORD right) {
  const DWORD a = o->granted_access();
  return (a & right) == right || (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0;
}

}  // namespace vyk::win
