// The wait engine: every wait sleeps in one futex_waitv call on the futex
// words of all its objects (and of the thread's APC queue when alertable), so
// waits over local and named objects mix freely and nothing is polled.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/win/sync/sync_internal.h"

namespace vyk::win {
namespace {

constexpr uint32_t kFutex32 = 2;  // FUTEX2_SIZE_U32
constexpr uint32_t kFutexPrivate = 128;

struct WaitV {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(WaitV) == 24);

std::atomic<bool> g_waitv_missing{false};

timespec abs_timespec(Clock::time_point tp) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Sleeps until one word differs from its expected value, a wake-up, or the
// deadline. Spurious returns are fine: the caller re-checks.
void sleep_on(WaitV* words, unsigned n, Clock::time_point until) {
  if (n == 0) {
    std::this_thread::sleep_until(until);
    return;
  }
  timespec ts = abs_timespec(until);
  timespec* tsp = until == Clock::time_point::max() ? nullptr : &ts;
  if (n == 1) {
    const int op = FUTEX_WAIT_BITSET | ((words[0].flags & kFutexPrivate) ? FUTEX_PRIVATE_FLAG : 0);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(words[0].uaddr), op,
            static_cast<uint32_t>(words[0].val), tsp, nullptr, FUTEX_BITSET_MATCH_ANY);
    return;
  }
  if (!g_waitv_missing.load(std::memory_order_relaxed)) {
    long r = syscall(SYS_futex_waitv, words, n, 0, tsp, CLOCK_MONOTONIC);
    if (r >= 0 || errno != ENOSYS) return;
    g_waitv_missing.store(true, std::memory_order_relaxed);
  }
  // Kernels before 5.16: sleep on the first word and look at the others
  // every few milliseconds.
  const auto step = std::min(until, Clock::now() + std::chrono::milliseconds(5));
  timespec ts2 = abs_timespec(step);
  const int op = FUTEX_WAIT_BITSET | ((words[0].flags & kFutexPrivate) ? FUTEX_PRIVATE_FLAG : 0);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(words[0].uaddr), op,
          static_cast<uint32_t>(words[0].val), &ts2, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wake_all(std::atomic<uint32_t>* word, bool shared) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE,
          INT_MAX, nullptr, nullptr, 0);
}

// Collects the objects of a wait and undoes a partial wait-all.
bool try_satisfy(Waitable* const* objs, DWORD n, bool all, DWORD* result) {
  if (!all) {
    for (DWORD i = 0; i < n; ++i) {
      bool abandoned = false;
      if (objs[i]->try_acquire(&abandoned)) {
        *result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        return true;
      }
    }
    return false;
  }
  for (DWORD i = 0; i < n; ++i) {
    if (!objs[i]->maybe_ready()) return false;
  }
  bool abandoned[MAXIMUM_WAIT_OBJECTS] = {};
  for (DWORD i = 0; i < n; ++i) {
    if (!objs[i]->try_acquire(&abandoned[i])) {
      while (i-- > 0) objs[i]->undo_acquire(abandoned[i]);
      return false;
    }
  }
  *result = WAIT_OBJECT_0;
  for (DWORD i = 0; i < n; ++i) {
    if (abandoned[i]) {
      *result = WAIT_ABANDONED_0 + i;
      break;
    }
  }
  return true;
}

}  // namespace

std::mutex& dispatcher_lock() {
  static auto* m = new std::mutex();
  return *m;
}

void notify(const WaitWord& w) {
  w.seq->fetch_add(1, std::memory_order_seq_cst);
  if (w.waiters->load(std::memory_order_seq_cst) != 0) wake_all(w.seq, w.shared);
}

void queue_apc_locked(Thread* t, Apc apc) {
  t->apcs_.push_back(apc);
  t->apc_seq_.fetch_add(1, std::memory_order_seq_cst);
  if (t->alertable_.load(std::memory_order_seq_cst) != 0) wake_all(&t->apc_seq_, false);
}

bool run_apcs(Thread* self) {
  bool ran = false;
  for (;;) {
    Apc apc;
    PTIMERAPCROUTINE routine = nullptr;
    LPVOID arg = nullptr;
    uint64_t fired = 0;
    bool timer_live = false;
    {
      std::lock_guard<std::mutex> lk(dispatcher_lock());
      if (self->apcs_.empty()) break;
      apc = self->apcs_.front();
      self->apcs_.pop_front();
      if (apc.timer) timer_live = take_timer_apc(apc.timer, &routine, &arg, &fired);
    }
    ran = true;
    if (apc.timer) {
      if (timer_live && routine)
        routine(arg, static_cast<DWORD>(fired & 0xFFFFFFFFu), static_cast<DWORD>(fired >> 32));
      release_timer_ref(apc.timer);
    } else if (apc.fn) {
      apc.fn(apc.data);
    }
  }
  return ran;
}

DWORD wait_objects(Waitable* const* objs, DWORD n, bool all, DWORD ms, bool alertable) {
  Thread* self = current_thread();
  const Clock::time_point deadline = ms == INFINITE ? Clock::time_point::max()
                                     : ms == 0      ? Clock::time_point::min()
                                                    : Clock::now() + std::chrono::milliseconds(ms);
  DWORD recheck = INFINITE;
  WaitV words[MAXIMUM_WAIT_OBJECTS + 1];
  WaitWord ww[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < n; ++i) {
    ww[i] = objs[i]->wait_word();
    ww[i].waiters->fetch_add(1, std::memory_order_seq_cst);
    recheck = std::min(recheck, objs[i]->recheck_ms());
  }
  if (alertable) self->alertable_.fetch_add(1, std::memory_order_seq_cst);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    // Read the words before looking at the state: a change after the look
    // then shows as a changed word and the sleep returns at once.
    unsigned nw = 0;
    for (DWORD i = 0; i < n; ++i) {
      words[nw++] =
          WaitV{ww[i].seq->load(std::memory_order_seq_cst), reinterpret_cast<uint64_t>(ww[i].seq),
                kFutex32 | (ww[i].shared ? 0 : kFutexPrivate), 0};
    }
    if (alertable) {
      words[nw++] = WaitV{self->apc_seq_.load(std::memory_order_seq_cst),
                          reinterpret_cast<uint64_t>(&self->apc_seq_), kFutex32 | kFutexPrivate, 0};
    }
    if (n > 0) {
      std::lock_guard<std::mutex> lk(dispatcher_lock());
      if (try_satisfy(objs, n, all, &result)) break;
    }
    // A signalled object wins over queued APCs; they run at the next
    // alertable wait.
    if (alertable && run_apcs(self)) {
      result = WAIT_IO_COMPLETION;
      break;
    }
    if (ms == 0) {
      result = WAIT_TIMEOUT;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    auto until = deadline;
    if (recheck != INFINITE) until = std::min(until, now + std::chrono::milliseconds(recheck));
    sleep_on(words, nw, until);
  }
  for (DWORD i = 0; i < n; ++i) ww[i].waiters->fetch_sub(1, std::memory_order_seq_cst);
  if (alertable) self->alertable_.fetch_sub(1, std::memory_order_seq_cst);
  return result;
}

namespace {

DWORD wait_handles(DWORD count, const HANDLE* handles, bool all, DWORD ms, bool alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  current_thread();  // adopt the thread before taking the registry lock
  HandleObject* refs[MAXIMUM_WAIT_OBJECTS];
  if (!resolve_many(handles, count, refs)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  struct Release {
    HandleObject** refs;
    DWORD n;
    ~Release() {
      for (DWORD i = 0; i < n; ++i) refs[i]->release();
    }
  } release{refs, count};
  Waitable* objs[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = refs[i]->as_waitable();
    if (objs[i] == nullptr) {
      ::SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (!has_access(objs[i], SYNCHRONIZE)) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    if (all) {
      for (DWORD j = 0; j < i; ++j) {
        if (objs[j] == objs[i]) {
          ::SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  return wait_objects(objs, count, all, ms, alertable);
}

}  // namespace

// ---- fork ----

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(
        [] {
          named_namespace_lock().lock();
          dispatcher_lock().lock();
          handle_registry_lock().lock();
        },
        [] {
          handle_registry_lock().unlock();
          dispatcher_lock().unlock();
          named_namespace_lock().unlock();
        },
        [] {
          handle_registry_lock().unlock();
          dispatcher_lock().unlock();
          named_namespace_lock().unlock();
          thread_after_fork_child();
          timer_service_after_fork_child();
        });
  });
}

}  // namespace vyk::win

using namespace vyk::win;

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return wait_handles(1, &h, false, ms, false); }
DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable) {
  return wait_handles(1, &h, false, ms, alertable != FALSE);
}
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  return wait_handles(count, handles, wait_all != FALSE, ms, false);
}
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms,
                               BOOL alertable) {
  return wait_handles(count, handles, wait_all != FALSE, ms, alertable != FALSE);
}

void Sleep(DWORD ms) { SleepEx(ms, FALSE); }

DWORD SleepEx(DWORD ms, BOOL alertable) {
  if (alertable)
    return wait_objects(nullptr, 0, false, ms, true) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
  if (ms == 0) {
    std::this_thread::yield();
  } else if (ms == INFINITE) {
    for (;;) pause();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return 0;
}
