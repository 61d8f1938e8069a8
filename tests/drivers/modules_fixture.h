// A kernel runtime in this test program with the core monitoring stand-in
// loaded from its module (test control on, at VYK_ROOT/run of a temporary
// machine folder); toy drivers are loaded beside it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/kernel/runtime.h"
#include "tests/support/temp.h"

namespace vyk::test {

class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  kernel::Runtime& rt() { return *rt_; }
  // A module of the build's lib/ folder.
  static std::string module(const std::string& file);
  // What the loader wrote to the kernel log.
  std::string log();
  std::string read_log(const char* name) const;
  // A request to the stand-in's test control; a failure is a test failure.
  std::string ctl(const std::vector<std::string>& args);
  // As the service sets it: IOCTL_VYKMON_SET_THREAD_SETTINGS.
  NTSTATUS set_thread_setting(int64_t thread_id, uint32_t kind, uint32_t value);
  // A demand-start service key whose module is path.
  void set_service(const std::u16string& name, const std::string& path);

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<kernel::Runtime> rt_;
  std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
};

}  // namespace vyk::test
