// Manager side of the service API. Every SC_HANDLE is one connection to
// vyk-scm: the manager keeps per-connection what the handle names and the
// rights it was granted, so closing the handle (or the process dying) is
// closing the socket.
#include "platform/win/svc/svc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/svc/svc_wire.h"

using namespace vyk::svcwire;

struct VykScHandle {
  int fd = -1;
  bool manager = false;
  std::mutex mu;  // one request at a time on the connection
  uint32_t seq = 0;
  // Closing is synchronous, as with the real manager: the manager has let
  // the handle go (and deleted a marked service it was the last handle of)
  // when this returns. A manager that does not answer is given a moment.
  ~VykScHandle() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buf[256];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  }
};

namespace {

std::mutex g_mu;
std::map<VykScHandle*, std::shared_ptr<VykScHandle>> g_handles;  // guarded by g_mu

std::shared_ptr<VykScHandle> resolve(SC_HANDLE h) {
  std::lock_guard lock(g_mu);
  auto it = g_handles.find(h);
  if (it == g_handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

SC_HANDLE publish(std::shared_ptr<VykScHandle> h) {
  SC_HANDLE raw = h.get();
  std::lock_guard lock(g_mu);
  g_handles.emplace(raw, std::move(h));
  return raw;
}

int connect_scm(uint32_t* err) {
  std::string path = vyk::win::scm_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *err = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = vyk::win32_from_errno(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    *err = RPC_S_SERVER_UNAVAILABLE;
    return -1;
  }
  return fd;
}

// Sends one request and waits for its reply. False with the last error set
// when the call failed (transport or a non-zero result); *reply holds the
// body after the result either way when the manager answered.
bool call(VykScHandle& h, Writer& w, Frame* reply, uint32_t* result_out = nullptr) {
  if (result_out) *result_out = RPC_S_SERVER_UNAVAILABLE;
  int r;
  {
    std::lock_guard lock(h.mu);
    const bool sent = send_frame(h.fd, w.data());
    r = recv_frame(h.fd, reply, sent ? -1 : 0);
    // A manager that refused the connection said why and closed it, maybe
    // with our request unread: then the reset comes first, the answer after.
    if (r != 1) r = recv_frame(h.fd, reply, 0);
    if (!sent && r != 1) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return false;
    }
  }
  if (r != 1 || reply->head.kind != kReply) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return false;
  }
  uint32_t result = 0;
  Reader rd = reply->reader();
  if (!rd.u32(&result)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return false;
  }
  reply->body.erase(reply->body.begin(), reply->body.begin() + 4);
  if (result_out) *result_out = result;
  if (result != 0) {
    SetLastError(result);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint32_t next_seq(VykScHandle& h) {
  std::lock_guard lock(h.mu);
  return ++h.seq;
}

// Opens a new connection and sends its first request, which names what the
// handle is.
SC_HANDLE open_handle(Writer& w, bool manager) {
  uint32_t err = 0;
  auto h = std::make_shared<VykScHandle>();
  h->fd = connect_scm(&err);
  if (h->fd < 0) {
    SetLastError(err);
    return nullptr;
  }
  h->manager = manager;
  Frame reply;
  if (!call(*h, w, &reply)) return nullptr;
  return publish(std::move(h));
}

std::shared_ptr<VykScHandle> resolve_service(SC_HANDLE h) {
  auto p = resolve(h);
  if (p && p->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return p;
}

std::vector<std::u16string> multi_sz(const char16_t* p) {
  std::vector<std::u16string> out;
  if (!p) return out;
  while (*p) {
    std::u16string s(p);
    p += s.size() + 1;
    out.push_back(std::move(s));
  }
  return out;
}

void put_multi(Writer& w, const char16_t* p) {
  auto items = multi_sz(p);
  w.u32(static_cast<uint32_t>(items.size()));
  for (auto& s : items) w.str(s);
}

bool read_status(Reader& r, SERVICE_STATUS_PROCESS* s) {
  DWORD* f[] = {&s->dwServiceType,
                &s->dwCurrentState,
                &s->dwControlsAccepted,
                &s->dwWin32ExitCode,
                &s->dwServiceSpecificExitCode,
                &s->dwCheckPoint,
                &s->dwWaitHint,
                &s->dwProcessId,
                &s->dwServiceFlags};
  for (DWORD* p : f)
    if (!r.u32(p)) return false;
  return true;
}

void to_status(const SERVICE_STATUS_PROCESS& p, SERVICE_STATUS* s) {
  s->dwServiceType = p.dwServiceType;
  s->dwCurrentState = p.dwCurrentState;
  s->dwControlsAccepted = p.dwControlsAccepted;
  s->dwWin32ExitCode = p.dwWin32ExitCode;
  s->dwServiceSpecificExitCode = p.dwServiceSpecificExitCode;
  s->dwCheckPoint = p.dwCheckPoint;
  s->dwWaitHint = p.dwWaitHint;
}

bool fail(DWORD err) {
  SetLastError(err);
  return false;
}

// Places strings after a fixed record in a caller's buffer.
class Packer {
 public:
  Packer(BYTE* base, size_t fixed) : base_(base), off_(fixed) {}
  char16_t* put(const std::u16string& s) {
    auto* p = reinterpret_cast<char16_t*>(base_ + off_);
    std::memcpy(p, s.data(), s.size() * 2);
    p[s.size()] = 0;
    off_ += (s.size() + 1) * 2;
    return p;
  }
  char16_t* put_multi(const std::vector<std::u16string>& items) {
    auto* first = reinterpret_cast<char16_t*>(base_ + off_);
    for (auto& s : items) put(s);
    *reinterpret_cast<char16_t*>(base_ + off_) = 0;
    off_ += 2;
    return first;
  }

 private:
  BYTE* base_;
  size_t off_;
};

size_t str_bytes(const std::u16string& s) { return (s.size() + 1) * 2; }

}  // namespace

namespace vyk::win {

std::string scm_socket_path() { return vyk::machine_path("run/scm.sock").string(); }

namespace {

std::shared_ptr<VykScHandle> manager_connection(DWORD* err) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) {
    *err = GetLastError();
    return nullptr;
  }
  auto h = ::resolve(m);
  CloseServiceHandle(m);
  return h;
}

}  // namespace

DWORD set_service_activation_socket(SC_HANDLE service, const char16_t* path) {
  auto h = resolve_service(service);
  if (!h) return GetLastError();
  Writer w(kChangeConfig2, next_seq(*h));
  w.u32(vyk::svcwire::kConfigActivationSocket).str(path ? std::u16string(path) : std::u16string());
  Frame reply;
  uint32_t result = 0;
  call(*h, w, &reply, &result);
  return result;
}

DWORD scm_request_shutdown() {
  DWORD err = 0;
  auto h = manager_connection(&err);
  if (!h) return err;
  Writer w(kShutdown, next_seq(*h));
  Frame reply;
  uint32_t result = 0;
  call(*h, w, &reply, &result);
  return result;
}

DWORD scm_session_change(DWORD event_type, DWORD session_id, DWORD* notified) {
  DWORD err = 0;
  auto h = manager_connection(&err);
  if (!h) return err;
  Writer w(kSessionChange, next_seq(*h));
  w.u32(event_type).u32(session_id);
  Frame reply;
  uint32_t result = 0;
  if (!call(*h, w, &reply, &result)) return result;
  uint32_t n = 0;
  Reader r = reply.reader();
  if (!r.u32(&n)) return RPC_S_SERVER_UNAVAILABLE;
  if (notified) *notified = n;
  return 0;
}

}  // namespace vyk::win

namespace {

// Null, empty, "." or this host's name (with or without "\\\\").
bool local_machine_name(PCWSTR machine) {
  if (!machine || !*machine) return true;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::u16string m(machine);
  if (m.rfind(u"\\\\", 0) == 0) m = m.substr(2);
  return vyk::u16_iequal(m, vyk::u16(host)) || m == u"." || vyk::u16_iequal(m, u"localhost");
}

BOOL shutdown_call(PCWSTR machine, Writer (*make)(uint32_t seq, const void* arg), const void* arg) {
  if (!local_machine_name(machine)) {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  DWORD err = 0;
  auto h = vyk::win::manager_connection(&err);
  if (!h) {
    SetLastError(err);
    return FALSE;
  }
  Writer w = make(next_seq(*h), arg);
  Frame reply;
  uint32_t result = 0;
  if (!call(*h, w, &reply, &result)) {
    SetLastError(result);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

struct ShutdownArgs {
  PCWSTR message;
  DWORD timeout, force, reboot, reason;
};

}  // namespace

BOOL InitiateSystemShutdownExW(PCWSTR machine_name, PCWSTR message, DWORD timeout_s,
                               BOOL force_apps_closed, BOOL reboot_after_shutdown, DWORD reason) {
  if (timeout_s > MAX_SHUTDOWN_TIMEOUT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ShutdownArgs a{message, timeout_s, force_apps_closed ? 1u : 0u,
                       reboot_after_shutdown ? 1u : 0u, reason};
  return shutdown_call(
      machine_name,
      [](uint32_t seq, const void* p) {
        const auto* a = static_cast<const ShutdownArgs*>(p);
        Writer w(kInitiateShutdown, seq);
        w.wstr(a->message).u32(a->timeout).u32(a->force).u32(a->reboot).u32(a->reason);
        return w;
      },
      &a);
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
  const UINT action = flags & ~(EWX_FORCE | EWX_FORCEIFHUNG);
  if (action != EWX_REBOOT && action != EWX_SHUTDOWN && action != EWX_POWEROFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return InitiateSystemShutdownExW(nullptr, nullptr, 0, TRUE, action == EWX_REBOOT, reason);
}

BOOL AbortSystemShutdownW(PCWSTR machine_name) {
  return shutdown_call(
      machine_name, [](uint32_t seq, const void*) { return Writer(kAbortShutdown, seq); }, nullptr);
}

SC_HANDLE OpenSCManagerW(PCWSTR machine, PCWSTR database, DWORD access) {
  if (!local_machine_name(machine)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (database && *database && !vyk::u16_iequal(database, u"ServicesActive")) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  Writer w(kOpenManager, 1);
  w.u32(access);
  return open_handle(w, true);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, PCWSTR name, DWORD access) {
  auto m = resolve(manager);
  if (!m) return nullptr;
  if (!m->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Writer w(kOpenService, 1);
  w.wstr(name).u32(access);
  return open_handle(w, false);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, PCWSTR name, PCWSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         PCWSTR binary_path, PCWSTR load_order_group, DWORD* tag,
                         PCWSTR dependencies, PCWSTR account, PCWSTR /*password*/) {
  auto m = resolve(manager);
  if (!m) return nullptr;
  if (!m->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Writer w(kCreateService, 1);
  w.wstr(name).wstr(display_name).u32(access).u32(service_type).u32(start_type).u32(error_control);
  w.wstr(binary_path).wstr(load_order_group);
  put_multi(w, dependencies);
  w.wstr(account);
  SC_HANDLE h = open_handle(w, false);
  if (h && tag) *tag = 0;
  return h;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::shared_ptr<VykScHandle> h;
  {
    std::lock_guard lock(g_mu);
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return fail(ERROR_INVALID_HANDLE);
    h = std::move(it->second);
    g_handles.erase(it);
  }
  // The connection closes when the last user of the handle lets it go.
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  auto h = resolve_service(service);
  if (!h) return FALSE;
  Writer w(kDeleteService, next_seq(*h));
  Frame reply;
  return call(*h, w, &reply) ? TRUE : FALSE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, PCWSTR* argv) {
  auto h = resolve_service(service);
  if (!h) return FALSE;
  if (argc > 0 && !argv) return fail(ERROR_INVALID_PARAMETER);
  Writer w(kStartService, next_seq(*h));
  w.u32(argc);
  for (DWORD i = 0; i < argc; ++i) {
    if (!argv[i]) return fail(ERROR_INVALID_PARAMETER);
    w.wstr(argv[i]);
  }
  Frame reply;
  return call(*h, w, &reply) ? TRUE : FALSE;
}

namespace {

BOOL control(SC_HANDLE service, DWORD code, SERVICE_STATUS_PROCESS* out) {
  auto h = resolve_service(service);
  if (!h) return FALSE;
  Writer w(kControl, next_seq(*h));
  w.u32(code);
  Frame reply;
  uint32_t result = 0;
  bool ok = call(*h, w, &reply, &result);
  Reader r = reply.reader();
  uint32_t has_status = 0;
  // A control that reached the handler reports the status even when the
  // handler answered an error.
  if (result != RPC_S_SERVER_UNAVAILABLE && r.u32(&has_status) && has_status) {
    SERVICE_STATUS_PROCESS s{};
    if (read_status(r, &s) && out) *out = s;
  }
  if (!ok) SetLastError(result);
  return ok ? TRUE : FALSE;
}

}  // namespace

BOOL ControlService(SC_HANDLE service, DWORD code, LPSERVICE_STATUS status) {
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS_PROCESS s{};
  BOOL ok = control(service, code, &s);
  DWORD err = GetLastError();
  if (s.dwCurrentState != 0) to_status(s, status);
  SetLastError(err);
  return ok;
}

BOOL ControlServiceExW(SC_HANDLE service, DWORD code, DWORD info_level, PVOID params) {
  if (info_level != SERVICE_CONTROL_STATUS_REASON_INFO) return fail(ERROR_INVALID_LEVEL);
  if (!params) return fail(ERROR_INVALID_PARAMETER);
  auto* p = static_cast<SERVICE_CONTROL_STATUS_REASON_PARAMSW*>(params);
  SERVICE_STATUS_PROCESS s{};
  BOOL ok = control(service, code, &s);
  DWORD err = GetLastError();
  if (s.dwCurrentState != 0) p->ServiceStatus = s;
  SetLastError(err);
  return ok;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD size,
                          DWORD* needed) {
  if (level != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
  if (!needed) return fail(ERROR_INVALID_PARAMETER);
  auto h = resolve_service(service);
  if (!h) return FALSE;
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  Writer w(kQueryStatus, next_seq(*h));
  Frame reply;
  if (!call(*h, w, &reply)) return FALSE;
  Reader r = reply.reader();
  SERVICE_STATUS_PROCESS s{};
  if (!read_status(r, &s)) return fail(RPC_S_SERVER_UNAVAILABLE);
  std::memcpy(buffer, &s, sizeof s);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                            &needed))
    return FALSE;
  to_status(s, status);
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size,
                         DWORD* needed) {
  if (!needed) return fail(ERROR_INVALID_PARAMETER);
  auto h = resolve_service(service);
  if (!h) return FALSE;
  Writer w(kQueryConfig, next_seq(*h));
  Frame reply;
  if (!call(*h, w, &reply)) return FALSE;
  Reader r = reply.reader();
  uint32_t type = 0, start = 0, errctl = 0, tag = 0, ndeps = 0;
  std::u16string path, group, account, display;
  std::vector<std::u16string> deps;
  bool ok = r.u32(&type) && r.u32(&start) && r.u32(&errctl) && r.str(&path) && r.str(&group) &&
            r.u32(&tag) && r.u32(&ndeps);
  for (uint32_t i = 0; ok && i < ndeps; ++i) {
    std::u16string d;
    ok = r.str(&d);
    deps.push_back(std::move(d));
  }
  ok = ok && r.str(&account) && r.str(&display);
  if (!ok) return fail(RPC_S_SERVER_UNAVAILABLE);
  size_t total = sizeof(QUERY_SERVICE_CONFIGW) + str_bytes(path) + str_bytes(group) +
                 str_bytes(account) + str_bytes(display) + 2;
  for (auto& d : deps) total += str_bytes(d);
  *needed = static_cast<DWORD>(total);
  if (!config || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
  Packer pk(reinterpret_cast<BYTE*>(config), sizeof(QUERY_SERVICE_CONFIGW));
  config->dwServiceType = type;
  config->dwStartType = start;
  config->dwErrorControl = errctl;
  config->lpBinaryPathName = pk.put(path);
  config->lpLoadOrderGroup = pk.put(group);
  config->dwTagId = tag;
  config->lpDependencies = pk.put_multi(deps);
  config->lpServiceStartName = pk.put(account);
  config->lpDisplayName = pk.put(display);
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, PCWSTR binary_path, PCWSTR load_order_group,
                          DWORD* tag, PCWSTR dependencies, PCWSTR account, PCWSTR /*password*/,
                          PCWSTR display_name) {
  auto h = resolve_service(service);
  if (!h) return FALSE;
  Writer w(kChangeConfig, next_seq(*h));
  w.u32(service_type).u32(start_type).u32(error_control).wstr(binary_path).wstr(load_order_group);
  w.u32(dependencies ? 1 : 0);
  put_multi(w, dependencies);
  w.wstr(account).wstr(display_name);
  Frame reply;
  if (!call(*h, w, &reply)) return FALSE;
  if (tag) *tag = 0;
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD level, PVOID info) {
  auto h = resolve_service(service);
  if (!h) return FALSE;
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  Writer w(kChangeConfig2, next_seq(*h));
  w.u32(level);
  switch (level) {
    case SERVICE_CONFIG_DESCRIPTION:
      w.wstr(static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription);
      break;
    case SERVICE_CONFIG_PRESHUTDOWN_INFO:
      w.u32(static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout);
      break;
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
      if (fa->cActions > 0 && !fa->lpsaActions) return fail(ERROR_INVALID_PARAMETER);
      w.u32(fa->dwResetPeriod).wstr(fa->lpRebootMsg).wstr(fa->lpCommand);
      w.u32(fa->lpsaActions ? 1 : 0).u32(fa->lpsaActions ? fa->cActions : 0);
      for (DWORD i = 0; fa->lpsaActions && i < fa->cActions; ++i)
        w.u32(static_cast<uint32_t>(fa->lpsaActions[i].Type)).u32(fa->lpsaActions[i].Delay);
      break;
    }
    default:
      return fail(ERROR_INVALID_LEVEL);
  }
  Frame reply;
  return call(*h, w, &reply) ? TRUE : FALSE;
}

BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) {
  if (!needed) return fail(ERROR_INVALID_PARAMETER);
  if (level != SERVICE_CONFIG_DESCRIPTION && level != SERVICE_CONFIG_PRESHUTDOWN_INFO &&
      level != SERVICE_CONFIG_FAILURE_ACTIONS)
    return fail(ERROR_INVALID_LEVEL);
  auto h = resolve_service(service);
  if (!h) return FALSE;
  Writer w(kQueryConfig2, next_seq(*h));
  w.u32(level);
  Frame reply;
  if (!call(*h, w, &reply)) return FALSE;
  Reader r = reply.reader();
  if (level == SERVICE_CONFIG_PRESHUTDOWN_INFO) {
    uint32_t t = 0;
    if (!r.u32(&t)) return fail(RPC_S_SERVER_UNAVAILABLE);
    *needed = sizeof(SERVICE_PRESHUTDOWN_INFO);
    if (!buffer || size < *needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(buffer)->dwPreshutdownTimeout = t;
    return TRUE;
  }
  if (level == SERVICE_CONFIG_DESCRIPTION) {
    std::optional<std::u16string> d;
    if (!r.opt_str(&d)) return fail(RPC_S_SERVER_UNAVAILABLE);
    size_t total = sizeof(SERVICE_DESCRIPTIONW) + (d ? str_bytes(*d) : 0);
    *needed = static_cast<DWORD>(total);
    if (!buffer || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
    auto* out = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
    Packer pk(buffer, sizeof(SERVICE_DESCRIPTIONW));
    out->lpDescription = d ? pk.put(*d) : nullptr;
    return TRUE;
  }
  uint32_t reset = 0, count = 0;
  std::optional<std::u16string> reboot, command;
  if (!r.u32(&reset) || !r.opt_str(&reboot) || !r.opt_str(&command) || !r.u32(&count) ||
      count > 1024)
    return fail(RPC_S_SERVER_UNAVAILABLE);
  std::vector<SC_ACTION> actions(count);
  for (auto& a : actions) {
    uint32_t t = 0;
    if (!r.u32(&t) || !r.u32(&a.Delay)) return fail(RPC_S_SERVER_UNAVAILABLE);
    a.Type = static_cast<SC_ACTION_TYPE>(t);
  }
  size_t fixed = sizeof(SERVICE_FAILURE_ACTIONSW) + count * sizeof(SC_ACTION);
  size_t total = fixed + (reboot ? str_bytes(*reboot) : 0) + (command ? str_bytes(*command) : 0);
  *needed = static_cast<DWORD>(total);
  if (!buffer || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
  out->dwResetPeriod = reset;
  out->cActions = count;
  out->lpsaActions =
      count ? reinterpret_cast<SC_ACTION*>(buffer + sizeof(SERVICE_FAILURE_ACTIONSW)) : nullptr;
  if (count) std::memcpy(out->lpsaActions, actions.data(), count * sizeof(SC_ACTION));
  Packer pk(buffer, fixed);
  out->lpRebootMsg = reboot ? pk.put(*reboot) : nullptr;
  out->lpCommand = command ? pk.put(*command) : nullptr;
  return TRUE;
}
