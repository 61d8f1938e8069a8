// A fresh machine folder with a running vyk-scm and vykmon installed but
// stopped, and the client pieces the tests share.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/client.h"
#include "platform/win/svc/svc.h"
#include "tests/support/com.h"
#include "tests/support/run.h"
#include "tests/support/scm.h"

namespace e2e {

using vyk::com::Variant;

// _IGuiEvents dispids the tests watch.
constexpr vyk::com::DISPID kConfigurationChanged = 1;
constexpr vyk::com::DISPID kServiceShutsDown = 3;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A client of the service's class on the default socket; null (and a
  // test failure) when the create fails.
  std::unique_ptr<vyk::com::Client> Connect();
  static HRESULT Call(vyk::com::Client& c, const char* name, std::vector<Variant> args,
                      std::vector<Variant>* outs = nullptr);

  // vykmon -install (which first removes an earlier entry, stopping it).
  void Install();
  // The core service's status (state and pid).
  SERVICE_STATUS_PROCESS Status();
  // Waits for the running state, which comes after the first calls are
  // served; *last is the last status read.
  bool WaitForRunning(SERVICE_STATUS_PROCESS* last);
  // Sends stop and waits for STOPPED.
  bool StopService();

  std::string ServiceLog() const { return vyk::test::read_log(root_ / "logs" / "service.log"); }
  std::string ScmLog() const { return vyk::test::read_all(root_ / "log" / "scm.log"); }

  std::filesystem::path root_;
  std::filesystem::path product_;  // VYK_ROOT/mnt/C/Karvesto

 private:
  vyk::test::ScmProcess scm_;
};

}  // namespace e2e
