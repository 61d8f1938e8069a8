// The crash path: on a fatal signal or std::terminate while the service
// runs, the driver's policy is cleared and the device handle closed before
// the process dies as it would have. It runs in a signal handler, so it
// allocates nothing and takes no lock: the request is built at Init and sent
// on a device handle opened for this alone, and the log lines go through a
// descriptor of their own, with the time formatted by hand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "common/win_paths.h"
#include "drivers/common/driver_interface.h"
#include "platform/win/device/device.h"
#include "platform/win/device/device_wire.h"
#include "platform/win/sync/sync.h"
#include "service/monitoring/monitoring.h"
#include "service/protection/channel/core_driver.h"

namespace {

using namespace vyk::drivers;

constexpr char kWho[] = "Monitoring::MyUnHandleExceptionFilter";
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct CrashPath {
  // The request: the devwire head and the empty data block of kind 0.
  struct {
    vyk::devwire::Request head;
    DriverDataBlock block;
  } request{};
  HANDLE handle = nullptr;  // the device handle of the crash path
  int device = -1;          // its socket
  int log = -1;
  std::atomic<bool> armed{false};
  std::atomic_flag ran = ATOMIC_FLAG_INIT;
  std::terminate_handler previous_terminate = nullptr;
};
CrashPath g;

// Digits of v, right-aligned in width (zero-filled), at p; the end.
char* Digits(char* p, unsigned long long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 24);
  while (n < width) tmp[n++] = '0';
  while (n) *p++ = tmp[--n];
  return p;
}

char* Text(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

// "YYYY-MM-DD hh:mm:ss crit   NAME[TID]: TEXT\r\n", as the log writes its
// lines (UTC).
void LogLine(const char* text) {
  if (g.log < 0) return;
  char line[256];
  char* p = line;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = ts.tv_sec;
  const long long days = t / 86400;
  const long long secs = t % 86400;
  // Civil date from days since 1970-01-01.
  const long long z = days + 719468;
  const long long era = z / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2);
  p = Digits(p, static_cast<unsigned long long>(y), 4);
  *p++ = '-';
  p = Digits(p, static_cast<unsigned long long>(m), 2);
  *p++ = '-';
  p = Digits(p, static_cast<unsigned long long>(d), 2);
  *p++ = ' ';
  p = Digits(p, static_cast<unsigned long long>(secs / 3600), 2);
  *p++ = ':';
  p = Digits(p, static_cast<unsigned long long>(secs / 60 % 60), 2);
  *p++ = ':';
  p = Digits(p, static_cast<unsigned long long>(secs % 60), 2);
  p = Text(p, " crit   ");
  p = Text(p, kWho);
  *p++ = '[';
  const unsigned long long tid = static_cast<unsigned long long>(syscall(SYS_gettid));
  char hex[20];
  int n = 0;
  unsigned long long v = tid;
  do {
    hex[n++] = "0123456789ABCDEF"[v & 15];
    v >>= 4;
  } while (v);
  while (n) *p++ = hex[--n];
  p = Text(p, "]: ");
  p = Text(p, text);
  p = Text(p, "\r\n");
  const char* out = line;
  size_t left = static_cast<size_t>(p - line);
  while (left) {
    const ssize_t w = ::write(g.log, out, left);
    if (w <= 0) return;
    out += w;
    left -= static_cast<size_t>(w);
  }
}

void RunCrashPath() {
  if (g.ran.test_and_set()) return;
  LogLine("Uninitializing MSDK started");
  if (!g.armed.load() || ServiceStopped()) return;
  LogLine("Uninitializing MSDK");
  if (g.device < 0) return;
  if (::send(g.device, &g.request, sizeof g.request, MSG_NOSIGNAL) ==
      static_cast<ssize_t>(sizeof g.request)) {
    // The reply says the driver has done it; the process may die then. The
    // device client's reply thread watches this socket too and may take the
    // reply first: the read never waits, or the dying process would hang
    // here for good.
    pollfd pfd{g.device, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) > 0) {
      char reply[sizeof(vyk::devwire::Reply) + 64];
      (void)!::recv(g.device, reply, sizeof reply, MSG_DONTWAIT);
    }
  }
  ::close(g.device);  // the handle's socket: the driver's handle is closed
  g.device = -1;
}

void OnFatalSignal(int sig) {
  const int saved = errno;
  RunCrashPath();
  errno = saved;
  // The handler was reset to the default on entry: the signal, raised again
  // (or the faulting instruction, run again), ends the process as before.
  ::raise(sig);
}

void OnTerminate() {
  RunCrashPath();
  if (g.previous_terminate) g.previous_terminate();
  std::abort();
}

void InstallHandlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = &OnFatalSignal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaction(s, &sa, nullptr);
  g.previous_terminate = std::set_terminate(&OnTerminate);
}

}  // namespace

void InstallMonitoringCrashHandler(Monitoring& engine, const std::u16string& log_path) {
  // Only the engine over the real driver; tests over other drivers keep
  // their process's own handling.
  if (engine.driver().set_data != CoreMonitoringDriver().set_data) return;
  if (g.log < 0 && !log_path.empty())
    if (auto host = win::host_path(log_path))
      g.log = ::open(host->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (!g.handle && CoreDriverIsAvailable()) {
    g.handle = CreateFileW(u"\\\\.\\vykmon", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (g.handle == INVALID_HANDLE_VALUE) g.handle = nullptr;
    g.device = g.handle ? vyk::win::device_descriptor(g.handle) : -1;
  }
  auto& r = g.request.head;
  r.magic = vyk::devwire::kMagic;
  r.op = vyk::devwire::kControl;
  r.seq = 0x7FFFFFFF00000000ull;  // never one of the handle's own
  r.code = IOCTL_VYKMON_SET_DATA;
  r.in_length = sizeof(DriverDataBlock);
  r.share = static_cast<uint32_t>(syscall(SYS_gettid));
  g.request.block = DriverDataBlock{DRIVER_DATA_POLICY, 0, 0};
  InstallHandlers();
  g.armed.store(true);
}

void DisarmMonitoringCrashHandler() {
  g.armed.store(false);
  if (g.handle) {
    // The socket belongs to the handle; the crash path no longer uses it.
    g.device = -1;
    CloseHandle(g.handle);
    g.handle = nullptr;
  }
}
