// Virtual mode switched through the automation interface on a booted
// machine: the driver installed, the core service started by its first
// client, a small memory setting so that the disk cache fits a small disk.
// Also the virtual disk, additional partitions and file saving, each in a
// session lock of its own machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "platform/win/paths/device_notice.h"
#include "platform/win/registry/regstore.h"
#include "service/protection/virtualization/tests/service_machine.h"
#include "tests/support/com.h"
#include "tests/support/run.h"
#include "tests/support/tools.h"

namespace {

namespace fs = std::filesystem;
using vyk::com::Variant;
using vyk::test::RecordingSink;
using vyk::test::sh;

constexpr vyk::com::DISPID kConfigurationChanged = 1;
constexpr vyk::com::DISPID kProgress = 4;
class ServiceVirtualMode : public vyksystem::e2e::ServiceMachine {
 protected:
  void TearDown() override {
    if (HasFailure() && !top_.empty()) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "logs", ec))
        std::fprintf(stderr, "---- %s\n%s\n", e.path().c_str(),
                     vyk::test::read_all(e.path()).c_str());
    }
    BootedMachine::TearDown();
  }
  // The product on C: and the service installed (stopped; its first
  // client starts it); snapprov is the restore provider that records
  // what is excluded from snapshots.
  void InstallProduct() {
    fs::create_directories(C() / "Karvesto");
    fs::create_directories(C() / "Snap Prov");
    fs::create_directories(C() / "Windows" / "Temp");  // the providers' output files
    fs::create_directories(dir_ / "logs");
    fs::copy_file(vyk::test::bin_dir() + "/snapprov", C() / "Snap Prov" / "snapprov.exe");
    std::string out;
    ASSERT_EQ(
        sh(Tool("vyk-reg") +
               " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ 'C:\\Karvesto' && " +
               Tool("vyk-reg") +
               " set 'HKLM\\Software\\Karvesto\\Restore\\{snapprov}' SVC.Exclude SZ '\"C:\\Snap "
               "Prov\\snapprov.exe\" /E %1' 2>&1",
           &out),
        0)
        << out;
    ASSERT_EQ(
        sh(Tool("vykmon") + " -install yes -log '" + (dir_ / "logs" / "install.log").string() +
               "' -srvlog '" + ServiceLogPath() + "' -srverrlevel 7 2>&1",
           &out),
        0)
        << out;
  }
  std::string ServiceLogPath() const { return (dir_ / "logs" / "service.log").string(); }
  static GUID Events() {
    return *vyk::guid_parse(std::string_view("{13D878FC-DEAA-4971-B321-5D5046F2B38D}"));
  }
  // Connects and advises sink of the service's events.
  std::unique_ptr<vyk::com::Client> ConnectWithEvents(const std::shared_ptr<RecordingSink>& sink) {
    auto c = Connect();
    uint32_t cookie = 0;
    if (c) {
      EXPECT_EQ(c->advise(Events(), sink, &cookie), S_OK);
    }
    return c;
  }
  // The progress records of a sink: (progress, tasks, current, task name,
  // completion, analysed item).
  struct Progress {
    int32_t kind = 0, tasks = 0, current = 0, completion = 0;
    std::u16string task, item;
  };
  static std::vector<Progress> ProgressOf(RecordingSink& sink) {
    std::vector<Progress> out;
    for (auto& e : sink.events()) {
      // The updater's records (kind 1: a first start's update check) come
      // whenever it runs and are not Virtual Mode's.
      if (e.id != kProgress || e.args.size() != 6 || e.args[0]->lVal == 1) continue;
      auto text = [](const Variant& v) {
        return v->vt == VT_BSTR && v->bstrVal ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal))
                                              : std::u16string();
      };
      out.push_back({e.args[0]->lVal, e.args[1]->lVal, e.args[2]->lVal, e.args[4]->lVal,
                     text(e.args[3]), text(e.args[5])});
    }
    return out;
  }
  static std::u16string LastItem(RecordingSink& sink) {
    const std::vector<Progress> all = ProgressOf(sink);
    return all.empty() ? std::u16string() : all.back().item;
  }
  static bool WaitForProgress(RecordingSink& sink, size_t count, int ms) {
    return vyk::test::wait_for([&] { return ProgressOf(sink).size() >= count; }, ms);
  }
  // Waits until a progress record with this analysed item has arrived;
  // the record, or a failure.
  Progress WaitForItem(RecordingSink& sink, const std::u16string& item, int ms = 120000) {
    Progress found;
    const bool seen = vyk::test::wait_for(
        [&] {
          for (const Progress& p : ProgressOf(sink))
            if (p.item == item) return found = p, true;
          return false;
        },
        ms);
    EXPECT_TRUE(seen) << "no progress \"" << vyk::u8(item) << "\"\n"
                      << vyk::test::read_all(ServiceLogPath());
    return found;
  }
  // Starts a session lock and waits for its success.
  void SessionLock(vyk::com::Client& c, RecordingSink& sink) {
    const size_t before = ProgressOf(sink).size();
    ASSERT_EQ(Call(c, "SetProtectionStatus",
                   {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
              S_OK);
    ASSERT_TRUE(vyk::test::wait_for([&] { return ProgressOf(sink).size() > before; }, 1200000))
        << vyk::test::read_all(ServiceLogPath());
    ASSERT_EQ(ProgressOf(sink).back().item, u"Virtual Mode started successfully")
        << vyk::test::read_all(ServiceLogPath());
  }
  std::u16string ProductState(vyk::com::Client& c, LONG feature) {
    std::vector<Variant> outs;
    EXPECT_EQ(Call(c, "GetProductState", {vyk::test::i4_array({feature})}, &outs), S_OK);
    const auto t =
        outs.size() > 1 ? vyk::test::texts(*outs[1].get()) : std::vector<std::u16string>{};
    return t.empty() ? u"" : t[0];
  }
  // The real volume past the session: the direct-volume device's folder.
  fs::path Real() const { return dir_ / "mnt" / ".volumes" / "83D7190E379A8418258E9BB516CD810F"; }
  // A call through vyk-hostapi; its output.
  std::string HostApi(const std::string& args, int* status = nullptr) {
    return vyk::test::run_command(Tool("vyk-hostapi") + " " + args + " 2>&1", status);
  }

  // vyk-hostapi --events around one call, in the background; its output
  // goes to file. The process id.
  pid_t HostApiWithEvents(const std::string& call, const fs::path& file) {
    std::string out;
    EXPECT_EQ(sh(Tool("vyk-hostapi") + " --events 600 " + call + " > '" + file.string() +
                     "' 2>&1 & echo $!",
                 &out),
              0);
    return static_cast<pid_t>(std::atoi(out.c_str()));
  }
  // The progress records that vyk-hostapi printed.
  static std::vector<Progress> PrintedProgress(const fs::path& file) {
    static const std::regex line(
        R"re(^event 4 i4:(-?\d+) i4:(-?\d+) i4:(-?\d+) bstr:"((?:[^"\\]|\\.)*)" i4:(-?\d+) bstr:"((?:[^"\\]|\\.)*)"$)re");
    auto unescape = [](const std::string& t) {
      std::string o;
      for (size_t i = 0; i < t.size(); ++i) o += t[i] == '\\' && i + 1 < t.size() ? t[++i] : t[i];
      return vyk::u16(o);
    };
    std::vector<Progress> out;
    std::istringstream in(vyk::test::read_all(file));
    std::smatch m;
    for (std::string l; std::getline(in, l);)
      if (std::regex_match(l, m, line))
        out.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[5]),
                       unescape(m[4]), unescape(m[6])});
    return out;
  }
  // Waits for a save run's closing record (12, 0, -1) in what vyk-hostapi
  // printed; ends that vyk-hostapi.
  std::vector<Progress> WaitForSaveRun(pid_t pid, const fs::path& file, int ms = 300000) {
    auto closed = [&] {
      for (const Progress& p : PrintedProgress(file))
        if (p.kind == 12 && p.tasks == 0 && p.current == -1) return true;
      return false;
    };
    EXPECT_TRUE(vyk::test::wait_for(closed, ms))
        << vyk::test::read_all(file) << vyk::test::read_all(ServiceLogPath());
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    return PrintedProgress(file);
  }
  std::vector<uint64_t> QueueSizes(vyk::com::Client& c) {
    std::vector<Variant> outs;
    std::vector<uint64_t> sizes;
    if (Call(c, "GetFMQueueStatus", {}, &outs) != S_OK || outs.empty()) return sizes;
    const VARIANT& v = *outs[0].get();
    if (v.vt != (VT_ARRAY | VT_UI8) || !v.parray) return sizes;
    const auto* d = static_cast<const uint64_t*>(v.parray->pvData);
    sizes.assign(d, d + v.parray->rgsabound[0].cElements);
    return sizes;
  }
};

TEST_F(ServiceVirtualMode, SessionLockThroughTheAutomationInterfaceEndsAtTheRestart) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  auto sink = std::make_shared<RecordingSink>();
  auto client = ConnectWithEvents(sink);
  ASSERT_TRUE(client);
  std::vector<Variant> outs;
  ASSERT_EQ(Call(*client, "GetProductState", {vyk::test::i4_array({20102})}, &outs), S_OK);
  EXPECT_EQ(vyk::test::texts(*outs[1].get()), std::vector<std::u16string>{u"0"});

  // snapprov is not signed: self-protection would refuse to run it.
  ASSERT_EQ(Call(*client, "ChangeProductState",
                 {vyk::test::i4_array({20213}), vyk::test::bstr_array({u"0"})}),
            S_OK);
  sink->wait_count(kConfigurationChanged, 1, 5000);
  const auto ids = sink->ids();
  const size_t changes = std::count(ids.begin(), ids.end(), kConfigurationChanged);
  vyk::test::write_all(C() / "before.txt", "kept");
  ASSERT_EQ(Call(*client, "SetProtectionStatus",
                 {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            S_OK);
  ASSERT_TRUE(WaitForProgress(*sink, 1, 600000)) << vyk::test::read_all(ServiceLogPath());
  EXPECT_EQ(LastItem(*sink), u"Virtual Mode started successfully")
      << vyk::test::read_all(ServiceLogPath());
  EXPECT_TRUE(sink->wait_count(kConfigurationChanged, changes + 1, 30000));
  outs.clear();
  ASSERT_EQ(Call(*client, "GetProductState", {vyk::test::i4_array({20102})}, &outs), S_OK);
  EXPECT_EQ(vyk::test::texts(*outs[1].get()), std::vector<std::u16string>{u"1"});
  EXPECT_NE(Status().ProtectionState, 0u);

  // The cache is kept out of the providers' snapshots, by its device path.
  EXPECT_TRUE(std::regex_search(
      vyk::test::read_all(C() / "Snap Prov" / "calls.log"),
      std::regex(R"("/E", "\\\\Device\\\\HarddiskVolume[0-9]+\\\\Karvesto\\\\Vyksystem\.cch")",
                 std::regex::icase)))
      << vyk::test::read_all(C() / "Snap Prov" / "calls.log");

  // The stage lines in order.
  const std::string log = vyk::test::read_all(ServiceLogPath());
  size_t at = 0;
  for (int stage : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 17, 18, 19, 21, 22}) {
    const size_t next =
        log.find("SetProtectionStatus: stage " + std::to_string(stage) + "\r\n", at);
    EXPECT_NE(next, std::string::npos) << "stage " << stage;
    if (next != std::string::npos) at = next;
  }
  // The cache as an independent reading of the sizing rule gives it.
  std::error_code ec;
  const uint64_t cache = fs::file_size(C() / "Karvesto" / "Vyksystem.cch", ec);
  ASSERT_FALSE(ec);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(C().c_str(), &st), 0);
  const uint64_t free_now = uint64_t{st.f_bavail} * st.f_frsize;
  std::string py;
  ASSERT_EQ(sh("python3 -c '"
               "import sys\n"
               "p, c, f, r, lo, hi = 50, 0, int(sys.argv[1]), (" +
                   std::to_string(kMemoryMiB) +
                   " << 20) + (2 << 20), 512 << 20, (1 << 64) - 1\n"
                   "a = c + f\n"
                   "w = 0 if r >= a else max(lo, min(hi, (a - r) // 100 * p)) // 4096 * 4096\n"
                   "print(w)' " +
                   std::to_string(free_now),
               &py),
            0);
  EXPECT_EQ(std::to_string(cache) + "\n", py);

  // The real volume past the session: the hidden device's folder, shared
  // by its holders.
  const fs::path real = dir_ / "mnt" / ".volumes" / "83D7190E379A8418258E9BB516CD810F";
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(real / "before.txt"); }, 30000));
  EXPECT_FALSE(fs::exists(real / "session.txt"));
  auto mount_real = [&](BYTE* letter) {
    std::vector<Variant> o;
    HRESULT hr = Call(*client, "MountRealPartition", {Variant::ui1(0), Variant()}, &o);
    *letter = o.empty() ? 0 : o[0]->bVal;
    return hr;
  };
  BYTE letter = 0;
  EXPECT_EQ(mount_real(&letter), S_OK);
  EXPECT_NE(letter, 0);
  EXPECT_EQ(mount_real(&letter), S_OK);
  EXPECT_EQ(Call(*client, "DismountRealPartition", {}), S_OK);
  EXPECT_EQ(Call(*client, "DismountRealPartition", {}), S_OK);
  EXPECT_TRUE(fs::exists(real / "before.txt")) << "the session's own hold keeps it";
  vyk::test::write_all(real / "real.txt", "past the session");

  // A second start fails; the session's files go with the restart.
  ASSERT_EQ(Call(*client, "SetProtectionStatus",
                 {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            S_OK);
  ASSERT_TRUE(WaitForProgress(*sink, 2, 60000));
  EXPECT_EQ(LastItem(*sink), u"Failed to start Virtual Mode!");
  vyk::test::write_all(C() / "session.txt", "dropped");
  client.reset();
  StopService();
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(fs::exists(C() / "session.txt"));
  EXPECT_EQ(vyk::test::read_all(C() / "before.txt"), "kept");
  EXPECT_EQ(vyk::test::read_all(C() / "real.txt"), "past the session");
  EXPECT_EQ(Status().ProtectionState, 0u) << "a session lock ends with the restart";

  // Unprotected, the service deletes the cache; the real partition is C:
  // itself and nothing is mounted.
  client = Connect();
  ASSERT_TRUE(client);
  outs.clear();
  ASSERT_EQ(Call(*client, "GetProductState", {vyk::test::i4_array({20102})}, &outs), S_OK);
  EXPECT_EQ(vyk::test::texts(*outs[1].get()), std::vector<std::u16string>{u"0"});
  EXPECT_TRUE(
      vyk::test::wait_for([&] { return !fs::exists(C() / "Karvesto" / "Vyksystem.cch"); }, 30000));
  EXPECT_EQ(mount_real(&letter), S_OK);
  EXPECT_EQ(letter, 'C');
  EXPECT_FALSE(fs::exists(real / "before.txt"));
  EXPECT_EQ(Call(*client, "DismountRealPartition", {}), S_OK);

  // Protection from the next boot with a restart allowed and a reason: the
  // reason is a message (as text), the machine restarts by itself and comes
  // up protected; off with a restart brings it back unprotected.
  auto boots = [&] {
    return vyk::test::count_of(vyk::test::read_all(dir_ / "log" / "machine.out"), "booted ");
  };
  auto switch_and_wait_restart = [&](int32_t status, const std::u16string& reason) {
    auto seen = std::make_shared<RecordingSink>();
    uint32_t c = 0;
    ASSERT_EQ(client->advise(Events(), seen, &c), S_OK);
    const int before = boots();
    ASSERT_EQ(Call(*client, "SetProtectionStatus",
                   {Variant::i4(status), Variant::i4(-1), Variant::bstr(reason), Variant::i4(1)}),
              S_OK);
    ASSERT_TRUE(WaitForProgress(*seen, 1, 600000)) << vyk::test::read_all(ServiceLogPath());
    EXPECT_EQ(LastItem(*seen), u"Virtual Mode started successfully");
    client.reset();
    ASSERT_TRUE(vyk::test::wait_for([&] { return boots() > before; }, 120000))
        << vyk::test::read_all(dir_ / "log" / "machine.out")
        << vyk::test::read_all(ServiceLogPath());
    client = Connect();
    ASSERT_TRUE(client);
  };
  ASSERT_NO_FATAL_FAILURE(switch_and_wait_restart(1, u"update <b>now</b> & then"));
  EXPECT_EQ(Status().ProtectionState, vyksystem::kProtectedSinceStart);
  outs.clear();
  ASSERT_EQ(Call(*client, "GetProductState", {vyk::test::i4_array({20100})}, &outs), S_OK);
  EXPECT_EQ(vyk::test::texts(*outs[1].get()), std::vector<std::u16string>{u"1"});
  EXPECT_NE(vyk::test::read_all(ServiceLogPath())
                .find(": `update &lt;b&gt;now&lt;/b&gt; &amp; then`, 2678400000, 20001"),
            std::string::npos)
      << "the reason is no message, or not as text";
  ASSERT_NO_FATAL_FAILURE(switch_and_wait_restart(0, u""));
  EXPECT_EQ(Status().ProtectionState, 0u);
  client.reset();
  StopService();
}

// The virtual disk keeps its files through a discarding restart; an
// additional partition on a second disk is protected by a lower-case path,
// listed, and protected again by the next service start.
TEST_F(ServiceVirtualMode, VirtualDiskAndAnAdditionalPartitionOnASecondDisk) {
  ASSERT_NO_FATAL_FAILURE(AddDisk("disk1", 48, "Data"));
  ASSERT_NO_FATAL_FAILURE(Boot("CD"));
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  auto sink = std::make_shared<RecordingSink>();
  auto client = ConnectWithEvents(sink);
  ASSERT_TRUE(client);

  // ---- the additional partition D: ----
  const fs::path D = Letter('D');
  vyk::test::write_all(D / "real.txt", "on the disk");
  auto listed = [&](std::vector<std::u16string>* drives, std::vector<LONG>* flags) {
    std::vector<Variant> outs;
    const HRESULT hr = Call(*client, "AdditionalPartitionEnum", {}, &outs);
    if (hr != S_OK || outs.size() != 2) return false;
    EXPECT_EQ(outs[0]->vt, VT_ARRAY | VT_BSTR);
    EXPECT_EQ(outs[1]->vt, VT_ARRAY | VT_I4);
    *drives = vyk::test::texts(*outs[0].get());
    *flags = vyk::test::i4s(*outs[1].get());
    return true;
  };
  auto flags_of_d = [&] {
    std::vector<std::u16string> drives;
    std::vector<LONG> flags;
    if (!listed(&drives, &flags)) return LONG{-1};
    EXPECT_EQ(drives, std::vector<std::u16string>{u"D:"});
    return flags.size() == 1 ? flags[0] : LONG{-1};
  };
  EXPECT_EQ(flags_of_d(), 0);
  // Enable must be a BOOL variant.
  EXPECT_EQ(
      Call(*client, "AdditionalPartitionSessionLock", {Variant::bstr(u"d:\\"), Variant::i4(-1)}),
      E_INVALIDARG);
  EXPECT_EQ(
      Call(*client, "AdditionalPartitionProtectOnReboot", {Variant::bstr(u"d:"), Variant::i4(-1)}),
      E_INVALIDARG);
  EXPECT_EQ(flags_of_d(), 0);
  ASSERT_EQ(Call(*client, "AdditionalPartitionSessionLock",
                 {Variant::bstr(u"d:\\"), Variant::boolean(true)}),
            S_OK);
  EXPECT_EQ(flags_of_d(), 2);
  vyk::test::write_all(D / "session.txt", "dropped when protection stops");
  ASSERT_EQ(Call(*client, "AdditionalPartitionProtectOnReboot",
                 {Variant::bstr(u"d:"), Variant::boolean(true)}),
            S_OK);
  EXPECT_EQ(flags_of_d(), 3);
  ASSERT_EQ(Call(*client, "AdditionalPartitionSessionLock",
                 {Variant::bstr(u"d:"), Variant::boolean(false)}),
            S_OK);
  EXPECT_EQ(flags_of_d(), 1);
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(D / "real.txt"); }, 30000))
      << "D: did not come back";
  EXPECT_FALSE(fs::exists(D / "session.txt")) << "the protection's changes outlived it";
  // The next service start protects it again.
  client.reset();
  StopService();
  client = ConnectWithEvents(sink);
  ASSERT_TRUE(client);
  EXPECT_TRUE(vyk::test::wait_for([&] { return flags_of_d() == 3; }, 30000))
      << vyk::test::read_all(ServiceLogPath());
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(D / "real.txt"); }, 30000));
  vyk::test::write_all(D / "second.txt", "dropped at the restart");

  // ---- the virtual disk ----
  const fs::path image = C() / "Karvesto" / "disk.img";
  constexpr int64_t kImageBytes = 64 << 20;
  ASSERT_EQ(Call(*client, "CreateVirtualPartition",
                 {Variant::bstr(u"C:\\Karvesto\\disk.img"), Variant::i8(kImageBytes)}),
            S_OK);
  Progress p = WaitForItem(*sink, u"Virtual Disk created successfully");
  EXPECT_EQ(p.kind, 2);
  EXPECT_EQ(p.task, u"Creating Virtual Disk");
  EXPECT_EQ(p.completion, 100);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(image, ec), static_cast<uintmax_t>(kImageBytes));

  // In a session lock the disk is mounted, formatted and filled; the image
  // is no part of the session.
  ASSERT_NO_FATAL_FAILURE(SessionLock(*client, *sink));
  vyk::win::DeviceNoticeReader notices;
  ASSERT_EQ(Call(*client, "MountVirtualPartition", {}), S_OK);
  p = WaitForItem(*sink, u"Mounting of Virtual Disk succeeded");
  EXPECT_EQ(p.kind, 4);
  EXPECT_EQ(p.task, u"Mounting of Virtual Disk");
  const std::u16string mounted = ProductState(*client, 20109);
  ASSERT_FALSE(mounted.empty());
  const char letter = static_cast<char>(mounted[0]);
  // Every session's interface hears of the new drive.
  std::vector<vyk::win::DeviceChangeNotice> heard = notices.takeNew();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event, 0x8000u);
  EXPECT_EQ(heard[0].deviceType, 2u);
  EXPECT_EQ(heard[0].unitMask, 1u << (letter - 'A'));
  ASSERT_EQ(Call(*client, "FormatDrive",
                 {Variant::bstr(std::u16string{mounted[0], u':', u'\\'}), Variant::bstr(u"NTFS"),
                  Variant::bstr(u"Keep"), Variant::ui4(0), Variant::i4(-1)}),
            S_OK);
  p = WaitForItem(*sink, u"Formatting succeeded");
  EXPECT_EQ(p.kind, 3);
  EXPECT_EQ(p.task, u"Formatting disk drive");
  ASSERT_TRUE(WaitMounted(letter)) << letter;
  const std::string kept = vyk::test::random_bytes(1'000'003, 5);
  vyk::test::write_all(Letter(letter) / "kept.bin", kept);
  ASSERT_EQ(Call(*client, "DismountVirtualPartition", {Variant::i4(0)}), S_OK);
  p = WaitForItem(*sink, u"Dismounting of Virtual Disk succeeded");
  EXPECT_EQ(p.kind, 4);
  EXPECT_EQ(p.task, u"Dismounting of Virtual Disk");
  EXPECT_TRUE(WaitMounted(letter, false));
  vyk::test::write_all(C() / "session.txt", "dropped");

  client.reset();
  StopService();
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot("CD"));
  EXPECT_FALSE(fs::exists(C() / "session.txt")) << "the restart did not discard";
  EXPECT_FALSE(fs::exists(D / "second.txt")) << "D: was not protected again";
  EXPECT_TRUE(fs::exists(D / "real.txt"));
  const std::string image_bytes = vyk::test::read_all(image);
  const auto image_time = fs::last_write_time(image, ec);
  ASSERT_EQ(image_bytes.size(), static_cast<size_t>(kImageBytes));

  sink = std::make_shared<RecordingSink>();
  client = ConnectWithEvents(sink);
  ASSERT_TRUE(client);
  EXPECT_EQ(flags_of_d(), 3);
  // A second creation touches no file: neither the known image nor a new one.
  ASSERT_EQ(Call(*client, "CreateVirtualPartition",
                 {Variant::bstr(u"C:\\Karvesto\\other.img"), Variant::i8(kImageBytes)}),
            S_OK);
  p = WaitForItem(*sink, u"Failed to create Virtual Disk!");
  EXPECT_EQ(p.kind, 2);
  ASSERT_EQ(Call(*client, "CreateVirtualPartition",
                 {Variant::bstr(u"C:\\Karvesto\\disk.img"), Variant::i8(0)}),
            S_OK);
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        int failed = 0;
        for (const Progress& q : ProgressOf(*sink))
          failed += q.item == u"Failed to create Virtual Disk!";
        return failed == 2;
      },
      60000));
  EXPECT_FALSE(fs::exists(C() / "Karvesto" / "other.img"));
  EXPECT_TRUE(vyk::test::read_all(image) == image_bytes) << "the image changed";
  EXPECT_EQ(fs::last_write_time(image, ec), image_time);

  // Mounted again, the disk has the file written in the discarded session.
  ASSERT_EQ(Call(*client, "MountVirtualPartition", {}), S_OK);
  WaitForItem(*sink, u"Mounting of Virtual Disk succeeded");
  ASSERT_TRUE(WaitMounted(letter)) << letter;
  EXPECT_TRUE(vyk::test::read_all(Letter(letter) / "kept.bin") == kept)
      << "the disk's file is not back";
  ASSERT_EQ(Call(*client, "DismountVirtualPartition", {Variant::i4(0)}), S_OK);
  WaitForItem(*sink, u"Dismounting of Virtual Disk succeeded");
  client.reset();
  StopService();
}

// The virtual disk as the dialog makes it with its first choice, FAT32:
// formatted, its letter shows the new volume's root to every user, and
// takes no write (FAT volumes are read-only at their letters): a file is
// refused there rather than lost.
TEST_F(ServiceVirtualMode, AFat32VirtualDiskIsAtItsLetterReadOnly) {
  if (std::string why = vyk::test::tools_needed({"fusefat", "mkfs.fat", "setpriv"}); !why.empty())
    GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  auto sink = std::make_shared<RecordingSink>();
  auto client = ConnectWithEvents(sink);
  ASSERT_TRUE(client);
  ASSERT_EQ(Call(*client, "CreateVirtualPartition",
                 {Variant::bstr(u"C:\\Karvesto\\disk.img"), Variant::i8(64 << 20)}),
            S_OK);
  WaitForItem(*sink, u"Virtual Disk created successfully");
  ASSERT_EQ(Call(*client, "MountVirtualPartition", {}), S_OK);
  WaitForItem(*sink, u"Mounting of Virtual Disk succeeded");
  const std::u16string mounted = ProductState(*client, 20109);
  ASSERT_FALSE(mounted.empty());
  const char letter = static_cast<char>(mounted[0]);
  ASSERT_EQ(Call(*client, "FormatDrive",
                 {Variant::bstr(std::u16string{mounted[0], u':', u'\\'}), Variant::bstr(u"FAT32"),
                  Variant::bstr(u"KEEP"), Variant::ui4(512), Variant::i4(-1)}),
            S_OK);
  WaitForItem(*sink, u"Formatting succeeded");
  ASSERT_TRUE(WaitMounted(letter)) << letter;
  const fs::path at = Letter(letter);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(at.c_str(), &vfs), 0);
  EXPECT_TRUE(vfs.f_flag & ST_RDONLY);
  errno = 0;
  const int fd = ::open((at / "root.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) ::close(fd);
  const std::string as_user = "setpriv --reuid 65534 --regid 65534 --clear-groups sh -c \"";
  int st = -1;
  const std::string listed =
      vyk::test::run_command(as_user + "ls -a '" + at.string() + "'\" 2>&1", &st);
  EXPECT_EQ(st, 0) << listed;
  const std::string wrote = vyk::test::run_command(
      as_user + "echo mine > '" + (at / "mine.txt").string() + "'\" 2>&1", &st);
  EXPECT_NE(st, 0) << wrote;
  EXPECT_FALSE(fs::exists(at / "mine.txt"));
  ASSERT_EQ(Call(*client, "DismountVirtualPartition", {Variant::i4(0)}), S_OK);
  WaitForItem(*sink, u"Dismounting of Virtual Disk succeeded");
  EXPECT_TRUE(WaitMounted(letter, false));
  client.reset();
  StopService();
}

// The interface's user is no administrator. As uid 65534 (vyk-hostapi
// through setpriv) a virtual disk of the user's own is made in the user's
// folder, Virtual Mode starts for the session, the disk is mounted,
// formatted (its root sticky, as a shared root is) and filled, a listed
// folder of the user's is saved past the session, and the user turns
// Virtual Mode off (the session ends with the restart). An image the user planted
// in the shared folder is not registered for root.
TEST_F(ServiceVirtualMode, APlainUserWorksVirtualModeFileSavingAndADiskOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  auto sink = std::make_shared<RecordingSink>();
  auto client = ConnectWithEvents(sink);
  ASSERT_TRUE(client);
  const std::string as_user =
      "setpriv --reuid 65534 --regid 65534 --clear-groups env VYK_ROOT='" + dir_.string() + "' ";
  auto user_call = [&](const std::string& args) {
    return vyk::test::run_command(as_user + Tool("vyk-hostapi") + " " + args + " 2>&1");
  };
  auto user_sh = [&](const std::string& cmd) {
    int st = -1;
    vyk::test::run_command(as_user + "sh -c \"" + cmd + "\" 2>&1", &st);
    return st;
  };
  const fs::path home = C() / "Users" / "nobody";
  fs::create_directories(home / "Docs");
  for (const fs::path& p : {home, home / "Docs"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);

  // Planted where root's interface looks first: refused for root.
  const fs::path planted = C() / "ProgramData" / "Karvesto" / "Vyksystem.img";
  ASSERT_EQ(user_sh("truncate -s 8M '" + planted.string() + "'"), 0);
  ASSERT_EQ(Call(*client, "CreateVirtualPartition",
                 {Variant::bstr(u"C:\\ProgramData\\Karvesto\\Vyksystem.img"), Variant::i8(0)}),
            S_OK);
  WaitForItem(*sink, u"Failed to create Virtual Disk!");
  EXPECT_EQ(ProductState(*client, 20108), u"");

  // The user's own disk.
  std::string out =
      user_call("CreateVirtualPartition 'bstr:C:\\Users\\nobody\\disk.img' i8:67108864");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  WaitForItem(*sink, u"Virtual Disk created successfully");
  struct stat st {};
  ASSERT_EQ(::stat((home / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  // Virtual Mode for the session.
  vyk::test::write_all(C() / "before.txt", "kept");
  out = user_call("SetProtectionStatus i4:2 i4:0 bstr: i4:0");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  WaitForItem(*sink, u"Virtual Mode started successfully", 1200000);
  EXPECT_EQ(ProductState(*client, 20102), u"1");

  // The disk mounted, formatted and filled by the user.
  out = user_call("MountVirtualPartition");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  WaitForItem(*sink, u"Mounting of Virtual Disk succeeded");
  const std::u16string mounted = ProductState(*client, 20109);
  ASSERT_FALSE(mounted.empty());
  const char letter = static_cast<char>(mounted[0]);
  out = user_call(std::string("FormatDrive 'bstr:") + letter +
                  ":\\' bstr:NTFS bstr:Mine ui4:0 i4:-1");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  WaitForItem(*sink, u"Formatting succeeded");
  ASSERT_TRUE(WaitMounted(letter)) << letter;
  ASSERT_EQ(::stat(Letter(letter).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(user_sh("echo mine > '" + (Letter(letter) / "mine.txt").string() + "'"), 0);
  out = user_call("DismountVirtualPartition i4:0");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  WaitForItem(*sink, u"Dismounting of Virtual Disk succeeded");

  // A folder of the user's saved past the session.
  out = user_call("SetFileList i4:3 'bstr[]:C:\\Users\\nobody\\Docs' 'bool[]:true'");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  const std::string keep = vyk::test::random_bytes(43210, 3);
  vyk::test::write_all(top_ / "keep.bin", keep);
  ::chmod(top_.c_str(), 0755);
  ::chmod((top_ / "keep.bin").c_str(), 0644);
  ASSERT_EQ(user_sh("cp '" + (top_ / "keep.bin").string() + "' '" +
                    (home / "Docs" / "keep.bin").string() + "'"),
            0);
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        const auto q = QueueSizes(*client);
        return std::find(q.begin(), q.end(), keep.size()) != q.end();
      },
      60000))
      << "the user's file is not queued\n"
      << vyk::test::read_all(ServiceLogPath());
  const fs::path saved = top_ / "save.out";
  std::string pid_text;
  ASSERT_EQ(sh(as_user + Tool("vyk-hostapi") + " --events 600 StartFMSaveOperation > '" +
                   saved.string() + "' 2>&1 & echo $!",
               &pid_text),
            0);
  WaitForSaveRun(static_cast<pid_t>(std::atoi(pid_text.c_str())), saved);
  EXPECT_NE(vyk::test::read_all(saved).find("hr 0x00000000"), std::string::npos)
      << vyk::test::read_all(saved);
  EXPECT_TRUE(vyk::test::read_all(Real() / "Users" / "nobody" / "Docs" / "keep.bin") == keep)
      << "the user's file was not saved";

  // The user turns Virtual Mode off; a session lock ends with the restart,
  // which takes the session's changes.
  vyk::test::write_all(C() / "session.txt", "dropped");
  out = user_call("SetProtectionStatus i4:0 i4:0 bstr: i4:0");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  client.reset();
  StopService();
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(vyk::test::read_all(C() / "before.txt"), "kept");
  EXPECT_FALSE(fs::exists(C() / "session.txt")) << "the restart did not discard";
  EXPECT_TRUE(vyk::test::read_all(home / "Docs" / "keep.bin") == keep) << "the saved file is gone";
  EXPECT_EQ(::stat((home / "disk.img").c_str(), &st), 0) << "the user's disk is gone";
  EXPECT_EQ(Status().ProtectionState, 0u);
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(ProductState(*client, 20102), u"0");
  client.reset();
  StopService();
}

// File saving in a session lock: the listed folders' changes, earlier ones
// found by the comparison, saved through the automation interface with
// progress, a folder with an unwritable target rolled back whole, message
// 83 after a saved file, and a service stop cancelling a save; after the
// discarding restart the saved folders are as they were written.
TEST_F(ServiceVirtualMode, ListedFoldersAreSavedPastTheSession) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  const fs::path docs = C() / "Docs", bad = C() / "Bad";
  fs::create_directories(docs / "Sub");
  fs::create_directories(bad);
  vyk::test::write_all(docs / "change.txt", "before the session");
  vyk::test::write_all(docs / "gone.txt", "deleted in the session");
  vyk::test::write_all(docs / "rename.txt", "renamed in the session");
  vyk::test::write_all(docs / "Sub" / "deep.txt", "kept as it is");
  auto sink = std::make_shared<RecordingSink>();
  auto client = ConnectWithEvents(sink);
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(SessionLock(*client, *sink));
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return fs::exists(Real() / "Docs" / "change.txt"); }, 30000));

  // Changes before the list is set: the comparison finds them.
  vyk::test::write_all(docs / "early.txt", "before the list");
  vyk::test::write_all(docs / "change.txt", "changed before the list, longer than it was");
  // A single file on the list, and one listed before it (or its folder) is
  // there.
  const std::string keep = vyk::test::random_bytes(1 << 20, 56);
  fs::create_directories(C() / "Data");
  vyk::test::write_all(C() / "Data" / "keep-me.txt", keep);
  std::string out = HostApi(
      "SetFileList i4:3 "
      "'bstr[]:C:\\Docs,C:\\Bad\\,C:\\Data\\keep-me.txt,C:\\Later\\made-later.txt' "
      "'bool[]:true,true,true,true'");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  auto queued = [&](uint64_t size) {
    const auto q = QueueSizes(*client);
    return std::find(q.begin(), q.end(), size) != q.end();
  };
  EXPECT_TRUE(vyk::test::wait_for([&] { return queued(keep.size()); }, 30000))
      << "the single file is not queued with its size\n"
      << vyk::test::read_all(ServiceLogPath());
  const std::string later = vyk::test::random_bytes(4321, 57);
  fs::create_directories(C() / "Later");
  vyk::test::write_all(C() / "Later" / "made-later.txt", later);
  EXPECT_TRUE(vyk::test::wait_for([&] { return queued(later.size()); }, 30000))
      << "a listed file made later is not queued\n"
      << vyk::test::read_all(ServiceLogPath());
  // Watched changes.
  const std::string sized = vyk::test::random_bytes(54321, 9);
  vyk::test::write_all(docs / "Sub" / "New File.TXT", sized);
  fs::rename(docs / "rename.txt", docs / "Renamed.TXT");
  fs::remove(docs / "gone.txt");
  for (const char* t : {"~x.doc", "a.tmp", "b.ab~"}) vyk::test::write_all(docs / t, "temporary");
  vyk::test::write_all(docs / "brief.txt", "created and deleted before the save");
  fs::remove(docs / "brief.txt");
  // A folder stands at one target's place on the real volume. Sizes no
  // other entry has: the run must not start before both are queued, or the
  // folder is not one run's.
  vyk::test::write_all(bad / "ok.txt", std::string(7001, 'o'));
  vyk::test::write_all(bad / "conflict.txt", std::string(7002, 'c'));
  fs::create_directories(Real() / "Bad" / "conflict.txt");
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        const auto q = QueueSizes(*client);
        for (uint64_t size : {54321, 7001, 7002})
          if (std::find(q.begin(), q.end(), size) == q.end()) return false;
        return true;
      },
      60000))
      << "the queue has no entry of the new file's size, or not both of the failing folder's";

  const fs::path first = top_ / "save1.out";
  pid_t pid = HostApiWithEvents("StartFMSaveOperation", first);
  std::vector<Progress> run = WaitForSaveRun(pid, first);
  EXPECT_NE(vyk::test::read_all(first).find("hr 0x00000000"), std::string::npos)
      << vyk::test::read_all(first);
  {
    int queue_changed = 0, entries = 0, failed = 0, brief = 0;
    std::u16string total;
    int32_t count = -1, last_index = 0;
    for (const Progress& p : run) {
      if (p.kind == 11) {
        ++queue_changed;
        EXPECT_EQ(p.task, u"Save Files Queue has been changed");
      } else if (p.kind == 12 && p.tasks == 0 && p.current == 0) {
        total = p.task;
      } else if (p.kind == 12 && p.tasks > 0) {
        ++entries;
        if (count < 0) count = p.tasks;
        EXPECT_EQ(p.tasks, count);
        EXPECT_EQ(p.current, last_index + 1) << "indices not counted across the run";
        last_index = p.current;
        EXPECT_EQ(p.task, total);
        EXPECT_EQ(p.item.rfind(u"\\\\.\\83D7190E379A8418258E9BB516CD810F\\", 0), 0u)
            << vyk::u8(p.item);
        brief += p.item.ends_with(u"\\Docs\\brief.txt");
      } else if (p.kind == 13) {
        ++failed;
        EXPECT_EQ(p.task, u"Commit file operation failed");
        EXPECT_NE(p.current, 0) << "no error code";
        EXPECT_NE(vyk::u8(p.item).find("conflict.txt"), std::string::npos) << vyk::u8(p.item);
      }
    }
    EXPECT_GT(queue_changed, 0);
    EXPECT_FALSE(total.empty());
    EXPECT_GT(std::stoull(vyk::u8(total)), 54321u);
    EXPECT_EQ(entries, count);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(brief, 1) << "a file created and deleted is not one entry";
    EXPECT_EQ(run.back().task, total) << "the closing record";
  }
  // The rolled-back folder is queued again; the rest is on the real volume.
  EXPECT_FALSE(QueueSizes(*client).empty());
  EXPECT_FALSE(fs::exists(Real() / "Bad" / "ok.txt"))
      << "a failed folder was not rolled back whole";
  EXPECT_TRUE(vyk::test::read_all(Real() / "Docs" / "Sub" / "New File.TXT") == sized);
  EXPECT_TRUE(vyk::test::read_all(Real() / "Data" / "keep-me.txt") == keep)
      << "the single file is not saved";
  EXPECT_TRUE(vyk::test::read_all(Real() / "Later" / "made-later.txt") == later)
      << "the file made later is not saved";

  // After a saved file, "Save all changes" is refused with message 83.
  auto messages = [&] {
    std::vector<Variant> outs;
    Call(*client, "GetMessageList",
         {vyk::test::i4_array({static_cast<LONG>(0x80000004)}), Variant::i8(0)}, &outs);
    return !outs.empty() && outs[0]->vt & VT_ARRAY && outs[0]->parray
               ? outs[0]->parray->rgsabound[0].cElements
               : 0u;
  };
  const ULONG messages_before = messages();
  ASSERT_EQ(Call(*client, "ChangeProductState",
                 {vyk::test::i4_array({20106}), vyk::test::bstr_array({u"1"})}),
            S_OK);
  EXPECT_TRUE(vyk::test::wait_for([&] { return messages() == messages_before + 1; }, 30000));
  EXPECT_TRUE(vyk::test::wait_for([&] { return ProductState(*client, 20106) == u"0"; }, 30000));
  EXPECT_NE(vyk::test::read_all(ServiceLogPath())
                .find("\"Save all changes\" was rejected, because it is incompatible "
                      "with use of File Auto Saving feature."),
            std::string::npos);

  // A service stop during a save cancels it: no folder of the run is half
  // saved, nothing is left staged, and the next start queues it again.
  // The stop comes while the folder's whole tree is copied as one entry;
  // the cancel is looked at after it.
  const fs::path many = docs / "Many";
  constexpr int kFiles = 60;
  std::map<fs::path, std::string> written;
  std::vector<std::string> parts;
  // A save that ends before the stop reaches it proves nothing: the next
  // try adds a larger batch, until a stop lands mid-save.
  bool cancelled = false;
  for (int attempt = 0; attempt < 4 && !cancelled; ++attempt) {
    if (attempt > 0) {
      client = ConnectWithEvents(sink);  // starts the service again
      ASSERT_TRUE(client);
    }
    for (int n = 0; n < (4 << attempt); ++n) {
      const std::string part =
          std::string(1, char('A' + n % 26)) + std::to_string(attempt) + "_" + std::to_string(n);
      parts.push_back(part);
      fs::create_directories(many / part);
      for (int i = 0; i < kFiles; ++i) {
        const fs::path f = many / part / ("f" + std::to_string(i) + ".bin");
        written[f] =
            vyk::test::random_bytes(4096 + i, static_cast<unsigned>(i + 100 * n + 10000 * attempt));
        vyk::test::write_all(f, written[f]);
      }
    }
    // Until the watcher has queued them all (or reloaded after an overflow).
    size_t queued = 0;
    EXPECT_TRUE(vyk::test::wait_for(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          const size_t now = QueueSizes(*client).size();
          if (now == 0 || now != queued) return queued = now, false;
          return true;
        },
        60000));
    const fs::path second = top_ / ("save2-" + std::to_string(attempt) + ".out");
    pid = HostApiWithEvents("StartFMSaveOperation", second);
    ASSERT_TRUE(vyk::test::wait_for(
        [&] {
          for (const Progress& p : PrintedProgress(second))
            if (p.kind == 12 && p.current > 0) return true;
          return false;
        },
        120000))
        << vyk::test::read_all(second);
    client.reset();
    const auto stop_began = std::chrono::steady_clock::now();
    StopService();
    const double stop_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_began).count();
    std::fprintf(stderr, "the service stopped %.1f s after the stop request\n", stop_s);
    EXPECT_LT(stop_s, 30.0);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    run = PrintedProgress(second);
    int32_t count = 0, reached = 0;
    for (const Progress& p : run)
      if (p.kind == 12 && p.tasks > 0) count = p.tasks, reached = p.current;
    cancelled = reached < count;
    if (!cancelled)
      std::fprintf(stderr, "the save of try %d ran to its end before the stop\n", attempt);
  }
  ASSERT_TRUE(cancelled) << "no stop landed in the middle of a save";
  EXPECT_NE(vyk::test::read_all(ServiceLogPath()).find("Cancelling file queue due to Stop"),
            std::string::npos);
  auto staged = [](const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename().string().rfind(".~vyktx.", 0) == 0)
        found.push_back(it->path().string());
    return found;
  };
  // The real volume as the next start sees it.
  sink = std::make_shared<RecordingSink>();
  client = ConnectWithEvents(sink);
  ASSERT_TRUE(client);
  EXPECT_TRUE(vyk::test::wait_for([&] { return QueueSizes(*client).size() > 0; }, 60000))
      << "the next start did not find the unsaved changes";
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(Real() / "Docs"); }, 30000));
  EXPECT_EQ(staged(Real()), std::vector<std::string>{});
  for (const std::string& part : parts) {
    int there = 0;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path f = many / part / ("f" + std::to_string(i) + ".bin");
      const fs::path r = Real() / "Docs" / "Many" / part / f.filename();
      if (!fs::exists(r)) continue;
      ++there;
      EXPECT_TRUE(vyk::test::read_all(r) == written[f]) << r << " is half written";
    }
    EXPECT_TRUE(there == 0 || there == kFiles)
        << part << ": " << there << " of " << kFiles << " saved";
  }
  // A whole save of what is queued now.
  const fs::path third = top_ / "save3.out";
  pid = HostApiWithEvents("StartFMSaveOperation", third);
  WaitForSaveRun(pid, third, 600000);

  // The session's view, temporary files left out, against the real volume
  // after the discarding restart.
  const fs::path copy = top_ / "docs-copy";
  ASSERT_EQ(sh("cp -a '" + docs.string() + "' '" + copy.string() + "'"), 0);
  client.reset();
  StopService();
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(Status().ProtectionState, 0u);
  ASSERT_EQ(sh("python3 -c '"
               "import filecmp, sys\n"
               "def walk(d, at):\n"
               "    for n in d.left_only + d.right_only + d.diff_files + d.funny_files + "
               "d.common_funny:\n"
               "        print(at + n)\n"
               "    for n, s in sorted(d.subdirs.items()):\n"
               "        walk(s, at + n + \"/\")\n"
               "walk(filecmp.dircmp(sys.argv[1], sys.argv[2], ignore=[\"~x.doc\", \"a.tmp\", "
               "\"b.ab~\"]), \"\")' '" +
                   copy.string() + "' '" + docs.string() + "'",
               &out),
            0)
      << out;
  EXPECT_EQ(out, "") << "differences between the session's folder and the saved one";
  for (const char* t : {"~x.doc", "a.tmp", "b.ab~", "brief.txt", "gone.txt", "rename.txt"})
    EXPECT_FALSE(fs::exists(docs / t)) << t;
  EXPECT_EQ(vyk::test::read_all(docs / "Renamed.TXT"), "renamed in the session");
  EXPECT_EQ(staged(C()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(bad / "ok.txt")) << "a folder with a failed target was saved in part";
  EXPECT_TRUE(fs::is_directory(bad / "conflict.txt"));
  EXPECT_TRUE(vyk::test::read_all(C() / "Data" / "keep-me.txt") == keep)
      << "the single file is lost at the restart";
  EXPECT_TRUE(vyk::test::read_all(C() / "Later" / "made-later.txt") == later);
}

// Saving out of sessions, round after round: the machine is protected from
// its boot, so every restart discards. Each round changes a 1 MiB file
// listed alone and makes a listed file its session began without; one save
// puts both byte for byte on the real volume, and the restart after it
// finds them on C: with every file of the earlier rounds.
TEST_F(ServiceVirtualMode, EveryRoundsSaveOutlivesItsDiscardingRestart) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  const int rounds = vyk::test::rounds(20, 2);
  auto made_later = [](int r) { return "made-later-" + std::to_string(r) + ".txt"; };
  std::string names = "C:\\Data\\keep-me.txt", flags = "true";
  for (int r = 0; r < rounds; ++r) names += ",C:\\Later\\" + made_later(r), flags += ",true";
  std::string out = HostApi("SetFileList i4:3 'bstr[]:" + names + "' 'bool[]:" + flags + "'");
  ASSERT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
  {
    auto sink = std::make_shared<RecordingSink>();
    auto client = ConnectWithEvents(sink);
    ASSERT_TRUE(client);
    ASSERT_EQ(Call(*client, "SetProtectionStatus",
                   {Variant::i4(1), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
              S_OK);
    // The disk cache is written first: a limit for a hang only.
    ASSERT_TRUE(WaitForProgress(*sink, 1, 1200000)) << vyk::test::read_all(ServiceLogPath());
    ASSERT_EQ(LastItem(*sink), u"Virtual Mode started successfully");
  }
  ASSERT_TRUE(StopService());
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());

  std::vector<std::string> laters;
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    ASSERT_NE(Status().ProtectionState, 0u) << "the boot is not protected";
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(Real() / "Karvesto"); }, 60000))
        << vyk::test::read_all(ServiceLogPath());
    const std::string keep = vyk::test::random_bytes(1 << 20, 100 + r);
    laters.push_back(vyk::test::random_bytes(4000 + r, 200 + r));
    fs::create_directories(C() / "Data");
    vyk::test::write_all(C() / "Data" / "keep-me.txt", keep);
    fs::create_directories(C() / "Later");
    vyk::test::write_all(C() / "Later" / made_later(r), laters.back());
    vyk::test::write_all(C() / "Later" / "unlisted.txt", "the session's own");
    ASSERT_TRUE(vyk::test::wait_for(
        [&] {
          const auto q = QueueSizes(*client);
          return std::find(q.begin(), q.end(), keep.size()) != q.end() &&
                 std::find(q.begin(), q.end(), laters.back().size()) != q.end();
        },
        60000))
        << "not both queued\n"
        << vyk::test::read_all(ServiceLogPath());
    const fs::path printed = top_ / ("save" + std::to_string(r) + ".out");
    WaitForSaveRun(HostApiWithEvents("StartFMSaveOperation", printed), printed);
    EXPECT_NE(vyk::test::read_all(printed).find("hr 0x00000000"), std::string::npos)
        << vyk::test::read_all(printed);
    EXPECT_TRUE(vyk::test::read_all(Real() / "Data" / "keep-me.txt") == keep)
        << "the single file is not on the real volume";
    EXPECT_TRUE(vyk::test::read_all(Real() / "Later" / made_later(r)) == laters.back())
        << "the file made later is not on the real volume";
    client.reset();
    ASSERT_TRUE(StopService());
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    ASSERT_NO_FATAL_FAILURE(Boot());
    EXPECT_FALSE(fs::exists(C() / "Later" / "unlisted.txt")) << "the restart did not discard";
    EXPECT_TRUE(vyk::test::read_all(C() / "Data" / "keep-me.txt") == keep)
        << "the single file is lost at the restart";
    for (int k = 0; k <= r; ++k)
      EXPECT_TRUE(vyk::test::read_all(C() / "Later" / made_later(k)) == laters[k])
          << made_later(k) << " is lost at the restart";
    if (HasFailure()) break;
  }
}

}  // namespace
