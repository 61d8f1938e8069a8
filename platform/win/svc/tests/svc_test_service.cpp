// A service program for the service manager tests. It reports START_PENDING
// with rising check points, then RUNNING, and writes one line per event to
// the file named by --log:
//   MAIN <args>            ServiceMain ran (arguments after the name, '|'-joined)
//   CONTROL <c> <type>     every control the handler received
//   SESSION <type> <id>    session change data
//   ACCEPTED               a client of the activation socket was served
//   STOPPED                the last status is about to be reported
//   DISPATCHER ENDED/FAILED <error>   the dispatcher returned
// Modes (--mode): "normal" stops on stop, pre-shutdown and shutdown;
// "stays" logs pre-shutdown but keeps running until shutdown; "hang"
// ignores pre-shutdown and shutdown; "crash" exits with status 3 once
// running; "startfail" exits with status 3 while start pending; "pending"
// stays start pending; "nodispatch" never calls the dispatcher. --accept N
// overrides the controls accepted.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/utf.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sync/sync.h"

namespace {

std::string g_log;
std::string g_mode = "normal";
DWORD g_accept = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE |
                 SERVICE_ACCEPT_PRESHUTDOWN;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};
HANDLE g_stop = nullptr;
DWORD g_check = 0;

void log_line(const std::string& s) {
  int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = s + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

void report(DWORD state, DWORD wait_hint = 0) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : g_accept;
  g_status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++g_check;
  g_status.dwWaitHint = wait_hint;
  SetServiceStatus(g_status_handle, &g_status);
}

void stop() {
  report(SERVICE_STOP_PENDING, 5000);
  SetEvent(g_stop);
}

DWORD WINAPI handler(DWORD control, DWORD type, LPVOID data, LPVOID) {
  log_line("CONTROL " + std::to_string(control) + " " + std::to_string(type));
  switch (control) {
    case SERVICE_CONTROL_STOP:
      stop();
      return NO_ERROR;
    case SERVICE_CONTROL_PRESHUTDOWN:
      if (g_mode == "normal") stop();
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      if (g_mode != "hang") stop();
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE: {
      WTSSESSION_NOTIFICATION n{};
      if (data) std::memcpy(&n, data, sizeof n);
      log_line("SESSION " + std::to_string(type) + " " + std::to_string(n.dwSessionId));
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      report(g_status.dwCurrentState, g_status.dwWaitHint);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void serve_activation(int listen_fd, std::atomic<bool>* quit) {
  while (!quit->load()) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const char hello[] = "hello\n";
    ssize_t n = ::write(c, hello, sizeof hello - 1);
    (void)n;
    ::close(c);
    log_line("ACCEPTED");
  }
}

void WINAPI service_main(DWORD argc, PWSTR* argv) {
  g_status_handle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  if (!g_status_handle) return;
  std::string args;
  for (DWORD i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + vyk::u8(argv[i]);
  log_line("MAIN " + args);
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < 3; ++i) {
    report(SERVICE_START_PENDING, 3000);
    Sleep(30);
  }
  if (g_mode == "startfail") ::_exit(3);
  while (g_mode == "pending") {
    report(SERVICE_START_PENDING, 3000);
    Sleep(500);
  }
  report(SERVICE_RUNNING);
  if (g_mode == "crash") ::_exit(3);
  std::atomic<bool> quit{false};
  std::thread activation;
  int listen_fd = vyk::win::take_service_listen_socket();
  if (listen_fd >= 0) activation = std::thread(serve_activation, listen_fd, &quit);
  WaitForSingleObject(g_stop, INFINITE);
  quit = true;
  if (activation.joinable()) activation.join();
  if (listen_fd >= 0) ::close(listen_fd);
  log_line("STOPPED");
  report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--log") g_log = argv[i + 1];
    if (k == "--mode") g_mode = argv[i + 1];
    if (k == "--accept") g_accept = static_cast<DWORD>(std::strtoul(argv[i + 1], nullptr, 0));
  }
  if (g_mode == "nodispatch") return 0;
  char16_t name[] = u"VykTest";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    log_line("DISPATCHER FAILED " + std::to_string(GetLastError()));
    return 1;
  }
  log_line("DISPATCHER ENDED");
  return 0;
}
