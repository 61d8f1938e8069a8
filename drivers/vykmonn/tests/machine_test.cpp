// The network monitor on a booted machine, installed as the installer
// would: it starts at system start over the kernel host's transports and
// registers with the core monitoring stand-in; the transports are for
// administrators only from user mode.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "peers/control_client.h"
#include "peers/install.h"
#include "platform/win/device/device.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace vyk::test {
namespace {

std::string ctl(const std::vector<std::string>& args) {
  std::string reply;
  EXPECT_TRUE(vyk::peers::peer_control("vykmon", args, &reply)) << args[0] << ": " << reply;
  return reply;
}

// One suite's machine with the stand-ins and the network monitor, booted
// with options; other users reach its sockets.
struct SuiteMachine {
  TempDir* top = nullptr;
  fs::path dir;
  std::string skip;

  void Boot(const char* prefix, const std::vector<std::string>& tools, const std::string& options) {
    if (std::string why = why_not_runnable(tools); !why.empty()) {
      skip = why;
      return;
    }
    top = new TempDir(prefix);
    ::chmod(top->path().c_str(), 0755);
    dir = top->path() / "m";
    setenv("VYK_ROOT", dir.c_str(), 1);
    std::string out, error;
    if (machine("create " + dir.string() + " --size-mib=64", &out) != 0) {
      skip = "create: " + out;
      return;
    }
    const fs::path lib = fs::path(VYK_BINARY_DIR_PATH) / "lib";
    if (!vyk::peers::install_peers(dir, lib, true, &error)) {
      skip = error;
      return;
    }
    install_network_monitor(dir, lib);
    boot_machine(dir, "C", options);
  }
  void Clear() {
    if (!top) return;
    clear_machine(dir);
    delete top;
    top = nullptr;
  }
  void PrintLogOnFailure() const {
    if (::testing::Test::HasFailure() && top)
      std::fprintf(stderr, "---- kernel.log\n%s\n", read_all(dir / "log" / "kernel.log").c_str());
  }
};

class NetworkMonitorMachineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { m_.Boot("vyk-monn", {"ntfs-3g"}, ""); }
  static void TearDownTestSuite() { m_.Clear(); }
  void SetUp() override {
    if (!m_.skip.empty()) GTEST_SKIP() << m_.skip;
  }
  void TearDown() override { m_.PrintLogOnFailure(); }
  static inline SuiteMachine m_;
  static inline const fs::path& dir_ = m_.dir;
};

TEST_F(NetworkMonitorMachineTest, TheMonitorStartsOverTheTransports) {
  const std::string providers = ctl({"dump", "providers"});
  EXPECT_NE(providers.find("source 4 registered 0x1ffc enabled 1"), std::string::npos) << providers;
  const std::string log = read_all(dir_ / "log" / "kernel.log");
  EXPECT_NE(log.find("driver vykmonn from"), std::string::npos);
  // Booted without a network namespace of its own: no rules, and it says so.
  EXPECT_NE(log.find("the network source is off: the machine was booted without --netns"),
            std::string::npos);
}

TEST_F(NetworkMonitorMachineTest, OnlyAdministratorsOpenTheTransports) {
  const char16_t* const names[] = {
      u"\\\\?\\GLOBALROOT\\Device\\Tcp", u"\\\\?\\GLOBALROOT\\Device\\Tcp6",
      u"\\\\?\\GLOBALROOT\\Device\\Udp", u"\\\\?\\GLOBALROOT\\Device\\Udp6"};
  for (const char16_t* name : names) {
    HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "root is an administrator";
    CloseHandle(h);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    int denied = 0;
    for (const char16_t* name : names) {
      HANDLE x =
          CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (x == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        ++denied;
      else
        std::fprintf(stderr, "open: %p error %u\n", x, static_cast<unsigned>(GetLastError()));
    }
    _exit(denied);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 4);
}

// A machine in a network namespace of its own: its programs' loopback
// traffic is mirrored into the transport, reported and refused.
class NetnsMachineTest : public ::testing::Test {
 public:
  static std::string HostRules() {
    return run_command(
        "iptables-legacy -S 2>&1; ip6tables-legacy -S 2>&1; iptables -S 2>&1; ip6tables -S 2>&1");
  }

 protected:
  static void SetUpTestSuite() {
    host_rules_ = HostRules();
    m_.Boot("vyk-monn-ns", {"ntfs-3g", "python3", "nsenter", "iptables-legacy"}, "--netns");
  }
  static void TearDownTestSuite() {
    const bool booted = m_.top != nullptr;
    m_.Clear();
    // The host's rules are as before, after the machine too.
    if (booted) {
      EXPECT_EQ(HostRules(), host_rules_);
    }
  }
  void SetUp() override {
    if (!m_.skip.empty()) GTEST_SKIP() << m_.skip;
    ctl({"refuse", "none"});
    ctl({"suppress", "off"});
  }
  void TearDown() override { m_.PrintLogOnFailure(); }
  // loopback.py in the machine's namespace: its lines by their first word.
  static std::map<std::string, std::string> Loopback(const std::string& mode,
                                                     const std::string& family, int port) {
    const std::string kernel = read_all(dir_ / "run" / "vyk-kernel.pid");
    const std::string script =
        std::string(VYK_SOURCE_DIR_PATH) + "/drivers/vykmonn/tests/loopback.py";
    const std::string out =
        run_command("nsenter -t " + std::to_string(std::atoi(kernel.c_str())) + " -n python3 " +
                    script + " " + mode + " " + family + " " + std::to_string(port) + " 2>&1");
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const size_t sp = line.find(' ');
      lines[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    lines["all"] = out;
    return lines;
  }
  // A judged line of a network report.
  static std::string Judged(const std::string& cls, const std::string& pid,
                            const std::string& local, const std::string& remote,
                            const std::string& answer = "allowed") {
    return "class " + cls + " source 4 thread 0 process " + pid + " name  answer " + answer +
           " local " + local + " remote " + remote;
  }

  static inline SuiteMachine m_;
  static inline const fs::path& dir_ = m_.dir;
  static inline std::string host_rules_;
};

TEST_F(NetnsMachineTest, TcpOfPythonProgramsIsReportedWithTheirPortsAndProcesses) {
  EXPECT_NE(read_all(dir_ / "log" / "kernel.log").find("the network source is on"),
            std::string::npos);
  // The host's rules are as before while the machine runs.
  EXPECT_EQ(HostRules(), host_rules_);
  for (const std::string family : {"4", "6"}) {
    SCOPED_TRACE("IPv" + family);
    const std::string host = family == "4" ? "127.0.0.1" : "[::1]";
    auto r = Loopback("tcp", family, 5555);
    ASSERT_EQ(r["reply"], "pong") << r["all"];
    const std::string server = r["server"];
    const std::string client = r["client"].substr(0, r["client"].find(' '));
    const std::string port = r["client"].substr(r["client"].find(' ') + 1);
    const std::string s = host + ":5555", c = host + ":" + port;
    const std::string judged = ctl({"dump", "judged"});
    for (const std::string& line :
         {Judged("0x1", server, s, "-"), Judged("0x4", server, s, "-"),
          Judged("0x1", client, c, "-"), Judged("0x10", client, c, s), Judged("0x8", server, s, c),
          Judged("0x200", client, c, s), Judged("0x20", client, c, s),
          Judged("0x400", server, s, c), Judged("0x40", server, s, c),
          Judged("0x200", server, s, c), Judged("0x20", server, s, c),
          Judged("0x400", client, c, s), Judged("0x40", client, c, s)})
      EXPECT_NE(judged.find(line), std::string::npos) << line << "\n" << judged;
  }
}

TEST_F(NetnsMachineTest, UdpDatagramsGoBothWays) {
  for (const std::string family : {"4", "6"}) {
    SCOPED_TRACE("IPv" + family);
    const std::string host = family == "4" ? "127.0.0.1" : "[::1]";
    auto r = Loopback("udp", family, 5560);
    ASSERT_EQ(r["got"], "hello") << r["all"];
    ASSERT_EQ(r["reply"], "back") << r["all"];
    const std::string server = r["server"];
    const std::string client = r["client"].substr(0, r["client"].find(' '));
    const std::string port = r["client"].substr(r["client"].find(' ') + 1);
    const std::string s = host + ":5560", c = "-";
    const std::string judged = ctl({"dump", "judged"});
    for (const char* cls : {"0x2", "0x800", "0x80"})
      EXPECT_NE(judged.find(std::string("class ") + cls + " source 4 thread 0 process " + client),
                std::string::npos)
          << cls << "\n"
          << judged;
    for (const char* cls : {"0x2", "0x1000", "0x100", "0x800", "0x80"})
      EXPECT_NE(judged.find(std::string("class ") + cls + " source 4 thread 0 process " + server),
                std::string::npos)
          << cls << "\n"
          << judged;
    EXPECT_NE(judged.find("remote " + s), std::string::npos);
    EXPECT_NE(judged.find(":" + port), std::string::npos);
  }
}

TEST_F(NetnsMachineTest, RefusedConnectionsFailAndRefusedDatagramsNeverArrive) {
  // A refused connect fails at once; another port still works.
  ctl({"refuse-net", "0x10", "5556"});
  auto r = Loopback("tcp", "4", 5556);
  EXPECT_EQ(r["error"].substr(0, r["error"].find(' ')), "ConnectionRefusedError") << r["all"];
  // Refused, not lost (a lost SYN ends in a TimeoutError); how long it took
  // is printed, not judged: timings are the benchmarks' business.
  std::printf("refused connect after %s s\n", r["error"].substr(r["error"].find(' ') + 1).c_str());
  EXPECT_EQ(Loopback("tcp", "4", 5555)["reply"], "pong");
  // A refused accept refuses the client.
  ctl({"refuse", "none"});
  ctl({"refuse-net", "0x8", "5558"});
  r = Loopback("tcp", "4", 5558);
  EXPECT_EQ(r["error"].substr(0, r["error"].find(' ')), "ConnectionRefusedError") << r["all"];
  // A refused datagram never arrives.
  ctl({"refuse", "none"});
  ctl({"refuse-net", "0x80", "5557"});
  r = Loopback("udp", "4", 5557);
  EXPECT_EQ(r["got"], "none") << r["all"];
  ctl({"refuse", "none"});
}

// A kernel host killed with -9 leaves its rules in the machine's namespace:
// the queue's packets pass while nobody holds it, so the machine's other
// programs keep their loopback.
TEST(NetnsKillTest, AKilledKernelHostLeavesTheLoopbackWorking) {
  SuiteMachine m;
  const std::string host_rules = NetnsMachineTest::HostRules();
  m.Boot("vyk-monn-kill", {"ntfs-3g", "python3", "nsenter", "iptables-legacy"}, "--netns");
  if (!m.skip.empty()) GTEST_SKIP() << m.skip;
  const int kernel = std::atoi(read_all(m.dir / "run" / "vyk-kernel.pid").c_str());
  const int scm = std::atoi(read_all(m.dir / "run" / "vyk-scm.pid").c_str());
  ASSERT_GT(kernel, 0);
  ASSERT_GT(scm, 0);
  ASSERT_EQ(::kill(kernel, SIGKILL), 0);
  for (int i = 0; i < 5000 && ::kill(kernel, 0) == 0; ++i) ::usleep(1000);
  const std::string script =
      std::string(VYK_SOURCE_DIR_PATH) + "/drivers/vykmonn/tests/loopback.py";
  const std::string out = run_command("nsenter -t " + std::to_string(scm) + " -n python3 " +
                                      script + " tcp 4 5555 2>&1");
  EXPECT_NE(out.find("reply pong"), std::string::npos) << out;
  m.Clear();
  EXPECT_EQ(NetnsMachineTest::HostRules(), host_rules);
}

}  // namespace
}  // namespace vyk::test
