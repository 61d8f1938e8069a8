// The engine host over the replayer: the scan engine driver loaded on the
// first definitions request, verdicts computed once per file, slot and
// generation, what the core monitoring stand-in refuses and records, and
// registration. The test engine build of the driver counts its scans.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "drivers/common/engine.h"
#include "drivers/vykeng/test_kit.h"
#include "drivers/vykmonf/tests/fixture.h"
#include "peers/control_client.h"
#include "platform/base/utf.h"
#include "tests/support/run.h"

namespace vyk::test {
namespace {

using S = flt::ReplayStep;
using vyk::vykeng::TestKit;

class EngineHostTest : public FileMonitorTest {
 protected:
  void SetUp() override {
    FileMonitorTest::SetUp();
    if (HasFatalFailure()) return;
    sets_ = dir_->path() / "sets";
  }
  // The engine driver's service key over one of its builds.
  void use_engine(const char* module_file) { set_service(u"vykeng", module(module_file)); }
  TestKit* kit() {
    using Fn = TestKit* (*)();
    auto f = reinterpret_cast<Fn>(rt().module_symbol(u"vykeng", "VykengTestKit"));
    return f ? f() : nullptr;
  }
  std::string set(const std::string& name, uint64_t version, const std::string& ndb = "") {
    std::filesystem::create_directories(sets_ / name);
    std::ofstream(sets_ / name / "description.vyk") << "version " << version << "\ndate 20261216\n";
    if (!ndb.empty()) std::ofstream(sets_ / name / "own.ndb") << ndb;
    return (sets_ / name).string();
  }
  NTSTATUS register_engine(drivers::EngineInterface* e) {
    using Fn = NTSTATUS (*)(drivers::EngineInterface*);
    return reinterpret_cast<Fn>(rt().module_symbol(u"vykmonf", "MONF_RegisterEngine"))(e);
  }
  // Opens and closes a file as a reader; the open's status.
  NTSTATUS open_close(const std::u16string& name) {
    const NTSTATUS st = replayer().run(open_step("o", name));
    if (NT_SUCCESS(st)) replayer().run({step(S::Cleanup, "o"), step(S::Close, "o")});
    return st;
  }
  std::filesystem::path sets_;
};

TEST_F(EngineHostTest, WithoutAnEngineNothingIsAnsweredAndRegistrationChecksItsCaller) {
  write_file("a.txt", "hello");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  EXPECT_EQ(register_engine(nullptr), STATUS_INVALID_PARAMETER) << "none registered";
  ctl({"option", "10", "1"});
  ctl({"ask", "0x10", "*", "41", "52"});
  EXPECT_EQ(open_close(u"\\a.txt"), STATUS_SUCCESS);
  EXPECT_NE(ctl({"dump", "asked"}).find("id 41 type 0 value -"), std::string::npos)
      << ctl({"dump", "asked"});
  // No engine driver to load: the request fails, file operations go on.
  std::string reply;
  EXPECT_FALSE(vyk::peers::peer_control("vykmon", {"definitions", set("v1", 1)}, &reply));
  EXPECT_EQ(open_close(u"\\a.txt"), STATUS_SUCCESS);
}

TEST_F(EngineHostTest, AVerdictIsComputedOncePerFileSlotAndGeneration) {
  use_engine("vykeng_testkit.so");
  write_file("evil.bin", "xx EVIL xx");
  write_file("clean.bin", "nothing");
  write_file("empty.bin", "");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"definitions", set("v5", 5)});
  TestKit* k = kit();
  ASSERT_NE(k, nullptr) << log();
  k->rules = {{"EVIL", "Vyk.Trojan.Test-1", "", 2, 2}};
  ctl({"option", "10", "1"});
  const int64_t me = replayer().caller.tid;
  ASSERT_EQ(set_thread_setting(me, 0, 294), STATUS_SUCCESS);

  EXPECT_EQ(open_close(u"\\clean.bin"), STATUS_SUCCESS);
  EXPECT_EQ(open_close(u"\\clean.bin"), STATUS_SUCCESS);
  EXPECT_EQ(k->scans, 1) << "the second open answers from the cache";
  EXPECT_EQ(open_close(u"\\evil.bin"), STATUS_ACCESS_DENIED);
  EXPECT_EQ(open_close(u"\\evil.bin"), STATUS_ACCESS_DENIED);
  EXPECT_EQ(k->scans, 2);
  EXPECT_EQ(open_close(u"\\empty.bin"), STATUS_SUCCESS);
  EXPECT_EQ(k->scans, 2) << "an empty file is not handed to the engine";
  auto r = record(u"\\DEVICE\\HARDDISKVOLUME7\\EVIL.BIN");
  EXPECT_TRUE(r.flags & 0x4) << "verdict A";
  EXPECT_FALSE(r.flags & 0x8);
  EXPECT_TRUE(r.flags & 0x1) << "the type code is known";

  // A full-scan word (bit 0) fills verdict B only, and a scan thread's
  // detection is recorded, not refused.
  ASSERT_EQ(set_thread_setting(me, 1, 1), STATUS_SUCCESS);
  ASSERT_EQ(set_thread_setting(me, 0, 5561), STATUS_SUCCESS);
  EXPECT_EQ(open_close(u"\\evil.bin"), STATUS_SUCCESS);
  EXPECT_EQ(k->scans, 3);
  r = record(u"\\DEVICE\\HARDDISKVOLUME7\\EVIL.BIN");
  EXPECT_TRUE(r.flags & 0x8);
  EXPECT_TRUE(r.flags & 0x4) << "verdict A stays";
  ASSERT_EQ(set_thread_setting(me, 0, 294), STATUS_SUCCESS);
  ASSERT_EQ(set_thread_setting(me, 1, 0), STATUS_SUCCESS);

  // A new generation recomputes.
  ctl({"definitions", set("v6", 6)});
  EXPECT_EQ(open_close(u"\\clean.bin"), STATUS_SUCCESS);
  EXPECT_EQ(k->scans, 4);
  // A thread without settings scans with word 289: a verdict of its own.
  ASSERT_EQ(set_thread_setting(me, 0, 0), STATUS_SUCCESS);
  const std::string judged = ctl({"dump", "judged"});
  EXPECT_NE(judged.find("answer refused detection kind 2 accuracy 2 detected Vyk.Trojan.Test-1"),
            std::string::npos)
      << judged;
}

// A full scan at level 2: the walker's word (5561) fills verdict B; verdict
// A is filled only by a scan with the default word, and each slot answers
// its own word from the cache.
TEST_F(EngineHostTest, AFullScanFillsVerdictBWithItsWordAndLeavesVerdictA) {
  use_engine("vykeng_testkit.so");
  write_file("signed.bin", "xx EVIL xx");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"definitions", set("v1", 1)});
  TestKit* k = kit();
  ASSERT_NE(k, nullptr) << log();
  k->rules = {{"EVIL", "Vyk.Trojan.Test-1", "", 2, 2}};
  ctl({"option", "10", "1"});
  const int64_t me = replayer().caller.tid;
  ASSERT_EQ(set_thread_setting(0, 0, 294), STATUS_SUCCESS);  // every thread's word
  ASSERT_EQ(set_thread_setting(me, 0, 5561), STATUS_SUCCESS);
  ASSERT_EQ(set_thread_setting(me, 1, 1), STATUS_SUCCESS);
  const std::u16string name = u"\\DEVICE\\HARDDISKVOLUME7\\SIGNED.BIN";

  EXPECT_EQ(open_close(u"\\signed.bin"), STATUS_SUCCESS) << "a full scan finds, it does not refuse";
  EXPECT_EQ(k->scans, 1);
  EXPECT_TRUE(record(name).flags & 0x8) << "verdict B";
  EXPECT_FALSE(record(name).flags & 0x4) << "verdict A stays empty";
  EXPECT_EQ(open_close(u"\\signed.bin"), STATUS_SUCCESS);
  EXPECT_EQ(k->scans, 1) << "verdict B answers word 5561";

  // Unmarked, the walker takes the default word: verdict A, scanned now,
  // and refused under the virus guard.
  ASSERT_EQ(set_thread_setting(me, 1, 0), STATUS_SUCCESS);
  ASSERT_EQ(set_thread_setting(me, 0, 294), STATUS_SUCCESS);
  EXPECT_EQ(open_close(u"\\signed.bin"), STATUS_ACCESS_DENIED);
  EXPECT_EQ(k->scans, 2);
  EXPECT_TRUE(record(name).flags & 0x4);
  // The stand-in's own thread (the default word) is answered from verdict A.
  EXPECT_EQ(ctl({"verdict", vyk::u8(name)}), "kind 2 accuracy 2 name Vyk.Trojan.Test-1 object ");
  EXPECT_EQ(k->scans, 2);
  // Marked again, verdict B answers.
  ASSERT_EQ(set_thread_setting(me, 0, 5561), STATUS_SUCCESS);
  ASSERT_EQ(set_thread_setting(me, 1, 1), STATUS_SUCCESS);
  EXPECT_EQ(open_close(u"\\signed.bin"), STATUS_SUCCESS);
  EXPECT_EQ(k->scans, 2);
  EXPECT_TRUE(record(name).flags & 0x8) << "verdict B is kept";
}

// Verdicts by name: buffers of no length are answered with the lengths the
// answer needs (80 and 120 bytes), before anything is looked up.
TEST_F(EngineHostTest, AVerdictByNameIntoBuffersOfNoLengthAsksForTheirSizes) {
  use_engine("vykeng_testkit.so");
  write_file("a.bin", "xx EVIL xx");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"definitions", set("v1", 1)});
  TestKit* k = kit();
  ASSERT_NE(k, nullptr) << log();
  k->rules = {{"EVIL", "Vyk.Trojan.Test-1", "", 2, 2}};
  auto* scan = drivers::FileMonitorInterface<drivers::FileScanInterface>(provider(), 3);
  std::u16string name = u"\\DEVICE\\HARDDISKVOLUME7\\A.BIN";
  UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   name.data()};
  char16_t name_buffer[40], object_buffer[60];
  struct Case {
    USHORT name_max, object_max;
  };
  for (const Case& c : {Case{0, 0}, Case{0, sizeof object_buffer}, Case{sizeof name_buffer, 0}}) {
    UNICODE_STRING detection{0, c.name_max, name_buffer}, object{0, c.object_max, object_buffer};
    LONG kind = -5, accuracy = -5;
    EXPECT_EQ(scan->GetVerdictByName(&u, &kind, &accuracy, &detection, &object),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(detection.MaximumLength, 80);
    EXPECT_EQ(object.MaximumLength, 120);
    EXPECT_EQ(kind, -5);
  }
  EXPECT_EQ(k->scans, 0);
  // With a verdict of this thread's word cached, the answer.
  ASSERT_EQ(set_thread_setting(0, 0, 294), STATUS_SUCCESS);
  ctl({"option", "10", "1"});
  EXPECT_EQ(open_close(u"\\a.bin"), STATUS_ACCESS_DENIED);
  UNICODE_STRING detection{0, sizeof name_buffer, name_buffer},
      object{0, sizeof object_buffer, object_buffer};
  LONG kind = 0, accuracy = 0;
  EXPECT_EQ(scan->GetVerdictByName(&u, &kind, &accuracy, &detection, &object), STATUS_SUCCESS);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(std::u16string(detection.Buffer, detection.Length / 2), u"Vyk.Trojan.Test-1");
}

TEST_F(EngineHostTest, AFailedReadIsNotCachedAndTheOpenGoesOn) {
  use_engine("vykeng_testkit.so");
  write_file("a.bin", "some bytes");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"definitions", set("v1", 1)});
  TestKit* k = kit();
  ASSERT_NE(k, nullptr);
  ctl({"option", "10", "1"});
  // This thread has no settings: its word is 289, whose bit 0 picks
  // verdict B.
  constexpr ULONG kSlot = 0x8;
  // A volume whose reads fail: status 3, not cached, scanned again.
  const std::filesystem::path failing = dir_->path() / "failing";
  std::filesystem::create_directories(failing);
  std::ofstream(failing / "b.bin") << "more bytes";
  flt::VolumeSpec volume;
  volume.device = u"\\Device\\HarddiskVolume8";
  volume.folder = failing;
  volume.reads_fail = true;
  ASSERT_TRUE(manager_->mount(volume)) << "the file monitor attaches";
  {
    flt::Replayer on_failing(*manager_, volume.device, failing);
    on_failing.caller = replayer().caller;
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(on_failing.run(
                    {open_step("o", u"\\b.bin"), step(S::Cleanup, "o"), step(S::Close, "o")})[0],
                STATUS_SUCCESS);
  }
  EXPECT_EQ(k->scans, 2) << "a verdict whose read failed is scanned again";
  EXPECT_FALSE(record(u"\\DEVICE\\HARDDISKVOLUME8\\B.BIN").flags & kSlot);
  EXPECT_EQ(open_close(u"\\a.bin"), STATUS_SUCCESS);
  EXPECT_TRUE(record(u"\\DEVICE\\HARDDISKVOLUME7\\A.BIN").flags & kSlot);
  // With no set loaded (a failed load) nothing is cached either.
  std::string reply;
  k->fail_check = true;
  EXPECT_FALSE(vyk::peers::peer_control("vykmon", {"definitions", set("v3", 3)}, &reply));
  const int before = k->scans;
  EXPECT_EQ(open_close(u"\\a.bin"), STATUS_SUCCESS);
  EXPECT_EQ(open_close(u"\\a.bin"), STATUS_SUCCESS);
  EXPECT_EQ(k->scans, before) << "no set: the engine is not reached";
  EXPECT_FALSE(record(u"\\DEVICE\\HARDDISKVOLUME7\\A.BIN").flags & kSlot);
  // The 207 answer of a scanned file leaves the type code unknown.
  k->fail_check = false;
  ctl({"definitions", set("v4", 4)});
  k->answer = 207;
  k->names_type = false;
  write_file("c.bin", "other bytes");
  EXPECT_EQ(open_close(u"\\c.bin"), STATUS_SUCCESS);
  EXPECT_FALSE(record(u"\\DEVICE\\HARDDISKVOLUME7\\C.BIN").flags & 0x1);
  EXPECT_TRUE(record(u"\\DEVICE\\HARDDISKVOLUME7\\C.BIN").flags & kSlot);
}

TEST_F(EngineHostTest, RegistrationAndUnregistration) {
  use_engine("vykeng_testkit.so");
  write_file("a.bin", "bytes");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"definitions", set("v1", 1)});
  TestKit* k = kit();
  ASSERT_NE(k, nullptr);
  drivers::EngineInterface other{};
  other.version = 1;
  EXPECT_EQ(register_engine(&other), STATUS_INVALID_PARAMETER) << "a second engine";
  // Unregistering waits for a scan in progress.
  ctl({"option", "10", "1"});
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  k->in_scan = [&] {
    std::unique_lock<std::mutex> lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread opener([&] { open_close(u"\\a.bin"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return inside; }));
  }
  std::atomic<bool> unloaded{false};
  NTSTATUS unload_status = 1;
  std::thread unloader([&] {
    UNICODE_STRING key =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vykeng");
    unload_status = ZwUnloadDriver(&key);
    unloaded = true;
  });
  // The unload is held while the scan runs (checked before letting it go).
  for (int i = 0; i < 50 && !unloaded; ++i) std::this_thread::yield();
  EXPECT_FALSE(unloaded);
  EXPECT_TRUE(k->initialised);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  opener.join();
  unloader.join();
  // The driver's module is gone with its engine; none is registered.
  EXPECT_EQ(unload_status, STATUS_SUCCESS);
  EXPECT_NE(log().find("VYKENG unloaded"), std::string::npos) << log();
  EXPECT_EQ(register_engine(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EngineHostTest, AnEngineWhoseInitFailsStaysUnregistered) {
  use_engine("vykeng_testkit.so");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  rt().fail_nth_allocation(1, POOL_TAG("AvMm"));
  std::string reply;
  EXPECT_FALSE(vyk::peers::peer_control("vykmon", {"definitions", set("v1", 1)}, &reply));
  EXPECT_NE(reply.find("0xc0000001"), std::string::npos) << reply;
  rt().fail_nth_allocation(0);
  // Its driver is loaded, so a later request cannot load it again.
  EXPECT_FALSE(vyk::peers::peer_control("vykmon", {"definitions", set("v1", 1)}, &reply));
  EXPECT_NE(reply.find("0xc0000001"), std::string::npos) << reply;
}

TEST_F(EngineHostTest, OurPatternIsRefusedAtItsNextOpenWithLibclamav) {
  use_engine("vykeng.so");
  const std::string pattern = random_bytes(32, 5);
  std::string hex;
  for (unsigned char c : pattern) {
    static const char* d = "0123456789abcdef";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  write_file("sample.bin", random_bytes(3000, 1) + pattern + random_bytes(3000, 2));
  write_file("clean.bin", random_bytes(6000, 3));
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"definitions", set("v1", 1, "Vyk.Trojan.OwnPattern-1:0:*:" + hex + "\n")});
  ctl({"option", "10", "1"});
  EXPECT_EQ(open_close(u"\\clean.bin"), STATUS_SUCCESS);
  EXPECT_EQ(open_close(u"\\sample.bin"), STATUS_ACCESS_DENIED) << log();
  const std::string judged = ctl({"dump", "judged"});
  EXPECT_NE(judged.find("class 0x10 source 2"), std::string::npos);
  EXPECT_NE(
      judged.find(
          "SAMPLE.BIN answer refused detection kind 2 accuracy 2 detected Vyk.Trojan.OwnPattern-1"),
      std::string::npos)
      << judged;
}

}  // namespace
}  // namespace vyk::test
