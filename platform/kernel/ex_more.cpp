// Push locks, the raise-to-DPC spin lock, stack limits and expansion, and
// virtual memory of the current process.
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <map>

#include "platform/kernel/internal.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

// ---- Push locks ----
// The word: bit 0 held exclusively, bit 1 a writer waits, the rest twice the
// number of shared holders.

namespace {

constexpr ULONG_PTR kExclusive = 1;
constexpr ULONG_PTR kWriterWaits = 2;
constexpr ULONG_PTR kShare = 4;

std::atomic_ref<ULONG_PTR> word_of(PEX_PUSH_LOCK lock) {
  return std::atomic_ref<ULONG_PTR>(lock->Value);
}

}  // namespace

void ExInitializePushLock(PEX_PUSH_LOCK lock) { lock->Value = 0; }

void ExAcquirePushLockShared(PEX_PUSH_LOCK lock) {
  require_irql(APC_LEVEL, "ExAcquirePushLockShared");
  auto w = word_of(lock);
  ULONG_PTR v = w.load(std::memory_order_relaxed);
  for (;;) {
    if (v & (kExclusive | kWriterWaits)) {
      w.wait(v, std::memory_order_relaxed);
      v = w.load(std::memory_order_relaxed);
      continue;
    }
    if (w.compare_exchange_weak(v, v + kShare, std::memory_order_acquire,
                                std::memory_order_relaxed))
      return;
  }
}

void ExAcquirePushLockExclusive(PEX_PUSH_LOCK lock) {
  require_irql(APC_LEVEL, "ExAcquirePushLockExclusive");
  auto w = word_of(lock);
  ULONG_PTR v = w.load(std::memory_order_relaxed);
  for (;;) {
    if ((v & ~kWriterWaits) == 0) {
      if (w.compare_exchange_weak(v, kExclusive, std::memory_order_acquire,
                                  std::memory_order_relaxed))
        return;
      continue;
    }
    if (!(v & kWriterWaits)) {
      if (!w.compare_exchange_weak(v, v | kWriterWaits, std::memory_order_relaxed)) continue;
      v |= kWriterWaits;
    }
    w.wait(v, std::memory_order_relaxed);
    v = w.load(std::memory_order_relaxed);
  }
}

void ExReleasePushLockShared(PEX_PUSH_LOCK lock) {
  auto w = word_of(lock);
  ULONG_PTR v = w.load(std::memory_order_relaxed);
  if (v < kShare || (v & kExclusive))
    fatal("ExReleasePushLockShared of a push lock not held shared");
  // The last reader lets a waiting writer (and readers held back) try again.
  for (;;) {
    ULONG_PTR next = v - kShare;
    if (next < kShare) next = 0;
    if (w.compare_exchange_weak(v, next, std::memory_order_release, std::memory_order_relaxed))
      break;
  }
  if (v - kShare < kShare) w.notify_all();
}

void ExReleasePushLockExclusive(PEX_PUSH_LOCK lock) {
  auto w = word_of(lock);
  if (!(w.load(std::memory_order_relaxed) & kExclusive))
    fatal("ExReleasePushLockExclusive of a push lock not held");
  w.store(0, std::memory_order_release);
  w.notify_all();
}

void ExReleasePushLock(PEX_PUSH_LOCK lock) {
  if (word_of(lock).load(std::memory_order_relaxed) & kExclusive)
    ExReleasePushLockExclusive(lock);
  else
    ExReleasePushLockShared(lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  return old;
}

// ---- Stacks ----

namespace {

struct StackRange {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
};
thread_local StackRange t_thread_stack;   // the thread's own, found once
thread_local StackRange t_callout_stack;  // set while a callout runs

StackRange thread_stack() {
  if (!t_thread_stack.high) {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
    }
    t_thread_stack.low = reinterpret_cast<ULONG_PTR>(base);
    t_thread_stack.high = t_thread_stack.low + size;
  }
  return t_thread_stack;
}

struct Callout {
  PEXPAND_STACK_CALLOUT callout;
  PVOID parameter;
  std::exception_ptr error;
  ucontext_t caller;
};
thread_local Callout* t_callout = nullptr;

void callout_trampoline() {
  Callout* c = t_callout;
  try {
    c->callout(c->parameter);
  } catch (...) {
    c->error = std::current_exception();
  }
  // Returns through uc_link to the caller's context.
}

}  // namespace

void IoGetStackLimits(PULONG_PTR low_limit, PULONG_PTR high_limit) {
  StackRange r = t_callout_stack.high ? t_callout_stack : thread_stack();
  if (Runtime* rt = Runtime::current_or_null()) {
    const size_t limit = rt->impl().stack_limit.load();
    if (limit && r.high - r.low > limit) r.low = r.high - limit;
  }
  *low_limit = r.low;
  *high_limit = r.high;
}

ULONG_PTR IoGetRemainingStackSize() {
  ULONG_PTR low = 0, high = 0;
  IoGetStackLimits(&low, &high);
  const auto here = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

namespace {

// A stack for callouts, a guard page below it.
struct CalloutStack {
  void* mem = nullptr;
  size_t total = 0;
  bool kept = false;  // the thread's own, given back at its end
  void release() {
    if (mem) munmap(mem, total);
    mem = nullptr;
    total = 0;
  }
  // A thread that ends inside a callout still runs on its kept stack:
  // then that one stays.
  ~CalloutStack() {
    if (!kept || !t_callout) release();
  }
};
// The thread's outermost callouts reuse one stack: a new mapping for each
// (its pages faulted in again, its unmapping felt by every thread of the
// host) cost more than the short scans that ask for one.
thread_local CalloutStack t_kept_stack{nullptr, 0, true};

}  // namespace

NTSTATUS KeExpandKernelStackAndCallout(PEXPAND_STACK_CALLOUT callout, PVOID parameter,
                                       SIZE_T size) {
  if (!callout || size > MAXIMUM_EXPANSION_SIZE) return STATUS_INVALID_PARAMETER;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The asked size, a margin for the trampoline and a guard page below.
  const size_t usable = (size + 64 * 1024 + page - 1) / page * page;
  const size_t total = usable + page;
  CalloutStack own;
  const bool outermost = t_callout == nullptr;
  CalloutStack& stack = outermost ? t_kept_stack : own;
  if (stack.total < total) {
    stack.release();
    void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return STATUS_NO_MEMORY;
    mprotect(mem, page, PROT_NONE);
    stack.mem = mem;
    stack.total = total;
  }
  // The whole stack, at least the size asked.
  void* mem = stack.mem;
  const size_t whole = stack.total - page;
  Callout c{callout, parameter, nullptr, {}};
  ucontext_t ctx;
  getcontext(&ctx);
  ctx.uc_stack.ss_sp = static_cast<char*>(mem) + page;
  ctx.uc_stack.ss_size = whole;
  ctx.uc_link = &c.caller;
  makecontext(&ctx, callout_trampoline, 0);
  Callout* outer = t_callout;
  const StackRange outer_stack = t_callout_stack;
  t_callout = &c;
  t_callout_stack = {reinterpret_cast<ULONG_PTR>(ctx.uc_stack.ss_sp),
                     reinterpret_cast<ULONG_PTR>(ctx.uc_stack.ss_sp) + whole};
  swapcontext(&c.caller, &ctx);
  t_callout = outer;
  t_callout_stack = outer_stack;
  if (c.error) std::rethrow_exception(c.error);
  return STATUS_SUCCESS;
}

// ---- Virtual memory of the current process ----

namespace {
std::mutex g_vm_mu;
std::map<uintptr_t, size_t> g_vm_regions;  // guarded by g_vm_mu
}  // namespace

NTSTATUS ZwAllocateVirtualMemory(HANDLE process, PVOID* base, ULONG_PTR, PSIZE_T size, ULONG type,
                                 ULONG protect) {
  require_irql(PASSIVE_LEVEL, "ZwAllocateVirtualMemory");
  if (process != NtCurrentProcess()) return STATUS_INVALID_HANDLE;
  if (!base || !size || !*size || !(type & MEM_COMMIT)) return STATUS_INVALID_PARAMETER;
  if (*base) return STATUS_NOT_SUPPORTED;  // no placement at a chosen address
  int prot = PROT_NONE;
  switch (protect) {
    case PAGE_NOACCESS:
      break;
    case PAGE_READONLY:
      prot = PROT_READ;
      break;
    case PAGE_READWRITE:
      prot = PROT_READ | PROT_WRITE;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t length = (*size + page - 1) / page * page;
  void* p = mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return STATUS_NO_MEMORY;
  {
    std::lock_guard<std::mutex> lock(g_vm_mu);
    g_vm_regions[reinterpret_cast<uintptr_t>(p)] = length;
  }
  *base = p;
  *size = length;
  return STATUS_SUCCESS;
}

NTSTATUS ZwFreeVirtualMemory(HANDLE process, PVOID* base, PSIZE_T size, ULONG type) {
  require_irql(PASSIVE_LEVEL, "ZwFreeVirtualMemory");
  if (process != NtCurrentProcess()) return STATUS_INVALID_HANDLE;
  if (!base || !*base || !size || type != MEM_RELEASE || *size != 0)
    return STATUS_INVALID_PARAMETER;
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(g_vm_mu);
    auto it = g_vm_regions.find(reinterpret_cast<uintptr_t>(*base));
    if (it == g_vm_regions.end())
      return STATUS_INVALID_PARAMETER;  // not the base of a region of ours
    length = it->second;
    g_vm_regions.erase(it);
  }
  munmap(*base, length);
  *size = length;
  return STATUS_SUCCESS;
}
