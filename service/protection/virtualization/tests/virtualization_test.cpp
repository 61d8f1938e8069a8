// The virtualization handler in process: the queue commands 5 to 10 and the
// Virtualization object over a stand-in of the engine and the machine, on a
// fresh machine folder with a service database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/config_mgr.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/tests/svc_test_support.h"
#include "service/frame/messages/file_helpers.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/local_message_data.h"
#include "service/frame/messages/local_texts.h"
#include "service/protection/virtualization/virtualization.h"
#include "tests/support/file_faults.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

// The driver as the engine's functions show it, and the machine's facts.
struct FakeEngine : VirtEngine {
  int boot = 0;      // the run parameters' boot flag
  bool now = false;  // protected now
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
  DWORD protected_error = 0;
  int limited = 0;
  WCHAR vp_letter = 0;
  int safe_mode = -1;
  std::atomic<HANDLE> overflow{nullptr};
  DWORD notify_error = 0;
  int cancels = 0;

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
    if (protected_error) return protected_error;
    *s = (boot ? 1 : 0) | (now ? 2 : 0);
    return 0;
  }
  DWORD GetLimitedCacheMode(int* l) override {
    *l = limited;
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
  DWORD SetEnableInSafeMode(int e) override {
    safe_mode = e;
    return 0;
  }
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
  uint64_t cache_free = uint64_t{1} << 30;  // sectors
  uint64_t reserved = 0, most_reserved = 0;
  DWORD SpReserve(uint64_t sectors, uint64_t* free_sectors) override {
    if (free_sectors) *free_sectors = cache_free;
    if (sectors > cache_free) return ERROR_DISK_FULL;
    reserved = sectors;
    most_reserved = std::max(most_reserved, sectors);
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
  DWORD VpSetMountLetter(WCHAR l) override {
    vp_letter = l;
    return 0;
  }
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
    *a = static_cast<AdditionalPartitionStatus*>(
        std::malloc(parts.size() * sizeof(AdditionalPartitionStatus)));
    std::copy(parts.begin(), parts.end(), *a);
    return 0;
  }
  DWORD NotifyCacheOverflow(HANDLE event) override {
    overflow = event;
    return notify_error;
  }
  void CancelOverflowWait() override {
    overflow = nullptr;
    ++cancels;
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

  void StartHandler(const OptionMap& options = {}) {
    handler_.reset(CreateVirtualizationHandler(queue_, options, db_.get(), slots_));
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
      if (x.id == QCMD_PROGRESS && x.record)
        return reinterpret_cast<const ProgressPayload*>(x.record->payload());
    return nullptr;
  }
  static std::u16string Item(const std::vector<Posted>& p) {
    const ProgressPayload* pr = Progress(p);
    return pr ? std::u16string(pr->analysed_item) : u"<none>";
  }

  void Request(int32_t status, bool reboot = false, const std::string& reason = "",
               int64_t timeout = 30, const std::string& reference = "") {
    CommandData* r =
        CreateCommandData(static_cast<uint32_t>(kProtectionStatusRequestHead + reference.size()));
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
  EXPECT_EQ(CacheSize(), EstimateDiskCacheSize(50, 0, engine_.free_bytes, engine_.memory + 2 * kMiB,
                                               512 * kMiB, UINT64_MAX));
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
  EXPECT_TRUE(log.contains("60 MiB free")) << "the log says why, in numbers";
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

// What the service's own QueryDosDeviceW answers for a letter: the first
// target, or empty.
std::u16string DeviceOf(char16_t letter) {
  const char16_t name[] = {letter, u':', 0};
  char16_t target[512] = {};
  return QueryDosDeviceW(name, target, 512) ? std::u16string(target) : std::u16string();
}

TEST_F(VirtualizationTest, AHiddenMountsLetterNamesTheDirectVolumeUntilTheLastRelease) {
  constexpr char16_t kDirect[] = u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F";
  ASSERT_EQ(vyk::win::set_global_dos_device(Virtualization::kRealVolumeName, kDirect),
            ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  ASSERT_EQ(DeviceOf(u'Z'), u"");
  Request(SESSION_LOCK);
  Drain();
  ASSERT_TRUE(engine_.sp_mounted);
  ASSERT_EQ(engine_.sp_hidden, 1);
  // Known before the mount's notice goes out, which asks for it.
  EXPECT_EQ(DeviceOf(u'Z'), kDirect);
  EXPECT_EQ(MountReal(), 'Z');
  EXPECT_EQ(DeviceOf(u'Z'), kDirect);
  EXPECT_EQ(DismountReal(), 1);
  EXPECT_EQ(DeviceOf(u'Z'), kDirect) << "the session's own holder remains";
  EXPECT_EQ(DismountReal(), 1);
  EXPECT_FALSE(engine_.sp_mounted);
  EXPECT_EQ(DeviceOf(u'Z'), u"");
  EXPECT_EQ(vyk::win::global_dos_device_targets(u"Z:").size(), 0u)
      << "the machine's letters are untouched";

  // A letter with a device of its own keeps it, and keeps it after the
  // dismount.
  ASSERT_EQ(vyk::win::set_global_dos_device(u"Z:", u"\\Device\\HarddiskVolume9"), ERROR_SUCCESS);
  EXPECT_EQ(MountReal(true), 'Z');
  EXPECT_EQ(DeviceOf(u'Z'), u"\\Device\\HarddiskVolume9");
  EXPECT_EQ(DismountReal(), 1);
  EXPECT_EQ(DeviceOf(u'Z'), u"\\Device\\HarddiskVolume9");
  ASSERT_EQ(vyk::win::remove_global_dos_device(u"Z:"), ERROR_SUCCESS);

  // Without the direct volume's name there is nothing to give the letter.
  ASSERT_EQ(vyk::win::remove_global_dos_device(Virtualization::kRealVolumeName), ERROR_SUCCESS);
  EXPECT_EQ(MountReal(true), 'Z');
  EXPECT_EQ(DeviceOf(u'Z'), u"");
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
  EXPECT_EQ(create("C:\\Docs\\disk.img", 64 * kMiB, vyk::win::make_token(nobody)),
            u"Virtual Disk created successfully");
  struct stat st {};
  ASSERT_EQ(::stat((docs / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "made as the caller";
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64 * kMiB);
  EXPECT_EQ(engine_.image, u"C:\\Docs\\disk.img");
  EXPECT_EQ(Feature(20108), "C:\\Docs\\disk.img");
  // A second creation touches no file.
  EXPECT_EQ(create("C:\\Docs\\other.img", 64 * kMiB, vyk::win::make_token(nobody)),
            u"Failed to create Virtual Disk!");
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

// The kernel opens the image with all rights: whatever the user puts at its
// name afterwards must not make another file the volume.
TEST_F(VirtualizationTest, AnImageReplacedByALinkOrAnotherOwnersFileIsNotMounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  const fs::path docs = root_ / "mnt" / "C" / "Docs";
  const fs::path image = docs / "disk.img";
  const fs::path victim = product_ / "victim.bin";
  fs::create_directories(docs);
  ::chown(docs.c_str(), 65534, 65534);
  std::ofstream(victim) << "root's own";
  fs::permissions(victim, fs::perms(0600));
  vyk::win::TokenIdentity nobody{65534, 65534, {}};
  auto create = [&](const std::string& path, int64_t size) {
    CommandData* r = CreateCommandData(sizeof(CreateVirtualPartitionRequest));
    auto* p = reinterpret_cast<CreateVirtualPartitionRequest*>(r->payload());
    p->size = size;
    std::strncpy(p->image_path, path.c_str(), sizeof p->image_path - 1);
    p->token = vyk::win::make_token(nobody);
    handler_->HandleCommand(QCMD_CREATE_VIRTUAL_PARTITION, r);
    FreeCommandData(r);
    return Item(Drain());
  };
  auto mount = [&] {
    ResultCell* cell = CreateResultCell();
    AddRefResultCell(cell);
    CommandData* m = CreateCommandData(sizeof(VirtualMountRequest));
    reinterpret_cast<VirtualMountRequest*>(m->payload())->cell = cell;
    handler_->HandleCommand(QCMD_MOUNT_VIRTUAL_PARTITION, m);
    FreeCommandData(m);
    const int result = cell->result.load();
    ReleaseResultCell(cell);
    Drain();
    if (result == 1) {
      CommandData* d = CreateRealPartitionRequest(nullptr, false, nullptr, 1, 0, 0);
      handler_->HandleCommand(QCMD_DISMOUNT_VIRTUAL_PARTITION, d);
      FreeCommandData(d);
      Drain();
    }
    return result == 1;
  };
  // An existing file that is a link is no image to register.
  fs::create_symlink(victim, docs / "link.img");
  EXPECT_EQ(create("C:\\Docs\\link.img", 0), u"Failed to create Virtual Disk!");
  EXPECT_EQ(create("C:\\Docs\\disk.img", 64 * kMiB), u"Virtual Disk created successfully");
  const fs::path kept = root_ / "kept.img";
  fs::copy_file(image, kept);
  ::chown(kept.c_str(), 65534, 65534);

  const fs::path moved = root_ / "mnt" / "C" / "Moved";
  const std::vector<std::pair<const char*, std::function<void()>>> swaps{
      {"a link to root's file", [&] { fs::create_symlink(victim, image); }},
      {"a second name of root's file", [&] { fs::create_hard_link(victim, image); }},
      {"another owner's file",
       [&] {
         fs::copy_file(kept, image);
         ::chown(image.c_str(), 0, 0);
       }},
      {"a link on the way",
       [&] {
         fs::rename(docs, moved);
         fs::create_directory_symlink(moved, docs);
       }},
  };
  for (const auto& [what, swap] : swaps) {
    std::error_code ec;
    if (fs::is_symlink(docs)) {
      fs::remove(docs);
      fs::rename(moved, docs);
    }
    fs::remove(image, ec);
    swap();
    EXPECT_FALSE(mount()) << what;
    EXPECT_FALSE(engine_.vp_mounted) << what;
  }
  if (fs::is_symlink(docs)) {
    fs::remove(docs);
    fs::rename(moved, docs);
  }
  fs::remove(image);
  fs::copy_file(kept, image);
  ::chown(image.c_str(), 65534, 65534);
  EXPECT_TRUE(mount()) << "the user's own image again";
  EXPECT_EQ(vyk::test::read_all(victim), "root's own");
}

TEST_F(VirtualizationTest, AdditionalPartitionsByTheirFirstLetterAndAgainAtStart) {
  engine_.parts = {{u'E', 0, kPartitionOnBootList}, {u'F', 0, 0}, {u'Q', 0, kPartitionOnBootList}};
  vyk::test::LogCapture log(7);
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  EXPECT_EQ(engine_.now_calls, (std::vector<std::pair<char16_t, int>>{{u'E', 1}, {u'Q', 1}}));
  EXPECT_TRUE(log.has("Virtualization::Init",
                      "VykEnableProtectionNowForAdditionalPartition returned error - 5"));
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
  void CorrectProtectionList(DBHandlerGeneric&, const std::vector<std::u16string>&,
                             int32_t) override {}
  bool SetOption(int32_t option, int32_t value) override {
    set.push_back({option, value});
    return true;
  }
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

namespace {

// The edge of the session: the stop's copies past the virtualization, the
// cache wiper, the overflow notice. The service database is on C:, and the
// real volume is a folder reached through the hidden device's name.
class VirtualizationEdgeTest : public VirtualizationTest {
 protected:
  static constexpr char16_t kDevice[] = u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F";
  void SetUp() override {
    VirtualizationTest::SetUp();
    db_ = dbtest::OpenServiceDatabase(u"C:\\Karvesto\\svc.rdb");
    ASSERT_NE(db_, nullptr);
    real_ = root_ / "mnt" / ".volumes" / "83D7190E379A8418258E9BB516CD810F";
    fs::create_directories(real_ / "Karvesto" / "Data");
    ASSERT_EQ(vyk::win::set_global_dos_device(u"83D7190E379A8418258E9BB516CD810F", kDevice),
              ERROR_SUCCESS);
    ASSERT_EQ(vyk::win::set_volume_folder(kDevice, real_), ERROR_SUCCESS);
  }
  void StartWithLog() {
    vyk::test::write_all(product_ / "service.log", "a line of the session\n");
    StartHandler({{u"-log", u"C:\\Karvesto\\service.log"}});
  }
  void StopHandler() {
    handler_->PrepareForStop();
    handler_->Stop();
  }
  void SessionLock() {
    Request(SESSION_LOCK);
    ASSERT_EQ(Item(Drain()), u"Virtual Mode started successfully");
  }
  // The copy on the real volume, opened as the service opens its database.
  std::string CopiedValue() {
    const fs::path copy = real_ / "Karvesto" / "svc.rdb";
    if (!fs::exists(copy)) return "<absent>";
    auto c = OpenServiceConnection(vyk::u16(copy.string()));
    if (!c->integrityCheck()) return "<damaged>";
    auto q = c->execQuery("select value from features where feature = 20001;");
    return q.eof() ? "<no row>" : q.getStringField(0);
  }
  fs::path real_;
};

TEST_F(VirtualizationEdgeTest, TheStopCopiesTheLiveDatabaseAndTheLogPastTheSession) {
  // No trust mode: the real volume need not stay mounted past the stop.
  ASSERT_TRUE(db_->SetFeature(20200, "0"));
  ASSERT_TRUE(db_->SetFeature(20215, "0"));
  ASSERT_NO_FATAL_FAILURE(StartWithLog());
  ASSERT_NO_FATAL_FAILURE(SessionLock());
  ASSERT_TRUE(db_->SetFeature(20001, "set in the session"));
  // A log of the database as it was when the session began must not be
  // replayed into the copy.
  vyk::test::write_all(real_ / "Karvesto" / "svc.rdb-wal", std::string(4096, 'x'));
  fs::permissions(product_ / "svc.rdb", fs::perms(0600));
  vyk::test::LogCapture log(7);
  StopHandler();
  EXPECT_EQ(fs::status(real_ / "Karvesto" / "svc.rdb").permissions(), fs::perms(0600))
      << "no more open than the source";
  // The write is still in the source's write-ahead log: a plain copy of the
  // file would not hold it.
  EXPECT_EQ(CopiedValue(), "set in the session");
  EXPECT_FALSE(fs::exists(real_ / "Karvesto" / "svc.rdb-wal"));
  EXPECT_FALSE(fs::exists(real_ / "Karvesto" / "svc.rdb.new"));
  EXPECT_EQ(vyk::test::read_all(real_ / "Karvesto" / "service.log"), "a line of the session\n");
  EXPECT_TRUE(log.has("Virtualization::CommitCriticalFiles", "Database commit finished: 1"));
  EXPECT_TRUE(
      log.contains("Committing database C:\\Karvesto\\svc.rdb to "
                   "\\\\.\\83D7190E379A8418258E9BB516CD810F\\Karvesto\\svc.rdb"));
  // The stop's own hold of the real volume is given back, and the
  // session's forced hold ends with it; so is the cache room it held.
  EXPECT_FALSE(engine_.sp_mounted);
  EXPECT_GT(engine_.most_reserved, 0u);
  EXPECT_EQ(engine_.reserved, 0u);
}

TEST_F(VirtualizationEdgeTest, ACopyThatFailsLeavesTheFormerCopyWhole) {
  ASSERT_TRUE(db_->SetFeature(20001, "first"));
  std::string why;
  const std::u16string target = u"\\\\.\\83D7190E379A8418258E9BB516CD810F\\Karvesto\\svc.rdb";
  ASSERT_TRUE(CopyServiceDatabase(u"C:\\Karvesto\\svc.rdb", target, &why)) << why;
  ASSERT_TRUE(db_->SetFeature(20001, "second"));
  {
    vyk::test::FailingFileEnv no_rename(vyk::test::FailingFileEnv::kRename, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CopyServiceDatabase(u"C:\\Karvesto\\svc.rdb", target, &why));
  }
  EXPECT_NE(why, "");
  EXPECT_EQ(CopiedValue(), "first");
  EXPECT_FALSE(fs::exists(real_ / "Karvesto" / "svc.rdb.new"));
  ASSERT_TRUE(CopyServiceDatabase(u"C:\\Karvesto\\svc.rdb", target, &why)) << why;
  EXPECT_EQ(CopiedValue(), "second");
}

TEST_F(VirtualizationEdgeTest, NothingIsCopiedWhenTheChangesStayAnywayOrCannotBeWritten) {
  struct Case {
    const char* name;
    int shutdown;  // the driver's shutdown action at start
    int limited;
    bool lock;
    const char* why;
    uint64_t cache_free = uint64_t{1} << 30;
  } cases[] = {
      {"saved at shutdown", 1, 0, true, "All changes are saved at shutdown: nothing to commit"},
      {"free-space mode", 0, 1, true,
       "Changes go into free space: the real volume cannot be written"},
      {"no session", 0, 0, false, "Virtual Mode is off"},
      // Below what the copies may need (16 MiB and more): they would meet a
      // full cache half-way.
      {"a cache without room for the copies", 0, 0, true,
       "Files are not committed: the copies need", 16 << 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.shutdown = c.shutdown;
    engine_.limited = c.limited;
    engine_.cache_free = c.cache_free;
    engine_.now = false;
    ASSERT_NO_FATAL_FAILURE(StartWithLog());
    if (c.lock) {
      ASSERT_NO_FATAL_FAILURE(SessionLock());
    }
    vyk::test::LogCapture log(7);
    StopHandler();
    handler_.reset();
    EXPECT_EQ(CopiedValue(), "<absent>");
    EXPECT_FALSE(fs::exists(real_ / "Karvesto" / "service.log"));
    EXPECT_TRUE(log.contains(c.why));
    EXPECT_TRUE(log.contains("Checking for the need of committing files"));
  }
}

TEST_F(VirtualizationEdgeTest, ARecoveryCopyIsCommittedInsteadAndUpdatesGoInTheirOrder) {
  ASSERT_NO_FATAL_FAILURE(StartWithLog());
  ASSERT_NO_FATAL_FAILURE(SessionLock());
  Virtualization* v = Virtualization::Instance();
  ASSERT_NE(v, nullptr);
  v->SetDataFolder(u"C:\\Karvesto\\Data");
  fs::create_directories(product_ / "Data");
  const char* names[] = {"vykmon.upd", "vykmon.stg", "vykmon.upd.prv", "vykmon.stg.prv"};
  for (const char* n : names)
    vyk::test::write_all(product_ / "Data" / n, std::string("update ") + n);
  // Command 11 with the updates byte, as the updater posts it.
  vyk::test::LogCapture log(7);
  CommandData* r = CreateByteCommandData(1);
  handler_->HandleCommand(QCMD_COMMIT_CRITICAL_FILES, r);
  FreeCommandData(r);
  std::vector<std::string> order;
  for (const auto& l : log.lines())
    if (l.level == 6 && l.msg.rfind("Committing update to ", 0) == 0)
      order.push_back(l.msg.substr(21));
  std::vector<std::string> want;
  for (const char* n : names) {
    EXPECT_EQ(vyk::test::read_all(real_ / "Karvesto" / "Data" / n), std::string("update ") + n);
    want.push_back(std::string("\\\\.\\83D7190E379A8418258E9BB516CD810F\\Karvesto\\Data\\") + n +
                   ": 0");
  }
  EXPECT_EQ(order, want);
  EXPECT_EQ(CopiedValue(), "<absent>") << "the database only at the stop";
  EXPECT_TRUE(engine_.sp_mounted) << "the session still holds the real volume";
  EXPECT_EQ(v->mount_count(), 1);

  // A recovery copy beside the database is what the next start needs.
  vyk::test::write_all(product_ / "recover.db", "recovery copy");
  StopHandler();
  EXPECT_EQ(vyk::test::read_all(real_ / "Karvesto" / "recover.db"), "recovery copy");
  EXPECT_EQ(CopiedValue(), "<absent>");
}

// The cache file of a session past, and the wiper run at an unprotected
// start. Its writes pass a gate in the file layer: the gate notes where
// the first block went, counts the blocks and can hold one until a stop of
// the wiper was asked for.
struct WipeGate : vyk::win::FileEnvWrapper {
  explicit WipeGate(vyk::win::FileEnv& next) : FileEnvWrapper(next) {}
  DWORD write(int fd, const void* b, size_t n, size_t* done) override {
    if (n > 0 && IsCache(fd)) {
      const int k = ++blocks;
      if (k == 1) first_at = static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
      if (k == hold_at)
        vyk::test::wait_for(
            [] {
              Virtualization* v = Virtualization::Instance();
              return v && v->wiper().StopRequested();
            },
            10000);
    }
    return next_.write(fd, b, n, done);
  }
  static bool IsCache(int fd) {
    char link[4096] = {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    return n > 0 && std::string(link, static_cast<size_t>(n)).ends_with("/Vyksystem.cch");
  }
  std::atomic<int> blocks{0};
  std::atomic<int64_t> first_at{-1};
  int hold_at = 0;
};

class CacheWiperTest : public VirtualizationEdgeTest {
 protected:
  static constexpr uint64_t kSize = 64 * virt_cache_wiper::kBlockSize;
  void SetUp() override {
    VirtualizationEdgeTest::SetUp();
    vyk::test::write_all(Cache(), std::string(kSize, 'A'));
    vyk::win::set_file_env(&gate_);
  }
  void TearDown() override {
    handler_.reset();
    vyk::win::set_file_env(&sparse_);
    VirtualizationEdgeTest::TearDown();
  }
  fs::path Cache() const { return product_ / "Vyksystem.cch"; }
  std::optional<uint64_t> StoredOffset() {
    auto v = db_->GetParameter("WipingWorkingOffset");
    if (!v || v->size() != 8) return std::nullopt;
    return vyk::le64(v->data());
  }
  void StoreOffset(uint64_t off) {
    uint8_t b[8];
    vyk::le64(b, off);
    ASSERT_TRUE(db_->SetParameter("WipingWorkingOffset", b, 8));
  }
  bool Gone() {
    return vyk::test::wait_for([&] { return !fs::exists(Cache()); }, 10000);
  }
  WipeGate gate_{sparse_};
};

TEST_F(CacheWiperTest, AStopKeepsTheFileAndItsOffsetAndTheNextRunResumesThere) {
  ASSERT_TRUE(db_->SetFeature(20113, "1"));
  gate_.hold_at = 10;
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  ASSERT_TRUE(vyk::test::wait_for([&] { return gate_.blocks.load() >= 10; }, 10000));
  StopHandler();
  EXPECT_EQ(gate_.blocks.load(), 10) << "the wipe ends within one block of the stop";
  EXPECT_EQ(gate_.first_at.load(), 0);
  EXPECT_EQ(StoredOffset(), 10 * virt_cache_wiper::kBlockSize);
  const std::string now = vyk::test::read_all(Cache());
  ASSERT_EQ(now.size(), kSize);
  const size_t head = 10 * virt_cache_wiper::kBlockSize;
  EXPECT_NE(now.substr(0, head), std::string(head, 'A'));
  EXPECT_NE(now.substr(0, head), std::string(head, '\0')) << "random bytes, not zeros";
  EXPECT_EQ(now.substr(head), std::string(kSize - head, 'A'));

  // The next run resumes at the stored offset, ends the file and stores 0.
  handler_.reset();
  gate_.blocks = 0;
  gate_.first_at = -1;
  gate_.hold_at = 0;
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  EXPECT_TRUE(Gone());
  EXPECT_EQ(gate_.first_at.load(), static_cast<int64_t>(head));
  EXPECT_EQ(gate_.blocks.load(), 54);
  StopHandler();
  EXPECT_EQ(StoredOffset(), 0u);
}

TEST_F(CacheWiperTest, AnOffsetAtOrPastTheEndStartsAgainAndWithoutWipingTheFileIsOnlyDeleted) {
  struct Case {
    const char* wipe;
    uint64_t offset;
    int blocks;
    int64_t first_at;
  } cases[] = {
      {"1", kSize, 64, 0}, {"1", kSize + 1, 64, 0}, {"0", 5 * virt_cache_wiper::kBlockSize, 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wipe) + " at " + std::to_string(c.offset));
    vyk::test::write_all(Cache(), std::string(kSize, 'A'));
    ASSERT_TRUE(db_->SetFeature(20113, c.wipe));
    ASSERT_NO_FATAL_FAILURE(StoreOffset(c.offset));
    gate_.blocks = 0;
    gate_.first_at = -1;
    ASSERT_NO_FATAL_FAILURE(StartHandler());
    EXPECT_TRUE(Gone());
    StopHandler();
    handler_.reset();
    EXPECT_EQ(gate_.blocks.load(), c.blocks);
    EXPECT_EQ(gate_.first_at.load(), c.first_at);
    EXPECT_EQ(StoredOffset(), 0u);
  }
}

TEST_F(CacheWiperTest, ANewCacheStopsTheWipeAndReplacesTheFile) {
  ASSERT_TRUE(db_->SetFeature(20113, "1"));
  gate_.hold_at = 3;
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  ASSERT_TRUE(vyk::test::wait_for([&] { return gate_.blocks.load() >= 3; }, 10000));
  Request(SESSION_LOCK);
  EXPECT_EQ(Item(Drain()), u"Virtual Mode started successfully");
  EXPECT_EQ(gate_.blocks.load(), 3);
  Virtualization* v = Virtualization::Instance();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->wiper().offset(), 0u);
  EXPECT_EQ(CacheSize(), EstimateDiskCacheSize(50, 0, engine_.free_bytes, engine_.memory + 2 * kMiB,
                                               512 * kMiB, UINT64_MAX))
      << "the new cache is sized as if no file had been there";
  StopHandler();
  EXPECT_TRUE(fs::exists(Cache())) << "the session's cache stays";
  EXPECT_EQ(StoredOffset(), 0u);
}

TEST_F(CacheWiperTest, ADriverStateThatCannotBeReadLeavesTheFlagsClearAndTheCacheAlone) {
  ASSERT_TRUE(db_->SetFeature(20113, "1"));
  engine_.protected_error = 31;
  engine_.now = true;
  handler_.reset(CreateVirtualizationHandler(queue_, {}, db_.get(), slots_));
  EXPECT_FALSE(handler_->Init());
  Virtualization* v = Virtualization::Instance();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->wiper().file().empty());
  EXPECT_FALSE(v->protected_now());
  EXPECT_FALSE(v->session_lock());
  // The dropped handler ends its callback thread.
  handler_.reset();
  EXPECT_EQ(engine_.cancels, 1);
  EXPECT_EQ(gate_.blocks.load(), 0);
  EXPECT_TRUE(fs::exists(Cache()));
}

TEST_F(VirtualizationEdgeTest, TheOverflowNoticeIsOneMessageAndAStopGivesNone) {
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  ASSERT_NO_FATAL_FAILURE(SessionLock());
  ASSERT_TRUE(vyk::test::wait_for([&] { return engine_.overflow.load() != nullptr; }, 10000));
  HANDLE event = engine_.overflow.load();
  SetEvent(event);
  std::vector<Posted> notices;
  vyk::test::wait_for(
      [&] {
        for (auto& p : Drain())
          if (p.id == QCMD_ADD_LOCAL_MESSAGE) notices.push_back(p);
        return !notices.empty();
      },
      10000);
  ASSERT_EQ(notices.size(), 1u);
  const LocalMessagePayload* m = GetLocalMessagePayload(notices[0].record);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->text, GetLocalMessageText(27));
  EXPECT_EQ(m->duration_ms, 2678400000u);
  EXPECT_EQ(m->priority, 20001);
  EXPECT_EQ(m->place, static_cast<int32_t>(0x80000004u));
  // The thread has ended: a second notice gives nothing.
  SetEvent(event);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& p : Drain()) EXPECT_NE(p.id, QCMD_ADD_LOCAL_MESSAGE);
  StopHandler();
  EXPECT_EQ(engine_.cancels, 1);

  // A run without overflow: the stop ends the wait and stores nothing.
  handler_.reset();
  engine_.cancels = 0;
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  ASSERT_TRUE(vyk::test::wait_for([&] { return engine_.overflow.load() != nullptr; }, 10000));
  StopHandler();
  EXPECT_EQ(engine_.cancels, 1);
  for (auto& p : Drain()) EXPECT_NE(p.id, QCMD_ADD_LOCAL_MESSAGE);
}

TEST_F(VirtualizationEdgeTest, SettingsReachTheDriverAndSaveAllIsRefusedAfterAnAutoSave) {
  ASSERT_NO_FATAL_FAILURE(StartHandler());
  const FeatureValue set[] = {{20106, "1"}, {20107, "1"}, {20110, "q"},
                              {20111, "1"}, {20112, "1"}, {20113, "1"}};
  ASSERT_TRUE(db_->SetFeatures(set, 6));
  handler_->HandleCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  EXPECT_EQ(engine_.shutdown, 1);
  EXPECT_EQ(engine_.safe_mode, 0);
  EXPECT_EQ(engine_.vp_letter, u'Q') << "the letter upper-case";
  EXPECT_EQ(Feature(20110), "Q");
  EXPECT_EQ(Feature(20106), "1");
  EXPECT_EQ(Feature(20113), "1");

  // A client's change stored while a state flush is still queued before
  // its command 24: the flush keeps it.
  Request(SESSION_LOCK);
  Drain();
  ASSERT_TRUE(db_->SetFeature(20110, "r"));
  ASSERT_TRUE(FlushStateToDatabase(*db_, &slots_));
  FeatureValue letter(20110, "");
  ASSERT_TRUE(db_->GetFeatures(&letter, 1));
  EXPECT_STREQ(letter.value, "r");
  FeatureValue session(20102, "");
  ASSERT_TRUE(db_->GetFeatures(&session, 1));
  EXPECT_STREQ(session.value, "1") << "the state itself is stored";
  handler_->HandleCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  EXPECT_EQ(engine_.vp_letter, u'R');

  // Off again, then on after the file saver has saved a file: refused.
  ASSERT_TRUE(db_->SetFeature(20106, "0"));
  handler_->HandleCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  EXPECT_EQ(engine_.shutdown, 0);
  SetFileSaverCalls({nullptr, [] { return true; }});
  ASSERT_TRUE(db_->SetFeature(20106, "1"));
  Drain();
  handler_->HandleCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  SetFileSaverCalls({});
  EXPECT_EQ(engine_.shutdown, 0);
  EXPECT_EQ(Feature(20106), "0");
  FeatureValue stored(20106, "");
  ASSERT_TRUE(db_->GetFeatures(&stored, 1));
  EXPECT_STREQ(stored.value, "0");
  EXPECT_EQ(Messages(), std::vector<std::string>{GetLocalMessageText(83)});
  auto ids = Ids(Drain());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QCMD_CONFIGURATION_CHANGED), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QCMD_NOTIFY_CONFIGURATION_CHANGED), 1);
}

}  // namespace
