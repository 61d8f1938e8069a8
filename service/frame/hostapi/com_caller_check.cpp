// The class factory's caller check. It fails closed: a caller whose
// thread, process or program cannot be determined is refused, and so is a
// program that is neither the maker's signed program nor run by root.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/applog.h"
#include "common/win_paths.h"
#include "common/win_system.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"
#include "platform/hosts/peer.h"
#include "platform/win/files.h"
#include "platform/win/identity/trust.h"
#include "service/frame/core/utility.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/messages/frame_helpers.h"

namespace hostapi {

// The target of a host link ("/proc/<pid>/cwd"); empty when it has none.
static std::string LinkTarget(const std::string& link) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 && size_t(n) < sizeof target ? std::string(target, size_t(n)) : std::string();
}

namespace {

// Canonical host form; empty when the path does not exist.
std::string Canonical(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

std::vector<std::string> DefaultScriptHosts() {
  std::vector<std::string> out;
  for (const char16_t* name :
       {u"C:\\Windows\\system32\\wscript.exe", u"C:\\Windows\\system32\\cscript.exe"}) {
    if (auto host = win::host_path(name)) out.push_back(*host);
  }
  return out;
}

bool Inside(const std::string& file, const std::string& folder) {
  if (folder.empty() || file.size() <= folder.size()) return false;
  return file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/';
}

bool IsAdministrator(uid_t uid) {
  if (uid == 0) return true;
  const auto admin = vyk::hosts::admin_group();
  if (!admin) return false;
  passwd* pw = ::getpwuid(uid);
  if (!pw) return false;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(static_cast<size_t>(n));
  return std::find(groups.begin(), groups.end(), *admin) != groups.end();
}

// Root's own and closed to other writers, like the folder holding it.
bool RootsAndClosed(const std::string& file) {
  struct stat f {
  }, d{};
  if (::stat(file.c_str(), &f) != 0 || !S_ISREG(f.st_mode) || f.st_uid != 0 || (f.st_mode & 022))
    return false;
  const size_t slash = file.find_last_of('/');
  const std::string folder =
      slash == 0 ? "/" : file.substr(0, slash == std::string::npos ? 0 : slash);
  return ::stat(folder.c_str(), &d) == 0 && d.st_uid == 0 && !(d.st_mode & 022);
}

// The script host itself is genuine: on the trust list, or installed as
// the system installs its programs. A copy a user planted is neither.
bool GenuineHost(const std::string& exe) {
  return vyk::win::signer_of_program(exe).has_value() || RootsAndClosed(exe);
}

// A script the service scheduled: written by root or an administrator, and
// no one else may change it.
bool ScheduledScript(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !IsAdministrator(st.st_uid) || (st.st_mode & 002))
    return false;
  if (st.st_mode & 020) {
    const auto admin = vyk::hosts::admin_group();
    if (st.st_gid != 0 && (!admin || st.st_gid != *admin)) return false;
  }
  return true;
}

}  // namespace

bool CallerIsAdministrator() {
  const vyk::com::CallContext* c = vyk::com::current_call();
  if (!c) return true;
  if (c->uid == 0) return true;
  const auto admin = vyk::hosts::admin_group();
  if (!admin) return false;
  return c->gid == *admin ||
         std::find(c->groups.begin(), c->groups.end(), *admin) != c->groups.end();
}

bool BadPathArgument(std::u16string_view path) {
  if (path.size() > 32767) return true;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    if (path.substr(start, end - start) == u"..") return true;
    start = end + 1;
  }
  return false;
}

HRESULT RefuseNonAdministrator(const char* who) {
  const vyk::com::CallContext* c = vyk::com::current_call();
  applog_write(3, who, "refused: uid %d is no administrator", c ? static_cast<int>(c->uid) : -1);
  return E_ACCESSDENIED;
}

bool IsRemoteScriptHost(const std::string& executable, const std::vector<std::string>& argv,
                        const std::string& cwd, const ComServerContext& context) {
  std::string exe = Canonical(executable);
  if (exe.empty()) return false;
  std::vector<std::string> hosts =
      context.script_hosts.empty() ? DefaultScriptHosts() : context.script_hosts;
  bool is_host = false;
  for (const auto& h : hosts) is_host = is_host || Canonical(h) == exe;
  if (!is_host || !GenuineHost(exe)) return false;

  // The script is the host's first argument that is not one of its "//"
  // options; a Windows path is mapped, a host path taken from the cwd.
  std::string script;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].rfind("//", 0) == 0) continue;
    script = argv[i];
    break;
  }
  if (script.empty()) return false;
  std::string host_script;
  if (script[0] == '/') {
    host_script = script;
  } else if (script.size() > 2 && script[1] == ':') {
    auto mapped = win::host_path(vyk::u16(script));
    if (!mapped) return false;
    host_script = *mapped;
  } else {
    if (cwd.empty()) return false;
    host_script = cwd + "/" + script;
  }
  std::string file = Canonical(host_script);
  DWORD attributes =
      file.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(vyk::u16(file).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;

  std::string folder;
  if (!context.remote_folder.empty()) {
    if (auto mapped = win::host_path(context.remote_folder)) folder = Canonical(*mapped);
  }
  return Inside(file, folder) && ScheduledScript(file);
}

std::string EscapeControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace hostapi

HRESULT HostApiObject::CheckCaller(const vyk::com::CallContext& ctx) {
  // The caller's thread as the RPC layer vouches for it (CoGetCallerTID
  // answers only inside a method call).
  DWORD tid = static_cast<DWORD>(ctx.tid);
  if (tid == 0) return E_ACCESSDENIED;
  DWORD pid = GetThreadProcessId(tid);
  if (pid == static_cast<DWORD>(-1) || static_cast<pid_t>(pid) != ctx.pid) return E_ACCESSDENIED;

  std::string host_exe = vyk::win::process_executable(static_cast<pid_t>(pid));
  std::u16string exe;
  win::get_process_command_line(pid, exe);
  if (host_exe.empty() || exe.empty()) return E_ACCESSDENIED;

  std::string cwd = hostapi::LinkTarget("/proc/" + std::to_string(pid) + "/cwd");
  if (hostapi::IsRemoteScriptHost(host_exe, vyk::process_arguments(static_cast<pid_t>(pid)), cwd,
                                  handler_.context()))
    return S_OK;
  if (ctx.uid == 0) return S_OK;

  std::u16string signer = GetFileSignerName(exe.c_str());
  if (!signer.empty() && signer == handler_.context().signer_name) return S_OK;
  ReportRefusedComCaller(exe);
  return E_ACCESSDENIED;
}
