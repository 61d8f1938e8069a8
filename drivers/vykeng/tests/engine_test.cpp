// The engine interface over the test engine: initialisation, options,
// definition loads and generations, and the scans' answers.
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "drivers/common/monitor.h"
#include "drivers/vykeng/engine.h"
#include "drivers/vykeng/memory.h"
#include "drivers/vykeng/test_kit.h"
#include "drivers/vykeng/tests/engine_fixture.h"
#include "platform/base/utf.h"

namespace vyk::vykeng::test {
namespace {

using namespace vyk::drivers;

class TestKitEngine : public EngineTest {
 protected:
  TestKit kit_;
};

TEST_F(TestKitEngine, InitHandsTheKitItsTablesAndAFailedInitLeavesNothing) {
  rt().fail_nth_allocation(1, POOL_TAG("AvMm"));
  EXPECT_FALSE(Init(&kit_));
  EXPECT_FALSE(kit_.initialised);
  EXPECT_EQ(Blocks(POOL_TAG("ZlNP")), 0u);
  EXPECT_EQ(Tracker(), nullptr);
  rt().fail_nth_allocation(0);

  ASSERT_TRUE(Init(&kit_));
  EXPECT_TRUE(kit_.initialised);
  EXPECT_EQ(kit_.memory_table_size, 80u);
  EXPECT_EQ(Blocks(POOL_TAG("AvMm")), 1u);
  EXPECT_EQ(Blocks(POOL_TAG("ZlNP")), 1u);
  EXPECT_EQ(engine()->version, 1u);
  EXPECT_EQ(engine()->Event(3, nullptr, 0), STATUS_SUCCESS);
  Shutdown();
  EXPECT_FALSE(kit_.initialised);
  EXPECT_EQ(Blocks(POOL_TAG("AvMm")), 0u);
  EXPECT_EQ(Blocks(POOL_TAG("ZlNP")), 0u);
}

TEST_F(TestKitEngine, ScanOptionsComeFromTheThreadsWord) {
  ASSERT_TRUE(Init(&kit_));
  const int64_t me = static_cast<int64_t>(reinterpret_cast<intptr_t>(PsGetCurrentThreadId()));
  struct Case {
    ULONG word;
    ULONG d, e, b, c;
  };
  for (const Case& c : {Case{294, 2, 0, 3, 2}, Case{440, 3, 0, 4, 3}, Case{5561, 3, 5, 4, 3},
                        Case{164, 1, 0, 2, 2}, Case{7753, 4, 7, 4, 4}, Case{1189, 1, 1, 2, 2}}) {
    ASSERT_EQ(set_thread_setting(me, THREAD_SETTING_SCAN_OPTIONS, c.word), STATUS_SUCCESS);
    ScanOptions o;
    ULONG word = 294;
    EXPECT_EQ(engine()->GetScanOptions(&o, &word), static_cast<LONG>(c.c)) << c.word;
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(o.size, 36u);
    EXPECT_EQ(o.version, 0x1040000u);
    EXPECT_EQ(o.d, c.d) << c.word;
    EXPECT_EQ(o.e, c.e) << c.word;
    EXPECT_EQ(o.b, c.b) << c.word;
    EXPECT_EQ(o.c, c.c) << c.word;
    EXPECT_EQ(o.zero1, 0u);
    EXPECT_EQ(o.one, 1u);
    EXPECT_EQ(o.zero2, 0u);
  }
}

TEST_F(TestKitEngine, AThreadWithoutSettingsGetsTheDefaultsAndWord289) {
  ASSERT_TRUE(Init(&kit_));
  ScanOptions o;
  ULONG word = 294;
  EXPECT_EQ(engine()->GetScanOptions(&o, &word), 2);
  EXPECT_EQ(word, 289u);
  EXPECT_EQ(o.d, 2u);
  EXPECT_EQ(o.e, 0u);
  EXPECT_EQ(o.b, 3u);
  EXPECT_EQ(o.c, 2u);
}

TEST_F(TestKitEngine, DefinitionLoadsAndGenerations) {
  ASSERT_TRUE(Init(&kit_));
  const std::string v1 = MakeSet("v1", {}, 1);
  EXPECT_EQ(Scan("anything").status, STATUS_UNSUCCESSFUL) << "no set loaded";
  EXPECT_EQ(Load(v1), STATUS_SUCCESS);
  EXPECT_EQ(engine()->GetGeneration(), 1u);
  // The same set again (same version and date, another folder too) loads nothing.
  EXPECT_EQ(Load(v1), STATUS_SUCCESS);
  EXPECT_EQ(Load(MakeSet("v1-copy", {}, 1)), STATUS_SUCCESS);
  EXPECT_EQ(kit_.loads, 1);
  EXPECT_EQ(engine()->GetGeneration(), 1u);
  // A newer one replaces it.
  EXPECT_EQ(Load(MakeSet("v2", {}, 2)), STATUS_SUCCESS);
  EXPECT_EQ(kit_.loads, 2);
  EXPECT_EQ(kit_.releases, 1);
  EXPECT_EQ(engine()->GetGeneration(), 2u);
  Result r = Scan("anything");
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.verdict.generation, 2u);
  // Without its description a set fails and the loaded one stays.
  EXPECT_EQ(Load(MakeSet("nodesc", {}, 0)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Load(dir_->str("sets/missing")), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(engine()->GetGeneration(), 2u);
  EXPECT_EQ(Scan("anything").status, STATUS_SUCCESS);
  // A set that fails its check: the generation still rises, no set stays.
  kit_.fail_check = true;
  EXPECT_EQ(Load(MakeSet("v3", {}, 3)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(engine()->GetGeneration(), 3u);
  EXPECT_EQ(Scan("anything").status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(kit_.releases, kit_.loads);
  kit_.fail_check = false;
  EXPECT_EQ(Load(MakeSet("v4", {}, 4)), STATUS_SUCCESS);
  // No location unloads; the generation stays.
  EXPECT_EQ(engine()->LoadDefinitions(nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(engine()->GetGeneration(), 4u);
  EXPECT_EQ(kit_.releases, kit_.loads);
  EXPECT_EQ(Scan("anything").status, STATUS_UNSUCCESSFUL);
  // The request of the file monitor reaches the same load.
  const std::u16string v5 = vyk::u16(MakeSet("v5", {}, 5));
  EXPECT_EQ(engine()->Event(ENGINE_EVENT_LOAD_DEFINITIONS, const_cast<char16_t*>(v5.c_str()), 0),
            STATUS_SUCCESS);
  EXPECT_EQ(engine()->GetGeneration(), 5u);
}

TEST_F(TestKitEngine, LoadsAtOnceKeepExactlyOneSet) {
  ASSERT_TRUE(Init(&kit_));
  std::vector<std::string> sets;
  for (int i = 1; i <= 6; ++i)
    sets.push_back(MakeSet("s" + std::to_string(i), {}, static_cast<uint64_t>(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) Load(sets[static_cast<size_t>((t + round) % 6)]);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(kit_.releases, kit_.loads - 1) << "one set loaded, every other released";
  Shutdown();
  EXPECT_EQ(kit_.releases, kit_.loads);
}

TEST_F(TestKitEngine, AnswersOfTheKit) {
  ASSERT_TRUE(Init(&kit_));
  ASSERT_EQ(Load(MakeSet("v1", {}, 1)), STATUS_SUCCESS);
  kit_.rules = {
      {"EVIL", "Vyk.Trojan.Test-1", "", 2, 2},
      {"LONGOBJ", "Vyk.Virus.N" + std::string(48, 'n'), "object-" + std::string(63, 'o'), 3, 3},
      {"IGNORED", "Vyk.Kind23", "", 23, 2}};
  struct Case {
    std::string content;
    int answer;
    LONG status, type;
    ULONG kind;
    std::string name, object;
  };
  const std::string long_name = ("Vyk.Virus.N" + std::string(48, 'n')).substr(0, 39);
  const std::string long_object = ("object-" + std::string(63, 'o')).substr(0, 59);
  for (const Case& c : {Case{"clean", 0, VERDICT_CLEAN, 7, 1, "", ""},
                        Case{"..EVIL..", 0, VERDICT_DETECTED, 7, 2, "Vyk.Trojan.Test-1", ""},
                        Case{"LONGOBJ", 0, VERDICT_DETECTED_OBJECT, 7, 3, long_name, long_object},
                        Case{"IGNORED", 0, VERDICT_CLEAN, 7, 1, "", ""},
                        // Could not process: the type code stays unknown.
                        Case{"..EVIL..", 207, VERDICT_DETECTED, 7, 2, "Vyk.Trojan.Test-1", ""}}) {
    kit_.answer = c.answer;
    Result r = Scan(c.content);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.verdict.status, c.status) << c.content;
    EXPECT_EQ(r.verdict.kind, c.kind) << c.content;
    EXPECT_EQ(r.name(), c.name) << c.content;
    EXPECT_EQ(r.object(), c.object) << c.content;
    EXPECT_EQ(r.type_code, c.type) << c.content;
  }
  // A file scanned without a type named gets 1000, unless the kit could
  // not process it.
  kit_.names_type = false;
  kit_.answer = 0;
  EXPECT_EQ(Scan("x").type_code, kTypeScanned);
  kit_.answer = 207;
  EXPECT_EQ(Scan("x").type_code, -1);
}

TEST_F(TestKitEngine, AnEmptyFileIsNotHandedToTheEngine) {
  ASSERT_TRUE(Init(&kit_));
  ASSERT_EQ(Load(MakeSet("v1", {}, 1)), STATUS_SUCCESS);
  Result r = Scan("");
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.verdict.status, 0);
  EXPECT_EQ(r.verdict.kind, 1u);
  EXPECT_EQ(r.type_code, -1);
  EXPECT_EQ(kit_.scans, 0);
}

TEST_F(TestKitEngine, WhatTheKitThrowsFailsTheScanAndIsTraced) {
  ASSERT_TRUE(Init(&kit_));
  ASSERT_EQ(Load(MakeSet("v1", {}, 1)), STATUS_SUCCESS);
  kit_.throw_in_scan = true;
  kit_.blocks_per_scan = 3;
  kit_.blocks_kept = 3;
  EXPECT_EQ(Scan("x").status, STATUS_UNSUCCESSFUL);
  EXPECT_NE(read_log("trace.txt").find("EXCEPTION_EXECUTE_HANDLER: 0xe06d7363; SAMPLE.BIN"),
            std::string::npos)
      << read_log("trace.txt");
  EXPECT_EQ(Blocks(POOL_TAG("AEn2")), 0u);
  kit_.throw_in_scan = false;
  EXPECT_EQ(Scan("x").status, STATUS_SUCCESS);
}

TEST_F(TestKitEngine, ScansRunOnTheirOwnLargeStack) {
  ASSERT_TRUE(Init(&kit_));
  ASSERT_EQ(Load(MakeSet("v1", {}, 1)), STATUS_SUCCESS);
  ULONG_PTR stack = 0;
  kit_.in_scan = [&] {
    ULONG_PTR low = 0, high = 0;
    IoGetStackLimits(&low, &high);
    stack = high - low;
  };
  Scan("x");
  EXPECT_GE(stack, kScanStackBytes);
  // With the stack nearly used up the helpers stop the engine descending.
  rt().set_stack_limit(4096);
  kit_.in_scan = nullptr;
  kit_.rules = {{"EVIL", "Vyk.Trojan.Test-1", "", 2, 2}};
  MemoryFile f{"EVIL"};
  Result r = Scan(f);
  EXPECT_EQ(r.verdict.status, VERDICT_CLEAN);
  EXPECT_EQ(f.reads, 0);
}

}  // namespace
}  // namespace vyk::vykeng::test
