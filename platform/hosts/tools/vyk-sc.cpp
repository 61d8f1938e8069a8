// vyk-sc: start, stop and query services of a machine from the shell.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/status.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sync/handle.h"

namespace {

const char* state_name(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    default: return "OTHER";
  }
}

int fail(const char* what) {
  const DWORD e = GetLastError();
  std::fprintf(stderr, "vyk-sc: %s: %s (%u)\n", what, vyk::win32_error_text(e).c_str(), e);
  return 1;
}

// Waits up to timeout_ms for the service to leave its pending state.
bool query(SC_HANDLE s, SERVICE_STATUS* st, DWORD want, int timeout_ms) {
  for (int waited = 0;; waited += 100) {
    if (!QueryServiceStatus(s, st)) return false;
    if (want == 0 || st->dwCurrentState == want || waited >= timeout_ms) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "start") && std::strcmp(argv[1], "stop") &&
                    std::strcmp(argv[1], "query"))) {
    std::fprintf(stderr, "usage: vyk-sc start|stop|query NAME   (machine folder from VYK_ROOT)\n");
    return 2;
  }
  if (!vyk::machine_named("vyk-sc")) return 1;
  const std::string cmd = argv[1];
  const std::u16string name = vyk::u16(argv[2]);
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, cmd == "query" ? SC_MANAGER_CONNECT : SC_MANAGER_ALL_ACCESS);
  if (!mgr) return fail("cannot reach the service manager");
  const DWORD access = cmd == "query" ? SERVICE_QUERY_STATUS
                                      : SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;
  SC_HANDLE s = OpenServiceW(mgr, name.c_str(), access);
  if (!s) return fail("cannot open the service");
  SERVICE_STATUS st{};
  DWORD want = 0;
  if (cmd == "start") {
    if (!StartServiceW(s, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
      return fail("start failed");
    want = SERVICE_RUNNING;
  } else if (cmd == "stop") {
    if (!ControlService(s, SERVICE_CONTROL_STOP, &st) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
      return fail("stop failed");
    want = SERVICE_STOPPED;
  }
  if (!query(s, &st, want, 60000)) return fail("status query failed");
  std::printf("%s %s\n", argv[2], state_name(st.dwCurrentState));
  CloseServiceHandle(s);
  CloseServiceHandle(mgr);
  return want && st.dwCurrentState != want ? 1 : 0;
}
