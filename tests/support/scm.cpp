#include "tests/support/scm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/run.h"

namespace vyk::test {

SERVICE_STATUS_PROCESS service_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS p{};
  DWORD needed = 0;
  if (service)
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p,
                         &needed);
  return p;
}

SERVICE_STATUS_PROCESS service_status(const char16_t* name) {
  ScHandle mgr(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle svc(mgr.h ? OpenServiceW(mgr.h, name, SERVICE_QUERY_STATUS) : nullptr);
  return service_status(svc.h);
}

void ScmProcess::start() {
  const std::string path = bin_dir() + "/vyk-scm";
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(path.c_str(), path.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(wait_for(
      [] {
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (m) CloseServiceHandle(m);
        return m != nullptr;
      },
      120000));
}

bool ScmProcess::stop() {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  int st = 0;
  const bool done = wait_for([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 60000);
  if (!done) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
  return done;
}

}  // namespace vyk::test
