// vyk-schedule: the machine's "Schedule" service. It holds the service's
// lock (clients connect only while it runs) and makes a pass over the task
// store every second; the first pass after the start fires boot triggers.
#include <cstdio>

#include "platform/hosts/schedule/runner.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sync/sync.h"
#include "platform/win/systime.h"
#include "platform/win/tasks/tasks.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{};
HANDLE g_stop = nullptr;

void report(DWORD state, DWORD exit_code = 0) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWin32ExitCode = exit_code;
  SetServiceStatus(g_handle, &g_status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, PWSTR*) {
  g_handle = RegisterServiceCtrlHandlerExW(u"Schedule", handler, nullptr);
  if (!g_handle) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  vyk::tasks::ServiceLock lock;
  if (!lock.held()) {
    // Another instance serves the store.
    report(SERVICE_STOPPED, ERROR_SERVICE_ALREADY_RUNNING);
    return;
  }
  report(SERVICE_RUNNING);
  {
    vyk::schedule::Runner runner;
    bool boot = true;
    do {
      runner.pass(vyk::win::local_now_ticks(), boot);
      boot = false;
    } while (WaitForSingleObject(g_stop, 1000) == WAIT_TIMEOUT);
    runner.stop();
  }
  report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<PWSTR>(u"Schedule"), service_main},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "vyk-schedule: runs as a service of vyk-scm only\n");
    return 1;
  }
  return 0;
}
