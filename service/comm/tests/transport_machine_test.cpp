// A program on a booted machine reaches the server's stand-in by its name
// through the machine's host map, and trusts it only through the machine's
// root store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/commserver.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

class TransportMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vyk::test::why_not_runnable().empty()) return;
    setup_error_ = machine_.Boot("vyk-comm-machine");
    if (setup_error_.empty()) setup_error_ = server_.Start(machine_.top() / "commserver");
  }
  static void TearDownTestSuite() {
    server_.Kill();
    machine_.Clear();
  }
  void SetUp() override {
    if (std::string why = vyk::test::why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }
  static std::string Probe(const std::string& url) {
    return vyk::test::run_command("VYK_ROOT=" + machine_.dir().string() + " " +
                                  vyk::test::bin_dir() + "/vyk-comm-probe '" + url +
                                  "' 2>/dev/null");
  }

  static inline vyk::test::SuiteMachine machine_;
  static inline vyk::test::CommServer server_;
  static inline std::string setup_error_;
};

TEST_F(TransportMachine, ProgramReachesTheServerByNameAndTrustsItOnlyThroughTheRootStore) {
  const fs::path roots = machine_.dir() / "security" / "roots.pem";
  ASSERT_TRUE(fs::exists(roots)) << "a new machine has its root store";
  const std::string host_roots = vyk::test::read_all(roots);

  Json::Value r;
  r["path"] = "/1/hello";
  r["body"] = "hello from the server";
  server_.Route(r);
  server_.Install(machine_.dir(), {"comm.karvesto.net"});
  EXPECT_EQ(Probe("https://comm.karvesto.net/1/hello"), "result 0x0 OK\nhello from the server");
  const Json::Value log = server_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["tls"].asBool());
  EXPECT_EQ(log[0]["headers"][0].asString(), "Host: comm.karvesto.net");

  std::string out;
  EXPECT_NE(vyk::test::run_program({"sh", "-c", "echo x >> '" + roots.string() + "'"}, &out, true),
            0)
      << "an unprivileged user cannot add a root: " << out;
  EXPECT_NE(vyk::test::run_program({vyk::test::bin_dir() + "/vyk-reg", "set",
                                    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                                    "ConnectTo", "MULTI_SZ", "comm.karvesto.net:443:127.0.0.9:1"},
                                   &out, true),
            0)
      << "nor change the host map: " << out;

  vyk::test::write_all(roots, host_roots);
  EXPECT_EQ(Probe("https://comm.karvesto.net/1/hello"), "result 0x32D WINHTTP_SECURE_INVALID_CA\n");
}

}  // namespace
