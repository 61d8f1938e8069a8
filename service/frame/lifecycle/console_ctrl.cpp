#include "service/frame/lifecycle/console_ctrl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace {

int g_pipe[2] = {-1, -1};  // the signal handler writes the event number

std::mutex g_mu;
PHANDLER_ROUTINE g_routine = nullptr;  // guarded by g_mu
std::thread g_thread;                  // guarded by g_mu

constexpr char kQuit = 'q';

void on_signal(int sig) {
  char c = sig == SIGQUIT ? '1' : '0';
  ssize_t n = ::write(g_pipe[1], &c, 1);
  (void)n;
}

void watch() {
  for (;;) {
    char c;
    ssize_t n = ::read(g_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == kQuit) return;
    PHANDLER_ROUTINE r;
    {
      std::lock_guard<std::mutex> g(g_mu);
      r = g_routine;
    }
    bool handled = r && r(static_cast<DWORD>(c - '0'));
    if (!handled) {
      // The system's default handling: end the process.
      ::signal(c == '1' ? SIGQUIT : SIGINT, SIG_DFL);
      ::raise(c == '1' ? SIGQUIT : SIGINT);
    }
  }
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  std::lock_guard<std::mutex> g(g_mu);
  if (add) {
    if (!routine || g_routine) return FALSE;
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) != 0) return FALSE;
    g_routine = routine;
    g_thread = std::thread(watch);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGQUIT, &sa, nullptr);
    return TRUE;
  }
  if (!g_routine) return FALSE;
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGQUIT, SIG_DFL);
  g_routine = nullptr;
  char q = kQuit;
  ssize_t n = ::write(g_pipe[1], &q, 1);
  (void)n;
  std::thread t = std::move(g_thread);
  g_mu.unlock();
  if (t.joinable()) t.join();
  g_mu.lock();
  return TRUE;
}
