// A vyk-scm started by the test for the machine folder in VYK_ROOT, and the
// service manager handles the tests hold.
#pragma once
#include <sys/types.h>

#include "platform/win/svc/svc.h"

namespace vyk::test {

// Closes its service manager or service handle.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x = nullptr) : h(x) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

// The service's status (state, pid ...); zeros when it cannot be asked.
SERVICE_STATUS_PROCESS service_status(SC_HANDLE service);
SERVICE_STATUS_PROCESS service_status(const char16_t* name);

// vyk-scm as a child of the test (its stderr to /dev/null), ended at the
// latest with this object.
class ScmProcess {
 public:
  ScmProcess() = default;
  ~ScmProcess() { stop(); }
  ScmProcess(const ScmProcess&) = delete;
  ScmProcess& operator=(const ScmProcess&) = delete;

  // Starts it and waits (up to 120 s) until it answers on its socket; a
  // failure is a fatal test failure.
  void start();
  // SIGTERM, the machine's shutdown (vyk-scm stops its services first);
  // SIGKILL after 60 s. False when it had to be killed; true when it
  // ended by itself or was not running.
  bool stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vyk::test
