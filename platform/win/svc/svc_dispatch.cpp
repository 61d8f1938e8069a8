// Service side of the service API: the control dispatcher of a program that
// vyk-scm started. vyk-scm hands the process one end of a socket pair as the
// descriptor named by VYK_SCM_CHANNEL (and, for socket activation, a
// listening socket named by VYK_SCM_LISTEN_FD); both are made close-on-exec
// here so programs the service runs do not inherit them.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/win/svc/svc.h"
#include "platform/win/svc/svc_wire.h"
#include "platform/win/sync/sync.h"

using namespace vyk::svcwire;

struct VykSvcStatusHandle {
  std::u16string name;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;  // guarded by g.mu
  LPHANDLER_FUNCTION handler = nullptr;        // guarded by g.mu
  LPVOID context = nullptr;                    // guarded by g.mu
};

namespace {

struct Dispatcher {
  std::once_flag env_once;
  int channel = -1;      // set once by env_once
  int listen_fd = -1;    // guarded by mu
  std::mutex send_mu;    // one frame at a time on the channel
  std::mutex mu;         // guards the fields below
  bool running = false;  // StartServiceCtrlDispatcherW entered
  std::u16string started_name;
  std::unique_ptr<VykSvcStatusHandle> status;  // the one service of the process
  // ServiceMain arguments stay alive for the process's life, as on Windows.
  std::vector<std::u16string> arg_text;
  std::vector<char16_t*> argv;
  LPSERVICE_MAIN_FUNCTIONW main_fn = nullptr;
  std::atomic<bool> stopped{false};
  std::atomic<uint32_t> accepted{0};  // controls the last status accepted
  int wake = -1;                      // eventfd: a status of SERVICE_STOPPED was sent
};

Dispatcher g;

int env_fd(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return -1;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  ::unsetenv(name);
  if (*end || fd < 0 || fd > 1 << 20) return -1;
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

void take_env() {
  std::call_once(g.env_once, [] {
    g.channel = env_fd("VYK_SCM_CHANNEL");
    int l = env_fd("VYK_SCM_LISTEN_FD");
    std::lock_guard lock(g.mu);
    g.listen_fd = l;
  });
}

bool send(const Writer& w) {
  std::lock_guard lock(g.send_mu);
  return send_frame(g.channel, w.data());
}

DWORD WINAPI service_main_thread(LPVOID) {
  LPSERVICE_MAIN_FUNCTIONW fn;
  DWORD argc;
  PWSTR* argv;
  {
    std::lock_guard lock(g.mu);
    fn = g.main_fn;
    argc = static_cast<DWORD>(g.arg_text.size());
    argv = g.argv.data();
  }
  fn(argc, argv);
  return 0;
}

uint32_t start_service(const Frame& f, const SERVICE_TABLE_ENTRYW* table) {
  Reader r = f.reader();
  std::u16string name;
  uint32_t argc = 0;
  if (!r.str(&name) || !r.u32(&argc)) return ERROR_INVALID_DATA;
  std::vector<std::u16string> args{name};
  for (uint32_t i = 0; i < argc; ++i) {
    std::u16string a;
    if (!r.str(&a)) return ERROR_INVALID_DATA;
    args.push_back(std::move(a));
  }
  size_t entries = 0;
  const SERVICE_TABLE_ENTRYW* match = nullptr;
  for (const auto* e = table; e->lpServiceName || e->lpServiceProc; ++e, ++entries)
    if (!match && e->lpServiceName && vyk::u16_iequal(e->lpServiceName, name)) match = e;
  // An own-process service answers to its one entry whatever its name.
  if (!match && entries == 1) match = table;
  if (!match || !match->lpServiceProc) return ERROR_SERVICE_NOT_IN_EXE;
  {
    std::lock_guard lock(g.mu);
    if (g.main_fn) return ERROR_SERVICE_ALREADY_RUNNING;
    g.started_name = name;
    g.arg_text = std::move(args);
    for (auto& a : g.arg_text) g.argv.push_back(a.data());
    g.argv.push_back(nullptr);
    g.main_fn = match->lpServiceProc;
  }
  HANDLE t = CreateThread(nullptr, 0, service_main_thread, nullptr, 0, nullptr);
  if (!t) return ERROR_SERVICE_NO_THREAD;
  CloseHandle(t);
  return 0;
}

uint32_t call_handler(uint32_t control, uint32_t event_type, std::vector<uint8_t>& data) {
  LPHANDLER_FUNCTION_EX ex;
  LPHANDLER_FUNCTION plain;
  LPVOID ctx;
  {
    std::lock_guard lock(g.mu);
    if (!g.status) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    ex = g.status->handler_ex;
    plain = g.status->handler;
    ctx = g.status->context;
  }
  if (ex) return ex(control, event_type, data.empty() ? nullptr : data.data(), ctx);
  if (plain) {
    plain(control);
    return 0;
  }
  return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

uint32_t run_control(const Frame& f) {
  Reader r = f.reader();
  uint32_t control = 0, event_type = 0;
  std::vector<uint8_t> data;
  if (!r.u32(&control) || !r.u32(&event_type) || !r.bytes(&data)) return ERROR_INVALID_DATA;
  return call_handler(control, event_type, data);
}

// The manager went away while the service runs (the machine stops without
// it): the service gets the shutdown notice it would have had, and the
// dispatcher returns once it has stopped, so that the program never ends,
// and runs its static destructors, under a service that still works. A
// service still starting gets it once its handler is there. Bounded, as
// the manager bounds a shutdown.
void stop_orphaned_service() {
  {
    std::lock_guard lock(g.mu);
    if (!g.main_fn) return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool told = false;
  while (!g.stopped.load() && std::chrono::steady_clock::now() < until) {
    if (!told) {
      // One that takes no shutdown notice is stopped.
      std::vector<uint8_t> none;
      told = call_handler(g.accepted.load() & SERVICE_ACCEPT_SHUTDOWN ? SERVICE_CONTROL_SHUTDOWN
                                                                      : SERVICE_CONTROL_STOP,
                          0, none) != ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    pollfd p{g.wake, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

}  // namespace

namespace vyk::win {

int take_service_listen_socket() {
  take_env();
  std::lock_guard lock(g.mu);
  int fd = g.listen_fd;
  g.listen_fd = -1;
  return fd;
}

}  // namespace vyk::win

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (!table) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  take_env();
  {
    std::lock_guard lock(g.mu);
    if (g.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    if (g.channel < 0) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    g.running = true;
    g.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  Writer ready(kSvcReady, 0);
  ready.u32(static_cast<uint32_t>(::getpid()));
  if (!send(ready)) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  for (;;) {
    if (g.stopped.load()) return TRUE;
    pollfd p[2] = {{g.channel, POLLIN, 0}, {g.wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(vyk::win32_from_errno(errno));
      return FALSE;
    }
    if (p[1].revents) continue;  // re-checks the stopped flag
    Frame f;
    int r = recv_frame(g.channel, &f, 0);
    if (r < 0 && errno == ETIMEDOUT) continue;
    if (r != 1) {
      // The manager went away: nobody can control this service any more.
      stop_orphaned_service();
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return g.stopped.load() ? TRUE : FALSE;
    }
    for (int d : f.fds) ::close(d);
    if (f.head.kind == kSvcStart) {
      Writer w(kSvcStarted, f.head.seq);
      w.u32(start_service(f, table));
      send(w);
    } else if (f.head.kind == kSvcControl) {
      uint32_t result = run_control(f);
      Writer w(kSvcControlReply, f.head.seq);
      w.u32(result);
      send(w);
    }
  }
}

namespace {

// One status handle per process, for the service being started; a second
// registration replaces the handler.
SERVICE_STATUS_HANDLE register_handler(bool named, LPHANDLER_FUNCTION_EX handler_ex,
                                       LPHANDLER_FUNCTION handler, LPVOID context) {
  if (!named || (!handler_ex && !handler)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(g.mu);
  if (!g.running || !g.main_fn) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!g.status) g.status = std::make_unique<VykSvcStatusHandle>();
  g.status->name = g.started_name;
  g.status->handler_ex = handler_ex;
  g.status->handler = handler;
  g.status->context = context;
  return g.status.get();
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(PCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  return register_handler(name != nullptr, handler, nullptr, context);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(PCWSTR name, LPHANDLER_FUNCTION handler) {
  return register_handler(name != nullptr, nullptr, handler, nullptr);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  {
    std::lock_guard lock(g.mu);
    if (!handle || handle != g.status.get()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  Writer w(kSvcStatus, 0);
  w.u32(status->dwServiceType).u32(status->dwCurrentState).u32(status->dwControlsAccepted);
  w.u32(status->dwWin32ExitCode).u32(status->dwServiceSpecificExitCode);
  w.u32(status->dwCheckPoint).u32(status->dwWaitHint);
  g.accepted.store(status->dwControlsAccepted);
  const bool sent = send(w);
  // Stopped is stopped, whether or not a manager is there to hear it.
  if (status->dwCurrentState == SERVICE_STOPPED) {
    g.stopped.store(true);
    uint64_t one = 1;
    if (::write(g.wake, &one, sizeof one) < 0) {
      // The dispatcher also re-checks the flag after every frame.
    }
  }
  if (!sent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
