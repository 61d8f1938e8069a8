// The kernel host run in the test's own process on a fresh machine folder
// (no disks): its start, its stop, and the unwinding of a start that fails.
// A host that unwinds completely leaves the process able to run the next one
// (the kernel runtime is one per process).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/hosts/kernel/kernel_host.h"
#include "platform/win/device/device.h"
#include "platform/win/registry/regstore.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using vyk::hosts::KernelHost;
using vyk::test::wait_for;

namespace {

// As vyk-kernel runs it, but for the signals.
KernelHost::Options in_process() {
  KernelHost::Options o;
  o.handle_signals = false;
  return o;
}

class KernelHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("vyk-kernel-host-test");
    ASSERT_FALSE(root_.empty());
    ::setenv("VYK_ROOT", root_.c_str(), 1);
    vyk::reg::Store::reset_machine();
  }

  void TearDown() override {
    if (thread_.joinable()) {
      host_->request_exit();
      thread_.join();
    }
    host_.reset();
    vyk::reg::Store::reset_machine();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A host on a thread of its own.
  void start() {
    host_ = std::make_unique<KernelHost>(in_process());
    rc_ = -1;
    thread_ = std::thread([this] { rc_ = host_->run(); });
  }

  int stop() {
    host_->request_exit();
    thread_.join();
    host_.reset();
    return rc_;
  }

  // run() to its end, for a host that is not to serve.
  int run_once() {
    KernelHost host(in_process());
    return host.run();
  }

  std::string log() const {
    std::ifstream in(root_ / "log" / "kernel.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Where the last of lines is found, each after the one before; npos when
  // one is missing.
  size_t find_in_order(const std::string& text, std::initializer_list<const char*> lines) const {
    size_t at = 0;
    for (const char* line : lines) {
      at = text.find(line, at);
      if (at == std::string::npos) return at;
    }
    return at;
  }

  fs::path socket() const { return root_ / "run" / "kernel.sock"; }

  fs::path root_;
  std::unique_ptr<KernelHost> host_;
  std::thread thread_;
  int rc_ = -1;
};

TEST_F(KernelHostTest, ServesUntilAskedAndThenRunsTheShutdownPath) {
  // Twice in one process: the first run left nothing behind that the second
  // would trip over.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start();
    ASSERT_TRUE(wait_for([] { return vyk::win::kernel_ping() == 0; }, 60000))
        << "the kernel host did not come up:\n"
        << log();
    std::string status;
    ASSERT_EQ(vyk::win::kernel_status(&status), 0u);
    EXPECT_NE(status.find("\\Device"), std::string::npos) << status;
    const char* temp = std::getenv("VYK_KERNEL_TEMP");
    ASSERT_NE(temp, nullptr);
    const fs::path temp_folder = temp;
    EXPECT_TRUE(fs::is_directory(temp_folder));

    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_FALSE(fs::exists(temp_folder)) << "the drivers' temporary folder stays";
    EXPECT_NE(vyk::win::kernel_ping(), 0u);
  }
  const std::string text = log();
  EXPECT_NE(find_in_order(
                text, {"vyk-kernel: ready", "vyk-kernel: shutting down", "vyk-kernel: stopped",
                       "vyk-kernel: ready", "vyk-kernel: shutting down", "vyk-kernel: stopped"}),
            std::string::npos)
      << text;
}

TEST_F(KernelHostTest, AnExitAskedBeforeItServesStillEndsTheRun) {
  KernelHost host(in_process());
  host.request_exit();
  EXPECT_EQ(host.run(), 0);
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_NE(find_in_order(log(), {"vyk-kernel: ready", "vyk-kernel: stopped"}), std::string::npos)
      << log();
}

TEST_F(KernelHostTest, AStartThatFailsUnwindsAndTheNextOneServes) {
  {
    SCOPED_TRACE("the registry store cannot be opened");
    ASSERT_TRUE(fs::create_directories(root_ / "registry.db" / "x"));
    EXPECT_EQ(run_once(), 1);
    EXPECT_NE(log().find("the registry store"), std::string::npos) << log();
    // Nothing of the kernel was started, so nothing is stopped.
    EXPECT_EQ(log().find("vyk-kernel: stopped"), std::string::npos) << log();
    const char* temp = std::getenv("VYK_KERNEL_TEMP");
    if (temp) {
      EXPECT_FALSE(fs::exists(temp));
    }
    fs::remove_all(root_ / "registry.db");
  }
  {
    SCOPED_TRACE("another host answers on kernel.sock");
    fs::create_directories(root_ / "run");
    const int other = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    EXPECT_EQ(run_once(), 1);
    // The machine was booted: it went down the whole way.
    EXPECT_NE(find_in_order(log(), {"kernel.sock", "vyk-kernel: stopped"}), std::string::npos)
        << log();
    EXPECT_EQ(log().find("vyk-kernel: ready"), std::string::npos) << log();
    ::close(other);
  }
  start();
  EXPECT_TRUE(wait_for([] { return vyk::win::kernel_ping() == 0; }, 60000)) << log();
  EXPECT_EQ(stop(), 0);
}

}  // namespace
