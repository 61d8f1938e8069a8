#include "tests/e2e/e2e_fixture.h"

#include <stdlib.h>

#include "platform/base/status.h"
#include "platform/base/utf.h"

namespace fs = std::filesystem;
using vyk::test::bin_dir;
using vyk::test::run_command;
using vyk::test::ScHandle;
using vyk::test::wait_for;

namespace e2e {

namespace {

constexpr char kClass[] = "Karvesto.HostAPI";
constexpr char16_t kCoreService[] = u"VYKMONBL";

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

void MachineTest::SetUp() {
  root_ = vyk::test::temp_folder("vyk-e2e");
  ASSERT_FALSE(root_.empty());
  product_ = root_ / "mnt" / "C" / "Karvesto";
  fs::create_directories(product_);
  fs::create_directories(root_ / "mnt" / "C" / "Windows" / "system32");
  fs::create_directories(root_ / "logs");
  ::setenv("VYK_ROOT", root_.c_str(), 1);

  // Through vyk-reg, so that the registry file is made as every other
  // process of the machine makes it.
  int st = -1;
  std::string out =
      run_command(Quoted(bin_dir() + "/vyk-reg") +
                      " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                      "'C:\\Karvesto' 2>&1",
                  &st);
  ASSERT_EQ(st, 0) << out;

  scm_.start();
  if (HasFatalFailure()) return;
  Install();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Status().dwCurrentState, SERVICE_STOPPED) << ScmLog();
  // The installation had vyk-scm listen on the service's socket.
  ASSERT_NE(ScmLog().find("activation socket " + (root_ / "run/hostapi.sock").string()),
            std::string::npos)
      << ScmLog();
}

void MachineTest::Install() {
  int st = -1;
  std::string out =
      run_command(Quoted(bin_dir() + "/vykmon") + " -install yes -log " +
                      Quoted((root_ / "logs" / "install.log").string()) + " -srvlog " +
                      Quoted((root_ / "logs" / "service.log").string()) + " -srverrlevel 7 2>&1",
                  &st);
  ASSERT_EQ(st, 0) << out;
}

void MachineTest::TearDown() {
  if (scm_.running()) {
    EXPECT_TRUE(scm_.stop()) << "vyk-scm did not end at its shutdown";
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::unique_ptr<vyk::com::Client> MachineTest::Connect() {
  vyk::com::ConnectOptions o;
  o.class_name = kClass;
  o.create_timeout_ms = 60000;
  std::unique_ptr<vyk::com::Client> c;
  HRESULT hr = vyk::com::Client::connect(o, &c);
  EXPECT_EQ(hr, S_OK) << vyk::hresult_text(hr);
  return c;
}

HRESULT MachineTest::Call(vyk::com::Client& c, const char* name, std::vector<Variant> args,
                          std::vector<Variant>* outs) {
  std::span<const VARIANT> span(reinterpret_cast<const VARIANT*>(args.data()), args.size());
  return c.call(name, span, outs);
}

SERVICE_STATUS_PROCESS MachineTest::Status() { return vyk::test::service_status(kCoreService); }

bool MachineTest::WaitForRunning(SERVICE_STATUS_PROCESS* last) {
  return wait_for(
      [&] {
        *last = Status();
        return last->dwCurrentState == SERVICE_RUNNING;
      },
      60000);
}

bool MachineTest::StopService() {
  {
    ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle svc(mgr.h ? OpenServiceW(mgr.h, kCoreService, SERVICE_STOP | SERVICE_QUERY_STATUS)
                       : nullptr);
    if (!svc.h) return false;
    // The automation interface answers before the service reports running;
    // until then a stop is refused (ERROR_SERVICE_CANNOT_ACCEPT_CTRL).
    bool sent = false;
    wait_for(
        [&] {
          SERVICE_STATUS st{};
          sent = ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
          return sent || GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        },
        60000);
    if (!sent) return false;
  }
  return wait_for([&] { return Status().dwCurrentState == SERVICE_STOPPED; }, 60000);
}

}  // namespace e2e
