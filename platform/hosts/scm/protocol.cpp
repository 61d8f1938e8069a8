// The requests of clients on run/scm.sock: manager and service handles,
// create, open, configuration, start, controls, delete, shutdown.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/scm/manager.h"

namespace vyk::scm {

using namespace vyk::svcwire;

namespace {

constexpr uint32_t kStandardRights = 0x000F0000;  // DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER
constexpr uint32_t kManagerRead =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr uint32_t kServiceRead = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                  SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;

}  // namespace

uint32_t grant(uint32_t req, bool manager, bool admin, uint32_t* granted) {
  uint32_t all = manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
  uint32_t read = manager ? kManagerRead : kServiceRead;
  uint32_t allowed = admin ? all : read;
  uint32_t m =
      req & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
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

namespace {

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

Writer reply(uint32_t seq, uint32_t result) {
  Writer w(kReply, seq);
  w.u32(result);
  return w;
}

}  // namespace

uint32_t Manager::check_duplicate_names(const std::u16string& name, const std::u16string& display) {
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

Writer Manager::open_service(Client* c, const Frame& f) {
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

Writer Manager::create_service(Client* c, const Frame& f) {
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
  if (grant(SC_MANAGER_CREATE_SERVICE, true, c->admin, &mgr))
    return reply(f.head.seq, ERROR_ACCESS_DENIED);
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
  logf("created %s", vyk::u8(cfg.name).c_str());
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

Writer Manager::control(Client* c, const Frame& f) {
  Reader rd = f.reader();
  uint32_t code = 0;
  if (!rd.u32(&code)) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
  uint32_t need = 0, accept = 0;
  switch (code) {
    case SERVICE_CONTROL_STOP:
      need = SERVICE_STOP;
      accept = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      need = SERVICE_PAUSE_CONTINUE;
      accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      need = SERVICE_INTERROGATE;
      break;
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
  if (code == SERVICE_CONTROL_STOP &&
      (r.starting || r.status.dwCurrentState == SERVICE_START_PENDING)) {
    // A start that hangs or fails over and over must still be stoppable: the
    // stop waits for the start to end, and ends the process when it does not.
    r.stop_asked = true;
    r.restart_at.reset();
    auto inst = r.inst;
    auto deadline = Clock::now() + std::chrono::milliseconds(pending_stop_ms_);
    cv_.wait_until(lk, deadline, [&] {
      return !r.starting &&
             (r.status.dwCurrentState != SERVICE_START_PENDING || !r.inst || r.inst->exited);
    });
    if (!r.inst || r.inst->exited || r.status.dwCurrentState == SERVICE_STOPPED)
      return with_status(0);
    if (r.status.dwCurrentState == SERVICE_START_PENDING && r.inst == inst) {
      logf("%s: stop while start pending: process %d ended", vyk::u8(r.name).c_str(), inst->pid);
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
  uint32_t seq = send_control(lk, *inst, code, 0, {});
  if (!seq) return with_status(ERROR_SERVICE_REQUEST_TIMEOUT);
  auto result = wait_reply(lk, *inst, seq, kControlTimeoutMs);
  Runtime& r2 = rt_.at(c->key);
  Writer w = reply(f.head.seq, result ? *result : ERROR_SERVICE_REQUEST_TIMEOUT);
  w.u32(1);
  status_out(w, r2.status, pid_of(r2));
  return w;
}

Writer Manager::change_config(Client* c, const Frame& f) {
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

Writer Manager::query_config2(Client* c, const Frame& f) {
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

Writer Manager::change_config2(Client* c, const Frame& f) {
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
    if (v->empty())
      field.reset();
    else
      field = std::move(v);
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
    case kConfigActivationSocket: {
      // Clients reach a stopped service from the moment its socket is
      // named, not from a later look at the table.
      std::u16string path;
      if (!r.str(&path)) return reply(f.head.seq, ERROR_INVALID_PARAMETER);
      if (is_driver(cfg.type)) return reply(f.head.seq, ERROR_NOT_SUPPORTED);
      cfg.activation_socket = path;
      // Another service's socket is not probed: the probe would start it.
      std::filesystem::path where(vyk::u8(path));
      if (where.is_relative()) where = vyk::machine_root() / where;
      for (auto& [key, other] : rt_)
        if (&other != &rtm && other.listen_fd >= 0 && other.listen_path == where.string())
          return reply(f.head.seq, ERROR_ALREADY_EXISTS);
      const bool stopped = !rtm.starting && rtm.status.dwCurrentState == SERVICE_STOPPED;
      if (path.empty()) {
        if (stopped) close_listener(rtm);
      } else if (stopped && cfg.start != SERVICE_DISABLED && !open_listener(rtm, cfg)) {
        return reply(f.head.seq, ERROR_ALREADY_EXISTS);
      }
      break;
    }
    default:
      return reply(f.head.seq, ERROR_INVALID_LEVEL);
  }
  if (uint32_t e = save_config(*store_, cfg)) return reply(f.head.seq, e);
  return reply(f.head.seq, 0);
}

Writer Manager::handle(Client* c, const Frame& f, bool* exit_after) {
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
    if (f.head.kind == kInitiateShutdown) return reply(seq, initiate_shutdown(*c, r));
    if (f.head.kind == kAbortShutdown) return reply(seq, abort_shutdown(*c));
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
      w.u32(cfg.tag).u32(static_cast<uint32_t>(cfg.depends.size()));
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
      logf("%s marked for deletion", vyk::u8(rtm.name).c_str());
      // Its clients find no class from now on, not at the next look.
      if (!rtm.starting && rtm.status.dwCurrentState == SERVICE_STOPPED) close_listener(rtm);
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

void Manager::serve(Client* c) {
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

}  // namespace vyk::scm
