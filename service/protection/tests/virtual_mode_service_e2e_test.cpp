// Virtual mode switched through the automation interface on a booted
// machine: the driver installed, the core service started by its first
// client, a small memory setting so that the disk cache fits a small disk.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "service/protection/tests/service_machine.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "platform/win/registry/regstore.h"
#include "tests/support/com.h"
#include "tests/support/run.h"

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
        std::fprintf(stderr, "---- %s\n%s\n", e.path().c_str(), vyk::test::read_all(e.path()).c_str());
    }
    BootedMachine::TearDown();
  }
  // The product on C: and the service installed (stopped; its first
  // client starts it); snapprov is the restore provider that records
  // what is excluded from snapshots.
  void InstallProduct() {
    fs::create_directories(C() / "Karvesto");
    fs::create_directories(C() / "Snap Prov");
    fs::create_directories(dir_ / "logs");
    fs::copy_file(vyk::test::bin_dir() + "/snapprov", C() / "Snap Prov" / "snapprov.exe");
    std::string out;
    ASSERT_EQ(sh(Tool("vyk-reg") + " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ 'C:\\Karvesto' && " +
                     Tool("vyk-reg") +
                     " set 'HKLM\\Software\\Karvesto\\Restore\\{snapprov}' SVC.Exclude SZ '\"C:\\Snap Prov\\snapprov.exe\" /E %1' 2>&1",
                 &out),
              0)
        << out;
    ASSERT_EQ(sh(Tool("vykmon") + " -install yes -log '" + (dir_ / "logs" / "install.log").string() + "' -srvlog '" +
                     ServiceLogPath() + "' -srverrlevel 7 2>&1",
                 &out),
              0)
        << out;
  }
  std::string ServiceLogPath() const { return (dir_ / "logs" / "service.log").string(); }
  static std::u16string LastItem(RecordingSink& sink) {
    std::u16string item;
    for (auto& e : sink.events())
      if (e.id == kProgress && e.args.size() == 6 && e.args[5]->vt == VT_BSTR)
        item = std::u16string(e.args[5]->bstrVal, SysStringLen(e.args[5]->bstrVal));
    return item;
  }
};

TEST_F(ServiceVirtualMode, SessionLockThroughTheAutomationInterfaceEndsAtTheRestart) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  auto client = Connect();
  ASSERT_TRUE(client);
  const GUID events = *vyk::guid_parse(std::string_view("{13D878FC-DEAA-4971-B321-5D5046F2B38D}"));
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(client->advise(events, sink, &cookie), S_OK);
  std::vector<Variant> outs;
  ASSERT_EQ(Call(*client, "GetProductState", {vyk::test::i4_array({20102})}, &outs), S_OK);
  EXPECT_EQ(vyk::test::texts(*outs[1].get()), std::vector<std::u16string>{u"0"});

  vyk::test::write_all(C() / "before.txt", "kept");
  ASSERT_EQ(Call(*client, "SetProtectionStatus", {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            S_OK);
  ASSERT_TRUE(sink->wait_count(kProgress, 1, 600000)) << vyk::test::read_all(ServiceLogPath());
  EXPECT_EQ(LastItem(*sink), u"Virtual Mode started successfully") << vyk::test::read_all(ServiceLogPath());
  EXPECT_TRUE(sink->wait_count(kConfigurationChanged, 1, 30000));
  outs.clear();
  ASSERT_EQ(Call(*client, "GetProductState", {vyk::test::i4_array({20102})}, &outs), S_OK);
  EXPECT_EQ(vyk::test::texts(*outs[1].get()), std::vector<std::u16string>{u"1"});
  EXPECT_NE(Status().ProtectionState, 0u);

  // The cache is kept out of the providers' snapshots, by its device path.
  EXPECT_TRUE(std::regex_search(vyk::test::read_all(C() / "Snap Prov" / "calls.log"),
                                std::regex(R"("/E", "\\\\Device\\\\HarddiskVolume[0-9]+\\\\Karvesto\\\\Vyksystem\.cch")")))
      << vyk::test::read_all(C() / "Snap Prov" / "calls.log");

  // The stage lines in order.
  const std::string log = vyk::test::read_all(ServiceLogPath());
  size_t at = 0;
  for (int stage : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 17, 18, 19, 21, 22}) {
    const size_t next = log.find("SetProtectionStatus: stage " + std::to_string(stage) + "\r\n", at);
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
               "p, c, f, r, lo, hi = 50, 0, int(sys.argv[1]), (" + std::to_string(kMemoryMiB) + " << 20) + (2 << 20), 512 << 20, (1 << 64) - 1\n"
               "a = c + f\n"
               "w = 0 if r >= a else max(lo, min(hi, (a - r) // 100 * p)) // 4096 * 4096\n"
               "print(w)' " + std::to_string(free_now),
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
  ASSERT_EQ(Call(*client, "SetProtectionStatus", {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            S_OK);
  ASSERT_TRUE(sink->wait_count(kProgress, 2, 60000));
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
  EXPECT_TRUE(vyk::test::wait_for([&] { return !fs::exists(C() / "Karvesto" / "Vyksystem.cch"); }, 30000));
  EXPECT_EQ(mount_real(&letter), S_OK);
  EXPECT_EQ(letter, 'C');
  EXPECT_FALSE(fs::exists(real / "before.txt"));
  EXPECT_EQ(Call(*client, "DismountRealPartition", {}), S_OK);

  // Protection from the next boot with a restart allowed and a reason: the
  // reason is a message (as text), the machine restarts by itself and comes
  // up protected; off with a restart brings it back unprotected.
  auto boots = [&] { return vyk::test::count_of(vyk::test::read_all(dir_ / "log" / "machine.out"), "booted "); };
  auto switch_and_wait_restart = [&](int32_t status, const std::u16string& reason) {
    auto seen = std::make_shared<RecordingSink>();
    uint32_t c = 0;
    ASSERT_EQ(client->advise(events, seen, &c), S_OK);
    const int before = boots();
    ASSERT_EQ(Call(*client, "SetProtectionStatus", {Variant::i4(status), Variant::i4(-1), Variant::bstr(reason), Variant::i4(1)}),
              S_OK);
    ASSERT_TRUE(seen->wait_count(kProgress, 1, 600000)) << vyk::test::read_all(ServiceLogPath());
    EXPECT_EQ(LastItem(*seen), u"Virtual Mode started successfully");
    client.reset();
    ASSERT_TRUE(vyk::test::wait_for([&] { return boots() > before; }, 120000))
        << vyk::test::read_all(dir_ / "log" / "machine.out") << vyk::test::read_all(ServiceLogPath());
    client = Connect();
    ASSERT_TRUE(client);
  };
  ASSERT_NO_FATAL_FAILURE(switch_and_wait_restart(1, u"update <b>now</b> & then"));
  EXPECT_EQ(Status().ProtectionState, vyksystem::kProtectedSinceStart);
  outs.clear();
  ASSERT_EQ(Call(*client, "GetProductState", {vyk::test::i4_array({20100})}, &outs), S_OK);
  EXPECT_EQ(vyk::test::texts(*outs[1].get()), std::vector<std::u16string>{u"1"});
  EXPECT_NE(vyk::test::read_all(ServiceLogPath()).find(": `update &lt;b&gt;now&lt;/b&gt; &amp; then`, 2678400000, 20001"),
            std::string::npos)
      << "the reason is no message, or not as text";
  ASSERT_NO_FATAL_FAILURE(switch_and_wait_restart(0, u""));
  EXPECT_EQ(Status().ProtectionState, 0u);
  client.reset();
  StopService();
}

}  // namespace
