// The engine's tracked memory: blocks of a scan given back at its end,
// registered threads' user-mode blocks and nodes, and the runtime shims.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "drivers/vykeng/engine.h"
#include "drivers/vykeng/memory.h"
#include "drivers/vykeng/test_kit.h"
#include "drivers/vykeng/tests/engine_fixture.h"
#include "platform/kernel/usermode.h"

namespace vyk::vykeng::test {
namespace {

using namespace vyk::drivers;

class MemoryTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Init(&kit_));
    ASSERT_EQ(Load(MakeSet("v1", {}, 1)), STATUS_SUCCESS);
  }
  TestKit kit_;
  const EngineRuntime& rt_ = Runtime();
};

TEST_F(MemoryTest, WhatAScanLeavesIsGivenBackAtItsEnd) {
  kit_.blocks_per_scan = 10;
  kit_.blocks_kept = 4;
  size_t during = 0;
  bool tracked = false;
  kit_.in_scan = [&] {
    during = Blocks(POOL_TAG("AEn2"));
    tracked = Tracker()->Lookup(CurrentScanThread(), nullptr);
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Scan("x").status, STATUS_SUCCESS);
    EXPECT_EQ(during, 4u) << "kept blocks are on the thread's list";
    EXPECT_TRUE(tracked);
    EXPECT_EQ(Blocks(POOL_TAG("AEn2")), 0u);
    EXPECT_FALSE(Tracker()->Lookup(CurrentScanThread(), nullptr));
  }
  EXPECT_EQ(Tracker()->Threads(), 0u);
}

TEST_F(MemoryTest, ARegisteredThreadKeepsItsNodeAndUsesUserMemory) {
  // As a file operation of a user thread is served.
  kernel::Requestor requestor;
  requestor.pid = getpid();
  requestor.tid = static_cast<pid_t>(syscall(SYS_gettid));
  kernel::RequestorScope scope(&requestor);
  const HANDLE me = PsGetCurrentThreadId();
  ASSERT_EQ(engine()->ThreadNotify(me, TRUE), STATUS_SUCCESS);
  bool user = false;
  ASSERT_TRUE(Tracker()->Lookup(CurrentScanThread(), &user));
  EXPECT_TRUE(user);
  kit_.blocks_per_scan = 5;
  kit_.blocks_kept = 5;
  size_t pool_during = 1;
  kit_.in_scan = [&] { pool_during = Blocks(POOL_TAG("AEn2")) + Blocks(POOL_TAG("AEn1")); };
  for (int round = 0; round < 2; ++round) {
    Scan("x");
    EXPECT_EQ(pool_during, 0u) << "a registered thread's blocks are not pool";
    ASSERT_TRUE(Tracker()->Lookup(CurrentScanThread(), &user)) << "the node stays across scans";
    EXPECT_TRUE(user);
  }
  // Blocks taken outside a scan stay until the thread ends.
  void* kept = rt_.Allocate(100);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Blocks(POOL_TAG("AEn1")) + Blocks(POOL_TAG("AEn2")), 0u);
  EXPECT_EQ(engine()->ThreadNotify(me, FALSE), STATUS_SUCCESS);
  EXPECT_FALSE(Tracker()->Lookup(CurrentScanThread(), nullptr));
  EXPECT_EQ(
      engine()->ThreadNotify(reinterpret_cast<HANDLE>(static_cast<intptr_t>(999999999)), TRUE),
      STATUS_INVALID_PARAMETER);
}

TEST_F(MemoryTest, UntrackedBlocksAndPointersWithoutTheMagic) {
  void* a = rt_.Allocate(40);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Blocks(POOL_TAG("AEn1")), 1u);
  EXPECT_EQ(std::memcmp(a, std::string(40, '\0').data(), 40), 0) << "blocks come zeroed";
  // Not one of ours: nothing happens.
  std::vector<unsigned char> foreign(2048, 0);
  rt_.Release(foreign.data() + 1024);
  EXPECT_EQ(rt_.Resize(foreign.data() + 1024, 10), nullptr);
  EXPECT_EQ(Blocks(POOL_TAG("AEn1")), 1u) << "the new block of a failed resize is given back";
  rt_.Release(a);
  EXPECT_EQ(Blocks(POOL_TAG("AEn1")), 0u);
  rt_.Release(a);  // its magic is gone
  EXPECT_EQ(Blocks(POOL_TAG("AEn1")), 0u);
  // The same inside a scan (tracked).
  kit_.in_scan = [&] {
    rt_.Release(foreign.data() + 1024);
    EXPECT_EQ(rt_.Resize(foreign.data() + 1024, 10), nullptr);
  };
  Scan("x");
  EXPECT_EQ(Blocks(POOL_TAG("AEn2")), 0u);
}

TEST_F(MemoryTest, ResizeCopiesTheSmallerSize) {
  for (bool in_scan : {false, true}) {
    auto walk = [&] {
      auto* p = static_cast<unsigned char*>(rt_.Resize(nullptr, 100));
      ASSERT_NE(p, nullptr);
      std::memset(p, 0xAB, 100);
      auto* small = static_cast<unsigned char*>(rt_.Resize(p, 10));
      ASSERT_NE(small, nullptr);
      EXPECT_EQ(small[9], 0xAB);
      EXPECT_EQ(small[10], 0) << "only the new size is copied";
      auto* big = static_cast<unsigned char*>(rt_.Resize(small, 50));
      ASSERT_NE(big, nullptr);
      EXPECT_EQ(big[9], 0xAB);
      EXPECT_EQ(big[10], 0);
      EXPECT_EQ(rt_.Resize(big, 0), nullptr);
    };
    if (in_scan) {
      kit_.in_scan = walk;
      Scan("x");
    } else {
      walk();
    }
    EXPECT_EQ(Blocks(POOL_TAG("AEn1")) + Blocks(POOL_TAG("AEn2")), 0u) << in_scan;
  }
}

TEST_F(MemoryTest, TheRuntimeShimsAndMemoryObjects) {
  EXPECT_EQ(rt_.CompareNoCase("Vyk.Trojan", "VYK.TROJAN"), 0);
  EXPECT_NE(rt_.CompareNoCase("abc", "abd"), 0);
  EXPECT_EQ(rt_.CompareNoCaseN("abcX", "ABCy", 3), 0);
  char buffer[8];
  EXPECT_EQ(rt_.FileStatus("/etc/passwd", buffer), -1);
  EXPECT_EQ(rt_.FileOpen("/etc/passwd", 0), 0);
  EXPECT_EQ(rt_.FileRead(1, buffer, sizeof buffer), 0);
  EXPECT_EQ(rt_.FileSeek(1, 0, 0), 0);
  ASSERT_NE(rt_.word, nullptr);

  const MemoryObjectTable& t = MemoryObjects();
  EXPECT_EQ(t.size, 80u);
  int object = 0;
  EXPECT_EQ(t.Identity(&object, 0), &object);
  EXPECT_EQ(t.Identity(&object, 1), nullptr);
  const char data[] = "0123456789";
  MemoryBlock block{data, 10};
  char out[4] = {};
  EXPECT_EQ(t.Read(&block, 6, out, 4), 0u);
  EXPECT_EQ(std::string(out, 4), "6789");
  EXPECT_EQ(t.Read(&block, 7, out, 4), 207u);
  ULONG size = 0;
  EXPECT_EQ(t.Size(&block, &size), 0u);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(t.Unsupported1(&object), 207u);
  EXPECT_EQ(t.Unsupported5(&object), 207u);
  EXPECT_EQ(t.Unsupported7(&object), 207u);
  EXPECT_TRUE(t.True2(&object));
  EXPECT_EQ(t.Zero3(&object), 0u);
  EXPECT_EQ(t.Zero8(&object), 0u);
}

}  // namespace
}  // namespace vyk::vykeng::test
