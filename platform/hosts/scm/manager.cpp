// The manager's run and the lifecycle of services: start, failures and
// their actions, removal of deleted services, shutdown of the machine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/peer.h"
#include "platform/hosts/scm/manager.h"

namespace vyk::scm {

using namespace vyk::svcwire;
namespace fs = std::filesystem;

namespace {

FILE* g_log = nullptr;  // guarded by g_log_mu
std::mutex g_log_mu;
long g_log_size = 0;  // guarded by g_log_mu
long g_log_limit = 10 << 20;
constexpr int kLogBackups = 4;  // scm.log.1 (newest) to scm.log.4

int env_int(const char* name, int dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return *end || n < 0 ? dflt : static_cast<int>(n);
}

// A long-running manager's log moves to scm.log.1 (the older ones one
// place up, the oldest gone) once it passes its limit. Caller holds g_log_mu.
void rotate_log() {
  const std::string path = vyk::machine_path("log/scm.log");
  std::fclose(g_log);
  std::error_code ec;
  for (int n = kLogBackups - 1; n >= 1; --n)
    fs::rename(path + "." + std::to_string(n), path + "." + std::to_string(n + 1), ec);
  fs::rename(path, path + ".1", ec);
  g_log = std::fopen(path.c_str(), "a");
  g_log_size = 0;
}

}  // namespace

void logf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard lock(g_log_mu);
  std::fprintf(stderr, "vyk-scm: %s\n", buf);
  if (g_log && g_log_size > g_log_limit) rotate_log();
  if (g_log) {
    int n = std::fprintf(g_log, "%s %s\n", vyk::hosts::log_timestamp().c_str(), buf);
    std::fflush(g_log);
    if (n > 0) g_log_size += n;
  }
}

Runtime& Manager::rt(const std::u16string& name) {
  std::u16string key = vyk::u16_upcase(name);
  auto it = rt_.find(key);
  if (it == rt_.end()) {
    it = rt_.emplace(key, Runtime{}).first;
    it->second.name = name;
  }
  return it->second;
}

uint32_t Manager::pid_of(const Runtime& r) const {
  return r.inst && !r.inst->exited && r.status.dwCurrentState != SERVICE_STOPPED
             ? static_cast<uint32_t>(r.inst->pid)
             : 0;
}

void Manager::wake_activation() {
  uint64_t one = 1;
  if (::write(act_wake_, &one, sizeof one) < 0) logf("cannot wake activation: %s", strerror(errno));
}

void Manager::request_exit() {
  exit_asked_ = true;
  uint64_t one = 1;
  int fd = exit_fd_;
  if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) logf("cannot signal exit: %s", strerror(errno));
}

uint32_t Manager::start_service(const std::u16string& name,
                                const std::vector<std::u16string>& args) {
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
  if (r.starting || r.status.dwCurrentState != SERVICE_STOPPED)
    return ERROR_SERVICE_ALREADY_RUNNING;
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
  logf("starting %s", vyk::u8(cfg.name).c_str());
  uint32_t err = 0;
  auto inst = spawn(cfg, listen, &err);
  lk.lock();
  auto fail = [&](uint32_t e) {
    r.starting = false;
    r.status = SERVICE_STATUS{cfg.type, SERVICE_STOPPED, 0, e, 0, 0, 0};
    cv_.notify_all();
    logf("start of %s failed: %u", vyk::u8(cfg.name).c_str(), e);
    on_failure(r, true, inst != nullptr, e);
    wake_activation();
    return e;
  };
  if (!inst) return fail(err);
  r.inst = inst;
  instances_.push_back(inst);
  inst->monitor = std::thread(&Manager::monitor, this, inst, vyk::u16_upcase(cfg.name));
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
  bool sent = send_to(lk, *inst, w);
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

void Manager::maybe_remove(Runtime& r) {
  if (!r.marked || r.handles > 0 || r.starting || r.status.dwCurrentState != SERVICE_STOPPED)
    return;
  uint32_t e = remove_service_key(*store_, r.name);
  if (e) {
    logf("cannot remove %s: %u", vyk::u8(r.name).c_str(), e);
    return;
  }
  logf("%s deleted", vyk::u8(r.name).c_str());
  close_listener(r);
  r.marked = false;
}

void Manager::refuse_waiting(Runtime& r) {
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
  if (n) logf("%s: %d waiting clients refused", vyk::u8(r.name).c_str(), n);
}

void Manager::on_failure(Runtime& r, bool in_start, bool crashed, uint32_t code) {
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
    logf(
        "%s: %d starts in a row failed (last error %u); not started again until a start is asked "
        "for",
        vyk::u8(r.name).c_str(), r.failed_starts, code);
    return;
  }
  int backoff_ms = in_start ? kFirstBackoffMs << (r.failed_starts - 1) : 0;
  r.retry_at = now + std::chrono::milliseconds(backoff_ms);
  // Only a process that ended unasked runs the failure actions, as on Windows.
  if (crashed && have && !cfg.failure_actions.empty()) {
    const SC_ACTION& a =
        cfg.failure_actions[std::min<size_t>(size_t(r.failures), cfg.failure_actions.size()) - 1];
    if (a.Type == SC_ACTION_RESTART) {
      int delay = std::max<int>(backoff_ms, int(std::min<uint32_t>(a.Delay, 86400000)));
      r.restart_at = now + std::chrono::milliseconds(delay);
      logf("%s: failure %d, restart in %d ms", vyk::u8(r.name).c_str(), r.failures, delay);
    }
  }
  wake_activation();
}

// Pre-shutdown to the services that accept it (waiting each one's
// PreshutdownTimeout), then shutdown (waiting WaitToKillServiceTimeout);
// processes still alive after that are killed.
void Manager::shutdown_all() {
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
  // Who gets a notice is decided first: the sends release mu_.
  std::vector<Waiting> pre;
  auto now = Clock::now();
  for (auto& [key, r] : rt_) {
    if (!r.inst || r.inst->exited || r.status.dwCurrentState == SERVICE_STOPPED) continue;
    if (!(r.status.dwControlsAccepted & SERVICE_ACCEPT_PRESHUTDOWN)) continue;
    ServiceConfig cfg;
    uint32_t timeout =
        load_config(*store_, r.name, &cfg) == 0 ? cfg.preshutdown_timeout : kDefaultPreshutdownMs;
    pre.push_back({&r, r.inst, now + std::chrono::milliseconds(timeout)});
  }
  std::erase_if(pre, [&](Waiting& w) {
    return !send_control(lk, *w.inst, SERVICE_CONTROL_PRESHUTDOWN, 0, {});
  });
  for (auto& w : pre)
    cv_.wait_until(lk, w.deadline,
                   [&] { return w.inst->exited || w.r->status.dwCurrentState == SERVICE_STOPPED; });
  uint32_t wtk = wait_to_kill_ms(*store_);
  auto deadline = Clock::now() + std::chrono::milliseconds(wtk);
  std::vector<std::shared_ptr<Instance>> notices;
  for (auto& [key, r] : rt_) {
    if (!r.inst || r.inst->exited || r.status.dwCurrentState == SERVICE_STOPPED) continue;
    if (r.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) {
      notices.push_back(r.inst);
    } else {
      ::kill(r.inst->pid, SIGTERM);
    }
  }
  for (auto& inst : notices) send_control(lk, *inst, SERVICE_CONTROL_SHUTDOWN, 0, {});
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

uint32_t Manager::session_change(uint32_t event_type, uint32_t session, uint32_t* count) {
  WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), session};
  std::vector<uint8_t> data(sizeof n);
  std::memcpy(data.data(), &n, sizeof n);
  std::unique_lock lk(mu_);
  std::vector<std::shared_ptr<Instance>> to;
  for (auto& [key, r] : rt_) {
    if (!r.inst || r.inst->exited || r.starting) continue;
    DWORD st = r.status.dwCurrentState;
    if (st == SERVICE_STOPPED || st == SERVICE_START_PENDING) continue;
    if (!(r.status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE)) continue;
    to.push_back(r.inst);
  }
  std::vector<std::pair<std::shared_ptr<Instance>, uint32_t>> sent;
  for (auto& inst : to)
    if (uint32_t seq = send_control(lk, *inst, SERVICE_CONTROL_SESSIONCHANGE, event_type, data))
      sent.emplace_back(inst, seq);
  *count = 0;
  for (auto& [inst, seq] : sent)
    if (wait_reply(lk, *inst, seq, kControlTimeoutMs)) ++*count;
  return 0;
}

// ---- run ----

int Manager::set_up() {
  std::error_code ec;
  fs::create_directories(vyk::machine_path("run"), ec);
  fs::create_directories(vyk::machine_path("log"), ec);
  {
    std::lock_guard lock(g_log_mu);
    g_log_limit = env_int("VYK_SCM_LOG_LIMIT", 10 << 20);
    g_log = std::fopen(vyk::machine_path("log/scm.log").c_str(), "a");
    struct stat st {};
    g_log_size = g_log && ::fstat(::fileno(g_log), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  }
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
    if (probe < 0) {
      logf("cannot make a socket: %s", strerror(errno));
      return 1;
    }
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
      logf("%s deleted (marked before)", vyk::u8(name).c_str());
    }
  }

  signal(SIGPIPE, SIG_IGN);
  if (opt_.handle_signals) {
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal_fd_ = ::signalfd(-1, &sigs, SFD_CLOEXEC);
    if (signal_fd_ < 0) {
      logf("cannot watch signals: %s", strerror(errno));
      return 1;
    }
  }
  exit_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  act_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (exit_fd_ < 0 || act_wake_ < 0) {
    logf("cannot make an event: %s", strerror(errno));
    return 1;
  }

  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  ::unlink(tmp.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(tmp.c_str(), 0666) != 0 || ::listen(listen_fd_, 128) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    logf("cannot listen on %s: %s", path.c_str(), strerror(errno));
    ::unlink(tmp.c_str());
    return 1;
  }
  socket_path_ = path;
  logf("listening on %s (pid %d)", path.c_str(), ::getpid());
  return 0;
}

void Manager::serve_connections() {
  activation_ = std::thread(&Manager::activation_loop, this);
  planned_ = std::thread(&Manager::planned_shutdown_loop, this);
  // The services of the boot are those installed before the first request:
  // one that a client creates as auto-start waits for the next boot, even
  // when this thread gets to run only after the creation.
  auto boot_names = list_services(*store_);
  std::sort(boot_names.begin(), boot_names.end(),
            [](auto& a, auto& b) { return vyk::u16_icompare(a, b) < 0; });
  boot_ = std::thread([this, names = std::move(boot_names)] {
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
        logf("auto-start of %s failed: %u", vyk::u8(cfg.name).c_str(), e);
    }
  });

  while (!exit_asked_) {
    pollfd p[3] = {{listen_fd_, POLLIN, 0}, {exit_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    int n = ::poll(p, signal_fd_ >= 0 ? 3 : 2, 1000);
    if (n < 0 && errno != EINTR) {
      logf("poll: %s", strerror(errno));
      break;
    }
    if (p[1].revents) break;
    if (signal_fd_ >= 0 && p[2].revents) {
      signalfd_siginfo si;
      ssize_t rr = ::read(signal_fd_, &si, sizeof si);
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
        c->admin = vyk::hosts::peer_is_admin(fd, admin_gid_, &c->uid);
        size_t held = 0;
        for (const auto& other : clients_) held += other->uid == c->uid && !other->done;
        if (c->uid != 0 && held >= kMaxClientsPerUid) {
          if (!told_full_[c->uid])
            logf("user %u holds %zu connections; further ones are refused",
                 static_cast<unsigned>(c->uid), held);
          told_full_[c->uid] = true;
          // Said before the close; the client reads it even after its send failed.
          svcwire::Writer w(svcwire::kReply, 0);
          w.u32(ERROR_REQ_NOT_ACCEP);
          ::send(fd, w.data().data(), w.data().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(fd);
        } else {
          if (held == 0) told_full_.erase(c->uid);
          Client* raw = c.get();
          c->thread = std::thread(&Manager::serve, this, raw);
          clients_.push_back(std::move(c));
        }
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        logf("accept: %s", strerror(errno));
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
  // A shutdown has run (request or signal) or runs now.
  shutdown_all();
}

void Manager::close_all() {
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (act_wake_ >= 0) wake_activation();
  if (activation_.joinable()) activation_.join();
  if (planned_.joinable()) planned_.join();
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
  if (act_wake_ >= 0) ::close(act_wake_);
  act_wake_ = -1;
  int efd = exit_fd_.exchange(-1);
  if (efd >= 0) ::close(efd);
  if (signal_fd_ >= 0) ::close(signal_fd_);
  signal_fd_ = -1;
  logf("exit");
  std::lock_guard lock(g_log_mu);
  if (g_log) std::fclose(g_log);
  g_log = nullptr;
}

int Manager::run() {
  int rc = set_up();
  if (rc == 0) serve_connections();
  close_all();
  return rc;
}

}  // namespace vyk::scm
