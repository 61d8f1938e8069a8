// Push locks, stacks and their expansion, virtual memory, thread objects by
// id, routines by name and software tracing.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::test {
namespace {

class RoutinesTest : public KernelTest {};

TEST_F(RoutinesTest, PushLockTakesManyReadersOrOneWriter) {
  EX_PUSH_LOCK lock;
  ExInitializePushLock(&lock);
  std::atomic<int> readers{0}, writers{0}, most_readers{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 5 == 0) {
          ExAcquirePushLockExclusive(&lock);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
          writers.fetch_sub(1);
          ExReleasePushLockExclusive(&lock);
        } else {
          ExAcquirePushLockShared(&lock);
          const int now = readers.fetch_add(1) + 1;
          if (writers.load() != 0) bad = true;
          int seen = most_readers.load();
          while (now > seen && !most_readers.compare_exchange_weak(seen, now)) {
          }
          readers.fetch_sub(1);
          ExReleasePushLock(&lock);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(lock.Value, 0u);

  // Readers hold the lock together: a second reader gets in while the first holds it.
  ExAcquirePushLockShared(&lock);
  std::thread second([&] {
    ExAcquirePushLockShared(&lock);
    ExReleasePushLockShared(&lock);
  });
  second.join();
  // A writer waits for the reader.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    ExAcquirePushLockExclusive(&lock);
    written = true;
    ExReleasePushLockExclusive(&lock);
  });
  while (!(lock.Value & 2)) std::this_thread::yield();  // the writer waits
  EXPECT_FALSE(written);
  ExReleasePushLockShared(&lock);
  writer.join();
  EXPECT_TRUE(written);
}

TEST_F(RoutinesTest, PushLockAboveApcLevelIsAnAssertion) {
  EX_PUSH_LOCK lock;
  ExInitializePushLock(&lock);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_THROW(ExAcquirePushLockShared(&lock), KernelAssertion);
  KeLowerIrql(old);
  EXPECT_THROW(ExReleasePushLockExclusive(&lock), KernelAssertion);
  KSPIN_LOCK spin;
  KeInitializeSpinLock(&spin);
  const KIRQL before = KeAcquireSpinLockRaiseToDpc(&spin);
  EXPECT_EQ(before, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&spin, before);
}

void deep(PVOID p) {
  // Uses most of the asked stack; a stack of less would fault here.
  volatile char block[200 * 1024];
  block[0] = 1;
  block[sizeof block - 1] = 2;
  ULONG_PTR low = 0, high = 0;
  IoGetStackLimits(&low, &high);
  auto* out = static_cast<ULONG_PTR*>(p);
  out[0] = high - low;
  out[1] = static_cast<ULONG_PTR>(reinterpret_cast<uintptr_t>(PsGetCurrentThreadId()));
  out[2] = KeGetCurrentIrql();
}

TEST_F(RoutinesTest, StackLimitsAndExpansion) {
  ULONG_PTR low = 0, high = 0;
  IoGetStackLimits(&low, &high);
  const auto here = reinterpret_cast<ULONG_PTR>(&low);
  EXPECT_LT(low, here);
  EXPECT_GT(high, here);
  const ULONG_PTR whole = high - low;
  rt().set_stack_limit(64 * 1024);
  IoGetStackLimits(&low, &high);
  EXPECT_EQ(high - low, 64u * 1024);
  EXPECT_LT(IoGetRemainingStackSize(), 64u * 1024);
  rt().set_stack_limit(0);
  IoGetStackLimits(&low, &high);
  EXPECT_EQ(high - low, whole);

  // On a thread with a small stack the callout gets the size it asks for,
  // and stays this thread at its IRQL.
  ULONG_PTR seen[3] = {};
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  HANDLE tid = nullptr;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  struct Arg {
    ULONG_PTR* seen;
    NTSTATUS* st;
    HANDLE* tid;
  } arg{seen, &st, &tid};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* a) -> void* {
                  auto* x = static_cast<Arg*>(a);
                  *x->tid = PsGetCurrentThreadId();
                  KIRQL old;
                  KeRaiseIrql(APC_LEVEL, &old);
                  *x->st = KeExpandKernelStackAndCallout(deep, x->seen, 256 * 1024);
                  KeLowerIrql(old);
                  return nullptr;
                },
                &arg),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_GE(seen[0], 256u * 1024);
  EXPECT_EQ(seen[1], reinterpret_cast<ULONG_PTR>(tid));
  EXPECT_EQ(seen[2], APC_LEVEL);
  EXPECT_EQ(KeExpandKernelStackAndCallout(deep, seen, MAXIMUM_EXPANSION_SIZE + 1),
            STATUS_INVALID_PARAMETER);
  // An assertion inside the callout reaches the caller.
  EXPECT_THROW(
      KeExpandKernelStackAndCallout([](PVOID) { KeBugCheckEx(1, 0, 0, 0, 0); }, nullptr, 16 * 1024),
      KernelAssertion);
}

// A thread's callouts one after the other, and one inside another: each
// gets at least the size it asks for, and the inner one a stack of its own.
TEST_F(RoutinesTest, CalloutsInTurnAndNestedEachHaveTheirStack) {
  struct Limits {
    ULONG_PTR low = 0, high = 0, inner_low = 0, inner_high = 0;
  };
  auto limits = [](PVOID p) {
    auto* l = static_cast<Limits*>(p);
    IoGetStackLimits(&l->low, &l->high);
  };
  Limits a, b, big;
  ASSERT_EQ(KeExpandKernelStackAndCallout(limits, &a, 128 * 1024), STATUS_SUCCESS);
  ASSERT_EQ(KeExpandKernelStackAndCallout(limits, &b, 64 * 1024), STATUS_SUCCESS);
  ASSERT_EQ(KeExpandKernelStackAndCallout(limits, &big, 2 * 1024 * 1024), STATUS_SUCCESS);
  EXPECT_GE(a.high - a.low, 128u * 1024);
  EXPECT_GE(b.high - b.low, 64u * 1024);
  EXPECT_GE(big.high - big.low, 2u * 1024 * 1024);
  Limits nested;
  ASSERT_EQ(KeExpandKernelStackAndCallout(
                [](PVOID p) {
                  auto* l = static_cast<Limits*>(p);
                  IoGetStackLimits(&l->low, &l->high);
                  Limits inner;
                  if (KeExpandKernelStackAndCallout(
                          [](PVOID q) {
                            auto* i = static_cast<Limits*>(q);
                            IoGetStackLimits(&i->low, &i->high);
                            // Fill the inner stack: the outer one must not change.
                            volatile char fill[32 * 1024];
                            for (size_t k = 0; k < sizeof fill; k += 512) fill[k] = 1;
                          },
                          &inner, 64 * 1024) == STATUS_SUCCESS) {
                    l->inner_low = inner.low;
                    l->inner_high = inner.high;
                  }
                },
                &nested, 64 * 1024),
            STATUS_SUCCESS);
  ASSERT_NE(nested.inner_high, 0u);
  EXPECT_TRUE(nested.inner_high <= nested.low || nested.inner_low >= nested.high)
      << "the inner callout ran on the outer one's stack";
}

TEST_F(RoutinesTest, VirtualMemoryOfTheCurrentProcess) {
  PVOID base = nullptr;
  SIZE_T size = 10000;
  ASSERT_EQ(ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_COMMIT | MEM_RESERVE,
                                    PAGE_READWRITE),
            STATUS_SUCCESS);
  EXPECT_GE(size, 10000u);
  auto* p = static_cast<uint8_t*>(base);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[9999], 0);
  p[9999] = 7;
  PVOID inner = p + 4096;
  SIZE_T zero = 0;
  EXPECT_EQ(ZwFreeVirtualMemory(NtCurrentProcess(), &inner, &zero, MEM_RELEASE),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwFreeVirtualMemory(reinterpret_cast<HANDLE>(8), &base, &zero, MEM_RELEASE),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwFreeVirtualMemory(NtCurrentProcess(), &base, &zero, MEM_RELEASE), STATUS_SUCCESS);
  EXPECT_EQ(ZwFreeVirtualMemory(NtCurrentProcess(), &base, &zero, MEM_RELEASE),
            STATUS_INVALID_PARAMETER);
}

TEST_F(RoutinesTest, ThreadObjectsById) {
  // A host thread (as a requestor in another process would be) gets one
  // object while it lives.
  std::atomic<pid_t> host_tid{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    host_tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::yield();
  });
  while (!host_tid) std::this_thread::yield();
  PETHREAD a = nullptr, b = nullptr;
  const HANDLE id = reinterpret_cast<HANDLE>(static_cast<intptr_t>(host_tid.load()));
  ASSERT_EQ(PsLookupThreadByThreadId(id, &a), STATUS_SUCCESS);
  ASSERT_EQ(PsLookupThreadByThreadId(id, &b), STATUS_SUCCESS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(PsGetThreadId(a), id);
  ObDereferenceObject(a);
  ObDereferenceObject(b);
  stop = true;
  other.join();

  // The runtime's own threads by their ids.
  struct Ctx {
    KEVENT go;
    HANDLE id;
  } ctx{};
  KeInitializeEvent(&ctx.go, NotificationEvent, FALSE);
  HANDLE h = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID p) {
                  auto* c = static_cast<Ctx*>(p);
                  c->id = PsGetCurrentThreadId();
                  KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
                },
                &ctx),
            STATUS_SUCCESS);
  while (!__atomic_load_n(&ctx.id, __ATOMIC_ACQUIRE)) std::this_thread::yield();
  PETHREAD sys = nullptr;
  ASSERT_EQ(PsLookupThreadByThreadId(ctx.id, &sys), STATUS_SUCCESS);
  EXPECT_NE(sys, KeGetCurrentThread());
  EXPECT_TRUE(PsIsSystemThread(sys));
  ObDereferenceObject(sys);
  KeSetEvent(&ctx.go, 0, FALSE);
  ZwWaitForSingleObject(h, FALSE, nullptr);
  ZwClose(h);

  PETHREAD none = nullptr;
  EXPECT_EQ(PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(0x7FFFFFF0), &none),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(none, nullptr);
}

TEST_F(RoutinesTest, RoutinesByNameAndVersion) {
  UNICODE_STRING n = RTL_CONSTANT_STRING(u"KeExpandKernelStackAndCallout");
  EXPECT_EQ(MmGetSystemRoutineAddress(&n), reinterpret_cast<PVOID>(&KeExpandKernelStackAndCallout));
  for (const char16_t* name : {u"PsGetVersion", u"WmiTraceMessage", u"WmiQueryTraceInformation",
                               u"EtwRegisterClassicProvider", u"EtwUnregister"}) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, name);
    EXPECT_NE(MmGetSystemRoutineAddress(&u), nullptr);
  }
  UNICODE_STRING missing = RTL_CONSTANT_STRING(u"NoSuchRoutine");
  EXPECT_EQ(MmGetSystemRoutineAddress(&missing), nullptr);
  ULONG major = 0, minor = 0, build = 0;
  EXPECT_FALSE(PsGetVersion(&major, &minor, &build, nullptr));
  EXPECT_GT(major, 5u);
}

constexpr GUID kControl = {
    0x0C5118D2, 0xF875, 0x4D59, {0x90, 0x05, 0x9A, 0xBC, 0x26, 0x55, 0xE0, 0xD9}};

struct Logger {
  TRACEHANDLE handle = 0;
  bool enabled = false;
};

void enable_callback(LPCGUID, UCHAR code, PVOID enable_context, PVOID context) {
  auto* l = static_cast<Logger*>(context);
  l->enabled = code == EVENT_CONTROL_CODE_ENABLE_PROVIDER;
  std::memcpy(&l->handle, enable_context, sizeof l->handle);
}

// A trace point as the drivers write one: only with its flag and level.
void trace_point(const Logger& l, USHORT number, ULONG flag, UCHAR level, ULONG value) {
  ULONG flags = 0;
  UCHAR enabled_level = 0;
  TRACEHANDLE h = l.handle;
  WmiQueryTraceInformation(TraceEnableFlagsClass, &flags, sizeof flags, nullptr, &h);
  WmiQueryTraceInformation(TraceEnableLevelClass, &enabled_level, sizeof enabled_level, nullptr,
                           &h);
  if (!l.enabled || !(flags & flag) || enabled_level < level) return;
  WmiTraceMessage(l.handle, 0, &kControl, number, &value, sizeof value, nullptr);
}

TEST_F(RoutinesTest, TracePointsFollowTheRegistrysFlagsAndLevel) {
  RegistryBackend& reg = rt().registry();
  int64_t key = 0;
  bool created = false;
  ASSERT_EQ(
      reg.open_key(
          u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\WMI\\Autologger\\VykTrace\\"
          u"{0C5118D2-F875-4D59-9005-9ABC2655E0D9}",
          true, &created, &key),
      STATUS_SUCCESS);
  auto dword = [&](const char16_t* name, uint32_t v) {
    reg.set_value(key, name, 4 /* REG_DWORD */, &v, 4);
  };
  dword(u"Enabled", 1);
  dword(u"EnableFlags", 0x1 | 0x8);
  dword(u"EnableLevel", 2);
  Logger l;
  REGHANDLE reg_handle = 0;
  ASSERT_EQ(EtwRegisterClassicProvider(&kControl, 0, enable_callback, &l, &reg_handle),
            STATUS_SUCCESS);
  ASSERT_TRUE(l.enabled);
  struct Case {
    USHORT point;
    ULONG flag;
    UCHAR level;
    bool shown;
  } cases[] = {
      {10, 0x1, 2, true},  // flag set, level reached
      {13, 0x8, 2, true},
      {12, 0x2, 2, false},  // flag not set
      {17, 0x8, 3, false},  // level 3 above the enabled 2
  };
  for (const Case& c : cases) trace_point(l, c.point, c.flag, c.level, 0xC000009A);
  const std::string sink = read_log("wpp.txt");
  for (const Case& c : cases) {
    const std::string line = "} " + std::to_string(c.point) + " flags";
    EXPECT_EQ(sink.find(line) != std::string::npos, c.shown) << c.point << "\n" << sink;
  }
  EXPECT_NE(sink.find("{0C5118D2-F875-4D59-9005-9ABC2655E0D9}"), std::string::npos);
  EXPECT_NE(sink.find("0xc000009a"), std::string::npos) << sink;
  EXPECT_EQ(EtwUnregister(reg_handle), STATUS_SUCCESS);
  EXPECT_EQ(WmiTraceMessage(l.handle, 0, &kControl, 1, nullptr), STATUS_INVALID_HANDLE);

  // A provider the registry does not name is never enabled.
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Logger quiet;
  ASSERT_EQ(EtwRegisterClassicProvider(&other, 0, enable_callback, &quiet, &reg_handle),
            STATUS_SUCCESS);
  EXPECT_FALSE(quiet.enabled);
  EtwUnregister(reg_handle);
}

}  // namespace
}  // namespace vyk::kernel::test
