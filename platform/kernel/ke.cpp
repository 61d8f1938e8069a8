// IRQL, kernel assertions, spin locks, dispatcher objects and waits, fast
// mutexes and time.
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/base/filetime.h"
#include "platform/base/shared_event.h"
#include "platform/kernel/internal.h"

namespace vyk::kernel {
namespace {
std::mutex g_assert_mu;
AssertHandler g_assert_handler;  // guarded by g_assert_mu
}  // namespace

void set_assert_handler(AssertHandler handler) {
  std::lock_guard<std::mutex> lock(g_assert_mu);
  g_assert_handler = std::move(handler);
}

void throw_on_assert(const std::string& message) { throw KernelAssertion(message); }

[[noreturn]] void assert_failed(const char* what, const char* file, int line) {
  detail::fatal(std::string(what) + " failed at " + file + ":" + std::to_string(line));
}

namespace detail {

void report(const std::string& message) {
  AssertHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_assert_mu);
    handler = g_assert_handler;
  }
  if (handler) {
    handler(message);
    return;
  }
  std::fprintf(stderr, "kernel assertion: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void fatal(const std::string& message) {
  report(message);
  std::fprintf(stderr, "kernel assertion (cannot continue): %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local char t_lock_token;  // its address identifies the thread as a lock owner
thread_local int t_critical_region = 0;
}  // namespace

KIRQL& current_irql() { return t_irql; }

std::string irql_name(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL:
      return "PASSIVE_LEVEL";
    case APC_LEVEL:
      return "APC_LEVEL";
    case DISPATCH_LEVEL:
      return "DISPATCH_LEVEL";
    default:
      return "IRQL " + std::to_string(irql);
  }
}

void require_irql(KIRQL max, const char* routine) {
  if (t_irql > max)
    report(std::string("IRQL_NOT_LESS_OR_EQUAL: ") + routine + " at " + irql_name(t_irql) +
           " (allowed up to " + irql_name(max) + ")");
}

int& critical_region() { return t_critical_region; }

}  // namespace detail
}  // namespace vyk::kernel

using namespace vyk::kernel;
using vyk::kernel::detail::current_irql;

// ---- IRQL ----

KIRQL KeGetCurrentIrql() { return current_irql(); }

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  if (new_irql < current_irql())
    detail::fatal("IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql to " + detail::irql_name(new_irql) +
                  " from " + detail::irql_name(current_irql()));
  *old_irql = current_irql();
  current_irql() = new_irql;
}

void KeLowerIrql(KIRQL new_irql) {
  if (new_irql > current_irql())
    detail::fatal("IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql to " + detail::irql_name(new_irql) +
                  " from " + detail::irql_name(current_irql()));
  current_irql() = new_irql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---- Spin locks ----

namespace {

uintptr_t lock_token() { return reinterpret_cast<uintptr_t>(&vyk::kernel::detail::t_lock_token); }

void spin_acquire(PKSPIN_LOCK lock) {
  std::atomic_ref<uintptr_t> word(*lock);
  const uintptr_t me = lock_token();
  if (word.load(std::memory_order_relaxed) == me)
    detail::fatal("spin lock acquired twice by one thread (deadlock)");
  for (unsigned spins = 0;; ++spins) {
    uintptr_t expected = 0;
    if (word.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                   std::memory_order_relaxed))
      return;
    // Holders can be preempted here, unlike on a processor at DISPATCH_LEVEL.
    if (spins > 64) std::this_thread::yield();
  }
}

void spin_release(PKSPIN_LOCK lock) {
  std::atomic_ref<uintptr_t> word(*lock);
  if (word.load(std::memory_order_relaxed) != lock_token())
    detail::fatal("spin lock released by a thread that does not hold it");
  word.store(0, std::memory_order_release);
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
  detail::require_irql(DISPATCH_LEVEL, "KeAcquireSpinLock");
  KIRQL old = current_irql();
  current_irql() = DISPATCH_LEVEL;
  spin_acquire(lock);
  *old_irql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql) {
  spin_release(lock);
  KeLowerIrql(old_irql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (current_irql() != DISPATCH_LEVEL)
    detail::report("KeAcquireSpinLockAtDpcLevel at " + detail::irql_name(current_irql()));
  spin_acquire(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { spin_release(lock); }

BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) {
  return std::atomic_ref<uintptr_t>(*lock).load(std::memory_order_relaxed) == 0;
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  KeAcquireSpinLock(lock, &handle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLock(handle->Lock, handle->OldIrql);
}

// ---- Dispatcher objects ----
//
// One lock guards the state and wait lists of every dispatcher object, as
// the dispatcher lock does on Windows. A waiter links one wait block per
// object into the objects' lists; whoever signals an object satisfies the
// waiters it can, consumes the object's state for them and wakes them.

namespace {

std::mutex g_dispatcher;

struct Waiter {
  std::condition_variable cv;
  bool done = false;
  NTSTATUS status = STATUS_SUCCESS;
  WAIT_TYPE type = WaitAny;
  ULONG count = 0;
  DISPATCHER_HEADER** objects = nullptr;
  KWAIT_BLOCK* blocks = nullptr;
};

bool signaled(const DISPATCHER_HEADER* h) { return h->SignalState > 0; }

void consume(DISPATCHER_HEADER* h) {
  if (h->Type == EventSynchronizationObject || h->Type == TimerSynchronizationObject)
    h->SignalState = 0;
  else if (h->Type == SemaphoreObject)
    h->SignalState--;
}

void unlink_blocks(Waiter* w) {
  for (ULONG i = 0; i < w->count; ++i) RemoveEntryList(&w->blocks[i].WaitListEntry);
}

bool try_satisfy(Waiter* w, USHORT key) {
  if (w->type == WaitAny) {
    if (!signaled(w->objects[key])) return false;
    consume(w->objects[key]);
    w->status = STATUS_WAIT_0 + key;
  } else {
    for (ULONG i = 0; i < w->count; ++i)
      if (!signaled(w->objects[i])) return false;
    for (ULONG i = 0; i < w->count; ++i) consume(w->objects[i]);
    w->status = STATUS_WAIT_0;
  }
  unlink_blocks(w);
  w->done = true;
  w->cv.notify_one();
  return true;
}

// With g_dispatcher held.
void satisfy_waiters(DISPATCHER_HEADER* h) {
  PLIST_ENTRY e = h->WaitListHead.Flink;
  while (e != &h->WaitListHead && signaled(h)) {
    PLIST_ENTRY next = e->Flink;
    auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
    try_satisfy(static_cast<Waiter*>(block->Waiter), block->WaitKey);
    e = next;
  }
}

void init_header(DISPATCHER_HEADER* h, UCHAR type, LONG state, UCHAR size) {
  h->Type = type;
  h->Absolute = 0;
  h->Size = size;
  h->Inserted = 0;
  h->SignalState = state;
  InitializeListHead(&h->WaitListHead);
}

bool is_dispatcher_type(UCHAR t) { return t <= TimerSynchronizationObject && t != 7; }

using Clock = std::chrono::steady_clock;

// nullopt: no deadline (wait forever).
std::optional<Clock::time_point> deadline_of(const LARGE_INTEGER* timeout) {
  if (!timeout) return std::nullopt;
  int64_t v = timeout->QuadPart;
  int64_t ticks;
  if (v <= 0) {
    ticks = v == INT64_MIN ? INT64_MAX : -v;
  } else {
    ticks = v - vyk::kernel::detail_system_time();
    if (ticks < 0) ticks = 0;
  }
  const auto now = Clock::now();
  const auto max_ticks = (Clock::time_point::max() - now).count() / 100;
  if (ticks >= max_ticks) return std::nullopt;
  return now + std::chrono::nanoseconds(ticks * 100);
}

}  // namespace

namespace vyk::kernel {
// Shared with the thread code: signals a thread object at exit.
void detail_signal_thread(DISPATCHER_HEADER* h) {
  std::lock_guard<std::mutex> lock(g_dispatcher);
  h->SignalState = 1;
  satisfy_waiters(h);
}
void detail_init_thread_header(DISPATCHER_HEADER* h) {
  init_header(h, ThreadObject, 0, sizeof(KTHREAD) / 4);
}
}  // namespace vyk::kernel

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  init_header(&event->Header,
              type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
              state ? 1 : 0, sizeof(KEVENT) / 4);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  detail::require_irql(DISPATCH_LEVEL, "KeSetEvent");
  if (void* slot = detail::user_event_slot(event))
    return vyk::shared_event_set(static_cast<vyk::SharedEventSlot*>(slot), true) ? 1 : 0;
  std::lock_guard<std::mutex> lock(g_dispatcher);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  satisfy_waiters(&event->Header);
  return previous;
}

LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  std::lock_guard<std::mutex> lock(g_dispatcher);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  satisfy_waiters(&event->Header);
  event->Header.SignalState = 0;
  return previous;
}

LONG KeResetEvent(PRKEVENT event) {
  if (void* slot = detail::user_event_slot(event))
    return vyk::shared_event_set(static_cast<vyk::SharedEventSlot*>(slot), false) ? 1 : 0;
  std::lock_guard<std::mutex> lock(g_dispatcher);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
  if (void* slot = detail::user_event_slot(event))
    return static_cast<vyk::SharedEventSlot*>(slot)->signaled.load(std::memory_order_acquire) ? 1
                                                                                              : 0;
  std::lock_guard<std::mutex> lock(g_dispatcher);
  return event->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  init_header(&semaphore->Header, SemaphoreObject, count, sizeof(KSEMAPHORE) / 4);
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  detail::require_irql(DISPATCH_LEVEL, "KeReleaseSemaphore");
  std::unique_lock<std::mutex> lock(g_dispatcher);
  LONG previous = semaphore->Header.SignalState;
  if (adjustment <= 0 || previous > semaphore->Limit - adjustment) {
    lock.unlock();
    detail::report("STATUS_SEMAPHORE_LIMIT_EXCEEDED: KeReleaseSemaphore past the limit of " +
                   std::to_string(semaphore->Limit));
    return previous;
  }
  semaphore->Header.SignalState = previous + adjustment;
  satisfy_waiters(&semaphore->Header);
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  std::lock_guard<std::mutex> lock(g_dispatcher);
  return semaphore->Header.SignalState;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK) {
  const bool zero_timeout = timeout && timeout->QuadPart == 0;
  if (!zero_timeout)
    detail::require_irql(APC_LEVEL,
                         "KeWaitForSingleObject/KeWaitForMultipleObjects with a time-out");
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
    detail::fatal("KeWaitForMultipleObjects with " + std::to_string(count) + " objects");
  std::array<DISPATCHER_HEADER*, MAXIMUM_WAIT_OBJECTS> headers{};
  for (ULONG i = 0; i < count; ++i) headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
  // An event lent by user mode is waited on through its shared slot, alone.
  for (ULONG i = 0; i < count; ++i) {
    void* slot =
        headers[i] ? detail::user_event_slot(reinterpret_cast<KEVENT*>(headers[i])) : nullptr;
    if (!slot) continue;
    if (count != 1) detail::fatal("KeWaitForMultipleObjects over an event lent by user mode");
    int64_t ns = -1;
    if (zero_timeout) {
      ns = 0;
    } else if (const auto d = deadline_of(timeout)) {
      ns = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now()).count());
    }
    return vyk::shared_event_wait(static_cast<vyk::SharedEventSlot*>(slot), ns) ? STATUS_WAIT_0
                                                                                : STATUS_TIMEOUT;
  }
  const auto deadline = zero_timeout ? std::optional<Clock::time_point>() : deadline_of(timeout);

  std::unique_lock<std::mutex> lock(g_dispatcher);
  for (ULONG i = 0; i < count; ++i)
    if (!headers[i] || !is_dispatcher_type(headers[i]->Type) || !headers[i]->WaitListHead.Flink) {
      lock.unlock();
      detail::fatal("wait on an object that is not an initialised dispatcher object");
    }
  Waiter w;
  std::array<KWAIT_BLOCK, MAXIMUM_WAIT_OBJECTS> blocks;
  w.type = wait_type;
  w.count = count;
  w.objects = headers.data();
  w.blocks = blocks.data();
  // Satisfied at once? (Wait blocks are linked only when the thread sleeps.)
  if (wait_type == WaitAny) {
    for (ULONG i = 0; i < count; ++i)
      if (signaled(headers[i])) {
        consume(headers[i]);
        return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
      }
  } else {
    bool all = true;
    for (ULONG i = 0; i < count && all; ++i) all = signaled(headers[i]);
    if (all) {
      for (ULONG i = 0; i < count; ++i) consume(headers[i]);
      return STATUS_WAIT_0;
    }
  }
  if (zero_timeout) return STATUS_TIMEOUT;

  for (ULONG i = 0; i < count; ++i) {
    blocks[i].Waiter = &w;
    blocks[i].Object = headers[i];
    blocks[i].WaitKey = static_cast<USHORT>(i);
    InsertTailList(&headers[i]->WaitListHead, &blocks[i].WaitListEntry);
  }
  while (!w.done) {
    if (deadline) {
      if (w.cv.wait_until(lock, *deadline) == std::cv_status::timeout && !w.done) {
        unlink_blocks(&w);
        return STATUS_TIMEOUT;
      }
    } else {
      w.cv.wait(lock);
    }
  }
  return w.status;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout) {
  PVOID objects[1] = {object};
  return KeWaitForMultipleObjects(1, objects, WaitAny, reason, mode, alertable, timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  detail::require_irql(APC_LEVEL, "KeDelayExecutionThread");
  if (auto deadline = deadline_of(interval)) std::this_thread::sleep_until(*deadline);
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  const auto end = Clock::now() + std::chrono::microseconds(microseconds);
  while (Clock::now() < end) {
  }
}

// ---- Fast mutex and critical regions ----

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
  mutex->Count = 1;
  mutex->Owner = nullptr;
  mutex->Contention = 0;
  mutex->OldIrql = 0;
  KeInitializeEvent(&mutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
  detail::require_irql(APC_LEVEL, "ExAcquireFastMutex");
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  if (__atomic_load_n(&mutex->Owner, __ATOMIC_RELAXED) == KeGetCurrentThread())
    detail::fatal("fast mutex acquired twice by one thread (deadlock)");
  if (InterlockedDecrement(&mutex->Count) != 0) {
    __atomic_fetch_add(&mutex->Contention, 1, __ATOMIC_RELAXED);
    KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
  }
  __atomic_store_n(&mutex->Owner, static_cast<PVOID>(KeGetCurrentThread()), __ATOMIC_RELAXED);
  mutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
  detail::require_irql(APC_LEVEL, "ExTryToAcquireFastMutex");
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  if (InterlockedCompareExchange(&mutex->Count, 0, 1) != 1) {
    KeLowerIrql(old);
    return FALSE;
  }
  __atomic_store_n(&mutex->Owner, static_cast<PVOID>(KeGetCurrentThread()), __ATOMIC_RELAXED);
  mutex->OldIrql = old;
  return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
  if (__atomic_load_n(&mutex->Owner, __ATOMIC_RELAXED) != KeGetCurrentThread())
    detail::fatal("fast mutex released by a thread that does not own it");
  KIRQL old = static_cast<KIRQL>(mutex->OldIrql);
  __atomic_store_n(&mutex->Owner, static_cast<PVOID>(nullptr), __ATOMIC_RELAXED);
  if (InterlockedIncrement(&mutex->Count) != 1) KeSetEvent(&mutex->Event, 0, FALSE);
  KeLowerIrql(old);
}

void KeEnterCriticalRegion() { detail::critical_region()++; }

void KeLeaveCriticalRegion() {
  if (--detail::critical_region() < 0)
    detail::fatal("KeLeaveCriticalRegion without KeEnterCriticalRegion");
}

BOOLEAN KeAreApcsDisabled() { return detail::critical_region() > 0 || current_irql() >= APC_LEVEL; }

// ---- Time ----

namespace vyk::kernel {
int64_t detail_system_time() {
  if (Runtime* rt = Runtime::current_or_null()) return rt->system_time();
  return vyk::now_ticks();
}
}  // namespace vyk::kernel

namespace {
Clock::time_point runtime_start() {
  if (Runtime* rt = Runtime::current_or_null()) return rt->impl().started;
  static const Clock::time_point process_start = Clock::now();
  return process_start;
}
int64_t ticks_since_start() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - runtime_start())
             .count() /
         100;
}
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms

int64_t local_bias_ticks(int64_t system_ticks) {
  if (Runtime* rt = Runtime::current_or_null()) {
    std::lock_guard<std::mutex> lock(rt->impl().clock_mu);
    if (rt->impl().tz_bias_minutes) return *rt->impl().tz_bias_minutes * 60 * vyk::kTicksPerSecond;
  }
  time_t t = static_cast<time_t>(vyk::unix_seconds_from_ticks(system_ticks));
  struct tm tm_local;
  if (!localtime_r(&t, &tm_local)) return 0;
  return static_cast<int64_t>(tm_local.tm_gmtoff) * vyk::kTicksPerSecond;
}
}  // namespace

void KeQuerySystemTime(PLARGE_INTEGER time) { time->QuadPart = detail_system_time(); }
void KeQuerySystemTimePrecise(PLARGE_INTEGER time) { time->QuadPart = detail_system_time(); }
void KeQueryTickCount(PLARGE_INTEGER ticks) {
  ticks->QuadPart = ticks_since_start() / kTimeIncrement;
}
ULONG KeQueryTimeIncrement() { return kTimeIncrement; }
ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(ticks_since_start()); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency) frequency->QuadPart = 10000000;
  LARGE_INTEGER v;
  v.QuadPart = ticks_since_start();
  return v;
}

void ExSystemTimeToLocalTime(PLARGE_INTEGER system_time, PLARGE_INTEGER local_time) {
  local_time->QuadPart = system_time->QuadPart + local_bias_ticks(system_time->QuadPart);
}

void ExLocalTimeToSystemTime(PLARGE_INTEGER local_time, PLARGE_INTEGER system_time) {
  // The bias at the local time taken as UTC is right except within the hour
  // around a daylight-saving change.
  system_time->QuadPart = local_time->QuadPart - local_bias_ticks(local_time->QuadPart);
}

ULONG KeGetCurrentProcessorNumber() {
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<ULONG>(cpu);
}

ULONG KeQueryActiveProcessorCount(KAFFINITY* active_processors) {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  if (active_processors) *active_processors = n >= 64 ? ~KAFFINITY{0} : ((KAFFINITY{1} << n) - 1);
  return n;
}

[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "bug check 0x%08X (0x%lX, 0x%lX, 0x%lX, 0x%lX)", code,
                static_cast<unsigned long>(p1), static_cast<unsigned long>(p2),
                static_cast<unsigned long>(p3), static_cast<unsigned long>(p4));
  detail::fatal(buf);
}
