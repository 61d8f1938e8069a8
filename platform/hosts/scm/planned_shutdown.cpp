// A shutdown or restart of the machine asked for with a time-out: it waits
// on its own thread, can be aborted until the time is up, and is then
// carried out by vyk-machine as the machine's clean stop (and boot).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/scm/manager.h"

namespace vyk::scm {

using namespace vyk::svcwire;
namespace fs = std::filesystem;

uint32_t Manager::initiate_shutdown(const Client& c, Reader& r) {
  std::optional<std::u16string> message;
  uint32_t timeout = 0, force = 0, reboot = 0, reason = 0;
  if (!r.opt_str(&message) || !r.u32(&timeout) || !r.u32(&force) || !r.u32(&reboot) ||
      !r.u32(&reason) || !r.done())
    return ERROR_INVALID_PARAMETER;
  if (!c.admin) return ERROR_ACCESS_DENIED;
  if (timeout > MAX_SHUTDOWN_TIMEOUT) return ERROR_INVALID_PARAMETER;
  std::lock_guard lk(mu_);
  PlannedShutdown& p = planned_shutdown_;
  if (shutting_down_ || stopping_ || p.waiting || p.begun) return ERROR_SHUTDOWN_IN_PROGRESS;
  p.waiting = true;
  p.reboot = reboot != 0;
  p.at = Clock::now() + std::chrono::seconds(timeout);
  logf("%s asked by uid %u in %u s (force %u, reason 0x%08X): %s",
       p.reboot ? "restart" : "shutdown", static_cast<unsigned>(c.uid), timeout, force, reason,
       message ? vyk::u8(*message).c_str() : "");
  cv_.notify_all();
  return 0;
}

uint32_t Manager::abort_shutdown(const Client& c) {
  if (!c.admin) return ERROR_ACCESS_DENIED;
  std::lock_guard lk(mu_);
  PlannedShutdown& p = planned_shutdown_;
  if (!p.waiting) return ERROR_NO_SHUTDOWN_IN_PROGRESS;
  p.waiting = false;
  logf("planned %s aborted by uid %u", p.reboot ? "restart" : "shutdown",
       static_cast<unsigned>(c.uid));
  cv_.notify_all();
  return 0;
}

// vyk-machine runs in a session of its own: this process ends on its way.
void Manager::planned_shutdown_loop() {
  std::unique_lock lk(mu_);
  PlannedShutdown& p = planned_shutdown_;
  for (;;) {
    if (stopping_) return;
    if (shutting_down_) p.waiting = false;  // the machine stops anyway
    if (!p.waiting) {
      cv_.wait(lk);
      continue;
    }
    if (Clock::now() < p.at) {
      cv_.wait_until(lk, p.at);
      continue;
    }
    p.waiting = false;
    p.begun = true;
    const bool reboot = p.reboot;
    lk.unlock();
    std::error_code ec;
    const std::string exe =
        (fs::read_symlink("/proc/self/exe", ec).parent_path() / "vyk-machine").string();
    const std::string root = vyk::machine_root().string();
    const std::string out = vyk::machine_path("log/machine.out").string();
    const char* argv[] = {exe.c_str(), reboot ? "reboot" : "shutdown", root.c_str(), nullptr};
    logf("planned %s begins: %s", reboot ? "restart" : "shutdown", exe.c_str());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_RDONLY);
      const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (null >= 0) ::dup2(null, 0);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (pid > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    } else {
      logf("cannot start vyk-machine: %s", strerror(errno));
    }
    lk.lock();
    if (pid < 0) p.begun = false;
  }
}

}  // namespace vyk::scm
