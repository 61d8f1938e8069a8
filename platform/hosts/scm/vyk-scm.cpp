// vyk-scm: the machine's service manager. Serves run/scm.sock (the protocol
// in platform/win/svc/svc_wire.h), keeps the service table in the registry store
// and the run-time state of each service in memory, starts service programs
// and talks to their dispatchers over a socket pair each.
//
// Threads: the main thread accepts connections and watches for SIGTERM /
// SIGINT; one thread per client connection; one monitor thread per service
// process (its channel and its pidfd); the activation thread (listening
// sockets of stopped services); the boot thread (auto-start services); a
// shutdown thread when a signal asked for the shutdown. One mutex (mu_)
// guards all run-time state; cv_ announces every change of it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/peer.h"
#include "platform/hosts/scm/vyk-scm.h"
#include "platform/win/svc/svc_wire.h"

extern char** environ;

namespace vyk::scm {
namespace {

using namespace vyk::svcwire;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kControlTimeoutMs = 30000;
// Starts in a row that never reached SERVICE_RUNNING before a service is left
// stopped (until a start is asked for); the activation back-off after the
// n-th doubles from kFirstBackoffMs.
constexpr int kMaxFailedStarts = 5;
constexpr int kFirstBackoffMs = 500;

FILE* g_log = nullptr;
std::mutex g_log_mu;

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard lock(g_log_mu);
  std::fprintf(stderr, "vyk-scm: %s\n", buf);
  if (g_log) {
    std::fprintf(g_log, "%s %s\n", vyk::hosts::log_timestamp().c_str(), buf);
    std::fflush(g_log);
  }
}

std::string u8s(std::u16string_view s) { return vyk::u8(s); }

int env_int(const char* name, int dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return *end || n < 0 ? dflt : static_cast<int>(n);
}

struct Instance {
  pid_t pid = -1;
  int pidfd = -1;
  int channel = -1;
  std::thread monitor;
  std::mutex send_mu;  // one frame at a time on the channel
  // Guarded by Scm::mu_:
  bool ready = false;
  bool started_ack = false;
  uint32_t start_result = 0;
  bool exited = false;
  uint32_t next_seq = 0;
  std::map<uint32_t, uint32_t> replies;

  ~Instance() {
    if (pidfd >= 0) ::close(pidfd);
    if (channel >= 0) ::close(channel);
  }
};

struct Runtime {
  std::u16string name;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  std::shared_ptr<Instance> inst;
  bool starting = false;
  bool marked = false;
  int handles = 0;
  int listen_fd = -1;
  std::string listen_path;
  dev_t listen_dev = 0;  // the socket file bound at listen_path
  ino_t listen_ino = 0;
  // Failures: a start that never reached SERVICE_RUNNING, or a process that
  // ended without reporting SERVICE_STOPPED.
  int failures = 0;  // selects the failure action; cleared after the reset period
  Clock::time_point last_failure{};
  int failed_starts = 0;  // in a row, since the last SERVICE_RUNNING
  Clock::time_point retry_at{};  // activation refuses clients until then
  std::optional<Clock::time_point> restart_at;  // a failure action's restart
  bool gave_up = false;  // no start by activation or action until one is asked for
  bool reached_running = false;  // the current process reported SERVICE_RUNNING
  bool stop_asked = false;  // a stop came while the start was pending
};

struct Client {
  int fd = -1;
  bool admin = false;
  uid_t uid = 0;
  enum Kind { kNone, kManager, kService } kind = kNone;
  std::u16string key;  // upper-case service name
  uint32_t granted = 0;
  std::thread thread;
  std::atomic<bool> done{false};
};

constexpr uint32_t kStandardRights = 0x000F0000;  // DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER
constexpr uint32_t kManagerRead =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr uint32_t kServiceRead = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                  SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;

// Maps the generic bits and checks the request against what the caller may
// have. 0 on success with *granted set.
uint32_t grant(uint32_t req, bool manager, bool admin, uint32_t* granted) {
  uint32_t all = manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
  uint32_t read = manager ? kManagerRead : kServiceRead;
  uint32_t allowed = admin ? all : read;
  uint32_t m = req & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (req & GENERIC_READ) m |= read;
  if (req & GENERIC_WRITE)
    m |= manager ? (SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL)
                 : (SERVICE_CHANGE_CONFIG | READ_CONTROL);
  if (req & GENERIC_EXECUTE)
    m |= manager ? (SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL)
                 : (SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                    SERVICE_USER_DEFINED_CONTROL | READ_CONTROL);
  if (req & GENERIC_ALL) m |= all;
  if (req & MAXIMUM_ALLOWED) m |= allowed;
  if (m & ~(all | kStandardRights)) return ERROR_ACCESS_DENIED;
  if (m & ~allowed) return ERROR_ACCESS_DENIED;
  if (manager) m |= SC_MANAGER_CONNECT;
  *granted = m;
  return 0;
}

bool is_driver(uint32_t type) { return (type & SERVICE_DRIVER) != 0 && !(type & SERVICE_WIN32); }

uint32_t check_type_start(uint32_t type, uint32_t start, uint32_t errctl) {
  uint32_t base = type & ~SERVICE_INTERACTIVE_PROCESS;
  bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  bool driver = type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER ||
                type == SERVICE_RECOGNIZER_DRIVER || type == SERVICE_ADAPTER;
  if (!win32 && !driver) return ERROR_INVALID_PARAMETER;
  if (start > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
  if (win32 && start < SERVICE_AUTO_START) return ERROR_INVALID_PARAMETER;
  if (errctl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  return 0;
}

void status_out(Writer& w, const SERVICE_STATUS& s, uint32_t pid) {
  w.u32(s.dwServiceType).u32(s.dwCurrentState).u32(s.dwControlsAccepted).u32(s.dwWin32ExitCode);
  w.u32(s.dwServiceSpecificExitCode).u32(s.dwCheckPoint).u32(s.dwWaitHint).u32(pid).u32(0);
}

class Scm {
 public:
  int run();
  void request_exit() {
    uint64_t one = 1;
    if (::write(exit_fd_, &one, sizeof one) < 0) logf("cannot signal exit: %s", strerror(errno));
  }

 private:
  Runtime& rt(const std::u16string& name) {  // mu_ held
    std::u16string key = vyk::u16_upcase(name);
    auto it = rt_.find(key);
    if (it == rt_.end()) {
      it = rt_.emplace(key, Runtime{}).first;
      it->second.name = name;
    }
    return it->second;
  }
  uint32_t pid_of(const Runtime& r) const {
    return r.inst && !r.inst->exited && r.status.dwCurrentState != SERVICE_STOPPED
               ? static_cast<uint32_t>(r.inst->pid)
               : 0;
  }
  void wake_activation() {
    uint64_t one = 1;
    if (::write(act_wake_, &one, sizeof one) < 0) logf("cannot wake activation: %s", strerror(errno));
  }

  // Service lifecycle.
  uint32_t start_service(const std::u16string& name, const std::vector<std::u16string>& args);
  std::shared_ptr<Instance> spawn(const ServiceConfig& cfg, int listen_fd, uint32_t* err);
  void monitor(std::shared_ptr<Instance> inst, std::u16string key);
  void on_frame(Instance& inst, const std::u16string& key, const Frame& f);
  // mu_ held. 0 when the frame could not be sent.
  uint32_t send_control(Instance& inst, uint32_t control, uint32_t event_type,
                        const std::vector<uint8_t>& data);
  std::optional<uint32_t> wait_reply(std::unique_lock<std::mutex>& lk, Instance& inst, uint32_t seq,
                                     int timeout_ms);
  void maybe_remove(Runtime& r);  // mu_ held
  // mu_ held. Counts a failure, answers the clients waiting on the
  // activation socket with an error and decides on the next start.
  void on_failure(Runtime& r, bool in_start, bool crashed, uint32_t code);
  void refuse_waiting(Runtime& r);  // mu_ held
  void shutdown_all();
  uint32_t session_change(uint32_t event_type, uint32_t session, uint32_t* count);

  // Activation.
  void activation_loop();
  void refresh_listeners();  // mu_ held
  void close_listener(Runtime& r);
  // mu_ held. Binds the service's activation socket unless another process
  // listens there; false when the path cannot be taken.
  bool open_listener(Runtime& r, const ServiceConfig& cfg);

  // Clients.
  void serve(Client* c);
  Writer handle(Client* c, const Frame& f, bool* exit_after);
  Writer open_service(Client* c, const Frame& f);
  Writer create_service(Client* c, const Frame& f);
  Writer control(Client* c, const Frame& f);
  Writer change_config(Client* c, const Frame& f);
  Writer query_config2(Client* c, const Frame& f);
  Writer change_config2(Client* c, const Frame& f);
  uint32_t check_duplicate_names(const std::u16string& name, const std::u16string& display);

  bool peer_is_admin(int fd, uid_t* uid);

  std::shared_ptr<reg::Store> store_;
  std::optional<gid_t> admin_gid_;
  int start_timeout_ms_ = 30000;
  int pending_stop_ms_ = kControlTimeoutMs;  // a stop's wait for a pending start
  int listen_fd_ = -1;
  int exit_fd_ = -1;
  int act_wake_ = -1;
  std::thread activation_;
  std::thread boot_;
  std::thread shutdown_thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::u16string, Runtime> rt_;              // guarded by mu_
  std::vector<std::shared_ptr<Instance>> instances_;  // guarded by mu_
  bool shutting_down_ = false;                        // guarded by mu_
  bool shutdown_done_ = false;                        // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_: threads end
  std::list<std::unique_ptr<Client>> clients_;        // main thread only
};

bool Scm::peer_is_admin(int fd, uid_t* uid) { return vyk::hosts::peer_is_admin(fd, admin_gid_, uid); }

// ---- processes ----

std::shared_ptr<Instance> Scm::spawn(const ServiceConfig& cfg, int listen_fd, uint32_t* err) {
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
  for (size_t i = 1; i < args.size(); ++i) argv_s.push_back(u8s(args[i]));
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("VYK_SCM_", 0) == 0) continue;
    if (account->uid != 0 && (v.rfind("HOME=", 0) == 0 || v.rfind("USER=", 0) == 0 ||
                              v.rfind("LOGNAME=", 0) == 0))
      continue;
    env_s.emplace_back(v);
  }
  env_s.push_back("VYK_SCM_CHANNEL=3");
  env_s.push_back("VYK_SCM_SERVICE=" + u8s(cfg.name));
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
  if (child_chan < 0 || ::pipe2(errpipe, O_CLOEXEC) != 0) {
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
  ::close(errpipe[1]);
  ::close(child_chan);
  if (child_listen >= 0) ::close(child_listen);
  if (pid < 0) {
    *err = vyk::win32_from_errno(errno);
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
  inst->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  timeval tv{5, 0};
  ::setsockopt(inst->channel, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return inst;
}

uint32_t Scm::start_service(const std::u16string& name, const std::vector<std::u16string>& args) {
  // Monitors of processes that have ended are joined here, off the lock.
  std::vector<std::shared_ptr<Instance>> ended;
  {
    std::lock_guard lk(mu_);
    auto keep = std::stable_partition(instances_.begin(), instances_.end(),
                                      [](auto& i) { return !i->exited; });
    ended.assign(keep, instances_.end());
    instances_.erase(keep, instances_.end());
  }
  for (auto& i : ended)
    if (i->monitor.joinable()) i->monitor.join();
  ServiceConfig cfg;
  std::unique_lock lk(mu_);
  if (shutting_down_) return ERROR_SHUTDOWN_IN_PROGRESS;
  if (uint32_t e = load_config(*store_, name, &cfg)) return e;
  Runtime& r = rt(cfg.name);
  if (r.marked || cfg.delete_flag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (r.starting || r.status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  if (cfg.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (is_driver(cfg.type)) return ERROR_NOT_SUPPORTED;  // the kernel host loads drivers
  r.starting = true;
  r.status = SERVICE_STATUS{cfg.type, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  r.reached_running = false;
  r.stop_asked = false;
  r.restart_at.reset();
  // A process that reported SERVICE_STOPPED may still be ending; from here on
  // its exit and frames must not touch the state of this start.
  r.inst.reset();
  // The listener is taken before the process exists, so that the service
  // never binds the path itself while this manager would take it too.
  if (!cfg.activation_socket.empty()) open_listener(r, cfg);
  int listen = r.listen_fd;
  lk.unlock();
  logf("starting %s", u8s(cfg.name).c_str());
  uint32_t err = 0;
  auto inst = spawn(cfg, listen, &err);
  lk.lock();
  auto fail = [&](uint32_t e) {
    r.starting = false;
    r.status = SERVICE_STATUS{cfg.type, SERVICE_STOPPED, 0, e, 0, 0, 0};
    cv_.notify_all();
    logf("start of %s failed: %u", u8s(cfg.name).c_str(), e);
    on_failure(r, true, inst != nullptr, e);
    wake_activation();
    return e;
  };
  if (!inst) return fail(err);
  r.inst = inst;
  instances_.push_back(inst);
  inst->monitor = std::thread(&Scm::monitor, this, inst, vyk::u16_upcase(cfg.name));
  auto deadline = Clock::now() + std::chrono::milliseconds(start_timeout_ms_);
  cv_.wait_until(lk, deadline, [&] { return inst->ready || inst->exited; });
  if (!inst->ready) {
    if (inst->exited) return fail(ERROR_PROCESS_ABORTED);
    ::kill(inst->pid, SIGKILL);
    return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  Writer w(kSvcStart, ++inst->next_seq);
  w.str(cfg.name).u32(static_cast<uint32_t>(args.size()));
  for (auto& a : args) w.str(a);
  bool sent;
  {
    std::lock_guard s(inst->send_mu);
    sent = send_frame(inst->channel, w.data());
  }
  if (sent) cv_.wait_until(lk, deadline, [&] { return inst->started_ack || inst->exited; });
  if (!inst->started_ack) {
    if (!inst->exited) ::kill(inst->pid, SIGKILL);
    return fail(inst->exited ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  if (inst->start_result != 0) {
    ::kill(inst->pid, SIGKILL);
    return fail(inst->start_result);
  }
  r.starting = false;
  cv_.notify_all();
  // Stopped before this start was through: its report was not counted.
  if (r.inst == inst && r.status.dwCurrentState == SERVICE_STOPPED && !r.reached_running)
    on_failure(r, true, false, r.status.dwWin32ExitCode);
  return 0;
}

void Scm::on_frame(Instance& inst, const std::u16string& key, const Frame& f) {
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
        logf("%s stopped (exit %u/%u)", u8s(r->name).c_str(), s.dwWin32ExitCode,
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

void Scm::monitor(std::shared_ptr<Instance> inst, std::u16string key) {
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
        logf("%s: process %d ended without reporting SERVICE_STOPPED", u8s(r.name).c_str(),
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

uint32_t Scm::send_control(Instance& inst, uint32_t control, uint32_t event_type,
                           const std::vector<uint8_t>& data) {
  uint32_t seq = ++inst.next_seq;
  Writer w(kSvcControl, seq);
  w.u32(control).u32(event_type).bytes(data.data(), data.size());
  std::lock_guard s(inst.send_mu);
  return send_frame(inst.channel, w.data()) ? seq : 0;
}

std::optional<uint32_t> Scm::wait_reply(std::unique_lock<std::mutex>& lk, Instance& inst,
                                        uint32_t seq, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  cv_.wait_until(lk, deadline, [&] { return inst.replies.count(seq) || inst.exited; });
  auto it = inst.replies.find(seq);
  if (it == inst.replies.end()) return std::nullopt;
  uint32_t v = it->second;
  inst.replies.erase(it);
  return v;
}

void Scm::maybe_remove(Runtime& r) {
  if (!r.marked || r.handles > 0 || r.starting || r.status.dwCurrentState != SERVICE_STOPPED)
    return;
  uint32_t e = remove_service_key(*store_, r.name);
  if (e) {
    logf("cannot remove %s: %u", u8s(r.name).c_str(), e);
    return;
  }
  logf("%s deleted", u8s(r.name).c_str());
  close_listener(r);
  r.marked = false;
}

// Pre-shutdown to the services that accept it (waiting each one's
// PreshutdownTimeout), then shutdown (waiting WaitToKillServiceTimeout);
// processes still alive after that are killed.
void Scm::refuse_waiting(Runtime& r) {
  if (r.listen_fd < 0) return;
  int n = 0;
  for (;;) {
    pollfd p{r.listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    int c = ::accept4(r.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) break;
    ::close(c);  // the client's create fails at once instead of waiting
    ++n;
  }
  if (n) logf("%s: %d waiting clients refused", u8s(r.name).c_str(), n);
}

void Scm::on_failure(Runtime& r, bool in_start, bool crashed, uint32_t code) {
  if (r.stop_asked) {  // ended as asked
    refuse_waiting(r);
    return;
  }
  auto now = Clock::now();
  ServiceConfig cfg;
  bool have = load_config(*store_, r.name, &cfg) == 0;
  if (have && cfg.reset_period > 0 && now - r.last_failure > std::chrono::seconds(cfg.reset_period))
    r.failures = 0;
  r.last_failure = now;
  ++r.failures;
  if (in_start) ++r.failed_starts;
  r.restart_at.reset();
  refuse_waiting(r);
  if (shutting_down_ || r.gave_up) return;
  if (r.failed_starts >= kMaxFailedStarts) {
    r.gave_up = true;
    logf("%s: %d starts in a row failed (last error %u); not started again until a start is asked for",
         u8s(r.name).c_str(), r.failed_starts, code);
    return;
  }
  int backoff_ms = in_start ? kFirstBackoffMs << (r.failed_starts - 1) : 0;
  r.retry_at = now + std::chrono::milliseconds(backoff_ms);
  // Only a process that ended unasked runs the failure actions, as on Windows.
  if (crashed && have && !cfg.failure_actions.empty()) {
    const SC_ACTION& a = cfg.failure_actions[std::min<size_t>(size_t(r.failures), cfg.failure_actions.size()) - 1];
    if (a.Type == SC_ACTION_RESTART) {
      int delay = std::max<int>(backoff_ms, int(std::min<uint32_t>(a.Delay, 86400000)));
      r.restart_at = now + std::chrono::milliseconds(delay);
      logf("%s: failure %d, restart in %d ms", u8s(r.name).c_str(), r.failures, delay);
    }
  }
  wake_activation();
}

void Scm::shutdown_all() {
  std::unique_lock lk(mu_);
  if (shutting_down_) {
    cv_.wait(lk, [&] { return shutdown_done_; });
    return;
  }
  shutting_down_ = true;
  logf("shutdown");
  wake_activation();
  cv_.wait_for(lk, std::chrono::milliseconds(start_timeout_ms_ + 1000), [&] {
    return std::none_of(rt_.begin(), rt_.end(), [](auto& e) { return e.second.starting; });
  });
  struct Waiting {
    Runtime* r;
    std::shared_ptr<Instance> inst;
    Clock::time_point deadline;
  };
  std::vector<Waiting> pre;
  auto now = Clock::now();
  for (auto& [key, r] : rt_) {
    if (!r.inst || r.inst->exited || r.status.dwCurrentState == SERVICE_STOPPED) continue;
    if (!(r.status.dwControlsAccepted & SERVICE_ACCEPT_PRESHUTDOWN)) continue;
    ServiceConfig cfg;
    uint32_t timeout = load_config(*store_, r.name, &cfg) == 0 ? cfg.preshutdown_timeout
                                                                : kDefaultPreshutdownMs;
    if (send_control(*r.inst, SERVICE_CONTROL_PRESHUTDOWN, 0, {}))
      pre.push_back({&r, r.inst, now + std::chrono::milliseconds(timeout)});
  }
  for (auto& w : pre)
    cv_.wait_until(lk, w.deadline, [&] {
      return w.inst->exited || w.r->status.dwCurrentState == SERVICE_STOPPED;
    });
  uint32_t wtk = wait_to_kill_ms(*store_);
  auto deadline = Clock::now() + std::chrono::milliseconds(wtk);
  for (auto& [key, r] : rt_) {
    if (!r.inst || r.inst->exited || r.status.dwCurrentState == SERVICE_STOPPED) continue;
    if (r.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) {
      send_control(*r.inst, SERVICE_CONTROL_SHUTDOWN, 0, {});
    } else {
      ::kill(r.inst->pid, SIGTERM);
    }
  }
  auto all_gone = [&] {
    return std::all_of(instances_.begin(), instances_.end(), [](auto& i) { return i->exited; });
  };
  cv_.wait_until(lk, deadline, all_gone);
  for (auto& i : instances_)
    if (!i->exited) {
      logf("process %d did not end in time: killed", i->pid);
      ::kill(i->pid, SIGKILL);
    }
  cv_.wait_for(lk, std::chrono::seconds(10), all_gone);
  shutdown_done_ = true;
  cv_.notify_all();
  logf("shutdown done");
}

uint32_t Scm::session_change(uint32_t event_type, uint32_t session, uint32_t* count) {
  WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), session};
  std::vector<uint8_t> data(sizeof n);
  std::memcpy(data.data(), &n, sizeof n);
  std::unique_lock lk(mu_);
  std::vector<std::pair<std::shared_ptr<Instance>, uint32_t>> sent;
  for (auto& [key, r] : rt_) {
    if (!r.inst || r.inst->exited || r.starting) continue;
    DWORD st = r.status.dwCurrentState;
    if (st == SERVICE_STOPPED || st == SERVICE_START_PENDING) continue;
    if (!(r.status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE)) continue;
    if (uint32_t seq = send_control(*r.inst, SERVICE_CONTROL_SESSIONCHANGE, event_type, data))
      sent.emplace_back(r.inst, seq);
  }
  *count = 0;
  for (auto& [inst, seq] : sent)
    if (wait_reply(lk, *inst, seq, kControlTimeoutMs)) ++*count;
  return 0;
}

// ---- activation ----

// True when a process accepts connections on the socket at addr.
bool socket_is_live(const sockaddr_un& addr) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  return live;
}

void Scm::close_listener(Runtime& r) {
  if (r.listen_fd < 0) return;
  // The path goes only while it is still the socket bound here: a service
  // started without us may have bound its own on it since.
  struct stat path_st{};
  if (::lstat(r.listen_path.c_str(), &path_st) == 0 && path_st.st_dev == r.listen_dev &&
      path_st.st_ino == r.listen_ino)
    ::unlink(r.listen_path.c_str());
  ::close(r.listen_fd);
  r.listen_fd = -1;
  r.listen_path.clear();
}

bool Scm::open_listener(Runtime& r, const ServiceConfig& cfg) {
  fs::path p(u8s(cfg.activation_socket));
  if (p.is_relative()) p = vyk::machine_root() / p;
  if (r.listen_fd >= 0 && r.listen_path == p.string()) return true;
  close_listener(r);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string ps = p.string();
  if (ps.size() >= sizeof addr.sun_path) {
    logf("activation socket path too long: %s", ps.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, ps.c_str(), ps.size() + 1);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  struct stat st{};
  if (::lstat(ps.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logf("activation path %s is not a socket: left alone", ps.c_str());
      return false;
    }
    if (socket_is_live(addr)) {
      logf("%s: %s has a listener already: left alone", u8s(cfg.name).c_str(), ps.c_str());
      return false;
    }
    ::unlink(ps.c_str());  // nobody listens: left over from an earlier run
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(ps.c_str(), 0666) != 0 || ::listen(fd, 128) != 0 || ::lstat(ps.c_str(), &st) != 0) {
    logf("cannot listen on %s: %s", ps.c_str(), strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  r.listen_fd = fd;
  r.listen_path = ps;
  r.listen_dev = st.st_dev;
  r.listen_ino = st.st_ino;
  logf("%s: activation socket %s", u8s(cfg.name).c_str(), ps.c_str());
  return true;
}

void Scm::refresh_listeners() {
  std::map<std::u16string, ServiceConfig> want;
  for (auto& name : list_services(*store_)) {
    ServiceConfig cfg;
    if (load_config(*store_, name, &cfg) == 0 && !cfg.activation_socket.empty() &&
        !cfg.delete_flag && cfg.start != SERVICE_DISABLED && !is_driver(cfg.type))
      want.emplace(vyk::u16_upcase(cfg.name), std::move(cfg));
  }
  for (auto& [key, r] : rt_)
    if (r.listen_fd >= 0 && !want.count(key)) close_listener(r);
  for (auto& [key, cfg] : want) {
    Runtime& r = rt(cfg.name);
    // A running service holds the listener it was given (or its own).
    if (r.listen_fd < 0 && (r.starting || r.status.dwCurrentState != SERVICE_STOPPED)) continue;
    open_listener(r, cfg);
  }
}

void Scm::activation_loop() {
  auto last_refresh = Clock::now() - std::chrono::hours(1);
  for (;;) {
    std::vector<pollfd> fds{{act_wake_, POLLIN, 0}};
    std::vector<std::u16string> names{u""};
    std::vector<std::u16string> restarts;
    int timeout_ms = 2000;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (Clock::now() - last_refresh > std::chrono::seconds(2) && !shutting_down_) {
        refresh_listeners();
        last_refresh = Clock::now();
      }
      auto now = Clock::now();
      if (!shutting_down_)
        for (auto& [key, r] : rt_) {
          if (r.starting || r.marked || r.status.dwCurrentState != SERVICE_STOPPED) continue;
          if (r.listen_fd >= 0) {
            fds.push_back({r.listen_fd, POLLIN, 0});
            names.push_back(r.name);
          }
          if (r.restart_at && !r.gave_up) {
            if (*r.restart_at <= now) {
              r.restart_at.reset();
              restarts.push_back(r.name);
            } else {
              auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*r.restart_at - now).count();
              timeout_ms = std::min<int>(timeout_ms, int(left) + 1);
            }
          }
        }
    }
    for (auto& name : restarts) {
      logf("%s: restart by its failure actions", u8s(name).c_str());
      start_service(name, {});
    }
    if (!restarts.empty()) continue;
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      uint64_t v;
      ssize_t rr = ::read(act_wake_, &v, sizeof v);
      (void)rr;
      std::lock_guard lk(mu_);
      last_refresh = Clock::now() - std::chrono::hours(1);  // table may have changed
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      {
        // After failed starts the clients get an error until the back-off
        // has passed, and for good once the manager gave up on the service.
        std::lock_guard lk(mu_);
        Runtime& r = rt(names[i]);
        if (r.status.dwCurrentState != SERVICE_STOPPED || r.starting) continue;
        if (r.gave_up || Clock::now() < r.retry_at) {
          refuse_waiting(r);
          continue;
        }
      }
      logf("%s: connection on activation socket", u8s(names[i]).c_str());
      start_service(names[i], {});
    }
  }
}

// ---- clients ----

Writer reply(uint32_t seq, uint32_t result) {
  Writer w(kReply, seq);
  w.u32(result);
  return w;
}

uint32_t Scm::check_duplicate_names(const std::u16string& name, const std::u16string& display) {
  for (auto& other : list_services(*store_)) {
    if (vyk::u16_iequal(other, name)) continue;
    ServiceConfig c;
    if (load_config(*store_, other, &c)) continue;
    if (vyk::u16_iequal(c.display_name, name) || vyk::u16_iequal(c.display_name, display) ||
        vyk::u16_iequal(c.name, display))
      return ERROR_DUPLICATE_SERVICE_NAME;
  }
  return 0;
}

Writer Scm::open_service(Client* c, const Frame& f) {
  Reader r = f.reader();
  std::u16string name;
  uint32_t access = 0;
  if (!r.str(&name) || !r.u32(&access)) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
  if (!valid_service_name(name)) return reply(f.head.seq, ERROR_INVALID_NAME);
  std::lock_guard lk(mu_);
  ServiceConfig cfg;
  if (uint32_t e = load_config(*store_, name, &cfg)) return reply(f.head.seq, e);
  uint32_t granted = 0;
  if (uint32_t e = grant(access, false, c->admin, &granted)) return reply(f.head.seq, e);
  c->kind = Client::kService;
  c->key = vyk::u16_upcase(cfg.name);
  c->granted = granted;
  Runtime& rtm = rt(cfg.name);
  if (cfg.delete_flag) rtm.marked = true;
  rtm.handles++;
  rtm.status.dwServiceType = rtm.inst ? rtm.status.dwServiceType : cfg.type;
  return reply(f.head.seq, 0);
}

Writer Scm::create_service(Client* c, const Frame& f) {
  Reader r = f.reader();
  std::optional<std::u16string> name, display, path, group, account;
  uint32_t access = 0, type = 0, start = 0, errctl = 0, ndeps = 0;
  std::vector<std::u16string> deps;
  bool ok = r.opt_str(&name) && r.opt_str(&display) && r.u32(&access) && r.u32(&type) &&
            r.u32(&start) && r.u32(&errctl) && r.opt_str(&path) && r.opt_str(&group) &&
            r.u32(&ndeps) && ndeps < 4096;
  for (uint32_t i = 0; ok && i < ndeps; ++i) {
    std::u16string d;
    ok = r.str(&d);
    deps.push_back(std::move(d));
  }
  ok = ok && r.opt_str(&account);
  if (!ok) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
  uint32_t mgr = 0;
  if (grant(SC_MANAGER_CREATE_SERVICE, true, c->admin, &mgr)) return reply(f.head.seq, ERROR_ACCESS_DENIED);
  uint32_t granted = 0;
  if (uint32_t e = grant(access, false, c->admin, &granted)) return reply(f.head.seq, e);
  if (!name || !valid_service_name(*name)) return reply(f.head.seq, ERROR_INVALID_NAME);
  if (!path || path->empty()) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
  if (uint32_t e = check_type_start(type, start, errctl)) return reply(f.head.seq, e);
  ServiceConfig cfg;
  cfg.name = *name;
  cfg.type = type;
  cfg.start = start;
  cfg.error_control = errctl;
  cfg.image_path = *path;
  cfg.display_name = display && !display->empty() ? *display : *name;
  cfg.group = group.value_or(u"");
  cfg.depends = deps;
  if (!is_driver(type)) {
    cfg.object_name = account && !account->empty() ? *account : u"LocalSystem";
    if (!resolve_account(cfg.object_name)) return reply(f.head.seq, ERROR_INVALID_SERVICE_ACCOUNT);
  } else {
    cfg.object_name = account.value_or(u"");
  }
  std::lock_guard lk(mu_);
  if (shutting_down_) return reply(f.head.seq, ERROR_SHUTDOWN_IN_PROGRESS);
  ServiceConfig existing;
  if (load_config(*store_, *name, &existing) == 0)
    return reply(f.head.seq, existing.delete_flag || rt(existing.name).marked
                                 ? ERROR_SERVICE_MARKED_FOR_DELETE
                                 : ERROR_SERVICE_EXISTS);
  if (uint32_t e = check_duplicate_names(cfg.name, cfg.display_name)) return reply(f.head.seq, e);
  if (uint32_t e = save_config(*store_, cfg)) return reply(f.head.seq, e);
  logf("created %s", u8s(cfg.name).c_str());
  c->kind = Client::kService;
  c->key = vyk::u16_upcase(cfg.name);
  c->granted = granted;
  Runtime& rtm = rt(cfg.name);
  rtm.name = cfg.name;
  rtm.handles++;
  rtm.status = SERVICE_STATUS{cfg.type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  wake_activation();
  return reply(f.head.seq, 0);
}

Writer Scm::control(Client* c, const Frame& f) {
  Reader rd = f.reader();
  uint32_t code = 0;
  if (!rd.u32(&code)) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
  uint32_t need = 0, accept = 0;
  switch (code) {
    case SERVICE_CONTROL_STOP: need = SERVICE_STOP; accept = SERVICE_ACCEPT_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      need = SERVICE_PAUSE_CONTINUE;
      accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_INTERROGATE: need = SERVICE_INTERROGATE; break;
    case SERVICE_CONTROL_PARAMCHANGE:
      need = SERVICE_PAUSE_CONTINUE;
      accept = SERVICE_ACCEPT_PARAMCHANGE;
      break;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      need = SERVICE_PAUSE_CONTINUE;
      accept = SERVICE_ACCEPT_NETBINDCHANGE;
      break;
    default:
      if (code >= 128 && code <= 255) {
        need = SERVICE_USER_DEFINED_CONTROL;
        break;
      }
      // Shutdown, session and device notices come from the system only.
      return reply(f.head.seq, code <= SERVICE_CONTROL_PRESHUTDOWN ? ERROR_INVALID_SERVICE_CONTROL
                                                                   : ERROR_INVALID_PARAMETER);
  }
  if (!(c->granted & need)) return reply(f.head.seq, ERROR_ACCESS_DENIED);
  std::unique_lock lk(mu_);
  Runtime& r = rt_.at(c->key);
  auto with_status = [&](uint32_t result) {
    Writer w = reply(f.head.seq, result);
    w.u32(1);
    status_out(w, r.status, pid_of(r));
    return w;
  };
  if (!r.inst || r.inst->exited || r.status.dwCurrentState == SERVICE_STOPPED)
    return reply(f.head.seq, ERROR_SERVICE_NOT_ACTIVE);
  if (code == SERVICE_CONTROL_STOP && (r.starting || r.status.dwCurrentState == SERVICE_START_PENDING)) {
    // A start that hangs or fails over and over must still be stoppable: the
    // stop waits for the start to end, and ends the process when it does not.
    r.stop_asked = true;
    r.restart_at.reset();
    auto inst = r.inst;
    auto deadline = Clock::now() + std::chrono::milliseconds(pending_stop_ms_);
    cv_.wait_until(lk, deadline, [&] {
      return !r.starting && (r.status.dwCurrentState != SERVICE_START_PENDING || !r.inst || r.inst->exited);
    });
    if (!r.inst || r.inst->exited || r.status.dwCurrentState == SERVICE_STOPPED) return with_status(0);
    if (r.status.dwCurrentState == SERVICE_START_PENDING && r.inst == inst) {
      logf("%s: stop while start pending: process %d ended", u8s(r.name).c_str(), inst->pid);
      ::kill(inst->pid, SIGKILL);
      cv_.wait_for(lk, std::chrono::milliseconds(kControlTimeoutMs), [&] { return inst->exited; });
      return with_status(0);
    }
  }
  DWORD st = r.status.dwCurrentState;
  if (code != SERVICE_CONTROL_INTERROGATE &&
      (r.starting || st == SERVICE_START_PENDING || st == SERVICE_STOP_PENDING))
    return with_status(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  if (r.starting) return with_status(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  if (accept && !(r.status.dwControlsAccepted & accept))
    return with_status(ERROR_INVALID_SERVICE_CONTROL);
  auto inst = r.inst;
  uint32_t seq = send_control(*inst, code, 0, {});
  if (!seq) return with_status(ERROR_SERVICE_REQUEST_TIMEOUT);
  auto result = wait_reply(lk, *inst, seq, kControlTimeoutMs);
  Runtime& r2 = rt_.at(c->key);
  Writer w = reply(f.head.seq, result ? *result : ERROR_SERVICE_REQUEST_TIMEOUT);
  w.u32(1);
  status_out(w, r2.status, pid_of(r2));
  return w;
}

Writer Scm::change_config(Client* c, const Frame& f) {
  Reader r = f.reader();
  uint32_t type = 0, start = 0, errctl = 0, has_deps = 0, ndeps = 0;
  std::optional<std::u16string> path, group, account, display;
  std::vector<std::u16string> deps;
  bool ok = r.u32(&type) && r.u32(&start) && r.u32(&errctl) && r.opt_str(&path) &&
            r.opt_str(&group) && r.u32(&has_deps) && r.u32(&ndeps) && ndeps < 4096;
  for (uint32_t i = 0; ok && i < ndeps; ++i) {
    std::u16string d;
    ok = r.str(&d);
    deps.push_back(std::move(d));
  }
  ok = ok && r.opt_str(&account) && r.opt_str(&display);
  if (!ok) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
  if (!(c->granted & SERVICE_CHANGE_CONFIG)) return reply(f.head.seq, ERROR_ACCESS_DENIED);
  std::lock_guard lk(mu_);
  Runtime& rtm = rt_.at(c->key);
  ServiceConfig cfg;
  if (uint32_t e = load_config(*store_, rtm.name, &cfg)) return reply(f.head.seq, e);
  if (rtm.marked || cfg.delete_flag) return reply(f.head.seq, ERROR_SERVICE_MARKED_FOR_DELETE);
  if (type != SERVICE_NO_CHANGE) cfg.type = type;
  if (start != SERVICE_NO_CHANGE) cfg.start = start;
  if (errctl != SERVICE_NO_CHANGE) cfg.error_control = errctl;
  if (uint32_t e = check_type_start(cfg.type, cfg.start, cfg.error_control))
    return reply(f.head.seq, e);
  if (path) {
    if (path->empty()) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
    cfg.image_path = *path;
  }
  if (group) cfg.group = *group;
  if (has_deps) cfg.depends = deps;
  if (account) {
    std::u16string a = account->empty() ? u"LocalSystem" : *account;
    if (!is_driver(cfg.type) && !resolve_account(a))
      return reply(f.head.seq, ERROR_INVALID_SERVICE_ACCOUNT);
    cfg.object_name = a;
  }
  if (display) {
    std::u16string d = display->empty() ? cfg.name : *display;
    if (uint32_t e = check_duplicate_names(cfg.name, d)) return reply(f.head.seq, e);
    cfg.display_name = d;
  }
  if (uint32_t e = save_config(*store_, cfg)) return reply(f.head.seq, e);
  wake_activation();
  return reply(f.head.seq, 0);
}

Writer Scm::query_config2(Client* c, const Frame& f) {
  Reader r = f.reader();
  uint32_t level = 0;
  if (!r.u32(&level)) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
  if (!(c->granted & SERVICE_QUERY_CONFIG)) return reply(f.head.seq, ERROR_ACCESS_DENIED);
  ServiceConfig cfg;
  {
    std::lock_guard lk(mu_);
    if (uint32_t e = load_config(*store_, rt_.at(c->key).name, &cfg)) return reply(f.head.seq, e);
  }
  Writer w = reply(f.head.seq, 0);
  switch (level) {
    case SERVICE_CONFIG_DESCRIPTION:
      w.opt_str(cfg.description ? &*cfg.description : nullptr);
      break;
    case SERVICE_CONFIG_PRESHUTDOWN_INFO:
      w.u32(cfg.preshutdown_timeout);
      break;
    case SERVICE_CONFIG_FAILURE_ACTIONS:
      w.u32(cfg.reset_period);
      w.opt_str(cfg.reboot_message ? &*cfg.reboot_message : nullptr);
      w.opt_str(cfg.failure_command ? &*cfg.failure_command : nullptr);
      w.u32(static_cast<uint32_t>(cfg.failure_actions.size()));
      for (auto& a : cfg.failure_actions) w.u32(static_cast<uint32_t>(a.Type)).u32(a.Delay);
      break;
    default:
      return reply(f.head.seq, ERROR_INVALID_LEVEL);
  }
  return w;
}

Writer Scm::change_config2(Client* c, const Frame& f) {
  Reader r = f.reader();
  uint32_t level = 0;
  if (!r.u32(&level)) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
  if (!(c->granted & SERVICE_CHANGE_CONFIG)) return reply(f.head.seq, ERROR_ACCESS_DENIED);
  std::lock_guard lk(mu_);
  Runtime& rtm = rt_.at(c->key);
  ServiceConfig cfg;
  if (uint32_t e = load_config(*store_, rtm.name, &cfg)) return reply(f.head.seq, e);
  if (rtm.marked || cfg.delete_flag) return reply(f.head.seq, ERROR_SERVICE_MARKED_FOR_DELETE);
  auto opt_text = [](std::optional<std::u16string>& field, std::optional<std::u16string> v) {
    if (!v) return;  // null: no change
    if (v->empty()) field.reset();
    else field = std::move(v);
  };
  switch (level) {
    case SERVICE_CONFIG_DESCRIPTION: {
      std::optional<std::u16string> d;
      if (!r.opt_str(&d)) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
      opt_text(cfg.description, std::move(d));
      break;
    }
    case SERVICE_CONFIG_PRESHUTDOWN_INFO:
      if (!r.u32(&cfg.preshutdown_timeout)) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
      break;
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      uint32_t reset = 0, has = 0, count = 0;
      std::optional<std::u16string> reboot, command;
      if (!r.u32(&reset) || !r.opt_str(&reboot) || !r.opt_str(&command) || !r.u32(&has) ||
          !r.u32(&count) || count > 1024)
        return reply(f.head.seq, ERROR_INVALID_PARAMETER);
      std::vector<SC_ACTION> actions(count);
      for (auto& a : actions) {
        uint32_t t = 0;
        if (!r.u32(&t) || !r.u32(&a.Delay) || t > SC_ACTION_RUN_COMMAND)
          return reply(f.head.seq, ERROR_INVALID_PARAMETER);
        a.Type = static_cast<SC_ACTION_TYPE>(t);
      }
      if (has) {
        bool restart = std::any_of(actions.begin(), actions.end(),
                                   [](auto& a) { return a.Type == SC_ACTION_RESTART; });
        if (restart && !(c->granted & SERVICE_START)) return reply(f.head.seq, ERROR_ACCESS_DENIED);
        cfg.reset_period = reset;
        cfg.failure_actions = std::move(actions);
      }
      opt_text(cfg.reboot_message, std::move(reboot));
      opt_text(cfg.failure_command, std::move(command));
      break;
    }
    default:
      return reply(f.head.seq, ERROR_INVALID_LEVEL);
  }
  if (uint32_t e = save_config(*store_, cfg)) return reply(f.head.seq, e);
  return reply(f.head.seq, 0);
}

Writer Scm::handle(Client* c, const Frame& f, bool* exit_after) {
  uint32_t seq = f.head.seq;
  Reader r = f.reader();
  if (c->kind == Client::kNone) {
    switch (f.head.kind) {
      case kOpenManager: {
        uint32_t access = 0, granted = 0;
        if (!r.u32(&access)) return reply(seq, ERROR_INVALID_PARAMETER);
        if (uint32_t e = grant(access, true, c->admin, &granted)) return reply(seq, e);
        c->kind = Client::kManager;
        c->granted = granted;
        return reply(seq, 0);
      }
      case kOpenService:
        return open_service(c, f);
      case kCreateService:
        return create_service(c, f);
      default:
        return reply(seq, ERROR_INVALID_HANDLE);
    }
  }
  if (c->kind == Client::kManager) {
    if (f.head.kind == kShutdown) {
      if (!c->admin) return reply(seq, ERROR_ACCESS_DENIED);
      shutdown_all();
      *exit_after = true;
      return reply(seq, 0);
    }
    if (f.head.kind == kSessionChange) {
      uint32_t type = 0, session = 0, count = 0;
      if (!r.u32(&type) || !r.u32(&session)) return reply(seq, ERROR_INVALID_PARAMETER);
      if (!c->admin) return reply(seq, ERROR_ACCESS_DENIED);
      session_change(type, session, &count);
      Writer w = reply(seq, 0);
      w.u32(count);
      return w;
    }
    return reply(seq, ERROR_INVALID_HANDLE);
  }
  switch (f.head.kind) {
    case kQueryStatus: {
      if (!(c->granted & SERVICE_QUERY_STATUS)) return reply(seq, ERROR_ACCESS_DENIED);
      std::lock_guard lk(mu_);
      Runtime& rtm = rt_.at(c->key);
      Writer w = reply(seq, 0);
      status_out(w, rtm.status, pid_of(rtm));
      return w;
    }
    case kQueryConfig: {
      if (!(c->granted & SERVICE_QUERY_CONFIG)) return reply(seq, ERROR_ACCESS_DENIED);
      ServiceConfig cfg;
      {
        std::lock_guard lk(mu_);
        if (uint32_t e = load_config(*store_, rt_.at(c->key).name, &cfg)) return reply(seq, e);
      }
      Writer w = reply(seq, 0);
      w.u32(cfg.type).u32(cfg.start).u32(cfg.error_control).str(cfg.image_path).str(cfg.group);
      w.u32(0).u32(static_cast<uint32_t>(cfg.depends.size()));
      for (auto& d : cfg.depends) w.str(d);
      w.str(cfg.object_name).str(cfg.display_name);
      return w;
    }
    case kStartService: {
      if (!(c->granted & SERVICE_START)) return reply(seq, ERROR_ACCESS_DENIED);
      uint32_t argc = 0;
      if (!r.u32(&argc) || argc > 4096) return reply(seq, ERROR_INVALID_PARAMETER);
      std::vector<std::u16string> args(argc);
      for (auto& a : args)
        if (!r.str(&a)) return reply(seq, ERROR_INVALID_PARAMETER);
      std::u16string name;
      {
        std::lock_guard lk(mu_);
        Runtime& rtm = rt_.at(c->key);
        name = rtm.name;
        // Asked for: tried again even after the manager gave up on it.
        rtm.gave_up = false;
        rtm.retry_at = Clock::time_point{};
      }
      return reply(seq, start_service(name, args));
    }
    case kControl:
      return control(c, f);
    case kDeleteService: {
      if (!(c->granted & DELETE)) return reply(seq, ERROR_ACCESS_DENIED);
      std::lock_guard lk(mu_);
      Runtime& rtm = rt_.at(c->key);
      ServiceConfig cfg;
      if (uint32_t e = load_config(*store_, rtm.name, &cfg)) return reply(seq, e);
      if (rtm.marked || cfg.delete_flag) return reply(seq, ERROR_SERVICE_MARKED_FOR_DELETE);
      if (uint32_t e = set_delete_flag(*store_, rtm.name)) return reply(seq, e);
      rtm.marked = true;
      logf("%s marked for deletion", u8s(rtm.name).c_str());
      wake_activation();
      return reply(seq, 0);
    }
    case kChangeConfig:
      return change_config(c, f);
    case kQueryConfig2:
      return query_config2(c, f);
    case kChangeConfig2:
      return change_config2(c, f);
    default:
      return reply(seq, ERROR_INVALID_PARAMETER);
  }
}

void Scm::serve(Client* c) {
  for (;;) {
    Frame f;
    if (recv_frame(c->fd, &f) != 1) break;
    for (int d : f.fds) ::close(d);
    bool exit_after = false;
    Writer w = handle(c, f, &exit_after);
    if (!send_frame(c->fd, w.data())) break;
    if (exit_after) request_exit();
  }
  if (c->kind == Client::kService) {
    std::lock_guard lk(mu_);
    auto it = rt_.find(c->key);
    if (it != rt_.end()) {
      it->second.handles--;
      maybe_remove(it->second);
    }
  }
  // The peer may wait for this end to go: its close is done now.
  ::shutdown(c->fd, SHUT_RDWR);
  c->done = true;
}

// ---- main ----

int Scm::run() {
  std::error_code ec;
  fs::create_directories(vyk::machine_path("run"), ec);
  fs::create_directories(vyk::machine_path("log"), ec);
  g_log = std::fopen(vyk::machine_path("log/scm.log").c_str(), "a");
  start_timeout_ms_ = env_int("VYK_SCM_START_TIMEOUT_MS", 30000);
  pending_stop_ms_ = env_int("VYK_SCM_PENDING_STOP_MS", kControlTimeoutMs);
  admin_gid_ = vyk::hosts::admin_group();

  std::string path = vyk::win::scm_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string tmp = path + ".new";
  if (tmp.size() >= sizeof addr.sun_path) {
    logf("socket path too long: %s", path.c_str());
    return 1;
  }
  // Another manager on this machine answers on the socket: leave it alone.
  {
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) {
      logf("another vyk-scm serves %s", path.c_str());
      return 2;
    }
  }
  uint32_t err = 0;
  store_ = reg::Store::machine(&err);
  if (!store_) {
    logf("cannot open the registry store: %u", err);
    return 1;
  }
  for (auto& name : list_services(*store_)) {
    ServiceConfig cfg;
    if (load_config(*store_, name, &cfg) == 0 && cfg.delete_flag) {
      remove_service_key(*store_, name);
      logf("%s deleted (marked before)", u8s(name).c_str());
    }
  }

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  exit_fd_ = ::eventfd(0, EFD_CLOEXEC);
  act_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  ::unlink(tmp.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(tmp.c_str(), 0666) != 0 || ::listen(listen_fd_, 128) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    logf("cannot listen on %s: %s", path.c_str(), strerror(errno));
    return 1;
  }
  logf("listening on %s (pid %d)", path.c_str(), ::getpid());

  activation_ = std::thread(&Scm::activation_loop, this);
  boot_ = std::thread([this] {
    auto names = list_services(*store_);
    std::sort(names.begin(), names.end(),
              [](auto& a, auto& b) { return vyk::u16_icompare(a, b) < 0; });
    for (auto& name : names) {
      ServiceConfig cfg;
      if (load_config(*store_, name, &cfg) || cfg.start != SERVICE_AUTO_START ||
          is_driver(cfg.type) || cfg.delete_flag)
        continue;
      {
        std::lock_guard lk(mu_);
        if (shutting_down_ || stopping_) return;
      }
      uint32_t e = start_service(cfg.name, {});
      if (e && e != ERROR_SERVICE_ALREADY_RUNNING)
        logf("auto-start of %s failed: %u", u8s(cfg.name).c_str(), e);
    }
  });

  for (;;) {
    pollfd p[3] = {{listen_fd_, POLLIN, 0}, {sfd, POLLIN, 0}, {exit_fd_, POLLIN, 0}};
    int n = ::poll(p, 3, 1000);
    if (n < 0 && errno != EINTR) break;
    if (p[2].revents) break;
    if (p[1].revents) {
      signalfd_siginfo si;
      ssize_t rr = ::read(sfd, &si, sizeof si);
      (void)rr;
      if (!shutdown_thread_.joinable()) {
        shutdown_thread_ = std::thread([this] {
          shutdown_all();
          request_exit();
        });
      }
    }
    if (p[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->admin = peer_is_admin(fd, &c->uid);
        Client* raw = c.get();
        c->thread = std::thread(&Scm::serve, this, raw);
        clients_.push_back(std::move(c));
      }
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A shutdown has run (request or signal); end the threads in order.
  shutdown_all();
  ::unlink(path.c_str());
  ::close(listen_fd_);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_activation();
  if (activation_.joinable()) activation_.join();
  if (boot_.joinable()) boot_.join();
  if (shutdown_thread_.joinable()) shutdown_thread_.join();
  for (auto& c : clients_) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : clients_) {
    c->thread.join();
    ::close(c->fd);
  }
  clients_.clear();
  std::vector<std::shared_ptr<Instance>> insts;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, r] : rt_) close_listener(r);
    insts = instances_;
  }
  for (auto& i : insts)
    if (i->monitor.joinable()) i->monitor.join();
  logf("exit");
  return 0;
}

}  // namespace
}  // namespace vyk::scm

int main(int argc, char** argv) {
  // Started by vyk-machine at boot, on the machine named by VYK_ROOT; it
  // takes no arguments.
  if (argc > 1) {
    std::fprintf(argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) ? stdout : stderr,
                 "usage: vyk-scm   (the service manager of the machine named by VYK_ROOT, else ./machine;\n"
                 "                 vyk-machine boot starts it)\n");
    return 2;
  }
  vyk::scm::Scm scm;
  return scm.run();
}
