// vykmon as a program: its command line, and as a service of a vyk-scm
// started by the test on a fresh machine folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/svc/svc.h"
#include "service/frame/lifecycle/tests/svc_test_support.h"
#include "tests/support/scm.h"

namespace fs = std::filesystem;
using vyk::test::bin_dir;
using vyk::test::count_of;
using vyk::test::read_all;
using vyk::test::run_command;
using vyk::test::ScHandle;
using vyk::test::service_status;
using vyk::test::wait_for;

namespace {

std::string Vykmon() { return bin_dir() + "/vykmon"; }

class ProgramTest : public svctest::MachineTest {
 protected:
  bool RegistryInProcess() const override { return false; }
  void SetUp() override {
    MachineTest::SetUp();
    logs_ = root_ / "logs dir";
    fs::create_directories(logs_);
  }
  void TearDown() override {
    StopScm();
    MachineTest::TearDown();
  }

  void StartScm() { scm_.start(); }

  // SIGTERM is the machine's shutdown; the milliseconds it took.
  long StopScm() {
    if (!scm_.running()) return 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(scm_.stop());
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }

  std::string Run(const std::string& args, int* status) {
    return run_command("'" + Vykmon() + "' " + args + " 2>&1", status);
  }

  // Installs with a service log in a folder with a blank in its name.
  void Install(const std::string& extra = "") {
    int st = -1;
    std::string out = Run("-install yes -log '" + (logs_ / "install.log").string() + "' -srvlog '" +
                              ServiceLog() + "' -srverrlevel 7 " + extra,
                          &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(out, "Installation succeeded\n");
  }
  std::string ServiceLog() const { return (logs_ / "service.log").string(); }
  std::string Log() const { return read_all(ServiceLog()); }

  bool StartAndWaitRunning(SC_HANDLE s, std::vector<SERVICE_STATUS_PROCESS>* seen) {
    if (!StartServiceW(s, 0, nullptr)) return false;
    return wait_for(
        [&] {
          seen->push_back(service_status(s));
          return seen->back().dwCurrentState == SERVICE_RUNNING;
        },
        60000);
  }

  fs::path logs_;
  vyk::test::ScmProcess scm_;
};

TEST_F(ProgramTest, CommandLineErrorsAndVersion) {
  struct Case {
    std::string args;
    int status;
    std::string first_line;
  } cases[] = {
      {"-version yes -install yes -log x", 0, "VYKMON version: 3.2.12907.5857"},
      {"-install yes", 255, "Usage:"},
      {"-debug yes", 255, "Usage:"},
      {"-debug", 255, "bad cmd-line arguments"},
      {"-debug yes -log '" + (logs_ / "a.log").string() + "' -fixedpoolsize 0", 255,
       "bad -fixedpoolsize value"},
      {"-debug yes -log '" + (logs_ / "a.log").string() + "' -fixedpoolsize 12x", 255,
       "bad -fixedpoolsize value"},
      {"-debug yes -log /nonexistent/dir/x.log", 255, "Cannot function without logger"},
  };
  for (const auto& c : cases) {
    int st = -1;
    std::string out = Run(c.args, &st);
    EXPECT_EQ(st, c.status) << c.args << "\n" << out;
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line) << c.args;
    if (c.status != 0 && c.first_line != "Usage:") {
      EXPECT_NE(out.find("\nUsage:\n\t" + Vykmon() + " -version yes -- print version of service\n"),
                std::string::npos)
          << out;
    }
  }
  int st = -1;
  EXPECT_EQ(Run("-version yes", &st),
            "VYKMON version: 3.2.12907.5857\nROZUDEV version: 1.0.12910.5857\n");
}

TEST_F(ProgramTest, InstallStartLogOffStopAndRemoveUnderTheServiceManager) {
  StartScm();
  Install("-host server.example");  // -host is copied into the service's command line
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(OpenServiceW(mgr.h, u"VYKMONBL", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(svc.h) << GetLastError();

  std::vector<uint64_t> buf(1024);
  DWORD needed = 0;
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(svc.h, cfg, buf.size() * 8, &needed)) << GetLastError();
  EXPECT_EQ(vyk::u8(cfg->lpBinaryPathName),
            "\"" + Vykmon() + "\" -log \"" + ServiceLog() + "\" -host server.example -errlevel 7");
  EXPECT_EQ(vyk::u8(cfg->lpDisplayName), "Karvesto Bastionel Core Service");
  EXPECT_EQ(vyk::u8(cfg->lpLoadOrderGroup), "UIGroup");
  EXPECT_EQ(cfg->dwStartType, SERVICE_AUTO_START);
  SERVICE_PRESHUTDOWN_INFO pre{};
  ASSERT_TRUE(QueryServiceConfig2W(svc.h, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                   reinterpret_cast<BYTE*>(&pre), sizeof pre, &needed));
  EXPECT_EQ(pre.dwPreshutdownTimeout, 1200000u);

  std::vector<SERVICE_STATUS_PROCESS> seen;
  ASSERT_TRUE(StartAndWaitRunning(svc.h, &seen)) << Log();
  DWORD last = 0;
  for (const auto& s : seen)
    if (s.dwCurrentState == SERVICE_START_PENDING) {
      EXPECT_GE(s.dwCheckPoint, last);
      // Check point 0 is the manager's own state before the service's first
      // report; once the service reports, every report carries one.
      EXPECT_TRUE(s.dwCheckPoint > 0 || last == 0);
      EXPECT_EQ(s.dwControlsAccepted, 0u);
      last = s.dwCheckPoint;
    }
  EXPECT_GT(last, 0u);
  EXPECT_EQ(seen.back().dwCheckPoint, 0u);
  EXPECT_EQ(seen.back().dwControlsAccepted, 0x185u);

  EXPECT_FALSE(StartServiceW(svc.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  // A log-off becomes one QCMD_LOG_OFF; a log-on only its notice.
  DWORD notified = 0;
  ASSERT_EQ(vyk::win::scm_session_change(WTS_SESSION_LOGON, 1, &notified), ERROR_SUCCESS);
  ASSERT_EQ(vyk::win::scm_session_change(WTS_SESSION_LOGOFF, 1, &notified), ERROR_SUCCESS);
  EXPECT_EQ(notified, 1u);
  ASSERT_TRUE(
      wait_for([&] { return Log().find("Got normal queue command 68") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::string log = Log();
  EXPECT_EQ(count_of(log, "Got normal queue command 68"), 1);
  EXPECT_EQ(count_of(log, "SERVICE_CONTROL_SESSIONCHANGE"), 2);

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(
      wait_for([&] { return service_status(svc.h).dwCurrentState == SERVICE_STOPPED; }, 60000))
      << Log();
  log = Log();
  EXPECT_NE(log.find("DoStop processed"), std::string::npos);
  EXPECT_NE(log.find("Session finished, DB - C:\\Karvesto\\"), std::string::npos);
  EXPECT_NE(log.find(".rdb is ok"), std::string::npos);

  int status = -1;
  std::string out = Run("-remove yes -log '" + (logs_ / "remove.log").string() + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Removal finish 0\n");
  svc.h = (CloseServiceHandle(svc.h), nullptr);
  EXPECT_FALSE(OpenServiceW(mgr.h, u"VYKMONBL", SERVICE_QUERY_STATUS));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ProgramTest, MachineShutdownStopsTheServiceInOrder) {
  StartScm();
  Install();
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(OpenServiceW(mgr.h, u"VYKMONBL", SERVICE_ALL_ACCESS));
  std::vector<SERVICE_STATUS_PROCESS> seen;
  ASSERT_TRUE(StartAndWaitRunning(svc.h, &seen)) << Log();
  svc.h = (CloseServiceHandle(svc.h), nullptr);
  mgr.h = (CloseServiceHandle(mgr.h), nullptr);

  long ms = StopScm();
  EXPECT_LT(ms, 30000);
  std::string log = Log();
  size_t shutdown = log.find("SHUTDOWN");
  size_t prepared = log.find("DoPrepareForStop processed");
  size_t stopped = log.find("DoStop processed");
  size_t finished = log.find("Session finished");
  ASSERT_NE(shutdown, std::string::npos) << log;
  ASSERT_NE(finished, std::string::npos) << log;
  EXPECT_LT(shutdown, prepared);
  EXPECT_LT(prepared, stopped);
  EXPECT_LT(stopped, finished);
}

TEST_F(ProgramTest, CommunicationIdentityRunsTheTimerHandlerAlone) {
  StartScm();
  Install("-communication yes");
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(OpenServiceW(mgr.h, u"VYKMONCS", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(svc.h) << GetLastError();
  std::vector<SERVICE_STATUS_PROCESS> seen;
  ASSERT_TRUE(StartAndWaitRunning(svc.h, &seen)) << Log();
  // The timer's first tick is not taken by anyone in this identity.
  ASSERT_TRUE(wait_for(
      [&] { return Log().find("No handler is able to process command 51") != std::string::npos; }));
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(
      wait_for([&] { return service_status(svc.h).dwCurrentState == SERVICE_STOPPED; }, 60000));
  std::string log = Log();
  EXPECT_EQ(count_of(log, "STOP handler started - "), 2);  // prepare and stop of one handler
}

TEST_F(ProgramTest, ConsoleRunStopsCleanlyOnCtrlC) {
  std::string log = (logs_ / "debug.log").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::string p = Vykmon();
    ::execl(p.c_str(), p.c_str(), "-debug", "yes", "-log", log.c_str(), "-errlevel", "7",
            "-fixedpoolsize", "2", nullptr);
    ::_exit(127);
  }
  // Hang limits: a loaded machine may take many seconds for either.
  bool up = wait_for(
      [&] { return read_all(log).find("Checking for the postpone interval") != std::string::npos; },
      120000);
  ::kill(pid, SIGINT);
  int st = 0;
  bool done = wait_for([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 120000);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  ASSERT_TRUE(up) << read_all(log);
  ASSERT_TRUE(done);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(read_all(log).find("Session finished"), std::string::npos);
}

// A start that fails says why: the stopped report carries an exit code,
// and the manager's log has it.
TEST_F(ProgramTest, AFailedStartReportsItsExitCode) {
  StartScm();
  Install();
  int st = -1;
  std::string out = run_command(
      "'" + bin_dir() + "/vyk-reg' delete 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(OpenServiceW(mgr.h, u"VYKMONBL", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(svc.h) << GetLastError();
  StartServiceW(svc.h, 0, nullptr);  // the service ends its own start
  SERVICE_STATUS_PROCESS s{};
  ASSERT_TRUE(wait_for(
      [&] { return (s = service_status(svc.h)).dwCurrentState == SERVICE_STOPPED; }, 60000))
      << Log();
  EXPECT_NE(Log().find("is not on the machine"), std::string::npos) << Log();
  EXPECT_EQ(s.dwWin32ExitCode, 1066u) << "ERROR_SERVICE_SPECIFIC_ERROR";
  EXPECT_EQ(s.dwServiceSpecificExitCode, 1u);
  EXPECT_TRUE(wait_for([&] {
    return read_all(root_ / "log" / "scm.log").find("VYKMONBL stopped (exit 1066/1)") !=
           std::string::npos;
  })) << read_all(root_ / "log" / "scm.log");
}

TEST_F(ProgramTest, WithoutAConfigurationFolderOnTheMachineNothingIsWrittenBesideTheProgram) {
  // Without the installer's ConfigPath the configuration folder would be
  // the program's own folder, a host folder of the build.
  int st = -1;
  std::string out = run_command(
      "'" + bin_dir() + "/vyk-reg' delete 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  auto stray = [] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(bin_dir()))
      if (e.path().extension() == ".rdb" || e.path().filename() == "VYKMON.salt")
        found.push_back(e.path());
    return found;
  };
  ASSERT_EQ(stray(), std::vector<std::string>{}) << "left by an earlier run";
  std::string log = (logs_ / "debug.log").string();
  out = run_command("timeout 60 '" + Vykmon() + "' -debug yes -log '" + log + "' 2>&1", &st);
  EXPECT_NE(read_all(log).find("is not on the machine"), std::string::npos) << read_all(log);
  EXPECT_EQ(read_all(log).find("Initializing DB"), std::string::npos);
  EXPECT_EQ(stray(), std::vector<std::string>{});
}

}  // namespace
