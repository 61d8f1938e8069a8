// Signed updates in a session lock: the virtualization driver protects C:,
// the service installs an update, and command 11 copies the update files
// past the virtualization, so that they outlast the restart that drops the
// session's changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "service/protection/virtualization/tests/service_machine.h"
#include "tests/support/com.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using vyk::com::Variant;
using vyk::test::CommServer;
using vyk::test::RecordingSink;

constexpr char kHost[] = "comm.karvesto.net";
constexpr char kChannel[] = "3.2-b3";
constexpr LONG kSuccessful = -65527;  // "SuccessfulUpdate"
constexpr vyk::com::DISPID kProgress = 4;

class UpdateSessionLock : public vyksystem::e2e::ServiceMachine {
 protected:
  void TearDown() override {
    if (HasFailure() && !top_.empty())
      std::fprintf(stderr, "---- service log\n%s\n", vyk::test::read_all(LogPath()).c_str());
    BootedMachine::TearDown();
  }
  std::string LogPath() const { return (dir_ / "logs" / "service.log").string(); }
  fs::path Real() const { return dir_ / "mnt" / ".volumes" / "83D7190E379A8418258E9BB516CD810F"; }
  static std::string Sha(const fs::path& file) {
    int st = -1;
    std::string out = vyk::test::run_command("sha256sum '" + file.string() + "' 2>/dev/null", &st);
    return st == 0 ? out.substr(0, 64) : "";
  }
  std::u16string Product(vyk::com::Client& c, LONG feature) {
    std::vector<Variant> outs;
    EXPECT_EQ(Call(c, "GetProductState", {vyk::test::i4_array({feature})}, &outs), S_OK);
    const auto t =
        outs.size() > 1 ? vyk::test::texts(*outs[1].get()) : std::vector<std::u16string>{};
    return t.empty() ? u"" : t[0];
  }
  // DownloadUpdates, waited for by the stored success time.
  bool Check(vyk::com::Client& c) {
    const std::u16string before = Product(c, kSuccessful);
    EXPECT_EQ(Call(c, "DownloadUpdates", {}), S_OK);
    return vyk::test::wait_for(
        [&] {
          const std::u16string now = Product(c, kSuccessful);
          return now != before && now != u"0";
        },
        300000);
  }
  size_t Gets(const std::string& file) {
    size_t n = 0;
    for (const auto& e : server_.Log())
      n += e["path"].asString() == "/1/b/" + std::string(kChannel) + "/" + file;
    return n;
  }

  CommServer server_;
};

TEST_F(UpdateSessionLock, CommittedUpdateFilesOutlastTheDiscardingRestart) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_EQ(server_.Start(top_ / "commserver", ""), "");
  server_.Install(dir_, {kHost});
  fs::create_directories(C() / "Karvesto");
  fs::create_directories(C() / "Windows" / "Temp");
  fs::create_directories(dir_ / "logs");
  std::string out;
  ASSERT_EQ(
      vyk::test::sh(
          Tool("vyk-reg") +
              " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ 'C:\\Karvesto' && " +
              Tool("vykmon") + " -install yes -log '" + (dir_ / "logs" / "install.log").string() +
              "' -srvlog '" + LogPath() + "' -srverrlevel 7 2>&1",
          &out),
      0)
      << out;
  auto sink = std::make_shared<RecordingSink>();
  auto client = Connect();
  ASSERT_TRUE(client);
  uint32_t cookie = 0;
  ASSERT_EQ(
      client->advise(*vyk::guid_parse(std::string_view("{13D878FC-DEAA-4971-B321-5D5046F2B38D}")),
                     sink, &cookie),
      S_OK);
  ASSERT_EQ(Call(*client, "ChangeProductState",
                 {vyk::test::i4_array({1, 13, 4}),
                  vyk::test::bstr_array({vyk::u16(kHost), vyk::u16(kHost), u"0"})}),
            S_OK);

  // The session lock.
  ASSERT_EQ(Call(*client, "SetProtectionStatus",
                 {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            S_OK);
  ASSERT_TRUE(sink->wait_count(kProgress, 1, 1200000));
  std::u16string item;
  for (auto& e : sink->events())
    if (e.id == kProgress && e.args.size() == 6 && e.args[5]->vt == VT_BSTR)
      item = std::u16string(e.args[5]->bstrVal, SysStringLen(e.args[5]->bstrVal));
  ASSERT_EQ(item, u"Virtual Mode started successfully");

  // The update, installed in the session, and its files past it.
  Json::Value c;
  c["op"] = "update_container";
  c["channel"] = kChannel;
  c["revision"] = 3;
  Json::Value r;
  r["id"] = 0, r["kind"] = 1, r["text"] = kChannel;
  c["records"].append(r);
  const std::string image = server_.Control(c)["sha256"].asString();
  vyk::test::update_list(server_, kChannel, {3}, {});
  ASSERT_TRUE(Check(*client));
  ASSERT_EQ(Sha(C() / "Karvesto" / "Data" / "vykmon.upd"), image);
  EXPECT_TRUE(vyk::test::wait_for(
      [&] { return Sha(Real() / "Karvesto" / "Data" / "vykmon.upd") == image; }, 120000))
      << "the update file did not reach the real volume";
  const size_t downloads = Gets("3.upd.bz2");
  EXPECT_EQ(downloads, 1u);

  // The restart drops the session; the committed files stay.
  vyk::test::write_all(C() / "session.txt", "dropped");
  client.reset();
  StopService();
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(fs::exists(C() / "session.txt")) << "the restart kept the session";
  EXPECT_EQ(Sha(C() / "Karvesto" / "Data" / "vykmon.upd"), image);
  // The folder made on the real volume lets no other user in.
  const std::string data = (C() / "Karvesto" / "Data").string();
  for (const std::string& cmd :
       {"cat '" + data + "/vykmon.upd' >/dev/null", "sh -c 'echo x > \"" + data + "/vykmon.upd\"'",
        "sh -c 'echo x > \"" + data + "/other\"'"}) {
    int st = -1;
    vyk::test::run_command("setpriv --reuid 65534 --regid 65534 --clear-groups " + cmd + " 2>&1",
                           &st);
    EXPECT_NE(st, 0) << cmd;
  }

  // The next check finds it current and downloads nothing.
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_EQ(Call(*client, "ChangeProductState",
                 {vyk::test::i4_array({1, 13, 4}),
                  vyk::test::bstr_array({vyk::u16(kHost), vyk::u16(kHost), u"0"})}),
            S_OK);
  ASSERT_TRUE(Check(*client));
  EXPECT_EQ(Gets("3.upd.bz2"), downloads);
  EXPECT_EQ(Sha(C() / "Karvesto" / "Data" / "vykmon.upd"), image);
  client.reset();
  StopService();
}

}  // namespace
