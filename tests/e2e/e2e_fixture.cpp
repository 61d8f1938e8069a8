#include "tests/e2e/e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/status.h"
#include "platform/base/utf.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

constexpr char kClass[] = "Karvesto.HostAPI";
constexpr char16_t kCoreService[] = u"VYKMONBL";

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::string Bin() { return std::string(VYK_BINARY_DIR_PATH) + "/bin"; }

bool WaitFor(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountOccurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// ---- events ----

void RecordingSink::OnEvent(vyk::com::DISPID id, std::span<const VARIANT>) {
  std::lock_guard lock(mu_);
  ids_.push_back(id);
  cv_.notify_all();
}

std::vector<vyk::com::DISPID> RecordingSink::ids() {
  std::lock_guard lock(mu_);
  return ids_;
}

bool RecordingSink::WaitCount(vyk::com::DISPID id, size_t count, int ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id)) >= count;
  });
}

// ---- values ----

Variant I4Array(const std::vector<LONG>& v) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(v.size()));
  for (LONG i = 0; i < static_cast<LONG>(v.size()); ++i) SafeArrayPutElement(psa, &i, &v[static_cast<size_t>(i)]);
  return Variant::array(psa);
}

Variant BstrArray(const std::vector<std::u16string>& v) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(v.size()));
  for (LONG i = 0; i < static_cast<LONG>(v.size()); ++i) {
    Variant b = Variant::bstr(v[static_cast<size_t>(i)]);
    SafeArrayPutElement(psa, &i, b->bstrVal);
  }
  return Variant::array(psa);
}

std::vector<std::u16string> Texts(const VARIANT& v) {
  std::vector<std::u16string> out;
  if (!(v.vt & VT_ARRAY) || !v.parray) return out;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    if (v.vt == (VT_ARRAY | VT_VARIANT)) {
      Variant e;
      SafeArrayGetElement(v.parray, &i, e.get());
      out.emplace_back(e->vt == VT_BSTR && e->bstrVal ? std::u16string(e->bstrVal, SysStringLen(e->bstrVal)) : u"");
    } else {
      BSTR b = nullptr;
      SafeArrayGetElement(v.parray, &i, &b);
      out.emplace_back(b ? std::u16string(b, SysStringLen(b)) : u"");
      SysFreeString(b);
    }
  }
  return out;
}

// ---- machine ----

void MachineTest::SetUp() {
  char tmpl[] = "/tmp/vyk-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  product_ = root_ / "mnt" / "C" / "Karvesto";
  fs::create_directories(product_);
  fs::create_directories(root_ / "mnt" / "C" / "Windows" / "system32");
  fs::create_directories(root_ / "logs");
  ::setenv("VYK_ROOT", root_.c_str(), 1);

  // Through vyk-reg, so that the registry file is made as every other
  // process of the machine makes it.
  int st = -1;
  std::string out = RunCommand(Quoted(Bin() + "/vyk-reg") +
                                   " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                                   "'C:\\Karvesto' 2>&1",
                               &st);
  ASSERT_EQ(st, 0) << out;

  StartScm();
  if (HasFatalFailure()) return;
  out = RunCommand(Quoted(Bin() + "/vykmon") + " -install yes -log " +
                       Quoted((root_ / "logs" / "install.log").string()) + " -srvlog " +
                       Quoted((root_ / "logs" / "service.log").string()) + " -srverrlevel 7 2>&1",
                   &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_EQ(Status().dwCurrentState, SERVICE_STOPPED);
  // vyk-scm opens the service's socket once it sees the new entry.
  ASSERT_TRUE(WaitFor([&] { return ScmLog().find("activation socket " + (root_ / "run/hostapi.sock").string()) != std::string::npos; }))
      << ScmLog();
}

void MachineTest::TearDown() {
  StopScm();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void MachineTest::StartScm() {
  scm_ = ::fork();
  ASSERT_GE(scm_, 0);
  if (scm_ == 0) {
    std::string p = Bin() + "/vyk-scm";
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(p.c_str(), p.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([] {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (m) CloseServiceHandle(m);
    return m != nullptr;
  }));
}

// SIGTERM is the machine's shutdown: vyk-scm stops the service first.
void MachineTest::StopScm() {
  if (scm_ <= 0) return;
  ::kill(scm_, SIGTERM);
  int st = 0;
  bool done = WaitFor([&] { return ::waitpid(scm_, &st, WNOHANG) == scm_; }, 60000);
  if (!done) {
    ::kill(scm_, SIGKILL);
    ::waitpid(scm_, &st, 0);
  }
  scm_ = -1;
  EXPECT_TRUE(done) << "vyk-scm did not end at its shutdown";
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

SERVICE_STATUS_PROCESS MachineTest::Status() {
  SERVICE_STATUS_PROCESS p{};
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle svc(mgr.h ? OpenServiceW(mgr.h, kCoreService, SERVICE_QUERY_STATUS) : nullptr);
  DWORD needed = 0;
  if (svc.h)
    QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &needed);
  return p;
}

bool MachineTest::StopService() {
  {
    ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle svc(mgr.h ? OpenServiceW(mgr.h, kCoreService, SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS st{};
    if (!svc.h || !ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) return false;
  }
  return WaitFor([&] { return Status().dwCurrentState == SERVICE_STOPPED; }, 60000);
}

}  // namespace e2e
