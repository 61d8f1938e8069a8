// The Windows sync kit: events, mutexes, semaphores, waitable timers, threads,
// asynchronous procedure calls (APCs), alertable waits, critical sections and
// named objects shared across the processes of one machine.
//
// Semantics follow what the system's code relies on:
// - A wait returns WAIT_OBJECT_0 + i for the lowest satisfied index (wait-any)
//   or WAIT_OBJECT_0 when all are signalled at once (wait-all, taken
//   atomically); WAIT_ABANDONED_0 + i when a mutex was taken from a holder
//   that ended without releasing it; WAIT_TIMEOUT; WAIT_FAILED with the last
//   error set; WAIT_IO_COMPLETION when an alertable wait ran queued APCs.
// - APCs run only on their own thread, inside an alertable wait
//   (WaitFor*Ex / SleepEx with alertable TRUE); all queued ones run, then the
//   wait returns WAIT_IO_COMPLETION.
// - Waits sleep on futexes; nothing is polled, except a wait on a named mutex
//   held by another thread, which re-checks every 50 ms so that the death of
//   its holder is seen.
// - Named objects ("Global\\" and "Local\\" prefixes ignored, names
//   case-sensitive) live under VYK_ROOT/run/named/ and exist while any process
//   holds a handle to them; a killed process's handles go with it.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD STILL_ACTIVE = 259;

// Access rights of the sync objects (SYNCHRONIZE in handle.h).
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;
constexpr DWORD TIMER_MODIFY_STATE = 0x0002;
constexpr DWORD TIMER_ALL_ACCESS = 0x001F0003;
constexpr DWORD THREAD_TERMINATE = 0x0001;
constexpr DWORD THREAD_SUSPEND_RESUME = 0x0002;
constexpr DWORD THREAD_SET_CONTEXT = 0x0010;
constexpr DWORD THREAD_SET_INFORMATION = 0x0020;
constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;

// CreateThread flags.
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

// Thread priorities (best effort here: mapped to nice values; a missing
// privilege is not an error).
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

using LPDWORD = DWORD*;
using LPLONG = LONG*;
using PAPCFUNC = void(CALLBACK*)(ULONG_PTR data);
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID arg);
using PTIMERAPCROUTINE = void(CALLBACK*)(LPVOID arg, DWORD timer_low, DWORD timer_high);

// ---- waits ----
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable);
// count 1..MAXIMUM_WAIT_OBJECTS; wait-all refuses the same object twice
// (WAIT_FAILED, ERROR_INVALID_PARAMETER).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms,
                               BOOL alertable);
void Sleep(DWORD ms);
// Returns 0 when the time passed, WAIT_IO_COMPLETION when APCs ran.
DWORD SleepEx(DWORD ms, BOOL alertable);

// ---- APCs ----
// Queues fn(data) to the thread; it runs during that thread's next alertable
// wait. Nonzero on success; 0 with ERROR_GEN_FAILURE when the thread ended.
DWORD QueueUserAPC(PAPCFUNC fn, HANDLE thread, ULONG_PTR data);

// ---- events ----
// A name makes the event machine-wide; Create on an existing name opens it
// (initial state ignored) and sets ERROR_ALREADY_EXISTS, otherwise the last
// error is 0. Another kind of object under the name: null, ERROR_INVALID_HANDLE.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, PCWSTR name);
// Null with ERROR_FILE_NOT_FOUND when no such event exists.
HANDLE OpenEventW(DWORD access, BOOL inherit, PCWSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

// ---- mutexes ----
// Owned by a thread, recursive. Ended holders (a thread that exits, a process
// that dies) abandon it: the next owner's wait gives WAIT_ABANDONED_0 + i.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, PCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, PCWSTR name);
// FALSE with ERROR_NOT_OWNER when the caller does not own it.
BOOL ReleaseMutex(HANDLE h);

// ---- semaphores ----
// 0 <= initial <= maximum, maximum > 0; else ERROR_INVALID_PARAMETER.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, PCWSTR name);
HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, PCWSTR name);
// Adds `release` (> 0); a count beyond the maximum is refused
// (ERROR_TOO_MANY_POSTS) and changes nothing. `previous` may be null.
BOOL ReleaseSemaphore(HANDLE h, LONG release, LPLONG previous);

// ---- waitable timers ----
// Unnamed only (a name gives ERROR_NOT_SUPPORTED). A manual-reset timer stays
// signalled until set again; a synchronization timer releases one waiter.
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, PCWSTR name);
// due: negative = relative, in 100 ns units; positive or zero = absolute
// FILETIME (UTC, 100 ns since 1601). period in ms, 0 = once. The timer turns
// non-signalled; when it fires, `routine` (if any) is queued as an APC to the
// thread that called SetWaitableTimer and runs in that thread's alertable
// waits with the firing time as FILETIME halves. Ticks that come while the
// previous APC is still queued merge into it. `resume` is ignored.
BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE routine,
                      LPVOID arg, BOOL resume);
// Stops the timer and removes its queued APC; the signal state is kept.
BOOL CancelWaitableTimer(HANDLE h);

// ---- threads ----
// The handle is signalled when the thread ends. `tid` may be null.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE fn,
                    LPVOID arg, DWORD flags, LPDWORD tid);
// The C run-time form: the handle as an integer, 0 on failure (errno set).
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(WINAPI* fn)(void*),
                         void* arg, unsigned flags, unsigned* tid);
// Machine-wide unique (the Linux thread id).
DWORD GetCurrentThreadId();
// The current-thread pseudo handle (-2); valid only on the calling thread.
HANDLE GetCurrentThread();
// Threads of this process that were created by CreateThread or have used the
// sync kit (GetCurrentThreadId registers a thread). Null with
// ERROR_INVALID_PARAMETER for an unknown id.
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD tid);
DWORD GetThreadId(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD code);
// Previous suspend count, or (DWORD)-1 on failure. Only a thread created with
// CREATE_SUSPENDED can be resumed; running threads are never suspended.
DWORD ResumeThread(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// ---- critical sections ----
// Recursive, within one process. Must be initialised before use and deleted
// after the last use; the storage must stay where it is meanwhile.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin_count);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

#include "platform/win/sync/interlocked.h"
