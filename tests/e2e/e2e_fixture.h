// A fresh machine folder with a running vyk-scm and vykmon installed but
// stopped, and the client pieces the tests share.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/client.h"
#include "platform/win/svc.h"

namespace e2e {

using vyk::com::Variant;

// _IGuiEvents dispids the tests watch.
constexpr vyk::com::DISPID kConfigurationChanged = 1;
constexpr vyk::com::DISPID kServiceShutsDown = 3;

std::string Bin();  // the built programs
bool WaitFor(const std::function<bool()>& cond, int ms = 30000);
std::string RunCommand(const std::string& cmd, int* status);
std::string ReadFile(const std::filesystem::path& p);
int CountOccurrences(const std::string& text, const std::string& part);

// Records the ids of the events it gets, in arrival order.
class RecordingSink : public vyk::com::EventSink {
 public:
  void OnEvent(vyk::com::DISPID id, std::span<const VARIANT> args) override;
  std::vector<vyk::com::DISPID> ids();
  // True once `id` has arrived `count` times.
  bool WaitCount(vyk::com::DISPID id, size_t count, int ms = 30000);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<vyk::com::DISPID> ids_;  // guarded by mu_
};

Variant I4Array(const std::vector<LONG>& v);
Variant BstrArray(const std::vector<std::u16string>& v);
std::vector<std::u16string> Texts(const VARIANT& v);  // a VARIANT or BSTR array

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A client of the service's class on the default socket; null (and a
  // test failure) when the create fails.
  std::unique_ptr<vyk::com::Client> Connect();
  static HRESULT Call(vyk::com::Client& c, const char* name, std::vector<Variant> args,
                      std::vector<Variant>* outs = nullptr);

  // The core service's status (state and pid).
  SERVICE_STATUS_PROCESS Status();
  // Sends stop and waits for STOPPED.
  bool StopService();

  std::string ServiceLog() const { return ReadFile(root_ / "logs" / "service.log"); }
  std::string ScmLog() const { return ReadFile(root_ / "log" / "scm.log"); }

  std::filesystem::path root_;
  std::filesystem::path product_;  // VYK_ROOT/mnt/C/Karvesto

 private:
  void StartScm();
  void StopScm();
  pid_t scm_ = -1;
};

}  // namespace e2e
