// The lock wrappers: shared holders together, an exclusive one alone, and
// the critical region around every hold of a CriticalPushLock.
#include <atomic>
#include <thread>
#include <vector>

#include "drivers/common/push_lock.h"
#include "platform/kernel/tests/fixture.h"

namespace vyk::drivers {
namespace {

using kernel::test::KernelTest;
class PushLockTest : public KernelTest {};

TEST_F(PushLockTest, CriticalLockHoldsACriticalRegion) {
  CriticalPushLock lock;
  EXPECT_FALSE(KeAreApcsDisabled());
  for (bool exclusive : {false, true}) {
    EXPECT_TRUE(exclusive ? lock.AcquireExclusive() : lock.AcquireShared());
    EXPECT_TRUE(KeAreApcsDisabled());
    lock.Release();
    EXPECT_FALSE(KeAreApcsDisabled());
  }
  // The plain lock does not.
  PushLock plain;
  plain.AcquireExclusive();
  EXPECT_FALSE(KeAreApcsDisabled());
  plain.Release();
}

TEST_F(PushLockTest, ReadersTogetherAWriterAlone) {
  CriticalPushLock lock;
  std::atomic<int> inside{0}, writers{0};
  std::atomic<bool> bad{false}, go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 3000; ++i) {
        const bool exclusive = (t == 0 && i % 10 == 0);
        LockHold hold(lock, exclusive);
        if (!KeAreApcsDisabled()) bad = true;
        if (exclusive) {
          if (writers.fetch_add(1) != 0 || inside.load() != 0) bad = true;
          writers.fetch_sub(1);
        } else {
          inside.fetch_add(1);
          if (writers.load()) bad = true;
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      }
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace vyk::drivers
