#include "service/protection/channel/tests/drivers_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/applog.h"
#include "peers/control_client.h"
#include "peers/install.h"
#include "service/protection/channel/core_driver.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace protection::test {
namespace {

std::mutex g_log_mu;
std::string g_log;  // guarded by g_log_mu

void capture(const applog_record* rec, const char* name, const char* msg, void*) {
  if (!rec) return;
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log += std::to_string(rec->level) + " " + std::string(name, rec->name_len) + ": " +
           std::string(msg, rec->msg_len) + "\n";
}

}  // namespace

void DriversMachine::SetUp() {
  if (std::string why = vyk::test::why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.clear();
  }
  applog_set_level(7);
  applog_set_sink(capture, reinterpret_cast<void*>(1));
  top_ = vyk::test::temp_folder("vyk-drivers");
  ASSERT_FALSE(top_.empty());
  dir_ = top_ / "m";
  setenv("VYK_ROOT", dir_.c_str(), 1);
  std::string out;
  ASSERT_EQ(vyk::test::machine("create " + dir_.string() + " --size-mib=64", &out), 0) << out;
  std::string error;
  ASSERT_TRUE(vyk::peers::install_peers(dir_, fs::path(VYK_BINARY_DIR_PATH) / "lib", true, &error))
      << error;
  ASSERT_NO_FATAL_FAILURE(vyk::test::boot_machine(dir_));
}

void DriversMachine::TearDown() {
  CoreDriverCloseHandle();
  applog_use_cache();
  if (top_.empty()) return;
  vyk::test::clear_machine(dir_);
  if (HasFailure()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "log", ec))
      std::fprintf(stderr, "---- %s\n%s\n", e.path().c_str(),
                   vyk::test::read_all(e.path()).c_str());
    std::fprintf(stderr, "---- service log\n%s\n", Log().c_str());
  }
  std::error_code ec;
  fs::remove_all(top_, ec);
}

bool DriversMachine::TryCtl(const std::string& peer, const std::vector<std::string>& args,
                            std::string* reply) {
  return vyk::peers::peer_control(peer, args, reply);
}

std::string DriversMachine::Ctl(const std::string& peer, const std::vector<std::string>& args) {
  std::string reply;
  EXPECT_TRUE(TryCtl(peer, args, &reply)) << args[0] << ": " << reply;
  return reply;
}

std::vector<std::string> DriversMachine::Requests(const std::string& peer,
                                                  const std::string& code) {
  std::vector<std::string> out;
  const std::string all = Ctl(peer, {"dump", "requests"});
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    if (line.rfind(code + " ", 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string DriversMachine::Python(const std::string& script, const std::string& argument) {
  const std::string path =
      std::string(VYK_SOURCE_DIR_PATH) + "/service/protection/channel/tests/" + script;
  int status = 0;
  std::string out = vyk::test::run_command("python3 " + path + " '" + argument + "'", &status);
  EXPECT_EQ(status, 0) << script;
  return out;
}

std::string DriversMachine::Log() const {
  std::lock_guard<std::mutex> lock(g_log_mu);
  return g_log;
}

}  // namespace protection::test
