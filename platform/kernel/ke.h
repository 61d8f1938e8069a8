// Kernel core routines: IRQL, spin locks, dispatcher objects (events,
// semaphores, threads) and waits, interlocked operations, time, system
// threads and the debug print.
//
// IRQL is kept per thread. Calls that Windows forbids at DISPATCH_LEVEL
// (a wait with a non-zero time-out, a delay, a paged allocation, creating a
// thread, the Zw routines) raise a kernel assertion (runtime.h), which by
// default aborts the process with a message.
#pragma once
#include <cstdarg>

#include "platform/kernel/ktypes.h"

// ---- IRQL ----
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- Spin locks (a KSPIN_LOCK holds the owner while taken) ----
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock);
// KeAcquireSpinLock returning the IRQL it raised from.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);

struct KLOCK_QUEUE_HANDLE {
  PKSPIN_LOCK Lock;
  KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);

// ---- Interlocked operations ----
inline LONG InterlockedIncrement(volatile LONG* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(volatile LONG* p, LONG v) {
  return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(volatile LONG* p, LONG v) {
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(volatile LONG* p, LONG v) {
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedIncrement64(volatile LONG64* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(volatile LONG64* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* p, LONG64 v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(volatile LONG64* p, LONG64 v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
template <typename T>
inline T* InterlockedExchangePointer(T* volatile* p, T* v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- Dispatcher objects ----
enum DISPATCHER_OBJECT_TYPE : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;  // guarded by the dispatcher lock
  LIST_ENTRY WaitListHead;
};
static_assert(sizeof(DISPATCHER_HEADER) == 24);

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;
static_assert(sizeof(KEVENT) == 24);

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

struct KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  void* Waiter;
  DISPATCHER_HEADER* Object;
  USHORT WaitKey;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;
constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

constexpr LONG EVENT_INCREMENT = 1;
constexpr LONG IO_NO_INCREMENT = 0;
constexpr LONG IO_DISK_INCREMENT = 1;
constexpr LONG SEMAPHORE_INCREMENT = 1;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// Raises STATUS_SEMAPHORE_LIMIT_EXCEEDED as a kernel assertion when the limit
// would be passed (Windows raises an exception there).
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// Time-outs: nullptr waits forever; a negative value is relative, in 100 ns
// units; a positive value is an absolute system time (KeQuerySystemTime).
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout, PKWAIT_BLOCK wait_block_array);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
void KeStallExecutionProcessor(ULONG microseconds);

// ---- Mutual exclusion at APC level ----
struct FAST_MUTEX {
  LONG Count;
  PVOID Owner;
  ULONG Contention;
  KEVENT Event;
  ULONG OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;
void ExInitializeFastMutex(PFAST_MUTEX mutex);
void ExAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);

void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
BOOLEAN KeAreApcsDisabled();

// ---- Time ----
// System time: 100 ns units since 1601-01-01 UTC (the runtime's clock, which
// tests can replace). Tick count: ticks since the runtime started, each tick
// KeQueryTimeIncrement() 100 ns units long.
void KeQuerySystemTime(PLARGE_INTEGER time);
void KeQuerySystemTimePrecise(PLARGE_INTEGER time);
void KeQueryTickCount(PLARGE_INTEGER ticks);
ULONG KeQueryTimeIncrement();
ULONGLONG KeQueryInterruptTime();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void ExSystemTimeToLocalTime(PLARGE_INTEGER system_time, PLARGE_INTEGER local_time);
void ExLocalTimeToSystemTime(PLARGE_INTEGER local_time, PLARGE_INTEGER system_time);
ULONG KeGetCurrentProcessorNumber();
ULONG KeQueryActiveProcessorCount(KAFFINITY* active_processors);

// ---- Threads ----
struct KTHREAD;
struct KPROCESS;
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PKPROCESS = KPROCESS*;
using PEPROCESS = KPROCESS*;

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

using KSTART_ROUTINE = void(PVOID start_context);
using PKSTART_ROUTINE = KSTART_ROUTINE*;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

// The thread runs at PASSIVE_LEVEL; its handle and thread object are waitable
// and signalled when the start routine returns or calls
// PsTerminateSystemThread. The runtime joins every thread at teardown.
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access,
                              POBJECT_ATTRIBUTES object_attributes, HANDLE process_handle,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context);
// Ends the calling system thread by unwinding its stack to the runtime's
// thread start (destructors run); it never returns.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetCurrentProcessId();
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
BOOLEAN PsIsSystemThread(PETHREAD thread);
// A referenced thread object for any thread of the machine: the runtime's
// own threads by their ids, and every other thread (the requestors of user
// requests, whose ids PsGetCurrentThreadId answers) by its host thread id.
// One id gives the same object while the thread lives. Released with
// ObDereferenceObject. STATUS_INVALID_PARAMETER for an id no thread has.
NTSTATUS PsLookupThreadByThreadId(HANDLE thread_id, PETHREAD* thread);
HANDLE PsGetThreadId(PETHREAD thread);
// The process of a host thread (its thread group); the system process (4)
// for the runtime's own threads.
HANDLE PsGetThreadProcessId(PETHREAD thread);

// ---- Stacks ----
// The current stack's bounds (the callout's stack inside
// KeExpandKernelStackAndCallout), the low one raised to honour
// Runtime::set_stack_limit.
void IoGetStackLimits(PULONG_PTR low_limit, PULONG_PTR high_limit);
ULONG_PTR IoGetRemainingStackSize();
using EXPAND_STACK_CALLOUT = void(PVOID parameter);
using PEXPAND_STACK_CALLOUT = EXPAND_STACK_CALLOUT*;
constexpr SIZE_T MAXIMUM_EXPANSION_SIZE = 16 * 1024 * 1024;
// Runs the callout on this thread on a stack of at least size bytes (the
// thread's identity, IRQL and requestor stay). STATUS_INVALID_PARAMETER
// above MAXIMUM_EXPANSION_SIZE, STATUS_NO_MEMORY when no stack can be had.
NTSTATUS KeExpandKernelStackAndCallout(PEXPAND_STACK_CALLOUT callout, PVOID parameter, SIZE_T size);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;

// ---- Debug output (VYK_ROOT/log/trace.txt) ----
// Not checked as printf: the kernel directives (%wZ, %I64d, %ws) are not printf.
ULONG DbgPrint(PCSTR format, ...);
ULONG DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...);
ULONG vDbgPrintEx(ULONG component_id, ULONG level, PCSTR format, va_list args);
#define KdPrint(args) DbgPrint args
#define KdPrintEx(args) DbgPrintEx args
constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
constexpr ULONG DPFLTR_INFO_LEVEL = 3;

// One line to the kernel host's log (log/kernel.log; the trace without a
// host log), for what a driver's libraries report of themselves.
void VykWriteKernelLog(PCSTR line);

// Stops the system: a kernel assertion naming the code; never returns.
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
#define ASSERT(e) \
  ((e) ? (void)0 : ::vyk::kernel::assert_failed("ASSERT(" #e ")", __FILE__, __LINE__))
#define NT_ASSERT(e) ASSERT(e)

namespace vyk::kernel {
[[noreturn]] void assert_failed(const char* what, const char* file, int line);
}
