#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win/sync/sync.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Generous bound for things that must happen; short bound for things that
// must not (the test then only waits that long).
constexpr DWORD kMust = 5000;
constexpr DWORD kMustNot = 80;

struct Closer {
  HANDLE h;
  ~Closer() {
    if (h) CloseHandle(h);
  }
};

// ---- APCs ----

std::atomic<int> g_apc_calls{0};
std::atomic<DWORD> g_apc_thread{0};
void CALLBACK count_apc(ULONG_PTR data) {
  g_apc_calls.fetch_add(static_cast<int>(data));
  g_apc_thread = GetCurrentThreadId();
}

std::vector<int>* g_order = nullptr;
void CALLBACK record_apc(ULONG_PTR data) { g_order->push_back(static_cast<int>(data)); }

TEST(Apc, RunsOnlyInsideAlertableWaitOfItsThread) {
  g_apc_calls = 0;
  g_apc_thread = 0;
  HANDLE queued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Closer c1{queued}, c2{ready};
  struct Seen {
    int before = -1, after_plain_wait = -1, after_sleep = -1, after_alertable = -1;
    DWORD alertable_result = 0;
    DWORD tid = 0;
  } seen;
  struct Ctx {
    HANDLE queued, ready;
    Seen* seen;
  } ctx{queued, ready, &seen};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        c->seen->tid = GetCurrentThreadId();
        SetEvent(c->ready);
        WaitForSingleObject(c->queued, INFINITE);  // not alertable: the APC stays queued
        c->seen->before = g_apc_calls;
        HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        WaitForSingleObject(never, 30);
        c->seen->after_plain_wait = g_apc_calls;
        Sleep(20);
        SleepEx(20, FALSE);
        c->seen->after_sleep = g_apc_calls;
        c->seen->alertable_result = WaitForSingleObjectEx(never, kMust, TRUE);
        c->seen->after_alertable = g_apc_calls;
        CloseHandle(never);
        return 0;
      },
      &ctx, 0, nullptr);
  ASSERT_NE(t, nullptr);
  Closer c3{t};
  ASSERT_EQ(WaitForSingleObject(ready, kMust), WAIT_OBJECT_0);
  ASSERT_NE(QueueUserAPC(count_apc, t, 1), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g_apc_calls, 0);  // not before the thread waits alertably
  SetEvent(queued);
  ASSERT_EQ(WaitForSingleObject(t, kMust), WAIT_OBJECT_0);
  EXPECT_EQ(seen.before, 0);
  EXPECT_EQ(seen.after_plain_wait, 0);
  EXPECT_EQ(seen.after_sleep, 0);
  EXPECT_EQ(seen.alertable_result, WAIT_IO_COMPLETION);
  EXPECT_EQ(seen.after_alertable, 1);
  EXPECT_EQ(g_apc_thread, seen.tid);
}

TEST(Apc, AllQueuedRunInOrderAndSleepExReportsThem) {
  std::vector<int> order;
  g_order = &order;
  for (int i = 1; i <= 3; ++i) ASSERT_NE(QueueUserAPC(record_apc, GetCurrentThread(), i), 0u);
  Sleep(1);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(SleepEx(kMust, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Nothing left: the next alertable sleep runs its course.
  EXPECT_EQ(SleepEx(10, TRUE), 0u);
  g_order = nullptr;
}

TEST(Apc, QueuedFromAnotherThreadWakesASleepingAlertableWait) {
  g_apc_calls = 0;
  const DWORD me = GetCurrentThreadId();
  std::thread poster([me] {
    std::this_thread::sleep_for(30ms);
    HANDLE t = OpenThread(THREAD_SET_CONTEXT, FALSE, me);
    QueueUserAPC(count_apc, t, 5);
    CloseHandle(t);
  });
  const auto start = steady_clock::now();
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_LT(steady_clock::now() - start, milliseconds(kMust));
  EXPECT_EQ(g_apc_calls, 5);
  poster.join();
}

TEST(Apc, RefusedForAnEndedThread) {
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  Closer c{t};
  ASSERT_EQ(WaitForSingleObject(t, kMust), WAIT_OBJECT_0);
  EXPECT_EQ(QueueUserAPC(count_apc, t, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

// ---- waitable timers ----

struct TimerLog {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  LPVOID arg = nullptr;
  int64_t filetime = 0;
};
void CALLBACK timer_routine(LPVOID arg, DWORD low, DWORD high) {
  auto* log = static_cast<TimerLog*>(arg);
  log->arg = arg;
  log->filetime = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  log->thread = GetCurrentThreadId();
  log->calls.fetch_add(1);
}

LARGE_INTEGER relative_ms(int64_t ms) {
  LARGE_INTEGER li;
  li.QuadPart = -ms * 10000;
  return li;
}

int64_t filetime_now() {
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return ns / 100 + 116444736000000000;
}

TEST(WaitableTimer, CompletionRoutineRunsOnArmingThreadInAlertableWait) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  ASSERT_NE(timer, nullptr);
  Closer c{timer};
  TimerLog log;
  const LARGE_INTEGER due = relative_ms(20);
  const int64_t armed_at = filetime_now();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, timer_routine, &log, FALSE));
  // A plain wait sees the signal but runs no routine.
  ASSERT_EQ(WaitForSingleObject(timer, kMust), WAIT_OBJECT_0);
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(SleepEx(kMust, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.thread, GetCurrentThreadId());
  EXPECT_EQ(log.arg, &log);
  EXPECT_GE(log.filetime, armed_at);
  EXPECT_LT(log.filetime, filetime_now() + 1);
  // One-shot: nothing more, and a manual timer stays signalled.
  EXPECT_EQ(SleepEx(kMustNot, TRUE), 0u);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
}

TEST(WaitableTimer, PeriodicRearmsUntilCancelled) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  Closer c{timer};
  TimerLog log;
  const LARGE_INTEGER due = relative_ms(10);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, timer_routine, &log, FALSE));
  while (log.calls < 3) ASSERT_EQ(SleepEx(kMust, TRUE), WAIT_IO_COMPLETION);
  ASSERT_TRUE(CancelWaitableTimer(timer));
  const int at_cancel = log.calls;
  EXPECT_EQ(SleepEx(kMustNot, TRUE), 0u);
  EXPECT_EQ(log.calls, at_cancel);
}

TEST(WaitableTimer, CancelTakesBackAQueuedRoutine) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  Closer c{timer};
  TimerLog log;
  const LARGE_INTEGER due = relative_ms(5);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, timer_routine, &log, FALSE));
  ASSERT_EQ(WaitForSingleObject(timer, kMust), WAIT_OBJECT_0);  // fired, APC queued
  ASSERT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  EXPECT_EQ(log.calls, 0);
}

TEST(WaitableTimer, TicksWhileBusyMergeIntoOneCall) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  Closer c{timer};
  TimerLog log;
  const LARGE_INTEGER due = relative_ms(5);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 5, timer_routine, &log, FALSE));
  Sleep(100);  // about 20 periods pass while the thread is not alertable
  EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
  // One merged call (a second only if a new tick lands while it runs).
  EXPECT_GE(log.calls, 1);
  EXPECT_LE(log.calls, 2);
  CancelWaitableTimer(timer);
}

TEST(WaitableTimer, AbsoluteDueTimeAndResetOnSet) {
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  Closer c{timer};
  LARGE_INTEGER due;
  due.QuadPart = filetime_now() + 30 * 10000;
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(timer, kMust), WAIT_OBJECT_0);
  // Setting again makes it non-signalled until the new due time.
  const LARGE_INTEGER later = relative_ms(10000);
  ASSERT_TRUE(SetWaitableTimer(timer, &later, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  // A due time in the past fires at once.
  due.QuadPart = filetime_now() - 10000000;
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, kMust), WAIT_OBJECT_0);
}

TEST(WaitableTimer, ClosingAnArmedTimerStopsIt) {
  TimerLog log;
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  const LARGE_INTEGER due = relative_ms(5);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 5, timer_routine, &log, FALSE));
  ASSERT_TRUE(CloseHandle(timer));
  EXPECT_EQ(SleepEx(kMustNot, TRUE), 0u);
  EXPECT_EQ(log.calls, 0);
}

// ---- events and waits ----

// Starts n threads that each wait once on h; counts the ones that got it.
struct Waiters {
  std::vector<std::thread> threads;
  std::atomic<int> woke{0};
  Waiters(HANDLE h, int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this, h] {
        if (WaitForSingleObject(h, kMust) == WAIT_OBJECT_0) woke.fetch_add(1);
      });
  }
  ~Waiters() {
    for (auto& t : threads) t.join();
  }
};

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Closer c{e};
  Waiters w(e, 4);
  std::this_thread::sleep_for(30ms);  // let them block
  ASSERT_TRUE(SetEvent(e));
  for (int spin = 0; spin < 5000 && w.woke == 0; ++spin) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(milliseconds(kMustNot));
  EXPECT_EQ(w.woke, 1);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the one release consumed it
  for (int i = 0; i < 3; ++i) {
    const int before = w.woke;
    SetEvent(e);
    for (int spin = 0; spin < 500 && w.woke == before; ++spin) std::this_thread::sleep_for(1ms);
  }
  for (auto& t : w.threads) t.join();
  w.threads.clear();
  EXPECT_EQ(w.woke, 4);
}

TEST(Event, ManualResetReleasesAllAndStaysSignalled) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Closer c{e};
  {
    Waiters w(e, 4);
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(SetEvent(e));
  }
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  HANDLE on = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  Closer c2{on};
  EXPECT_EQ(WaitForSingleObject(on, 0), WAIT_OBJECT_0);
}

TEST(Wait, AnyGivesLowestSignalledIndex) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Closer c0{e[0]}, c1{e[1]}, c2{e[2]};
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(e[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  // A set from another thread ends a blocked wait-any.
  ResetEvent(e[1]);
  ResetEvent(e[2]);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    SetEvent(e[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, kMust), WAIT_OBJECT_0 + 1);
  setter.join();
}

TEST(Wait, AllTakesEverythingAtOnceOrNothing) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE s = CreateSemaphoreW(nullptr, 1, 5, nullptr);
  Closer ca{a}, cb{b}, cs{s};
  HANDLE all[3] = {a, b, s};
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 20), WAIT_TIMEOUT);
  // Nothing was taken while b was missing.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  SetEvent(a);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    SetEvent(b);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, kMust), WAIT_OBJECT_0);
  setter.join();
  // Everything was taken: both auto-reset events and the one count.
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Wait, TimeoutsAreHonoured) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Closer c{e};
  for (DWORD ms : {0u, 1u, 30u}) {
    const auto start = steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, ms), WAIT_TIMEOUT);
    EXPECT_GE(steady_clock::now() - start, milliseconds(ms)) << ms;
  }
  HANDLE two[2] = {e, e};
  const auto start = steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, 30), WAIT_TIMEOUT);
  EXPECT_GE(steady_clock::now() - start, 30ms);
}

TEST(Wait, BadArgumentsFail) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  Closer c{e};
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
  HANDLE dup[2] = {e, e};
  HANDLE with_closed[2] = {e, closed};
  HANDLE with_null[2] = {e, nullptr};
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, dup, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"same object twice in wait-all", 2, dup, TRUE, ERROR_INVALID_PARAMETER},
      {"closed handle", 2, with_closed, FALSE, ERROR_INVALID_HANDLE},
      {"null handle", 2, with_null, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& k : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(k.count, k.handles, k.all, 0), WAIT_FAILED) << k.what;
    EXPECT_EQ(GetLastError(), k.error) << k.what;
  }
  // Duplicates are fine in wait-any.
  EXPECT_EQ(WaitForMultipleObjects(2, dup, FALSE, 0), WAIT_OBJECT_0);
}

// ---- mutexes and semaphores ----

TEST(Mutex, RecursiveOwnedByOneThread) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  Closer c{m};
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion 2
  std::atomic<DWORD> other{0};
  std::atomic<BOOL> other_release{TRUE};
  std::thread([&] {
    other = WaitForSingleObject(m, 20);
    other_release = ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_FALSE(other_release);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    other = WaitForSingleObject(m, kMust);
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
}

TEST(Mutex, ThreadEndingWhileOwningAbandonsIt) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Closer c{m}, c2{other};
  std::thread([m] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  HANDLE both[2] = {other, m};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kMust), WAIT_ABANDONED_0 + 1);
  // Taken over: ours now, and no longer reported as abandoned.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Semaphore, CountsAndLimits) {
  HANDLE s = CreateSemaphoreW(nullptr, 2, 3, nullptr);
  Closer c{s};
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 2, &prev));  // 4 > 3: refused, count unchanged
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 2);
  struct Bad {
    LONG initial, maximum;
  } bad[] = {{-1, 5}, {6, 5}, {0, 0}, {0, -1}};
  for (const Bad& b : bad) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, b.initial, b.maximum, nullptr), nullptr)
        << b.initial << "/" << b.maximum;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
}

// ---- threads ----

TEST(Thread, HandleSignalsEndAndKeepsExitCode) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Closer cg{go};
  DWORD tid = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
        return 42;
      },
      go, 0, &tid);
  Closer ct{t};
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(t), tid);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, kMust), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, tid), nullptr);  // gone from the table
}

TEST(Thread, SuspendedUntilResumed) {
  std::atomic<bool> ran{false};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        static_cast<std::atomic<bool>*>(p)->store(true);
        return 0;
      },
      &ran, CREATE_SUSPENDED, nullptr);
  Closer c{t};
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, kMust), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
}

TEST(Thread, BeginThreadExAndPriority) {
  unsigned tid = 0;
  uintptr_t h = _beginthreadex(
      nullptr, 0, [](void*) -> unsigned { return 7; }, nullptr, 0, &tid);
  ASSERT_NE(h, 0u);
  HANDLE t = reinterpret_cast<HANDLE>(h);
  Closer c{t};
  EXPECT_EQ(WaitForSingleObject(t, kMust), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u);
  // Best effort, never refused for lack of privilege.
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
  EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 99));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- handles ----

TEST(Handle, CloseAndDuplicate) {
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(CloseHandle(e));
  // The object lives on through the duplicate.
  EXPECT_TRUE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(CloseHandle(dup));
  EXPECT_FALSE(CloseHandle(dup));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(dup));

  // The current-thread pseudo handle becomes a real, waitable handle.
  HANDLE real = nullptr;
  std::thread([&] {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  }).join();
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(WaitForSingleObject(real, kMust), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(real));
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));

  // A handle of the wrong kind is refused.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Closer c{ev};
  EXPECT_FALSE(ReleaseMutex(ev));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CancelWaitableTimer(ev));
  EXPECT_EQ(QueueUserAPC(count_apc, ev, 1), 0u);
}

TEST(Handle, LastErrorIsPerThread) {
  SetLastError(1234);
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  }).join();
  EXPECT_EQ(GetLastError(), 1234u);
}

// ---- critical sections and interlocked ----

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> other{TRUE};
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, ReturnValuesFollowWindows) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 2), 9);
  EXPECT_EQ(InterlockedAdd(&v, 2), 13);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 99), 13);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 13), 13);
  EXPECT_EQ(v, 1);
  LONGLONG w = 1LL << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 3, (1LL << 40) + 1), (1LL << 40) + 1);
  EXPECT_EQ(w, 3);
  int a = 0, b = 0;
  PVOID p = &a;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);

  LONG counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) InterlockedIncrement(&counter);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
