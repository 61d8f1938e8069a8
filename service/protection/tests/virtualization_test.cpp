// The virtualization handler in process: the queue commands 5 to 10 and the
// Virtualization object over a stand-in of the engine and the machine, on a
// fresh machine folder with a service database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/config_mgr.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/tests/svc_test_support.h"
#include "service/frame/messages/file_helpers.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/protection/virtualization.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

// The driver as the engine's functions show it, and the machine's facts.
struct FakeEngine : VirtEngine {
  int boot = 0;          // the run parameters' boot flag
  bool now = false;      // protected now
  int shutdown = 0;
  DWORD enable_error = 0;
  int enables = 0;
  bool sp_mounted = false;
  int sp_mounts = 0, sp_dismounts = 0, sp_hidden = -1;
  std::u16string image;
  bool vp_mounted = false;
  int vp_mounts = 0;
  uint64_t free_bytes = 2048 * kMiB, memory = 64 * kMiB;
  std::vector<AdditionalPartitionStatus> parts;
  std::vector<std::pair<char16_t, int>> now_calls, boot_calls;

  DWORD InitEngine() override { return 0; }
  std::u16string CachePath() override { return u"C:\\Karvesto\\Vyksystem.cch"; }
  std::u16string RunParameterPath() override { return u""; }
  DWORD SetProtectionOnBoot(int p) override {
    boot = p;
    return 0;
  }
  DWORD EnableProtectionNow() override {
    ++enables;
    if (enable_error) return enable_error;
    now = true;
    return 0;
  }
  DWORD SetShutdownAction(int a) override {
    shutdown = a;
    return 0;
  }
  DWORD GetShutdownAction(int* a) override {
    *a = shutdown;
    return 0;
  }
  DWORD IsProtected(int* s) override {
    *s = (boot ? 1 : 0) | (now ? 2 : 0);
    return 0;
  }
  DWORD GetLimitedCacheMode(int* l) override {
    *l = 0;
    return 0;
  }
  DWORD GetProtectedDriveLetter(WCHAR* l) override {
    *l = u'C';
    return 0;
  }
  DWORD GetSystemPartition(WCHAR* b, DWORD n) override {
    std::u16string s = u"\\Device\\HarddiskVolume1";
    if (n < s.size() + 1) return 234;
    std::copy(s.begin(), s.end(), b);
    b[s.size()] = 0;
    return 0;
  }
  DWORD GetEnableInSafeMode(int* e) override {
    *e = 1;
    return 0;
  }
  DWORD SetEnableInSafeMode(int) override { return 0; }
  DWORD SpMount(WCHAR, int, int hidden) override {
    ++sp_mounts;
    sp_hidden = hidden;
    sp_mounted = true;
    return 0;
  }
  DWORD SpIsMounted(WCHAR* l, int* ro) override {
    if (!sp_mounted) return 13;
    *l = u'Z';
    *ro = 0;
    return 0;
  }
  DWORD SpDismount() override {
    ++sp_dismounts;
    sp_mounted = false;
    return 0;
  }
  DWORD VpGetImagePath(WCHAR* b, DWORD n) override {
    if (n < image.size() + 1) return 234;
    std::copy(image.begin(), image.end(), b);
    b[image.size()] = 0;
    return 0;
  }
  DWORD VpSetImagePath(const WCHAR* p) override {
    image = p;
    return 0;
  }
  DWORD VpGetEnableAutoMount() override { return 0; }
  DWORD VpEnableAutoMount(int) override { return 0; }
  DWORD VpGetReadOnly(int* r) override {
    *r = 0;
    return 0;
  }
  DWORD VpSaveReadOnly(int) override { return 0; }
  DWORD VpSetReadOnly(int) override { return 0; }
  DWORD VpGetMountLetter(WCHAR* l) override {
    *l = 0;
    return 0;
  }
  DWORD VpSetMountLetter(WCHAR) override { return 0; }
  DWORD VpMount() override {
    ++vp_mounts;
    vp_mounted = true;
    return 0;
  }
  DWORD VpIsMounted(WCHAR* l) override {
    if (!vp_mounted) return 13;
    *l = u'V';
    return 0;
  }
  DWORD VpDismount(int) override {
    vp_mounted = false;
    return 0;
  }
  DWORD EnableNowForAdditionalPartition(WCHAR l, BYTE e) override {
    now_calls.push_back({l, e});
    return l == u'Q' ? 5 : 0;
  }
  DWORD EnableOnBootForAdditionalPartition(WCHAR l, BYTE e) override {
    boot_calls.push_back({l, e});
    return 0;
  }
  DWORD EnumAdditionalPartitionStatus(AdditionalPartitionStatus** a, DWORD* c) override {
    *a = nullptr;
    *c = static_cast<DWORD>(parts.size());
    if (parts.empty()) return 0;
    *a = static_cast<AdditionalPartitionStatus*>(std::malloc(parts.size() * sizeof(AdditionalPartitionStatus)));
    std::copy(parts.begin(), parts.end(), *a);
    return 0;
  }
  bool FreeBytes(const std::u16string&, uint64_t* out) override {
    *out = free_bytes;
    return true;
  }
  bool MemoryBytes(uint64_t* out) override {
    *out = memory;
    return true;
  }
  bool IsNtfs(char16_t) override { return true; }
  bool FlushVolume(char16_t) override { return true; }
  bool Browsable(const std::u16string&) override { return sp_mounted; }
  int BrowseWaitMs() override { return 0; }
};

// Allocation of a large file is only its length here: the cache sizes of
// these tests are hundreds of MiB.
struct SparseFiles : vyk::win::FileEnvWrapper {
  SparseFiles() : FileEnvWrapper(vyk::win::default_file_env()) {}
  DWORD allocate(int fd, uint64_t size) override { return truncate(fd, size); }
};

struct Posted {
  int32_t id;
  CommandData* record;
};

class VirtualizationTest : public svctest::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    db_ = OpenDatabase();
    saved_env_ = vyk::win::set_file_env(&sparse_);
    InstallVirtualizationHandler(&engine_);
  }
  void TearDown() override {
    handler_.reset();
    InstallVirtualizationHandler(nullptr);
    vyk::win::set_file_env(saved_env_);
    for (auto& p : posted_) FreeCommandData(p.record);
    db_.reset();
    MachineTest::TearDown();
  }

  void StartHandler() {
    handler_.reset(CreateVirtualizationHandler(queue_, {}, db_.get(), slots_));
    ASSERT_TRUE(handler_->Init());
    Drain();
  }
  // Every command posted since the last call.
  std::vector<Posted> Drain() {
    std::vector<Posted> got;
    for (;;) {
      CommandList list;
      queue_.get_commands(list, 8);
      if (list.empty()) break;
      for (auto& [id, rec] : list) got.push_back({id, rec});
    }
    posted_.insert(posted_.end(), got.begin(), got.end());
    return got;
  }
  static std::vector<int32_t> Ids(const std::vector<Posted>& p) {
    std::vector<int32_t> ids;
    for (auto& x : p) ids.push_back(x.id);
    return ids;
  }
  static const ProgressPayload* Progress(const std::vector<Posted>& p) {
    for (auto& x : p)
      if (x.id == QCMD_PROGRESS && x.record) return reinterpret_cast<const ProgressPayload*>(x.record->payload());
    return nullptr;
  }
  static std::u16string Item(const std::vector<Posted>& p) {
    const ProgressPayload* pr = Progress(p);
    return pr ? std::u16string(pr->analysed_item) : u"<none>";
  }

  void Request(int32_t status, bool reboot = false, const std::string& reason = "", int64_t timeout = 30,
               const std::string& reference = "") {
    CommandData* r = CreateCommandData(static_cast<uint32_t>(kProtectionStatusRequestHead + reference.size()));
    auto* p = reinterpret_cast<ProtectionStatusRequest*>(r->payload());
    p->status = status;
    p->reboot_allowed = reboot;
    p->reboot_timeout = timeout;
    std::memcpy(p->reason, reason.data(), std::min<size_t>(reason.size(), 511));
    p->reference_length = static_cast<uint32_t>(reference.size());
    std::memcpy(r->payload() + kProtectionStatusRequestHead, reference.data(), reference.size());
    handler_->HandleCommand(QCMD_SET_PROTECTION_STATUS, r);
    FreeCommandData(r);
  }
  std::string Feature(uint32_t id) {
    char text[256] = {};
    return slots_.QueryTextAny(id, text, sizeof text) ? text : "<unknown>";
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    auto q = db_->db()->execQuery("select Content from messaging order by MsgId;");
    for (; !q.eof(); q.nextRow()) out.push_back(q.getStringField(0));
    return out;
  }
  uint64_t CacheSize() {
    std::error_code ec;
    auto n = fs::file_size(root_ / "mnt" / "C" / "Karvesto" / "Vyksystem.cch", ec);
    return ec ? 0 : n;
  }
  // Command 9: the cell's answer (the letter, or 0).
  int32_t MountReal(bool forced = false) {
    ResultCell* cell = CreateResultCell();
    CommandData* r = CreateRealPartitionRequest(cell, false, nullptr, forced, 0, 0);
    handler_->HandleCommand(QCMD_MOUNT_REAL_PARTITION, r);
    FreeCommandData(r);
    int32_t v = cell->result.load();
    ReleaseResultCell(cell);
    return v;
  }
  int32_t DismountReal() {
    ResultCell* cell = CreateResultCell();
    CommandData* r = CreateRealPartitionRequest(cell, false, nullptr, 0, 0, 0);
    handler_->HandleCommand(QCMD_DISMOUNT_REAL_PARTITION, r);
    FreeCommandData(r);
    int32_t v = cell->result.load();
    ReleaseResultCell(cell);
    return v;
  }

  FakeEngine engine_;
  SparseFiles sparse_;
  vyk::win::FileEnv* saved_env_ = nullptr;
  std::unique_ptr<DBHandler> db_;
  ServiceQueue queue_;
  CallbackSlots slots_;
  std::unique_ptr<CommandHandler> handler_;
  std::vector<Posted> posted_;
};

TEST_F(VirtualizationTest, SessionLockCreatesTheCacheStartsTheDriverAndReportsEachStage) {
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  EXPECT_EQ(Feature(20102), "0");
  EXPECT_EQ(Feature(20104), "C");
  EXPECT_EQ(Feature(20105), "\\Device\\HarddiskVolume1");
  vyk::test::LogCapture log(7);
  Request(SESSION_LOCK);
  auto p = Drain();
  EXPECT_EQ(Item(p), u"Virtual Mode started successfully");
  const ProgressPayload* pr = Progress(p);
  ASSERT_NE(pr, nullptr);
  EXPECT_EQ(pr->kind, 2);
  EXPECT_EQ(std::u16string(pr->task_name), u"Starting Virtual Mode");
  EXPECT_EQ(pr->task_completion, 100);
  auto ids = Ids(p);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QCMD_NOTIFY_CONFIGURATION_CHANGED), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QCMD_EXCLUDE_FROM_SNAPSHOTS), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QCMD_REAL_PARTITION_MOUNTED), 1);
  EXPECT_EQ(engine_.enables, 1);
  EXPECT_EQ(engine_.sp_hidden, 1) << "the real volume stays reachable through the hidden device";
  EXPECT_EQ(engine_.boot, 0) << "a session lock is not a boot protection";
  EXPECT_EQ(Feature(20102), "1");
  EXPECT_EQ(CacheSize(), EstimateDiskCacheSize(50, 0, engine_.free_bytes, engine_.memory + 2 * kMiB, 512 * kMiB,
                                               UINT64_MAX));
  std::vector<std::string> stages;
  for (const auto& l : log.lines())
    if (l.msg.rfind("SetProtectionStatus: stage ", 0) == 0) stages.push_back(l.msg.substr(27));
  EXPECT_EQ(stages, (std::vector<std::string>{"8", "9", "10", "12", "13", "15", "17", "18", "19"}));

  // The state reaches the database when the product state is saved.
  ASSERT_TRUE(FlushStateToDatabase(*db_, &slots_));
  auto q = db_->db()->execQuery("select value from features where feature = 20102;");
  ASSERT_FALSE(q.eof());
  EXPECT_STREQ(q.getStringField(0), "1");

  // A second request finds the session running and touches nothing.
  const uint64_t size = CacheSize();
  Request(SESSION_LOCK);
  EXPECT_EQ(Item(Drain()), u"Failed to start Virtual Mode!");
  EXPECT_EQ(engine_.enables, 1);
  EXPECT_EQ(CacheSize(), size);
  EXPECT_TRUE(log.contains("Wrong protection status or protection is already active"));
}

TEST_F(VirtualizationTest, TooLittleFreeSpaceFailsBeforeTheDriverIsAsked) {
  engine_.free_bytes = 60 * kMiB;  // below memory plus 2 MiB
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  vyk::test::LogCapture log(7);
  Request(SESSION_LOCK);
  EXPECT_EQ(Item(Drain()), u"Failed to start Virtual Mode!");
  EXPECT_EQ(engine_.enables, 0);
  EXPECT_TRUE(log.contains("EstimateDiskCacheSize failed"));
  EXPECT_EQ(CacheSize(), 0u);
  // Nor is the next boot protected without a cache.
  Request(PROTECTION_ON, true, "why");
  auto p = Drain();
  EXPECT_EQ(Item(p), u"Failed to start Virtual Mode!");
  EXPECT_EQ(engine_.boot, 0);
  auto ids = Ids(p);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QCMD_REBOOT_SYSTEM), 0);
}

TEST_F(VirtualizationTest, ProtectionOnStoresTheReasonAsTextAndAsksForTheRestart) {
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  Request(PROTECTION_ON, true, "<b>update</b> & restart", 45);
  auto p = Drain();
  EXPECT_EQ(Item(p), u"Virtual Mode started successfully");
  EXPECT_EQ(engine_.boot, 1);
  EXPECT_GT(CacheSize(), 0u);
  const Posted* reboot = nullptr;
  for (auto& x : p)
    if (x.id == QCMD_REBOOT_SYSTEM) reboot = &x;
  ASSERT_NE(reboot, nullptr);
  auto* r = reinterpret_cast<const RebootRequest*>(reboot->record->payload());
  EXPECT_EQ(r->notification_duration, 45);
  EXPECT_STREQ(r->reason, "<b>update</b> & restart");
  EXPECT_EQ(r->reason_given, 1);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"&lt;b&gt;update&lt;/b&gt; &amp; restart"}));
  EXPECT_EQ(Feature(20101), "1");

  // Off again: no restart is needed (not protected now), none is asked for.
  Request(PROTECTION_OFF, true, "");
  p = Drain();
  EXPECT_EQ(Item(p), u"Virtual Mode started successfully");
  EXPECT_EQ(engine_.boot, 0);
  auto ids = Ids(p);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QCMD_REBOOT_SYSTEM), 0);
}

TEST_F(VirtualizationTest, ServerRequestsInForceAreAnsweredWithoutChange) {
  engine_.boot = 1;
  engine_.now = true;  // a protected boot
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  EXPECT_EQ(Feature(20100), "1");
  Request(PROTECTION_ON, false, "", 30, "msg-7");
  auto p = Drain();
  ASSERT_EQ(Ids(p), (std::vector<int32_t>{QCMD_NOTIFY_COMMAND_RESULT}));
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("As this option is already started"), std::string::npos);
  // Off during a protected boot: done, and a restart is asked for.
  Request(PROTECTION_OFF, true, "bye", 10);
  p = Drain();
  auto ids = Ids(p);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QCMD_REBOOT_SYSTEM), 1);
  EXPECT_EQ(engine_.boot, 0);
}

TEST_F(VirtualizationTest, RealPartitionHoldersShareOneMount) {
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  // Protection off: the system volume itself, nothing mounted.
  EXPECT_EQ(MountReal(), 'C');
  EXPECT_EQ(engine_.sp_mounts, 0);
  EXPECT_EQ(DismountReal(), 1);

  Request(SESSION_LOCK);
  Drain();
  ASSERT_TRUE(engine_.sp_mounted);
  EXPECT_EQ(MountReal(), 'Z');
  EXPECT_EQ(MountReal(), 'Z');
  EXPECT_EQ(engine_.sp_mounts, 1);
  EXPECT_EQ(DismountReal(), 1);
  EXPECT_TRUE(engine_.sp_mounted);
  EXPECT_EQ(DismountReal(), 1);
  EXPECT_EQ(DismountReal(), 1);
  EXPECT_FALSE(engine_.sp_mounted) << "the last holder's release dismounts";
  // A dismount without a holder leaves the count at 0: the next mount is
  // again the only holder.
  EXPECT_EQ(DismountReal(), 1);
  Virtualization* v = Virtualization::Instance();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->mount_count(), 0);
  EXPECT_EQ(MountReal(true), 'Z');
  EXPECT_EQ(v->mount_count(), 1);
}

TEST_F(VirtualizationTest, VirtualPartitionIsCreatedAsTheCallerMountedAndDismounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  auto create = [&](const std::string& path, int64_t size, HANDLE token) {
    CommandData* r = CreateCommandData(sizeof(CreateVirtualPartitionRequest));
    auto* p = reinterpret_cast<CreateVirtualPartitionRequest*>(r->payload());
    p->size = size;
    std::strncpy(p->image_path, path.c_str(), sizeof p->image_path - 1);
    p->token = token;
    handler_->HandleCommand(QCMD_CREATE_VIRTUAL_PARTITION, r);
    FreeCommandData(r);
    return Item(Drain());
  };
  const fs::path docs = root_ / "mnt" / "C" / "Docs";
  fs::create_directories(docs);
  ::chown(docs.c_str(), 65534, 65534);
  fs::permissions(docs, fs::perms(0755));
  vyk::win::TokenIdentity nobody{65534, 65534, {}};
  // No token, or a folder the caller cannot write: nothing.
  EXPECT_EQ(create("C:\\Docs\\disk.img", 64 * kMiB, nullptr), u"Failed to create Virtual Disk!");
  EXPECT_EQ(create("C:\\Karvesto\\disk.img", 64 * kMiB, vyk::win::make_token(nobody)),
            u"Failed to create Virtual Disk!");
  EXPECT_FALSE(fs::exists(product_ / "disk.img"));
  EXPECT_EQ(create("C:\\Docs\\disk.img", 64 * kMiB, vyk::win::make_token(nobody)), u"Virtual Disk created successfully");
  struct stat st {};
  ASSERT_EQ(::stat((docs / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "made as the caller";
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64 * kMiB);
  EXPECT_EQ(engine_.image, u"C:\\Docs\\disk.img");
  EXPECT_EQ(Feature(20108), "C:\\Docs\\disk.img");
  // A second creation touches no file.
  EXPECT_EQ(create("C:\\Docs\\other.img", 64 * kMiB, vyk::win::make_token(nobody)), u"Failed to create Virtual Disk!");
  EXPECT_FALSE(fs::exists(docs / "other.img"));

  ResultCell* cell = CreateResultCell();
  AddRefResultCell(cell);
  CommandData* m = CreateCommandData(sizeof(VirtualMountRequest));
  reinterpret_cast<VirtualMountRequest*>(m->payload())->cell = cell;
  handler_->HandleCommand(QCMD_MOUNT_VIRTUAL_PARTITION, m);
  FreeCommandData(m);
  EXPECT_EQ(cell->result.load(), 1);
  ReleaseResultCell(cell);
  EXPECT_EQ(Item(Drain()), u"Mounting of Virtual Disk succeeded");
  EXPECT_EQ(Feature(20109), "V");
  CommandData* d = CreateRealPartitionRequest(nullptr, false, nullptr, 1, 0, 0);
  handler_->HandleCommand(QCMD_DISMOUNT_VIRTUAL_PARTITION, d);
  FreeCommandData(d);
  EXPECT_EQ(Item(Drain()), u"Dismounting of Virtual Disk succeeded");
  EXPECT_FALSE(engine_.vp_mounted);
  EXPECT_EQ(Feature(20109), "");
}

TEST_F(VirtualizationTest, AdditionalPartitionsByTheirFirstLetterAndAgainAtStart) {
  engine_.parts = {{u'E', 0, kPartitionOnBootList}, {u'F', 0, 0}, {u'Q', 0, kPartitionOnBootList}};
  vyk::test::LogCapture log(7);
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  EXPECT_EQ(engine_.now_calls, (std::vector<std::pair<char16_t, int>>{{u'E', 1}, {u'Q', 1}}));
  EXPECT_TRUE(log.has("Virtualization::Init", "VykEnableProtectionNowForAdditionalPartition returned error - 5"));
  Virtualization* v = Virtualization::Instance();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->VirtualizeAdditionalPartition(u"e:\\", true));
  EXPECT_FALSE(v->VirtualizeAdditionalPartition(u"q:", true));
  EXPECT_TRUE(v->VirtualizeAdditionalPartitionAfterReboot(u"f:\\x", false));
  EXPECT_EQ(engine_.now_calls.back(), (std::pair<char16_t, int>{u'Q', 1}));
  EXPECT_EQ(engine_.boot_calls, (std::vector<std::pair<char16_t, int>>{{u'F', 0}}));
  std::vector<AdditionalPartitionStatus> list;
  ASSERT_TRUE(v->EnumAdditionalPartitions(&list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].DriveLetter, u'F');
}

// Command 4's monitoring part: options 7 and 26 for the two protecting
// statuses, nothing for off.
struct OptionLog : IMonitoringCalls {
  int32_t IsSignatureTableLoaded() override { return 0; }
  void ReloadExclusions(DBHandlerGeneric&, int32_t) override {}
  void CorrectProtectionList(DBHandlerGeneric&, const std::vector<std::u16string>&, int32_t) override {}
  void SetOption(int32_t option, int32_t value) override { set.push_back({option, value}); }
  std::vector<std::pair<int32_t, int32_t>> set;
};

TEST_F(VirtualizationTest, MonitoringWatchesBeforeProtectionStarts) {
  OptionLog mon;
  SetMonitoringCalls(&mon);
  std::unique_ptr<CommandHandler> h(CreateMonitoringHandler(queue_, {}, db_.get(), slots_));
  vyk::test::LogCapture log(7);
  for (int32_t status : {PROTECTION_OFF, SESSION_LOCK}) {
    CommandData* r = CreateCommandData(sizeof(ProtectionStatusRequest));
    reinterpret_cast<ProtectionStatusRequest*>(r->payload())->status = status;
    h->HandleCommand(QCMD_PROTECTION_STATUS_CHANGING, r);
    FreeCommandData(r);
  }
  SetMonitoringCalls(nullptr);
  EXPECT_EQ(mon.set, (std::vector<std::pair<int32_t, int32_t>>{{7, 1}, {26, 1}}));
  EXPECT_EQ(log.count("SetProtectionStatus: stage 7"), 2);
}

}  // namespace
