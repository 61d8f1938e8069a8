// vyk-sc: the services of a machine from the shell, in the manner of the
// Windows sc tool. The usage text below is its manual.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sync/handle.h"

namespace {

constexpr char kUsage[] =
    "usage: vyk-sc query NAME      state, process id, check point, wait hint and exit codes\n"
    "       vyk-sc start NAME      start it and wait until it runs (1056 when it runs already)\n"
    "       vyk-sc stop NAME       stop it and wait until it has stopped\n"
    "       vyk-sc qc NAME         its configuration (the service table's entry)\n"
    "       vyk-sc qfailure NAME   its failure actions\n"
    "       vyk-sc delete NAME     mark it for deletion (it goes when it stops and its handles "
    "close)\n"
    "       vyk-sc --help\n"
    "The machine is the folder named by VYK_ROOT, else ./machine.\n"
    "Exit codes: 0 done, 1 failed (the Win32 error is printed), 2 usage.\n";

int usage(FILE* out = stderr) {
  std::fputs(kUsage, out);
  return 2;
}

const char* state_name(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "OTHER";
  }
}

int fail_code(const char* what, DWORD e) {
  std::fprintf(stderr, "vyk-sc: %s: %s (%u)\n", what, vyk::win32_error_text(e).c_str(), e);
  return 1;
}
int fail(const char* what) { return fail_code(what, GetLastError()); }

std::string text(PCWSTR s) { return s ? vyk::u8(s) : std::string(); }

struct Handle {
  explicit Handle(SC_HANDLE x) : h(x) {}
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE h;
};

// Waits up to timeout_ms for the service to reach want (0: no wait).
bool query(SC_HANDLE s, SERVICE_STATUS_PROCESS* st, DWORD want, int timeout_ms) {
  for (int waited = 0;; waited += 100) {
    DWORD need = 0;
    if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(st), sizeof *st,
                              &need))
      return false;
    if (want == 0 || st->dwCurrentState == want || waited >= timeout_ms) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void print_status(const std::string& name, const SERVICE_STATUS_PROCESS& st) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("  STATE              : %u %s\n", unsigned(st.dwCurrentState),
              state_name(st.dwCurrentState));
  std::printf("  PID                : %u\n", unsigned(st.dwProcessId));
  std::printf("  WIN32_EXIT_CODE    : %u\n", unsigned(st.dwWin32ExitCode));
  std::printf("  SERVICE_EXIT_CODE  : %u\n", unsigned(st.dwServiceSpecificExitCode));
  std::printf("  CHECKPOINT         : %u\n", unsigned(st.dwCheckPoint));
  std::printf("  WAIT_HINT          : %u\n", unsigned(st.dwWaitHint));
}

int show_config(SC_HANDLE s, const std::string& name) {
  DWORD need = 0;
  QueryServiceConfigW(s, nullptr, 0, &need);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail("cannot read the configuration");
  std::vector<BYTE> buf(need);
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(s, c, need, &need)) return fail("cannot read the configuration");
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("  TYPE               : 0x%X\n", unsigned(c->dwServiceType));
  std::printf("  START_TYPE         : %u\n", unsigned(c->dwStartType));
  std::printf("  ERROR_CONTROL      : %u\n", unsigned(c->dwErrorControl));
  std::printf("  BINARY_PATH_NAME   : %s\n", text(c->lpBinaryPathName).c_str());
  std::printf("  LOAD_ORDER_GROUP   : %s\n", text(c->lpLoadOrderGroup).c_str());
  std::printf("  TAG                : %u\n", unsigned(c->dwTagId));
  std::printf("  DISPLAY_NAME       : %s\n", text(c->lpDisplayName).c_str());
  std::printf("  DEPENDENCIES       :");
  for (PCWSTR d = c->lpDependencies; d && *d; d += std::char_traits<char16_t>::length(d) + 1)
    std::printf(" %s", text(d).c_str());
  std::printf("\n  SERVICE_START_NAME : %s\n", text(c->lpServiceStartName).c_str());
  return 0;
}

int show_failure_actions(SC_HANDLE s, const std::string& name) {
  DWORD need = 0;
  QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail("cannot read the failure actions");
  std::vector<BYTE> buf(need);
  auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  if (!QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), need, &need))
    return fail("cannot read the failure actions");
  static const char* const kActions[] = {"NONE", "RESTART", "REBOOT", "RUN_COMMAND"};
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("  RESET_PERIOD (s)   : %u\n", unsigned(f->dwResetPeriod));
  std::printf("  REBOOT_MESSAGE     : %s\n", text(f->lpRebootMsg).c_str());
  std::printf("  COMMAND_LINE       : %s\n", text(f->lpCommand).c_str());
  for (DWORD i = 0; i < f->cActions && f->lpsaActions; ++i) {
    const SC_ACTION& a = f->lpsaActions[i];
    const char* what = a.Type >= 0 && a.Type < 4 ? kActions[a.Type] : "?";
    std::printf("  FAILURE_ACTIONS    : %s -- Delay = %u milliseconds.\n", what, unsigned(a.Delay));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))
    return usage(stdout);
  static const char* const kCommands[] = {"query", "start", "stop", "qc", "qfailure", "delete"};
  bool known = false;
  for (const char* c : kCommands) known = known || (argc == 3 && !std::strcmp(argv[1], c));
  if (!known) return usage();
  if (!vyk::machine_named("vyk-sc")) return 1;
  const std::string cmd = argv[1], name_text = argv[2];
  const std::u16string name = vyk::u16(name_text);
  const bool reads = cmd == "query" || cmd == "qc" || cmd == "qfailure";
  Handle mgr(OpenSCManagerW(nullptr, nullptr, reads ? SC_MANAGER_CONNECT : SC_MANAGER_ALL_ACCESS));
  if (!mgr.h) return fail("cannot reach the service manager");
  DWORD access = SERVICE_QUERY_STATUS;
  if (cmd == "qc" || cmd == "qfailure") access = SERVICE_QUERY_CONFIG;
  if (cmd == "start") access |= SERVICE_START;
  if (cmd == "stop") access |= SERVICE_STOP;
  if (cmd == "delete") access = DELETE;
  Handle s(OpenServiceW(mgr.h, name.c_str(), access));
  if (!s.h) return fail("cannot open the service");
  if (cmd == "qc") return show_config(s.h, name_text);
  if (cmd == "qfailure") return show_failure_actions(s.h, name_text);
  if (cmd == "delete") {
    if (!DeleteService(s.h)) return fail("delete failed");
    std::printf("%s marked for deletion\n", name_text.c_str());
    return 0;
  }
  DWORD want = 0;
  if (cmd == "start") {
    if (!StartServiceW(s.h, 0, nullptr)) return fail("start failed");
    want = SERVICE_RUNNING;
  } else if (cmd == "stop") {
    SERVICE_STATUS ignored{};
    if (!ControlService(s.h, SERVICE_CONTROL_STOP, &ignored)) return fail("stop failed");
    want = SERVICE_STOPPED;
  }
  SERVICE_STATUS_PROCESS st{};
  if (!query(s.h, &st, want, 60000)) return fail("status query failed");
  print_status(name_text, st);
  if (want && st.dwCurrentState != want)
    return fail_code("it did not get there in 60 s", ERROR_SERVICE_REQUEST_TIMEOUT);
  return 0;
}
