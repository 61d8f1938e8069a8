// Activation: a listening socket per stopped service that has one in its
// configuration; the first connection starts the service, which is handed
// the socket. Failure actions' restarts run from the same loop.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/scm/manager.h"

namespace vyk::scm {

namespace fs = std::filesystem;

namespace {

// True when a process accepts connections on the socket at addr.
bool socket_is_live(const sockaddr_un& addr) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  return live;
}

}  // namespace

void Manager::close_listener(Runtime& r) {
  if (r.listen_fd < 0) return;
  // The path goes only while it is still the socket bound here: a service
  // started without us may have bound its own on it since.
  struct stat path_st {};
  if (::lstat(r.listen_path.c_str(), &path_st) == 0 && path_st.st_dev == r.listen_dev &&
      path_st.st_ino == r.listen_ino)
    ::unlink(r.listen_path.c_str());
  ::close(r.listen_fd);
  r.listen_fd = -1;
  r.listen_path.clear();
}

bool Manager::open_listener(Runtime& r, const ServiceConfig& cfg) {
  fs::path p(vyk::u8(cfg.activation_socket));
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
  struct stat st {};
  if (::lstat(ps.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logf("activation path %s is not a socket: left alone", ps.c_str());
      return false;
    }
    if (socket_is_live(addr)) {
      logf("%s: %s has a listener already: left alone", vyk::u8(cfg.name).c_str(), ps.c_str());
      return false;
    }
    ::unlink(ps.c_str());  // nobody listens: left over from an earlier run
  }
  // Bound and listening under a name of its own first, then renamed into
  // place: a client that finds the path can always connect (between a bind
  // and its listen the path refuses connections).
  std::string temp = ps + ".new";
  sockaddr_un temp_addr = addr;
  if (temp.size() < sizeof temp_addr.sun_path) {
    std::memcpy(temp_addr.sun_path, temp.c_str(), temp.size() + 1);
    ::unlink(temp.c_str());  // a leftover of a manager killed right here
  } else {
    temp = ps;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&temp_addr), sizeof temp_addr) != 0 ||
      ::chmod(temp.c_str(), 0666) != 0 || ::listen(fd, 128) != 0 ||
      (temp != ps && ::rename(temp.c_str(), ps.c_str()) != 0) || ::lstat(ps.c_str(), &st) != 0) {
    logf("cannot listen on %s: %s", ps.c_str(), strerror(errno));
    if (fd >= 0) {
      ::close(fd);
      if (temp != ps) ::unlink(temp.c_str());
    }
    return false;
  }
  r.listen_fd = fd;
  r.listen_path = ps;
  r.listen_dev = st.st_dev;
  r.listen_ino = st.st_ino;
  logf("%s: activation socket %s", vyk::u8(cfg.name).c_str(), ps.c_str());
  return true;
}

void Manager::refresh_listeners() {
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

void Manager::activation_loop() {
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
              auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*r.restart_at - now)
                              .count();
              timeout_ms = std::min<int>(timeout_ms, int(left) + 1);
            }
          }
        }
    }
    for (auto& name : restarts) {
      logf("%s: restart by its failure actions", vyk::u8(name).c_str());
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
      logf("%s: connection on activation socket", vyk::u8(names[i]).c_str());
      start_service(names[i], {});
    }
  }
}

}  // namespace vyk::scm
