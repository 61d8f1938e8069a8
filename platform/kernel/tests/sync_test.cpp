// IRQL rules, spin locks, events, semaphores, waits, fast mutexes and
// remove locks.
#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::test {
namespace {

class SyncTest : public KernelTest {};

LARGE_INTEGER relative_ms(int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

TEST_F(SyncTest, WaitWithTimeoutUnderSpinLockIsAnAssertion) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  LARGE_INTEGER timeout = relative_ms(1);
  try {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    ADD_FAILURE() << "no assertion";
  } catch (const KernelAssertion& e) {
    EXPECT_NE(std::string(e.what()).find("IRQL_NOT_LESS_OR_EQUAL"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("DISPATCH_LEVEL"), std::string::npos) << e.what();
  }
  EXPECT_THROW(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
               KernelAssertion);
  EXPECT_THROW(ExAllocatePoolWithTag(PagedPool, 16, POOL_TAG("Test")), KernelAssertion);
  EXPECT_THROW(KeDelayExecutionThread(KernelMode, FALSE, &timeout), KernelAssertion);
  // Polling with a zero time-out is allowed at DISPATCH_LEVEL.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_THROW(KeAcquireSpinLock(&lock, &old), KernelAssertion) << "recursive acquire";
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SyncDeathTest, DefaultAssertionAbortsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout = relative_ms(1);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
      },
      "kernel assertion: IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject");
}

TEST_F(SyncTest, EventsWakeAllOrOne) {
  for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
    KEVENT event;
    KeInitializeEvent(&event, type, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS)
          woken++;
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    KeSetEvent(&event, 0, FALSE);
    if (type == SynchronizationEvent) {
      for (int i = 0; i < 500 && woken == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(woken, 1) << "a synchronization event releases one waiter";
      EXPECT_EQ(KeReadStateEvent(&event), 0);
      KeSetEvent(&event, 0, FALSE);
      KeSetEvent(&event, 0, FALSE);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(KeReadStateEvent(&event), type == NotificationEvent ? 1 : 0);
  }
}

TEST_F(SyncTest, SemaphoreCountsAndLimit) {
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 0, 2);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 2, FALSE), 0);
  EXPECT_THROW(KeReleaseSemaphore(&sem, 0, 1, FALSE), KernelAssertion);
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(SyncTest, WaitAnyAndWaitAll) {
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, TRUE);
  PVOID objects[2] = {&a, &b};
  LARGE_INTEGER zero{};
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&b), 1) << "a failed wait-all consumes nothing";
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_WAIT_1);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeSetEvent(&a, 0, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeSetEvent(&b, 0, FALSE);
  });
  LARGE_INTEGER timeout = relative_ms(2000);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout,
                                     nullptr),
            STATUS_WAIT_0);
  setter.join();
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(SyncTest, TimeoutsRelativeAndAbsolute) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = relative_ms(20);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  // Absolute times are read against the runtime's clock.
  const int64_t fixed = 133000000000000000;
  rt().set_clock([fixed] { return fixed; });
  LARGE_INTEGER absolute;
  absolute.QuadPart = fixed - 1;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
  absolute.QuadPart = fixed + 20 * 10000;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(SyncTest, FastMutexExcludesAndRaisesToApcLevel) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ExAcquireFastMutex(&mutex);
        EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
        int v = counter;
        counter = v + 1;
        ExReleaseFastMutex(&mutex);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, RemoveLockWaitsForHoldersAndRefusesLateComers) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, POOL_TAG("Rmlk"), 1, 100);
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the remover's own
  ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // a request in flight
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    released = true;
    IoReleaseRemoveLock(&lock, nullptr);
  });
  IoReleaseRemoveLockAndWait(&lock, nullptr);
  EXPECT_TRUE(released) << "returned before the holder released";
  holder.join();
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
}

TEST_F(SyncTest, InterlockedListsAndExchanges) {
  LIST_ENTRY head, a, b;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  InitializeListHead(&head);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &lock), &a);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 4), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 5), 5);
  EXPECT_EQ(v, 9);
}

}  // namespace
}  // namespace vyk::kernel::test
