// Service processes: spawn (the account, the channel, the activation
// socket), the monitor that reads a process's frames and sees it end, and
// the controls sent to its dispatcher.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/scm/manager.h"

extern char** environ;

namespace vyk::scm {

using namespace vyk::svcwire;

Instance::~Instance() {
  if (pidfd >= 0) ::close(pidfd);
  if (channel >= 0) ::close(channel);
}

std::shared_ptr<Instance> Manager::spawn(const ServiceConfig& cfg, int listen_fd, uint32_t* err) {
  auto args = split_command_line(expand_env(cfg.image_path));
  if (args.empty()) {
    *err = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  auto program = resolve_program(args[0], err);
  if (!program) return nullptr;
  auto account = resolve_account(cfg.object_name);
  if (!account) {
    *err = ERROR_SERVICE_LOGON_FAILED;
    return nullptr;
  }
  std::vector<std::string> argv_s{*program};
  for (size_t i = 1; i < args.size(); ++i) argv_s.push_back(vyk::u8(args[i]));
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("VYK_SCM_", 0) == 0) continue;
    if (account->uid != 0 &&
        (v.rfind("HOME=", 0) == 0 || v.rfind("USER=", 0) == 0 || v.rfind("LOGNAME=", 0) == 0))
      continue;
    env_s.emplace_back(v);
  }
  env_s.push_back("VYK_SCM_CHANNEL=3");
  env_s.push_back("VYK_SCM_SERVICE=" + vyk::u8(cfg.name));
  if (listen_fd >= 0) env_s.push_back("VYK_SCM_LISTEN_FD=4");
  if (account->uid != 0) env_s.push_back("HOME=" + account->home);
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string cwd = vyk::machine_root().string();

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    *err = vyk::win32_from_errno(errno);
    return nullptr;
  }
  // Sources above the target numbers, so the dup2 calls cannot clobber them.
  int child_chan = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  ::close(sv[1]);
  int child_listen = listen_fd >= 0 ? ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 10) : -1;
  int errpipe[2];
  if (child_chan < 0 || (listen_fd >= 0 && child_listen < 0) || ::pipe2(errpipe, O_CLOEXEC) != 0) {
    *err = vyk::win32_from_errno(errno);
    ::close(sv[0]);
    if (child_chan >= 0) ::close(child_chan);
    if (child_listen >= 0) ::close(child_listen);
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    int e = 0;
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (::dup2(child_chan, 3) < 0) e = errno;
    if (!e && child_listen >= 0 && ::dup2(child_listen, 4) < 0) e = errno;
    if (!e) ::close_range(5, ~0u, CLOSE_RANGE_CLOEXEC);
    if (!e && account->uid != 0) {
      if (::setgroups(account->groups.size(), account->groups.data()) != 0 ||
          ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)
        e = EPERM;
    }
    if (!e) {
      if (::chdir(cwd.c_str()) != 0 && ::chdir("/") != 0) e = errno;
    }
    if (!e) {
      ::execve(argv[0], argv.data(), envp.data());
      e = errno;
    }
    ssize_t w = ::write(errpipe[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(errpipe[1]);
  ::close(child_chan);
  if (child_listen >= 0) ::close(child_listen);
  if (pid < 0) {
    *err = vyk::win32_from_errno(fork_errno);
    ::close(errpipe[0]);
    ::close(sv[0]);
    return nullptr;
  }
  int child_errno = 0;
  ssize_t n;
  do n = ::read(errpipe[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    ::close(sv[0]);
    *err = child_errno == EPERM ? ERROR_SERVICE_LOGON_FAILED : vyk::win32_from_errno(child_errno);
    return nullptr;
  }
  auto inst = std::make_shared<Instance>();
  inst->pid = pid;
  inst->channel = sv[0];
  // Without a pidfd the monitor polls waitpid instead.
  inst->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  timeval tv{5, 0};
  if (::setsockopt(inst->channel, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    logf("%s: no send time-out on its channel: %s", vyk::u8(cfg.name).c_str(), strerror(errno));
  return inst;
}

void Manager::on_frame(Instance& inst, const std::u16string& key, const Frame& f) {
  Reader rd = f.reader();
  auto it = rt_.find(key);
  Runtime* r = it != rt_.end() && it->second.inst.get() == &inst ? &it->second : nullptr;
  switch (f.head.kind) {
    case kSvcReady:
      inst.ready = true;
      break;
    case kSvcStarted:
      if (rd.u32(&inst.start_result)) inst.started_ack = true;
      break;
    case kSvcStatus: {
      SERVICE_STATUS s{};
      if (!rd.u32(&s.dwServiceType) || !rd.u32(&s.dwCurrentState) ||
          !rd.u32(&s.dwControlsAccepted) || !rd.u32(&s.dwWin32ExitCode) ||
          !rd.u32(&s.dwServiceSpecificExitCode) || !rd.u32(&s.dwCheckPoint) ||
          !rd.u32(&s.dwWaitHint))
        break;
      if (!r) break;
      r->status = s;
      if (s.dwCurrentState == SERVICE_RUNNING && !r->reached_running) {
        r->reached_running = true;
        r->failed_starts = 0;
      }
      if (s.dwCurrentState == SERVICE_STOPPED) {
        logf("%s stopped (exit %u/%u)", vyk::u8(r->name).c_str(), s.dwWin32ExitCode,
             s.dwServiceSpecificExitCode);
        // A service that gives up during its start is not started again at
        // once by the clients still waiting for it.
        if (!r->reached_running && !r->starting) on_failure(*r, true, false, s.dwWin32ExitCode);
        maybe_remove(*r);
        wake_activation();
      }
      break;
    }
    case kSvcControlReply: {
      uint32_t result = 0;
      if (rd.u32(&result)) inst.replies[f.head.seq] = result;
      break;
    }
    default:
      break;
  }
}

void Manager::monitor(std::shared_ptr<Instance> inst, std::u16string key) {
  bool channel_open = true;
  auto drain = [&](int timeout_ms) {
    Frame f;
    int n = recv_frame(inst->channel, &f, timeout_ms);
    if (n == 1) {
      for (int d : f.fds) ::close(d);
      std::lock_guard lk(mu_);
      on_frame(*inst, key, f);
      cv_.notify_all();
      return true;
    }
    if (n == 0 || errno != ETIMEDOUT) channel_open = false;
    return false;
  };
  for (;;) {
    pollfd p[2] = {{channel_open ? inst->channel : -1, POLLIN, 0}, {inst->pidfd, POLLIN, 0}};
    int n = ::poll(p, 2, inst->pidfd >= 0 ? -1 : 200);
    if (n < 0 && errno != EINTR) break;
    if (channel_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(0);
    bool gone = inst->pidfd >= 0 ? (p[1].revents != 0)
                                 : ::waitpid(inst->pid, nullptr, WNOHANG) == inst->pid;
    if (!gone) continue;
    // Frames sent just before the end (often the STOPPED report) come first.
    while (channel_open && drain(0)) {
    }
    int st = 0;
    if (inst->pidfd >= 0) ::waitpid(inst->pid, &st, 0);
    std::lock_guard lk(mu_);
    inst->exited = true;
    auto it = rt_.find(key);
    if (it != rt_.end() && it->second.inst == inst) {
      Runtime& r = it->second;
      if (r.status.dwCurrentState != SERVICE_STOPPED) {
        logf("%s: process %d ended without reporting SERVICE_STOPPED", vyk::u8(r.name).c_str(),
             inst->pid);
        r.status.dwCurrentState = SERVICE_STOPPED;
        r.status.dwControlsAccepted = 0;
        r.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        r.status.dwServiceSpecificExitCode = 0;
        r.status.dwCheckPoint = 0;
        r.status.dwWaitHint = 0;
        // A start under way counts its own failure.
        if (!r.starting) on_failure(r, !r.reached_running, true, ERROR_PROCESS_ABORTED);
      }
      maybe_remove(r);
    }
    wake_activation();
    cv_.notify_all();
    return;
  }
}

bool Manager::send_to(std::unique_lock<std::mutex>& lk, Instance& inst, const Writer& w) {
  lk.unlock();
  bool sent;
  {
    std::lock_guard s(inst.send_mu);
    sent = send_frame(inst.channel, w.data());
  }
  lk.lock();
  return sent;
}

uint32_t Manager::send_control(std::unique_lock<std::mutex>& lk, Instance& inst, uint32_t control,
                               uint32_t event_type, const std::vector<uint8_t>& data) {
  uint32_t seq = ++inst.next_seq;
  Writer w(kSvcControl, seq);
  w.u32(control).u32(event_type).bytes(data.data(), data.size());
  return send_to(lk, inst, w) ? seq : 0;
}

std::optional<uint32_t> Manager::wait_reply(std::unique_lock<std::mutex>& lk, Instance& inst,
                                            uint32_t seq, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  cv_.wait_until(lk, deadline, [&] { return inst.replies.count(seq) || inst.exited; });
  auto it = inst.replies.find(seq);
  if (it == inst.replies.end()) return std::nullopt;
  uint32_t v = it->second;
  inst.replies.erase(it);
  return v;
}

}  // namespace vyk::scm
