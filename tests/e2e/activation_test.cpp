// The core service started on demand by its automation clients: the first
// connect starts it through vyk-scm, calls run in parallel, events reach
// every sink, stop disconnects everybody, and the next connect starts it
// again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/status.h"
#include "platform/com/hostapi_table.h"
#include "tests/e2e/e2e_fixture.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

using vyk::test::bin_dir;
using vyk::test::count_of;
using vyk::test::RecordingSink;
using vyk::test::run_command;
using vyk::test::ScHandle;
using vyk::test::wait_for;

constexpr LONG kSwitch = 20002;  // a stored feature, not a live value

// Holds every reader slot of an SQLite database in write-ahead-log mode (the
// lock bytes of its "-shm" file), as another process in the middle of a
// recovery would, so every statement on the file waits (SQLite retries for
// some ten seconds) until the lock goes.
class DatabaseLock {
 public:
  explicit DatabaseLock(const fs::path& file)
      : fd_(::open((file.string() + "-shm").c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 120 + 3;  // the read marks, after the write, checkpoint and recovery locks
    l.l_len = 5;
    // Not F_SETLKW: a reader of the service may hold a slot for a moment.
    held_ = fd_ >= 0 && vyk::test::wait_for([&] { return ::fcntl(fd_, F_SETLK, &l) == 0; }, 30000);
  }
  ~DatabaseLock() { Release(); }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the process's locks on the file
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

class ActivationTest : public MachineTest {
 protected:
  fs::path DatabaseFile() {
    for (const auto& e : fs::directory_iterator(product_))
      if (e.path().extension() == ".rdb") return e.path();
    return {};
  }
  // Lines of the service log that record a start of the method's body.
  int StartedCalls(const std::string& method) {
    std::istringstream in(ServiceLog());
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find("::" + method) != std::string::npos &&
           line.find("STARTED THREAD") != std::string::npos;
    return n;
  }
  HRESULT SetSwitch(vyk::com::Client& c, const char16_t* value) {
    return Call(c, "ChangeProductState",
                {vyk::test::i4_array({kSwitch}), vyk::test::bstr_array({value})});
  }
  // The machine has no core monitoring driver: at its first start the
  // engine turns Virus Guard off and announces it. Waits until those
  // announcements have gone out (a marker posted after them comes back), so
  // that sinks advised afterwards see only what the test causes.
  void SettleEngineFailure(vyk::com::Client& c) {
    ASSERT_TRUE(wait_for(
        [&] {
          std::vector<Variant> outs;
          if (Call(c, "GetProductState", {vyk::test::i4_array({-65504})}, &outs) != S_OK ||
              outs.size() != 2)
            return false;
          const auto t = vyk::test::texts(*outs[1].get());
          return t.size() == 1 && !t[0].empty();  // AVEngineFailPending is stored
        },
        60000))
        << ServiceLog();
    const GUID events =
        *vyk::guid_parse(std::string_view("{13D878FC-DEAA-4971-B321-5D5046F2B38D}"));
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(c.advise(events, sink, &cookie), S_OK);
    ASSERT_EQ(Call(c, "PostMarker", {Variant::i4(7)}), S_OK);
    constexpr vyk::com::DISPID kProgress = 4;
    ASSERT_TRUE(sink->wait_count(kProgress, 1));
    c.unadvise(cookie);
  }
  std::u16string GetSwitch(vyk::com::Client& c, HRESULT* hr) {
    std::vector<Variant> outs;
    *hr = Call(c, "GetProductState", {vyk::test::i4_array({kSwitch})}, &outs);
    auto texts =
        outs.size() == 2 ? vyk::test::texts(*outs[1].get()) : std::vector<std::u16string>{};
    return texts.size() == 1 ? texts[0] : u"<none>";
  }
};

TEST_F(ActivationTest, FirstConnectStartsTheServiceOnceAndEarlyClientsWait) {
  // A command-line client and three in-process ones all arrive while the
  // service is stopped; each waits for the handler and is served.
  int cli_status = -1;
  std::string cli_out;
  std::thread cli([&] {
    cli_out =
        run_command("'" + bin_dir() + "/vyk-hostapi' GetProductState i4[]:20002 2>&1", &cli_status);
  });
  std::atomic<int> served{0};
  std::vector<std::thread> early;
  for (int i = 0; i < 3; ++i)
    early.emplace_back([&] {
      auto c = Connect();
      std::vector<Variant> outs;
      if (c && Call(*c, "GetClientID", {}, &outs) == S_OK && outs.size() == 1 &&
          outs[0]->vt == VT_BSTR && SysStringLen(outs[0]->bstrVal) > 0)
        ++served;
    });
  cli.join();
  for (auto& t : early) t.join();

  EXPECT_EQ(cli_status, 0) << cli_out;
  EXPECT_EQ(cli_out.rfind("hr 0x00000000", 0), 0u) << cli_out;
  EXPECT_NE(cli_out.find("out 0 "), std::string::npos) << cli_out;
  EXPECT_NE(cli_out.find("out 1 "), std::string::npos) << cli_out;
  EXPECT_EQ(served.load(), 3);
  SERVICE_STATUS_PROCESS st{};
  EXPECT_TRUE(WaitForRunning(&st)) << "state " << st.dwCurrentState;
  EXPECT_GT(st.dwProcessId, 0u);
  EXPECT_EQ(count_of(ScmLog(), "starting VYKMONBL"), 1) << ScmLog();
}

TEST_F(ActivationTest, EightBlockingCallsAreServedInParallel) {
  auto first = Connect();
  ASSERT_TRUE(first);
  HRESULT hr;
  GetSwitch(*first, &hr);
  ASSERT_EQ(hr, S_OK);
  fs::path db = DatabaseFile();
  ASSERT_FALSE(db.empty());

  // Connected before the lock: the create's check reads the database too.
  std::vector<std::unique_ptr<vyk::com::Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back());
  }
  int started_before = StartedCalls("GetProductState");

  auto lock = std::make_unique<DatabaseLock>(db);
  ASSERT_TRUE(lock->held());
  std::atomic<int> answered{0};
  std::vector<HRESULT> results(8, E_UNEXPECTED);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      HRESULT r;
      GetSwitch(*clients[static_cast<size_t>(i)], &r);
      results[static_cast<size_t>(i)] = r;
      ++answered;
    });

  // All eight are inside the method at once, none has answered, and a
  // call that needs no database is not held up behind them.
  bool all_running =
      wait_for([&] { return StartedCalls("GetProductState") - started_before == 8; }, 30000);
  EXPECT_TRUE(all_running) << ServiceLog();
  std::vector<Variant> outs;
  EXPECT_EQ(Call(*first, "GetClientID", {}, &outs), S_OK);
  EXPECT_EQ(answered.load(), 0);

  lock->Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(results, std::vector<HRESULT>(8, S_OK));
}

TEST_F(ActivationTest, SinksGetEveryEventOnceInOrderThenShutdownAndDisconnect) {
  auto a = Connect(), b = Connect(), changer = Connect();
  ASSERT_TRUE(a && b && changer);
  SettleEngineFailure(*changer);
  const GUID events = *vyk::guid_parse(std::string_view("{13D878FC-DEAA-4971-B321-5D5046F2B38D}"));
  auto sink_a = std::make_shared<RecordingSink>(), sink_b = std::make_shared<RecordingSink>();
  uint32_t cookie_a = 0, cookie_b = 0;
  ASSERT_EQ(a->advise(events, sink_a, &cookie_a), S_OK);
  ASSERT_EQ(b->advise(events, sink_b, &cookie_b), S_OK);

  // Each change is stored and announced; the value read back is the last.
  constexpr int kChanges = 5;
  for (int i = 0; i < kChanges; ++i) ASSERT_EQ(SetSwitch(*changer, i % 2 ? u"0" : u"1"), S_OK);
  HRESULT hr;
  EXPECT_EQ(GetSwitch(*changer, &hr), u"1");
  EXPECT_EQ(hr, S_OK);
  ASSERT_TRUE(sink_a->wait_count(kConfigurationChanged, kChanges));
  ASSERT_TRUE(sink_b->wait_count(kConfigurationChanged, kChanges));

  ASSERT_TRUE(StopService()) << ServiceLog();
  ASSERT_TRUE(sink_a->wait_count(kServiceShutsDown, 1));
  ASSERT_TRUE(sink_b->wait_count(kServiceShutsDown, 1));
  // Progress (4) comes whenever the first start's update check ends, and
  // each upload step of the service's communication passes announces a
  // configuration change of its own (one a pass, which logs its postpone
  // check): the changes are this test's five and at most one a pass, then
  // the shutdown, once and last.
  const std::string log = ServiceLog();
  int passes = 0;
  for (size_t at = 0;
       (at = log.find("Checking for the postpone interval passed", at)) != std::string::npos; ++at)
    ++passes;
  for (const auto& sink : {sink_a, sink_b}) {
    std::vector<vyk::com::DISPID> ids;
    for (vyk::com::DISPID id : sink->ids())
      if (id != 4) ids.push_back(id);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), kServiceShutsDown);
    const auto changes = std::count(ids.begin(), ids.end(), kConfigurationChanged);
    EXPECT_EQ(static_cast<size_t>(changes) + 1, ids.size()) << "only changes before the shutdown";
    EXPECT_GE(changes, kChanges);
    EXPECT_LE(changes, kChanges + passes);
  }

  // Every connection was closed at the stop.
  for (auto* c : {a.get(), b.get(), changer.get()}) {
    std::vector<Variant> outs;
    EXPECT_EQ(Call(*c, "GetClientID", {}, &outs), RPC_E_DISCONNECTED);
    EXPECT_FALSE(c->connected());
  }
}

TEST_F(ActivationTest, ConnectAfterStopStartsTheServiceAgain) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(SetSwitch(*c, u"1"), S_OK);
  DWORD first_pid = Status().dwProcessId;
  ASSERT_TRUE(StopService());
  c.reset();

  auto again = Connect();
  ASSERT_TRUE(again);
  HRESULT hr;
  EXPECT_EQ(GetSwitch(*again, &hr), u"1") << "the stored value outlives the restart";
  EXPECT_EQ(hr, S_OK);
  // Calls are served while the start is still pending; the running state
  // follows.
  SERVICE_STATUS_PROCESS st{};
  EXPECT_TRUE(WaitForRunning(&st)) << "state " << st.dwCurrentState;
  EXPECT_NE(st.dwProcessId, first_pid);
  EXPECT_EQ(count_of(ScmLog(), "starting VYKMONBL"), 2);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(ActivationTest, StartRightAfterInstallLeavesTheServiceReachable) {
  // The demo set-up starts the service at once after installing it, before
  // vyk-scm has looked at the new entry: the manager must still be the one
  // listener on the path, and every client must be served at once.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Install();
    if (HasFatalFailure()) return;
    {
      ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
      ScHandle svc(mgr.h ? OpenServiceW(mgr.h, u"VYKMONBL", SERVICE_START) : nullptr);
      ASSERT_TRUE(svc.h);
      ASSERT_TRUE(StartServiceW(svc.h, 0, nullptr)) << GetLastError();
    }
    vyk::com::ConnectOptions o;
    o.class_name = "Karvesto.HostAPI";
    o.create_timeout_ms = 5000;
    std::unique_ptr<vyk::com::Client> c;
    HRESULT hr = vyk::com::Client::connect(o, &c);
    ASSERT_EQ(hr, S_OK) << vyk::hresult_text(hr) << "\n" << ScmLog();
    std::vector<Variant> outs;
    ASSERT_EQ(Call(*c, "GetClientID", {}, &outs), S_OK);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0]->vt, VT_BSTR);
  }
  EXPECT_EQ(ScmLog().find("has a listener already"), std::string::npos) << ScmLog();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(ActivationTest, InstallationRegistersTheClassAndItsClientsStartTheServiceAtOnce) {
  // Installed and never started: the first call is answered, with no wait
  // for the service manager to look at its table; removal takes the class
  // and the socket away again.
  const std::string reg =
      "'" + bin_dir() + "/vyk-reg' query 'HKCR\\AppID\\{739F8F3D-F91E-4E49-B032-BD21AB39D15A}' ";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int st = -1;
    std::string out = run_command(reg + "LocalService 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("\"VYKMONBL\""), std::string::npos) << out;
    ASSERT_EQ(Status().dwCurrentState, SERVICE_STOPPED);
    out = run_command("'" + bin_dir() + "/vyk-hostapi' GetClientID 2>&1", &st);
    EXPECT_EQ(st, 0) << out << ScmLog();
    EXPECT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;
    // The interface answers before the service reports that it runs.
    EXPECT_TRUE(wait_for([&] { return Status().dwCurrentState == SERVICE_RUNNING; }, 60000));

    out = run_command("'" + bin_dir() + "/vykmon' -remove yes -log '" +
                          (root_ / "logs" / "remove.log").string() + "' 2>&1",
                      &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_FALSE(fs::exists(root_ / "run" / "hostapi.sock"));
    out = run_command("'" + bin_dir() + "/vyk-hostapi' GetClientID 2>&1", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("0x80040154"), std::string::npos) << out;
    out = run_command(reg + "LocalService 2>&1", &st);
    EXPECT_NE(st, 0) << out;
    Install();
    if (HasFatalFailure()) return;
  }
}

TEST(HostApiToolTest, ListNamesEveryMethodOfTheServersTableWithItsShape) {
  int st = -1;
  std::string out = run_command("'" + bin_dir() + "/vyk-hostapi' --list 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t k = 0;
  auto expect = [&](const hostapi::MethodEntry& m, const std::string& prefix) {
    ASSERT_LT(k, lines.size());
    std::istringstream line(lines[k++]);
    std::string word, name, id;
    if (!prefix.empty()) line >> word;
    line >> name >> id;
    EXPECT_EQ(word, prefix);
    EXPECT_EQ(name, m.name);
    EXPECT_EQ(id, "#" + std::to_string(m.id));
    std::string rest;
    std::getline(line, rest);
    EXPECT_NE(rest.find("(" + std::string(m.decl) + ")"), std::string::npos) << rest;
  };
  for (const auto& m : hostapi::Methods()) expect(m, "");
  for (const auto& e : hostapi::Events()) expect(e, "event");
  EXPECT_EQ(k, lines.size());
}

TEST_F(ActivationTest, TextsRoundTripThroughTheToolAsTyped) {
  // A comma inside a quoted element, a control character, a character
  // outside the BMP, quotes and a backslash: printed as they were typed.
  const std::string typed = R"("a,b\x13😀 \"q\" \\")";
  std::string tool = "'" + bin_dir() + "/vyk-hostapi' ";
  int st = -1;
  std::string out =
      run_command(tool + "ChangeProductState 'i4[]:20004' 'bstr[]:" + typed + "' 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  out = run_command(tool + "GetProductState 'i4[]:20004' 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("out 1 var[]:{bstr:" + typed + "}\n"), std::string::npos) << out;
  std::vector<Variant> outs;
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(Call(*c, "GetProductState", {vyk::test::i4_array({20004})}, &outs), S_OK);
  ASSERT_EQ(outs.size(), 2u);
  auto texts = vyk::test::texts(*outs[1].get());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], u"a,b\x13\U0001F600 \"q\" \\");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(ActivationTest, InstallationTrustsTheProductsOwnClientAndNotACopyChangedByAByte) {
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "trust.list").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u) << "writable by others: it would vouch for nobody";

  const std::string as_nobody =
      "setpriv --reuid 65534 --regid 65534 --clear-groups env VYK_ROOT='" + root_.string() + "' ";
  int status = -1;
  std::string out = run_command(
      as_nobody + "'" + bin_dir() + "/vyk-hostapi' GetProductState 'i4[]:8' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("hr 0x00000000", 0), 0u) << out;

  fs::path copy = root_ / "vyk-hostapi-copy";
  fs::copy_file(bin_dir() + "/vyk-hostapi", copy);
  {
    // A byte of a section the loader never reads, so that the copy still
    // runs and only the trust check can refuse it (a byte at a fixed offset
    // may fall in the dynamic symbols of one linker's layout).
    const std::string at = run_command("readelf -SW '" + copy.string() +
                                       "' | sed -n 's/.*\\] \\.comment *PROGBITS *[0-9a-f]* "
                                       "\\([0-9a-f]*\\) .*/\\1/p'");
    ASSERT_FALSE(at.empty()) << "no .comment section";
    const std::streamoff offset = std::stoll(at, nullptr, 16) + 1;
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.get(c);
    f.seekp(offset);
    f.put(static_cast<char>(c ^ 0x01));
  }
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                            fs::perms::group_read | fs::perms::others_read);
  out = run_command(as_nobody + "'" + copy.string() + "' GetProductState 'i4[]:8' 2>&1", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("0x80070005"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
