// The service manager run in the test's own process on a fresh machine
// folder, driven through the service API; vyk-svc-testservice is the service
// program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/hosts/scm/manager.h"
#include "platform/win/registry/regstore.h"
#include "platform/win/svc/svc.h"
#include "tests/support/run.h"
#include "tests/support/scm.h"

namespace fs = std::filesystem;
using vyk::test::ScHandle;
using vyk::test::service_status;
using vyk::test::wait_for;

namespace {

void close(ScHandle& h) {
  if (h.h) CloseServiceHandle(h.h);
  h.h = nullptr;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("vyk-scm-test");
    ASSERT_FALSE(root_.empty());
    ::setenv("VYK_ROOT", root_.c_str(), 1);
    vyk::reg::Store::reset_machine();
    start();
  }

  void TearDown() override {
    EXPECT_EQ(stop(), 0);
    vyk::reg::Store::reset_machine();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The manager on a thread of its own; up once it answers.
  void start() {
    mgr_ = std::make_unique<vyk::scm::Manager>(vyk::scm::Manager::Options{.handle_signals = false});
    rc_ = -1;
    thread_ = std::thread([this] { rc_ = mgr_->run(); });
    ASSERT_TRUE(wait_for([] {
      SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
      if (m) CloseServiceHandle(m);
      return m != nullptr;
    })) << "the manager did not come up";
  }

  // The machine's shutdown: the services stop first. run()'s result.
  int stop() {
    if (!mgr_) return 0;
    mgr_->request_exit();
    thread_.join();
    mgr_.reset();
    return rc_;
  }

  std::u16string command(const std::string& extra = "") {
    return vyk::u16("\"" + vyk::test::bin_dir() + "/vyk-svc-testservice\" --log \"" +
                    (root_ / "service.log").string() + "\"" + (extra.empty() ? "" : " " + extra));
  }

  SC_HANDLE create(SC_HANDLE mgr, const char16_t* name, DWORD start = SERVICE_DEMAND_START) {
    std::u16string cmd = command();
    return CreateServiceW(mgr, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr,
                          nullptr);
  }

  static DWORD state(SC_HANDLE s) { return service_status(s).dwCurrentState; }
  static bool wait_state(SC_HANDLE s, DWORD want) {
    return wait_for([&] { return state(s) == want; });
  }

  // The first line a service sends on a connection to its activation
  // socket ("" when the connect fails or nothing comes).
  static std::string greeting(const std::string& sock) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    std::string got;
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval tv{30, 0};  // a hang limit only
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char ch;
      while (got.size() < 16 && ::recv(c, &ch, 1, 0) == 1 && (got += ch, ch != '\n')) {
      }
    }
    if (c >= 0) ::close(c);
    return got;
  }

  // The service's key in the registry store, as the table keeps it.
  static bool key_exists(const std::u16string& name) {
    vyk::reg::KeyId key;
    return vyk::reg::Store::machine()->open_key(vyk::scm::kServicesKey + name, vyk::reg::View::k64,
                                                &key) == 0;
  }

  fs::path root_;
  std::unique_ptr<vyk::scm::Manager> mgr_;
  std::thread thread_;
  int rc_ = -1;
};

TEST_F(ManagerTest, StartsAndStopsAServiceProcess) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr.h, u"Alpha"));
  ASSERT_TRUE(svc.h) << GetLastError();
  EXPECT_EQ(state(svc.h), DWORD(SERVICE_STOPPED));

  ASSERT_TRUE(StartServiceW(svc.h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(svc.h, SERVICE_RUNNING));
  pid_t pid = static_cast<pid_t>(service_status(svc.h).dwProcessId);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_FALSE(StartServiceW(svc.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(wait_state(svc.h, SERVICE_STOPPED));
  EXPECT_EQ(service_status(svc.h).dwProcessId, 0u);
  EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; })) << "the process ended";
  EXPECT_FALSE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
}

// A running service is stopped by the manager's own end, and an auto-start
// service comes back with the next manager.
TEST_F(ManagerTest, ShutdownStopsServicesAndAutoStartBringsThemBack) {
  pid_t pid = 0;
  {
    ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Created after the manager's boot, even while its boot pass may still
    // be under way: the boot leaves it to the caller, who starts it.
    ScHandle svc(create(mgr.h, u"Auto", SERVICE_AUTO_START));
    ASSERT_TRUE(svc.h) << GetLastError();
    ASSERT_TRUE(StartServiceW(svc.h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_state(svc.h, SERVICE_RUNNING));
    pid = static_cast<pid_t>(service_status(svc.h).dwProcessId);
  }
  ASSERT_EQ(stop(), 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the service ended with the manager";
  start();
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle svc(OpenServiceW(mgr.h, u"Auto", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(svc.h) << GetLastError();
  EXPECT_TRUE(wait_state(svc.h, SERVICE_RUNNING));
}

TEST_F(ManagerTest, FirstConnectionOnTheActivationSocketStartsTheService) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr.h, u"Activated"));
  ASSERT_TRUE(svc.h) << GetLastError();
  auto store = vyk::reg::Store::machine();
  vyk::reg::KeyId key;
  ASSERT_EQ(store->open_key(std::u16string(vyk::scm::kServicesKey) + u"Activated",
                            vyk::reg::View::k64, &key),
            0u);
  ASSERT_EQ(store->set_value(key, vyk::scm::kActivationValue, REG_SZ,
                             vyk::reg::sz_data(u"run/activated.sock")),
            0u);
  const std::string sock = (root_ / "run/activated.sock").string();
  ASSERT_TRUE(wait_for([&] { return fs::exists(sock); }));
  EXPECT_EQ(state(svc.h), DWORD(SERVICE_STOPPED)) << "listening starts nothing";

  EXPECT_EQ(greeting(sock), "hello\n") << "the started service accepted it";
  EXPECT_TRUE(wait_state(svc.h, SERVICE_RUNNING));
}

// Naming the socket through the manager listens before the call returns:
// the first client after an installation is served, with no look at the
// table in between; a path another listener holds is refused, and a
// deleted service's socket goes at once.
TEST_F(ManagerTest, ANamedActivationSocketListensAtOnceAndGoesWithTheService) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle svc(create(mgr.h, u"Named"));
  ASSERT_TRUE(svc.h) << GetLastError();
  const std::string sock = (root_ / "run/named.sock").string();
  ASSERT_EQ(vyk::win::set_service_activation_socket(svc.h, u"run/named.sock"), 0u);
  {
    // Held open while the second service asks for the same path.
    ScHandle other(create(mgr.h, u"Squatter"));
    ASSERT_TRUE(other.h) << GetLastError();
    EXPECT_EQ(vyk::win::set_service_activation_socket(other.h, u"run/named.sock"),
              DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(DeleteService(other.h));
  }
  EXPECT_EQ(state(svc.h), DWORD(SERVICE_STOPPED));

  EXPECT_EQ(greeting(sock), "hello\n") << "the first connection started the service";
  ASSERT_TRUE(wait_state(svc.h, SERVICE_RUNNING));

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(wait_state(svc.h, SERVICE_STOPPED));
  ASSERT_TRUE(DeleteService(svc.h)) << GetLastError();
  EXPECT_FALSE(fs::exists(sock)) << "a deleted service's clients find no socket";
}

// A service deleted while handles are open stays, marked, until the last
// one closes; a mark left by a manager that did not live to remove the key
// is carried out by the next one at its start.
TEST_F(ManagerTest, DeleteWhileOpenRemovesWithTheLastHandleOrAtTheNextStart) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  {
    ScHandle a(create(mgr.h, u"Doomed"));
    ASSERT_TRUE(a.h) << GetLastError();
    ScHandle b(OpenServiceW(mgr.h, u"Doomed", SERVICE_QUERY_STATUS));
    ASSERT_TRUE(b.h) << GetLastError();
    ASSERT_TRUE(DeleteService(a.h)) << GetLastError();
    EXPECT_FALSE(DeleteService(a.h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_FALSE(StartServiceW(a.h, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    ScHandle dup(create(mgr.h, u"Doomed"));
    EXPECT_FALSE(dup.h);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    close(a);
    EXPECT_TRUE(key_exists(u"Doomed")) << "one handle is still open";
    EXPECT_EQ(state(b.h), DWORD(SERVICE_STOPPED));
  }
  EXPECT_FALSE(key_exists(u"Doomed")) << "gone when the last close returns";
  ScHandle gone(OpenServiceW(mgr.h, u"Doomed", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.h);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));

  // The mark as a killed manager leaves it: the key with "DeleteFlag".
  ScHandle left(create(mgr.h, u"Left"));
  ASSERT_TRUE(left.h) << GetLastError();
  close(left);
  ASSERT_EQ(vyk::scm::set_delete_flag(*vyk::reg::Store::machine(), u"Left"), 0u);
  close(mgr);
  ASSERT_EQ(stop(), 0);
  ASSERT_TRUE(key_exists(u"Left"));
  start();
  EXPECT_FALSE(key_exists(u"Left"));
}

// Groups in a dependency list (marked '+') are kept under "DependOnGroup",
// services under "DependOnService"; the query gives the one list back.
TEST_F(ManagerTest, GroupDependenciesAreStoredApartFromServices) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  std::u16string cmd = command();
  const char16_t deps[] = u"RpcSs\0+Base\0\0";
  ScHandle svc(CreateServiceW(mgr.h, u"Deps", u"Deps", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              cmd.c_str(), nullptr, nullptr, deps, nullptr, nullptr));
  ASSERT_TRUE(svc.h) << GetLastError();
  auto store = vyk::reg::Store::machine();
  vyk::reg::KeyId key;
  ASSERT_EQ(
      store->open_key(std::u16string(vyk::scm::kServicesKey) + u"Deps", vyk::reg::View::k64, &key),
      0u);
  vyk::reg::Value v;
  ASSERT_EQ(store->get_value(key, u"DependOnService", &v), 0u);
  EXPECT_EQ(vyk::reg::multi_sz_from_data(v.data), std::vector<std::u16string>{u"RpcSs"});
  ASSERT_EQ(store->get_value(key, u"DependOnGroup", &v), 0u);
  EXPECT_EQ(vyk::reg::multi_sz_from_data(v.data), std::vector<std::u16string>{u"Base"});

  alignas(QUERY_SERVICE_CONFIGW) BYTE buf[4096];
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(svc.h, cfg, sizeof buf, &needed)) << GetLastError();
  EXPECT_EQ(std::u16string(cfg->lpDependencies, sizeof deps / sizeof(char16_t) - 1),
            std::u16string(deps, sizeof deps / sizeof(char16_t) - 1));

  // A new list without groups drops the old ones.
  const char16_t only[] = u"RpcSs\0\0";
  ASSERT_TRUE(ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   nullptr, nullptr, nullptr, only, nullptr, nullptr, nullptr))
      << GetLastError();
  EXPECT_EQ(store->get_value(key, u"DependOnGroup", &v), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
