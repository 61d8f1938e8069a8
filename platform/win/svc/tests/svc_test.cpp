// The service API against a real vyk-scm on a fresh machine folder, with
// vyk-svc-testservice as the service program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/registry/regstore.h"
#include "platform/win/svc/svc.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string bin_dir() {
  const char* b = std::getenv("VYK_BINARY_DIR");
  return b && *b ? std::string(b) + "/bin" : std::string(VYK_PROGRAM_DIR);
}

bool wait_for(const std::function<bool()>& cond, int ms = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle(SC_HANDLE x = nullptr) : h(x) {}
  ~ScHandle() { reset(); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  void reset() {
    if (h) CloseServiceHandle(h);
    h = nullptr;
  }
  operator SC_HANDLE() const { return h; }
};

class SvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyk-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);  // the unprivileged child must reach run/scm.sock
    fs::create_directories(root_ / "logs dir");
    ::setenv("VYK_ROOT", root_.c_str(), 1);
    vyk::reg::Store::reset_machine();
    start_scm();
  }

  void TearDown() override {
    stop_scm();
    vyk::reg::Store::reset_machine();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start_scm() {
    scm_ = ::fork();
    ASSERT_GE(scm_, 0);
    if (scm_ == 0) {
      std::string p = bin_dir() + "/vyk-scm";
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);  // its log is in VYK_ROOT/log/scm.log
      ::execl(p.c_str(), p.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(wait_for([] {
      SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
      if (m) CloseServiceHandle(m);
      return m != nullptr;
    })) << "vyk-scm did not come up";
  }

  // SIGTERM runs the machine shutdown; returns the milliseconds it took.
  long stop_scm(int sig = SIGTERM) {
    if (scm_ <= 0) return 0;
    auto t0 = Clock::now();
    ::kill(scm_, sig);
    int st = 0;
    bool done = wait_for([&] { return ::waitpid(scm_, &st, WNOHANG) == scm_; }, 60000);
    if (!done) {
      ::kill(scm_, SIGKILL);
      ::waitpid(scm_, &st, 0);
    }
    scm_ = -1;
    EXPECT_TRUE(done) << "vyk-scm did not exit";
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  }

  std::string log_path(const std::string& name) {
    return (root_ / "logs dir" / (name + ".log")).string();
  }

  std::vector<std::string> log_lines(const std::string& name) {
    std::ifstream in(log_path(name));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // The command line quotes the program and the log path (which has a blank).
  std::u16string command(const std::string& name, const std::string& extra = "") {
    return vyk::u16("\"" + bin_dir() + "/vyk-svc-testservice\" --log \"" + log_path(name) + "\"" +
                    (extra.empty() ? "" : " " + extra));
  }

  SC_HANDLE create(SC_HANDLE mgr, const std::string& name, const std::string& extra = "",
                   DWORD start = SERVICE_DEMAND_START) {
    std::u16string n = vyk::u16(name), cmd = command(name, extra);
    return CreateServiceW(mgr, n.c_str(), (u"Test " + n).c_str(), SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, cmd.c_str(),
                          u"UIGroup", nullptr, nullptr, nullptr, nullptr);
  }

  static SERVICE_STATUS_PROCESS status(SC_HANDLE s) {
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p),
                                     sizeof p, &needed))
        << GetLastError();
    return p;
  }

  static bool wait_state(SC_HANDLE s, DWORD state, int ms = 10000) {
    return wait_for([&] { return status(s).dwCurrentState == state; }, ms);
  }

  fs::path root_;
  pid_t scm_ = -1;
};

TEST_F(SvcTest, CreateStartQueryStopDeleteRoundTrip) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(mgr.h) << GetLastError();
  ScHandle svc(create(mgr, "Alpha"));
  ASSERT_TRUE(svc.h) << GetLastError();

  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigW(svc, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<uint64_t> buf(needed / 8 + 1);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(svc, cfg, needed, &needed)) << GetLastError();
  EXPECT_EQ(cfg->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), command("Alpha"));
  EXPECT_EQ(std::u16string(cfg->lpDisplayName), u"Test Alpha");
  EXPECT_EQ(std::u16string(cfg->lpLoadOrderGroup), u"UIGroup");
  EXPECT_EQ(std::u16string(cfg->lpServiceStartName), u"LocalSystem");
  EXPECT_EQ(cfg->lpDependencies[0], u'\0');

  EXPECT_EQ(status(svc).dwCurrentState, SERVICE_STOPPED);
  PCWSTR args[] = {u"one", u"two words"};
  ASSERT_TRUE(StartServiceW(svc, 2, args)) << GetLastError();

  // Check points rise while the service starts; RUNNING carries none.
  std::vector<SERVICE_STATUS_PROCESS> seen;
  ASSERT_TRUE(wait_for([&] {
    seen.push_back(status(svc));
    return seen.back().dwCurrentState == SERVICE_RUNNING;
  }));
  for (size_t i = 1; i < seen.size(); ++i)
    if (seen[i].dwCurrentState == SERVICE_START_PENDING) {
      EXPECT_EQ(seen[i - 1].dwCurrentState, SERVICE_START_PENDING);
      EXPECT_GE(seen[i].dwCheckPoint, seen[i - 1].dwCheckPoint);
    }
  SERVICE_STATUS_PROCESS running = seen.back();
  EXPECT_EQ(running.dwCheckPoint, 0u);
  EXPECT_EQ(running.dwControlsAccepted & SERVICE_ACCEPT_STOP, SERVICE_ACCEPT_STOP);
  ASSERT_TRUE(alive(running.dwProcessId));

  EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_FALSE(ControlService(svc, 200, &st));  // the handler does not know it
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);

  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS stopped = status(svc);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  EXPECT_TRUE(wait_for([&] { return !alive(running.dwProcessId); }));
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  auto lines = log_lines("Alpha");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "MAIN one|two words");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CONTROL 1 0"), lines.end());

  ASSERT_TRUE(DeleteService(svc)) << GetLastError();
  svc.reset();
  EXPECT_TRUE(wait_for([&] {
    ScHandle again(OpenServiceW(mgr, u"Alpha", SERVICE_QUERY_STATUS));
    return !again.h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  }));
  vyk::reg::KeyId key;
  EXPECT_EQ(vyk::reg::Store::machine()->open_key(
                u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Alpha", vyk::reg::View::k64, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(SvcTest, ErrorsAreTheWindowsCodes) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(mgr.h);
  ScHandle ok(create(mgr, "Beta"));
  ASSERT_TRUE(ok.h);
  std::u16string cmd = command("Beta");
  struct Case {
    const char* what;
    PCWSTR name;
    DWORD type, start;
    PCWSTR path, account;
    DWORD error;
  } cases[] = {
      {"exists", u"beta", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, cmd.c_str(), nullptr,
       ERROR_SERVICE_EXISTS},
      {"bad name", u"a\\b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, cmd.c_str(), nullptr,
       ERROR_INVALID_NAME},
      {"boot start for a program", u"G1", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START,
       cmd.c_str(), nullptr, ERROR_INVALID_PARAMETER},
      {"bad type", u"G2", 0x40, SERVICE_DEMAND_START, cmd.c_str(), nullptr,
       ERROR_INVALID_PARAMETER},
      {"no path", u"G3", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"unknown account", u"G4", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, cmd.c_str(),
       u".\\no-such-user-here", ERROR_INVALID_SERVICE_ACCOUNT},
      {"display name taken", u"G5", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, cmd.c_str(),
       nullptr, ERROR_DUPLICATE_SERVICE_NAME},
  };
  for (const auto& c : cases) {
    PCWSTR display = std::string(c.what) == "display name taken" ? u"Test Beta" : nullptr;
    ScHandle h(CreateServiceW(mgr, c.name, display, SERVICE_ALL_ACCESS, c.type, c.start,
                              SERVICE_ERROR_NORMAL, c.path, nullptr, nullptr, nullptr, c.account,
                              nullptr));
    EXPECT_FALSE(h.h) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  ScHandle none(OpenServiceW(mgr, u"NoSuchService", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(none.h);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  // Start failures leave the service stopped with the reason as exit code.
  struct StartCase {
    const char* name;
    std::u16string path;
    DWORD start;
    DWORD error;
  } starts[] = {
      {"Missing", u"\"/nonexistent/prog.exe\" -x", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
      {"NotAService", command("NotAService", "--mode nodispatch"), SERVICE_DEMAND_START,
       ERROR_PROCESS_ABORTED},
      {"Off", command("Off"), SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
  };
  for (const auto& c : starts) {
    std::u16string n = vyk::u16(c.name);
    ScHandle h(CreateServiceW(mgr, n.c_str(), nullptr, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, c.start, SERVICE_ERROR_NORMAL,
                              c.path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(h.h) << c.name << " " << GetLastError();
    EXPECT_FALSE(StartServiceW(h, 0, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_EQ(status(h).dwCurrentState, SERVICE_STOPPED) << c.name;
  }

  // A process that dies while running: STOPPED with ERROR_PROCESS_ABORTED.
  ScHandle crash(create(mgr, "Crash", "--mode crash"));
  ASSERT_TRUE(crash.h);
  ASSERT_TRUE(StartServiceW(crash, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_for([&] { return status(crash).dwWin32ExitCode == ERROR_PROCESS_ABORTED; }));
  EXPECT_EQ(status(crash).dwCurrentState, SERVICE_STOPPED);

  // Not started by the manager: no dispatcher connection.
  SERVICE_TABLE_ENTRYW table[] = {{nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(SvcTest, ConfigChangesAreStoredAndReadBack) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr, "Gamma"));
  ASSERT_TRUE(svc.h);
  ASSERT_TRUE(ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                   nullptr, nullptr, nullptr, u"Alpha\0Beta\0", nullptr, nullptr,
                                   u"Gamma Display"))
      << GetLastError();
  SERVICE_PRESHUTDOWN_INFO pre{1200000};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre)) << GetLastError();
  char16_t desc[] = u"Does things";
  SERVICE_DESCRIPTIONW d{desc};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d));
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_NONE, 0}};
  char16_t cmdline[] = u"cleanup.exe";
  SERVICE_FAILURE_ACTIONSW fa{86400, nullptr, cmdline, 2, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));

  // What a reopened handle (and the registry) sees.
  svc.reset();
  ScHandle again(OpenServiceW(mgr, u"GAMMA", SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(again.h);
  std::vector<uint64_t> buf(1024);
  DWORD needed = 0;
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(again, cfg, 8192, &needed));
  EXPECT_EQ(cfg->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(std::u16string(cfg->lpDisplayName), u"Gamma Display");
  EXPECT_EQ(std::u16string(cfg->lpDependencies), u"Alpha");
  EXPECT_EQ(std::u16string(cfg->lpDependencies + 6), u"Beta");
  auto* b = reinterpret_cast<BYTE*>(buf.data());
  ASSERT_TRUE(QueryServiceConfig2W(again, SERVICE_CONFIG_PRESHUTDOWN_INFO, b, 8192, &needed));
  EXPECT_EQ(reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(b)->dwPreshutdownTimeout, 1200000u);
  ASSERT_TRUE(QueryServiceConfig2W(again, SERVICE_CONFIG_DESCRIPTION, b, 8192, &needed));
  EXPECT_EQ(std::u16string(reinterpret_cast<SERVICE_DESCRIPTIONW*>(b)->lpDescription),
            u"Does things");
  ASSERT_TRUE(QueryServiceConfig2W(again, SERVICE_CONFIG_FAILURE_ACTIONS, b, 8192, &needed));
  auto* got = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(b);
  EXPECT_EQ(got->dwResetPeriod, 86400u);
  ASSERT_EQ(got->cActions, 2u);
  EXPECT_EQ(got->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(got->lpsaActions[0].Delay, 1000u);
  EXPECT_EQ(got->lpRebootMsg, nullptr);
  EXPECT_EQ(std::u16string(got->lpCommand), u"cleanup.exe");

  // A query handle may not change anything.
  EXPECT_FALSE(ChangeServiceConfig2W(again, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(StartServiceW(again, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  auto store = vyk::reg::Store::machine();
  vyk::reg::KeyId key;
  ASSERT_EQ(store->open_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Gamma",
                            vyk::reg::View::k64, &key),
            0u);
  vyk::reg::Value v;
  ASSERT_EQ(store->get_value(key, u"PreshutdownTimeout", &v), 0u);
  EXPECT_EQ(v.data, vyk::reg::dword_data(1200000));
  ASSERT_EQ(store->get_value(key, u"ImagePath", &v), 0u);
  EXPECT_EQ(v.type, REG_EXPAND_SZ);
}

TEST_F(SvcTest, DeleteWhileRunningMarksAndRemovesAtStop) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr, "Delta"));
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));

  ASSERT_TRUE(DeleteService(svc)) << GetLastError();
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ScHandle dup(create(mgr, "Delta"));
  EXPECT_FALSE(dup.h);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(status(svc).dwCurrentState, SERVICE_RUNNING);  // still serving

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED));
  EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  svc.reset();  // the last handle: gone when the close returns, as a caller may rely on

  ScHandle gone(OpenServiceW(mgr, u"Delta", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.h);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  ScHandle fresh(create(mgr, "Delta"));
  EXPECT_TRUE(fresh.h) << GetLastError();
}

TEST_F(SvcTest, ShutdownSendsPreshutdownThenShutdownAndKillsAHang) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle stays(create(mgr, "Stays", "--mode stays"));
  ScHandle hang(create(mgr, "Hang", "--mode hang"));
  ScHandle plain(create(mgr, "Plain", "--accept 5"));  // stop and shutdown only
  ASSERT_TRUE(stays.h && hang.h && plain.h);
  SERVICE_PRESHUTDOWN_INFO pre{400};
  ASSERT_TRUE(ChangeServiceConfig2W(stays, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre));
  ASSERT_TRUE(ChangeServiceConfig2W(hang, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre));
  // The time the manager gives the shutdown notice before killing.
  auto store = vyk::reg::Store::machine();
  vyk::reg::KeyId control;
  ASSERT_EQ(
      store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control", vyk::reg::View::k64, &control),
      0u);
  ASSERT_EQ(
      store->set_value(control, u"WaitToKillServiceTimeout", REG_SZ, vyk::reg::sz_data(u"800")),
      0u);
  std::vector<pid_t> pids;
  for (SC_HANDLE h : {stays.h, hang.h, plain.h}) {
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
    pids.push_back(static_cast<pid_t>(status(h).dwProcessId));
  }
  stays.reset();
  hang.reset();
  plain.reset();
  mgr.reset();

  auto t0 = Clock::now();
  EXPECT_EQ(vyk::win::scm_request_shutdown(), 0u);
  long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Pre-shutdown waited the 400 ms of the services that kept running, then
  // the hanging one got its 800 ms before the kill.
  EXPECT_GE(ms, 1100);
  EXPECT_LT(ms, 15000);
  for (pid_t p : pids) EXPECT_FALSE(alive(p)) << p;
  EXPECT_LT(stop_scm(), 15000);

  auto stays_log = log_lines("Stays");
  auto pos = [&](const std::vector<std::string>& l, const std::string& s) {
    return std::find(l.begin(), l.end(), s) - l.begin();
  };
  ASSERT_LT(pos(stays_log, "CONTROL 15 0"), static_cast<long>(stays_log.size()));
  ASSERT_LT(pos(stays_log, "CONTROL 5 0"), static_cast<long>(stays_log.size()));
  EXPECT_LT(pos(stays_log, "CONTROL 15 0"), pos(stays_log, "CONTROL 5 0"));
  // Its last word, before the dispatcher returned.
  if (!stays_log.empty() && stays_log.back() == "DISPATCHER ENDED") stays_log.pop_back();
  EXPECT_EQ(stays_log.back(), "STOPPED");
  auto hang_log = log_lines("Hang");
  EXPECT_NE(std::find(hang_log.begin(), hang_log.end(), "CONTROL 15 0"), hang_log.end());
  EXPECT_EQ(std::find(hang_log.begin(), hang_log.end(), "STOPPED"), hang_log.end());
  auto plain_log = log_lines("Plain");
  EXPECT_EQ(std::find(plain_log.begin(), plain_log.end(), "CONTROL 15 0"), plain_log.end());
  EXPECT_NE(std::find(plain_log.begin(), plain_log.end(), "CONTROL 5 0"), plain_log.end());
}

// A manager that dies (a machine stopped without it) leaves its services
// running with nobody to stop them: each gets the shutdown notice it would
// have had, and its dispatcher returns only once it has stopped, so that the
// program does not end under a service that is still working.
TEST_F(SvcTest, AServiceWhoseManagerDiesIsShutDownBeforeItsDispatcherReturns) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle normal(create(mgr, "Orphan"));
  ScHandle plain(create(mgr, "OrphanPlain", "--accept 1"));  // stop only
  ASSERT_TRUE(normal.h && plain.h);
  for (SC_HANDLE h : {normal.h, plain.h}) {
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
  }
  normal.reset();
  plain.reset();
  mgr.reset();
  stop_scm(SIGKILL);
  for (const char* name : {"Orphan", "OrphanPlain"}) {
    EXPECT_TRUE(wait_for(
        [&] {
          const auto l = log_lines(name);
          return !l.empty() && l.back().rfind("DISPATCHER", 0) == 0;
        },
        60000))
        << name;
    const auto l = log_lines(name);
    ASSERT_GE(l.size(), 3u) << name;
    EXPECT_EQ(l.back(), "DISPATCHER ENDED") << name;
    EXPECT_EQ(l[l.size() - 2], "STOPPED") << name;
    const std::string notice = std::string(name) == "Orphan" ? "CONTROL 5 0" : "CONTROL 1 0";
    EXPECT_NE(std::find(l.begin(), l.end(), notice), l.end()) << name;
  }
}

TEST_F(SvcTest, SessionChangeReachesTheHandlersThatAcceptIt) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle yes(create(mgr, "Listens"));
  ScHandle no(create(mgr, "Deaf", "--accept 1"));
  for (SC_HANDLE h : {yes.h, no.h}) {
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_state(h, SERVICE_RUNNING));
  }
  DWORD notified = 0;
  ASSERT_EQ(vyk::win::scm_session_change(WTS_SESSION_LOGOFF, 7, &notified), 0u);
  EXPECT_EQ(notified, 1u);
  auto l = log_lines("Listens");
  EXPECT_EQ(std::count(l.begin(), l.end(), "CONTROL 14 6"), 1);
  EXPECT_EQ(std::count(l.begin(), l.end(), "SESSION 6 7"), 1);
  auto d = log_lines("Deaf");
  EXPECT_EQ(std::count(d.begin(), d.end(), "CONTROL 14 6"), 0);
  // Clients cannot send the system's notices themselves.
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(yes, SERVICE_CONTROL_SESSIONCHANGE, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_FALSE(ControlService(no, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
}

TEST_F(SvcTest, UnprivilegedCallerMayOnlyQuery) {
  {
    ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle svc(create(mgr, "Guarded"));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
    ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    int step = 0;
    auto check = [&](bool ok) {
      ++step;
      if (!ok) ::_exit(step);
    };
    SC_HANDLE all = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    check(!all && GetLastError() == ERROR_ACCESS_DENIED);
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    check(m != nullptr);
    SC_HANDLE q = OpenServiceW(m, u"Guarded", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    check(q != nullptr);
    SERVICE_STATUS st{};
    check(QueryServiceStatus(q, &st) && st.dwCurrentState == SERVICE_RUNNING);
    check(ControlService(q, SERVICE_CONTROL_INTERROGATE, &st) == FALSE &&
          GetLastError() == ERROR_ACCESS_DENIED);  // the handle lacks the right
    for (DWORD right : {SERVICE_STOP, SERVICE_START, SERVICE_CHANGE_CONFIG, DELETE,
                        SERVICE_ALL_ACCESS, GENERIC_EXECUTE})
      check(!OpenServiceW(m, u"Guarded", right) && GetLastError() == ERROR_ACCESS_DENIED);
    std::u16string cmd = u"/bin/true";
    check(!CreateServiceW(m, u"Intruder", nullptr, SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr,
                          nullptr, nullptr, nullptr) &&
          GetLastError() == ERROR_ACCESS_DENIED);
    check(vyk::win::scm_request_shutdown() == ERROR_ACCESS_DENIED);
    check(vyk::win::set_service_activation_socket(q, u"run/intruder.sock") == ERROR_ACCESS_DENIED);
    DWORD n = 0;
    check(vyk::win::scm_session_change(WTS_SESSION_LOGOFF, 1, &n) == ERROR_ACCESS_DENIED);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "check number " << WEXITSTATUS(st) << " failed";
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle svc(OpenServiceW(mgr, u"Guarded", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(svc.h);
  EXPECT_EQ(status(svc).dwCurrentState, SERVICE_RUNNING);
  ScHandle gone(OpenServiceW(mgr, u"Intruder", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.h);
}

int connect_stream(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[64];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

TEST_F(SvcTest, FirstConnectionStartsTheService) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr, "Activated"));
  ASSERT_TRUE(svc.h);
  auto store = vyk::reg::Store::machine();
  vyk::reg::KeyId key;
  ASSERT_EQ(store->open_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Activated",
                            vyk::reg::View::k64, &key),
            0u);
  ASSERT_EQ(store->set_value(key, u"VykActivationSocket", REG_SZ,
                             vyk::reg::sz_data(u"run/activated.sock")),
            0u);
  std::string sock = (root_ / "run/activated.sock").string();
  ASSERT_TRUE(wait_for([&] { return fs::exists(sock); }, 10000));
  EXPECT_EQ(status(svc).dwCurrentState, SERVICE_STOPPED);

  for (int round = 0; round < 2; ++round) {
    int c = connect_stream(sock);
    ASSERT_GE(c, 0) << strerror(errno);
    EXPECT_EQ(read_all(c), "hello\n") << "round " << round;
    ::close(c);
    ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED));
  }
  auto l = log_lines("Activated");
  EXPECT_EQ(std::count(l.begin(), l.end(), "ACCEPTED"), 2);
  EXPECT_EQ(std::count(l.begin(), l.end(), "MAIN "), 2);
}

// The manager's log lines that contain part.
int scm_log_count(const fs::path& root, const std::string& part) {
  std::ifstream in(root / "log" / "scm.log");
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
  return n;
}

std::string sc_query(const std::string& name) {
  std::string out;
  FILE* p = ::popen((bin_dir() + "/vyk-sc query " + name + " 2>&1").c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// A program that ends at once, or in its start: restarted as its failure
// actions say and no more, then left stopped with the exit code.
// One user's connections to the service manager are bounded (each has a
// thread): past the limit they are refused with a clear error, said once
// in the log, and root is still served.
TEST_F(SvcTest, OneUsersConnectionsAreBoundedAndRootIsStillServed) {
  const std::string sock = (root_ / "run" / "scm.sock").string();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  constexpr int kConnections = 2000;
  std::vector<int> fds(kConnections,
                       -1);  // made before the fork: the child only makes system calls
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    for (int& fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(101);
    }
    ::usleep(300000);
    int refused = 0;
    for (int fd : fds) {
      uint8_t buf[64];
      // Each refusal is a reply (kind, seq) whose result is ERROR_REQ_NOT_ACCEP.
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      uint32_t result = 0;
      if (n >= 12) std::memcpy(&result, buf + 8, 4);
      refused += n >= 12 && result == ERROR_REQ_NOT_ACCEP;
    }
    char c = 0;
    if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) ::_exit(102);
    ::_exit(refused >= kConnections - 64 ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  {
    ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    EXPECT_TRUE(mgr.h) << "root was refused: " << GetLastError();
  }
  // Another process of the same user gets the reason.
  std::string out;
  {
    FILE* p = ::popen(("setpriv --reuid=65534 --regid=65534 --clear-groups '" + bin_dir() +
                       "/vyk-sc' query VYKNONE 2>&1")
                          .c_str(),
                      "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
  }
  EXPECT_NE(out.find(std::to_string(ERROR_REQ_NOT_ACCEP)), std::string::npos) << out;
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << "status " << st << ": connections past the limit were kept";
  EXPECT_EQ(scm_log_count(root_, "further ones are refused"), 1);
  ::close(ready[0]);
  ::close(done[1]);
}

// A manager that runs for long keeps its log within a bound: scm.log moves
// to scm.log.1 (and the older ones up) past the limit; four are kept.
TEST_F(SvcTest, ManagerLogRotatesBySize) {
  stop_scm();
  ::setenv("VYK_SCM_LOG_LIMIT", "512", 1);
  start_scm();
  ::unsetenv("VYK_SCM_LOG_LIMIT");
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr, "Plain"));
  ASSERT_TRUE(svc.h);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED));
  }
  const fs::path log = root_ / "log" / "scm.log";
  for (const char* tail : {"", ".1", ".2", ".3", ".4"}) {
    const fs::path p = log.string() + tail;
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::file_size(p), 512u + 1024u) << p;  // the limit and one line
  }
  EXPECT_FALSE(fs::exists(log.string() + ".5"));
  EXPECT_TRUE(wait_for([&] { return scm_log_count(root_, "Plain stopped (exit 0/0)") > 0; }));
}

TEST_F(SvcTest, FailureActionsBoundTheRestartsOfAServiceThatCannotStart) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  for (const char* mode : {"nodispatch", "startfail"}) {
    SCOPED_TRACE(mode);
    std::string name = std::string("Fails") + mode;
    ScHandle svc(create(mgr, name, std::string("--mode ") + mode));
    ASSERT_TRUE(svc.h);
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 100}, {SC_ACTION_RESTART, 100}, {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW fa{86400, nullptr, nullptr, 3, actions};
    ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) << GetLastError();
    StartServiceW(svc, 0, nullptr);  // fails or succeeds: the process ends either way
    // The first start and two restarts (each after at least its back-off).
    EXPECT_TRUE(wait_for([&] { return scm_log_count(root_, "starting " + name) == 3; }, 10000));
    EXPECT_TRUE(wait_state(svc, SERVICE_STOPPED));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(scm_log_count(root_, "starting " + name), 3);
    SERVICE_STATUS_PROCESS st = status(svc);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_PROCESS_ABORTED));
    const std::string q = sc_query(name);
    EXPECT_NE(q.find("STATE              : 1 STOPPED"), std::string::npos) << q;
    EXPECT_NE(q.find("WIN32_EXIT_CODE    : 1067"), std::string::npos) << q;
  }
}

// Clients of a service that cannot start get an error at once, the manager
// backs off between starts and gives up after a few; a start asked for is
// tried again.
TEST_F(SvcTest, ActivationOfAServiceThatCannotStartDoesNotSpin) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr, "Broken", "--mode startfail"));
  ASSERT_TRUE(svc.h);
  auto store = vyk::reg::Store::machine();
  vyk::reg::KeyId key;
  ASSERT_EQ(store->open_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Broken",
                            vyk::reg::View::k64, &key),
            0u);
  ASSERT_EQ(
      store->set_value(key, u"VykActivationSocket", REG_SZ, vyk::reg::sz_data(u"run/broken.sock")),
      0u);
  std::string sock = (root_ / "run/broken.sock").string();
  ASSERT_TRUE(wait_for([&] { return fs::exists(sock); }, 10000));

  auto t0 = Clock::now();
  int refused = 0;
  while (Clock::now() - t0 < std::chrono::seconds(20) &&
         scm_log_count(root_, "not started again until a start is asked for") == 0) {
    int c = connect_stream(sock);
    ASSERT_GE(c, 0) << strerror(errno);
    auto asked = Clock::now();
    EXPECT_EQ(read_all(c), "");  // closed without an answer
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
    ::close(c);
    ++refused;
  }
  EXPECT_EQ(scm_log_count(root_, "not started again until a start is asked for"), 1);
  EXPECT_EQ(scm_log_count(root_, "starting Broken"), 5);
  EXPECT_GT(refused, 5);
  // Given up: clients are refused without a start.
  for (int i = 0; i < 5; ++i) {
    int c = connect_stream(sock);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_all(c), "");
    ::close(c);
  }
  EXPECT_EQ(scm_log_count(root_, "starting Broken"), 5);
  EXPECT_EQ(scm_log_count(root_, "not started again"), 1);
  StartServiceW(svc, 0, nullptr);
  EXPECT_TRUE(wait_for([&] { return scm_log_count(root_, "starting Broken") == 6; }));
  EXPECT_TRUE(wait_state(svc, SERVICE_STOPPED));
}

// A stop of a service that stays start pending ends it.
TEST_F(SvcTest, StopOfAStartPendingServiceEndsIt) {
  stop_scm();
  ::setenv("VYK_SCM_PENDING_STOP_MS", "1500", 1);
  start_scm();
  ::unsetenv("VYK_SCM_PENDING_STOP_MS");
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr, "Pending", "--mode pending"));
  ASSERT_TRUE(svc.h);
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(svc, SERVICE_START_PENDING));
  pid_t pid = pid_t(status(svc).dwProcessId);
  ASSERT_GT(pid, 0);
  SERVICE_STATUS st{};
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(wait_state(svc, SERVICE_STOPPED));
  EXPECT_TRUE(wait_for([&] { return !alive(pid); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(scm_log_count(root_, "starting Pending"), 1) << "a stopped service is not restarted";
}

TEST_F(SvcTest, AutoStartServicesStartWithTheManager) {
  {
    ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Made a demand start first: the manager's boot pass, possibly still
    // under way, would otherwise start it now.
    ScHandle a(create(mgr, "Auto"));
    ScHandle m(create(mgr, "Manual"));
    ScHandle gone(create(mgr, "Doomed"));
    ASSERT_TRUE(a.h && m.h && gone.h);
    ASSERT_TRUE(DeleteService(gone));  // stays until its handle closes
    EXPECT_EQ(status(a).dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(ChangeServiceConfigW(a, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << GetLastError();
  }
  stop_scm();
  start_scm();
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle a(OpenServiceW(mgr, u"Auto", SERVICE_QUERY_STATUS));
  ScHandle m(OpenServiceW(mgr, u"Manual", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(a.h && m.h);
  EXPECT_TRUE(wait_state(a, SERVICE_RUNNING));
  EXPECT_EQ(status(m).dwCurrentState, SERVICE_STOPPED);
  ScHandle gone(OpenServiceW(mgr, u"Doomed", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.h);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
