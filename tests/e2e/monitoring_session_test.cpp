// The monitoring engine during a session lock, on a booted machine with the
// virtualization driver and the core monitoring stand-in: the options a
// session lock switches on before the protection switch, and a stop that
// leaves the driver's data in place. The stand-in's request log is read by
// the tests' Python reader.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peers/control_client.h"
#include "peers/install.h"
#include "platform/base/guid.h"
#include "platform/com/client.h"
#include "platform/win/paths/drives.h"
#include "service/protection/virtualization/tests/service_machine.h"
#include "tests/e2e/request_reader.h"
#include "tests/support/com.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using vyk::com::Variant;
using vyk::test::RecordingSink;

constexpr vyk::com::DISPID kProgress = 4;

class MonitoringSessionLock : public vyksystem::e2e::ServiceMachine {
 protected:
  void TearDown() override {
    if (HasFailure() && !top_.empty())
      std::fprintf(stderr, "---- service log\n%s\n", vyk::test::read_all(LogPath()).c_str());
    BootedMachine::TearDown();
  }
  std::string LogPath() const { return (dir_ / "logs" / "service.log").string(); }

  // Installs the stand-ins, boots, installs the service (its log at level
  // 7) and connects a client advised on its events. The engine has started
  // when it returns.
  void StartService(const std::shared_ptr<RecordingSink>& sink,
                    std::unique_ptr<vyk::com::Client>* client) {
    std::string error;
    ASSERT_TRUE(
        vyk::peers::install_peers(dir_, fs::path(VYK_BINARY_DIR_PATH) / "lib", true, &error))
        << error;
    ASSERT_NO_FATAL_FAILURE(Boot());
    fs::create_directories(C() / "Karvesto");
    fs::create_directories(C() / "Windows" / "Temp");
    fs::create_directories(dir_ / "logs");
    std::string out;
    ASSERT_EQ(vyk::test::sh(Tool("vyk-reg") +
                                " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                                "'C:\\Karvesto' && " +
                                Tool("vykmon") + " -install yes -log '" +
                                (dir_ / "logs" / "install.log").string() + "' -srvlog '" +
                                LogPath() + "' -srverrlevel 7 2>&1",
                            &out),
              0)
        << out;
    *client = Connect();
    ASSERT_TRUE(*client);
    uint32_t cookie = 0;
    ASSERT_EQ((*client)->advise(
                  *vyk::guid_parse(std::string_view("{13D878FC-DEAA-4971-B321-5D5046F2B38D}")),
                  sink, &cookie),
              S_OK);
    ASSERT_TRUE(vyk::test::wait_for(
        [&] { return Join(Requests()).find("group EXCLUDED_FILES") != std::string::npos; }, 120000))
        << Join(Requests()) << vyk::test::read_all(LogPath());
  }

  // The decoded request log of the stand-in.
  std::vector<std::string> Requests() {
    std::string raw;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "requests"}, &raw)) << raw;
    const fs::path script = top_ / "reader.py", input = top_ / "requests.txt";
    std::ofstream(script) << e2e::kRequestReaderPy;
    std::ofstream(input) << raw;
    std::istringstream in(vyk::test::run_command("python3 '" + script.string() + "' '" +
                                                 input.string() + "' '" + VYK_SOURCE_DIR_PATH +
                                                 "' 2>&1"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> Since(size_t from) {
    std::vector<std::string> r = Requests();
    return from < r.size() ? std::vector<std::string>(r.begin() + static_cast<long>(from), r.end())
                           : std::vector<std::string>{};
  }
  static std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + "\n";
    return out;
  }
  static size_t Find(const std::vector<std::string>& v, const std::string& head) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i].rfind(head, 0) == 0) return i;
    return std::string::npos;
  }
  static std::u16string LastItem(RecordingSink& sink) {
    std::u16string item;
    for (auto& e : sink.events())
      if (e.id == kProgress && e.args.size() == 6 && e.args[0]->lVal != 1 &&
          e.args[5]->vt == VT_BSTR && e.args[5]->bstrVal)
        item = std::u16string(e.args[5]->bstrVal, SysStringLen(e.args[5]->bstrVal));
    return item;
  }
};

TEST_F(MonitoringSessionLock, ASessionLockSwitchesTheDriverAndItsStopLeavesTheData) {
  auto sink = std::make_shared<RecordingSink>();
  std::unique_ptr<vyk::com::Client> client;
  ASSERT_NO_FATAL_FAILURE(StartService(sink, &client));

  // The session lock: options 7 and 26 on before the protection switch.
  size_t from = Requests().size();
  ASSERT_EQ(Call(*client, "SetProtectionStatus",
                 {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            S_OK);
  ASSERT_TRUE(vyk::test::wait_for([&] { return !LastItem(*sink).empty(); }, 1200000));
  ASSERT_EQ(LastItem(*sink), u"Virtual Mode started successfully");
  std::vector<std::string> r = Since(from);
  const size_t seven = Find(r, "opt 7 1"), twenty_six = Find(r, "opt 26 1");
  ASSERT_NE(seven, std::string::npos) << Join(r);
  ASSERT_NE(twenty_six, std::string::npos) << Join(r);
  EXPECT_LT(seven, twenty_six);
  const std::string log = vyk::test::read_all(LogPath());
  const size_t sent = log.find("SetProtectionStatus: stage 7"),
               locked = log.find("SetProtectionStatus: stage 13");
  ASSERT_NE(sent, std::string::npos) << log;
  ASSERT_NE(locked, std::string::npos) << log;
  EXPECT_LT(sent, locked) << "the options come before the driver's switch";

  // The session's hidden mount of the real partition reaches the driver's
  // environment as the direct volume's device, and so does a caller's mount
  // of it, which is handed the same letter.
  const std::string shadow = "SHADOWPARTITION=\\DEVICE\\D1C1729C-E0F5-434E-8F45-903721BD551F";
  auto env_with_shadow = [&](size_t since) {
    for (const std::string& line : Since(since))
      if (line.rfind("env ", 0) == 0 && line.find(shadow) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(vyk::test::wait_for([&] { return env_with_shadow(from); }, 60000))
      << Join(Since(from)) << vyk::test::read_all(LogPath());
  EXPECT_EQ(vyk::test::read_all(LogPath()).find("no device for"), std::string::npos);
  from = Requests().size();
  std::vector<Variant> o;
  ASSERT_EQ(Call(*client, "MountRealPartition", {Variant::ui1(0), Variant()}, &o), S_OK);
  ASSERT_FALSE(o.empty());
  EXPECT_GE(o[0]->bVal, 'B');
  ASSERT_TRUE(vyk::test::wait_for([&] { return env_with_shadow(from); }, 60000))
      << Join(Since(from));
  EXPECT_EQ(Call(*client, "DismountRealPartition", {}), S_OK);
  // The letter is the service's own: the machine's table has none, and an
  // unprivileged user can neither give the letter a device of the machine
  // nor move or remove the direct volume's name it is taken from.
  const char16_t letter[] = {static_cast<char16_t>(o[0]->bVal), u':', 0};
  EXPECT_TRUE(vyk::win::global_dos_device_targets(letter).empty());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int refused = 0;
    if (vyk::win::set_global_dos_device(letter, u"\\Device\\HarddiskVolume1") != 0) refused |= 1;
    if (vyk::win::set_global_dos_device(u"83D7190E379A8418258E9BB516CD810F",
                                        u"\\Device\\HarddiskVolume1") != 0)
      refused |= 2;
    if (vyk::win::remove_global_dos_device(u"83D7190E379A8418258E9BB516CD810F") != 0) refused |= 4;
    _exit(refused);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "bit 1: the letter, 2: the name moved, 4: the name removed";
  EXPECT_TRUE(vyk::win::global_dos_device_targets(letter).empty());
  EXPECT_EQ(vyk::win::global_dos_device_targets(u"83D7190E379A8418258E9BB516CD810F"),
            std::vector<std::u16string>{u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F"});

  // A stop during the session lock switches collection off and leaves the
  // driver's data.
  std::string before;
  ASSERT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "state"}, &before)) << before;
  client.reset();
  from = Requests().size();
  ASSERT_TRUE(StopService());
  r = Since(from);
  EXPECT_NE(Find(r, "opt 1 0"), std::string::npos) << Join(r);
  EXPECT_EQ(Find(r, "data "), std::string::npos) << Join(r);
  for (const std::string& line : r)
    EXPECT_EQ(line.rfind("opt ", 0) == 0, line == "opt 1 0") << Join(r);
  std::string after;
  ASSERT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "state"}, &after)) << after;
  auto data_rows = [](const std::string& state) {
    std::string rows;
    std::istringstream in(state);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("data ", 0) == 0) rows += l + "\n";
    return rows;
  };
  EXPECT_EQ(data_rows(after), data_rows(before));
}

// Trust mode A switched off while B is off: the engine has the real
// partition dismounted once, after the change, and the letter a caller
// mounted it under is gone.
TEST_F(MonitoringSessionLock, TrustModeOffDismountsTheRealPartitionOnce) {
  auto sink = std::make_shared<RecordingSink>();
  std::unique_ptr<vyk::com::Client> client;
  ASSERT_NO_FATAL_FAILURE(StartService(sink, &client));
  ASSERT_EQ(Call(*client, "SetProtectionStatus",
                 {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            S_OK);
  ASSERT_TRUE(vyk::test::wait_for([&] { return !LastItem(*sink).empty(); }, 1200000));
  ASSERT_EQ(LastItem(*sink), u"Virtual Mode started successfully");
  // The session's own hidden hold ends, and a caller's mount takes its
  // place under a letter of the machine: the one holder left.
  ASSERT_EQ(Call(*client, "DismountRealPartition", {}), S_OK);
  std::vector<Variant> o;
  ASSERT_EQ(Call(*client, "MountRealPartition", {Variant::ui1(0), Variant()}, &o), S_OK);
  ASSERT_FALSE(o.empty());
  const char letter = static_cast<char>(o[0]->bVal);
  ASSERT_NE(letter, 'C');
  const char16_t drive[] = {static_cast<char16_t>(letter), u':', 0};
  ASSERT_TRUE(WaitMounted(letter)) << letter;
  ASSERT_FALSE(vyk::win::global_dos_device_targets(drive).empty());

  auto change = [&](const char16_t* a) {
    const size_t from = Requests().size();
    EXPECT_EQ(Call(*client, "ChangeProductState",
                   {vyk::test::i4_array({20215, 20200}), vyk::test::bstr_array({u"0", a})}),
              S_OK);
    const std::string sent = std::string("opt 2 ") + (a[0] == u'1' ? "1" : "0");
    EXPECT_TRUE(
        vyk::test::wait_for([&] { return Find(Since(from), sent) != std::string::npos; }, 60000))
        << Join(Since(from));
  };
  change(u"1");
  EXPECT_TRUE(WaitMounted(letter)) << "trust mode on keeps the mount";
  const size_t log_at = vyk::test::read_all(LogPath()).size();
  change(u"0");
  EXPECT_TRUE(WaitMounted(letter, false)) << letter;
  EXPECT_TRUE(vyk::test::wait_for(
      [&] { return vyk::win::global_dos_device_targets(drive).empty(); }, 30000));
  // A marker posted now is handled after every command the change posted.
  const size_t progress = sink->events().size();
  ASSERT_EQ(Call(*client, "PostMarker", {Variant::i4(31)}), S_OK);
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        const auto events = sink->events();
        for (size_t i = progress; i < events.size(); ++i)
          if (events[i].id == kProgress && events[i].args.size() == 6 &&
              events[i].args[4]->lVal == 31)
            return true;
        return false;
      },
      60000));
  const std::string log = vyk::test::read_all(LogPath()).substr(log_at);
  size_t dismounts = 0;
  for (size_t at = log.find("current SP mount count is"); at != std::string::npos;
       at = log.find("current SP mount count is", at + 1))
    ++dismounts;
  EXPECT_EQ(dismounts, 1u) << log;
}

}  // namespace
