#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/scm/service_table.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/paths/paths.h"

namespace vyk::scm {

using reg::KeyId;
using reg::Store;
using reg::Value;

namespace {

constexpr char16_t kGroupMark = u'+';

std::u16string key_path(std::u16string_view name) {
  return std::u16string(kServicesKey) + std::u16string(name);
}

bool get_dword(Store& s, KeyId k, std::u16string_view name, uint32_t* out) {
  Value v;
  if (s.get_value(k, name, &v) != 0 || v.type != REG_DWORD || v.data.size() < 4) return false;
  std::memcpy(out, v.data.data(), 4);
  return true;
}

std::optional<std::u16string> get_sz(Store& s, KeyId k, std::u16string_view name) {
  Value v;
  if (s.get_value(k, name, &v) != 0) return std::nullopt;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return std::nullopt;
  return reg::sz_from_data(v.data);
}

uint32_t set_dword(Store& s, KeyId k, std::u16string_view name, uint32_t v) {
  auto d = reg::dword_data(v);
  return s.set_value(k, name, REG_DWORD, d);
}

uint32_t set_sz(Store& s, KeyId k, std::u16string_view name, std::u16string_view v,
                uint32_t type = REG_SZ) {
  auto d = reg::sz_data(v);
  return s.set_value(k, name, type, d);
}

uint32_t set_opt_sz(Store& s, KeyId k, std::u16string_view name,
                    const std::optional<std::u16string>& v) {
  if (v) return set_sz(s, k, name, *v);
  uint32_t e = s.delete_value(k, name);
  return e == ERROR_FILE_NOT_FOUND ? 0 : e;
}

}  // namespace

bool valid_service_name(std::u16string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == 0) return false;
  return true;
}

uint32_t load_config(Store& s, std::u16string_view name, ServiceConfig* out) {
  if (!valid_service_name(name)) return ERROR_INVALID_NAME;
  KeyId k = 0;
  uint32_t e = s.open_key(key_path(name), reg::View::k64, &k);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e) return e;
  ServiceConfig c;
  if (!get_dword(s, k, u"Type", &c.type)) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::u16string stored;
  if (s.key_path(k, &stored) == 0) {
    auto slash = stored.rfind(u'\\');
    c.name = slash == std::u16string::npos ? stored : stored.substr(slash + 1);
  } else {
    c.name = name;
  }
  get_dword(s, k, u"Start", &c.start);
  get_dword(s, k, u"ErrorControl", &c.error_control);
  c.image_path = get_sz(s, k, u"ImagePath").value_or(u"");
  c.display_name = get_sz(s, k, u"DisplayName").value_or(c.name);
  c.group = get_sz(s, k, u"Group").value_or(u"");
  c.object_name = get_sz(s, k, u"ObjectName").value_or(u"");
  c.description = get_sz(s, k, u"Description");
  get_dword(s, k, u"PreshutdownTimeout", &c.preshutdown_timeout);
  c.reboot_message = get_sz(s, k, u"RebootMessage");
  c.failure_command = get_sz(s, k, u"FailureCommand");
  c.activation_socket = get_sz(s, k, kActivationValue).value_or(u"");
  uint32_t del = 0;
  c.delete_flag = get_dword(s, k, u"DeleteFlag", &del) && del != 0;
  Value v;
  get_dword(s, k, u"Tag", &c.tag);
  if (s.get_value(k, u"DependOnService", &v) == 0 && v.type == REG_MULTI_SZ)
    c.depends = reg::multi_sz_from_data(v.data);
  if (s.get_value(k, u"DependOnGroup", &v) == 0 && v.type == REG_MULTI_SZ)
    for (auto& g : reg::multi_sz_from_data(v.data)) c.depends.push_back(kGroupMark + g);
  if (s.get_value(k, u"FailureActions", &v) == 0 && v.type == REG_BINARY &&
      v.data.size() >= sizeof(FailureActionsRecord)) {
    FailureActionsRecord rec;
    std::memcpy(&rec, v.data.data(), sizeof rec);
    c.reset_period = rec.reset_period;
    size_t avail = (v.data.size() - sizeof rec) / sizeof(SC_ACTION);
    size_t n = std::min<size_t>(rec.count, avail);
    c.failure_actions.resize(n);
    if (n) std::memcpy(c.failure_actions.data(), v.data.data() + sizeof rec, n * sizeof(SC_ACTION));
  }
  *out = std::move(c);
  return 0;
}

uint32_t save_config(Store& s, const ServiceConfig& c) {
  KeyId k = 0;
  uint32_t e = s.create_key(key_path(c.name), reg::View::k64, &k);
  if (e) return e;
  if ((e = set_dword(s, k, u"Type", c.type))) return e;
  if ((e = set_dword(s, k, u"Start", c.start))) return e;
  if ((e = set_dword(s, k, u"ErrorControl", c.error_control))) return e;
  if ((e = set_sz(s, k, u"ImagePath", c.image_path, REG_EXPAND_SZ))) return e;
  if ((e = set_sz(s, k, u"DisplayName", c.display_name))) return e;
  if (!c.group.empty()) {
    if ((e = set_sz(s, k, u"Group", c.group))) return e;
  } else if ((e = set_opt_sz(s, k, u"Group", std::nullopt))) {
    return e;
  }
  if ((e = set_sz(s, k, u"ObjectName", c.object_name))) return e;
  if ((e = set_opt_sz(s, k, u"Description", c.description))) return e;
  if ((e = set_dword(s, k, u"PreshutdownTimeout", c.preshutdown_timeout))) return e;
  if ((e = set_opt_sz(s, k, u"RebootMessage", c.reboot_message))) return e;
  if ((e = set_opt_sz(s, k, u"FailureCommand", c.failure_command))) return e;
  if ((e = set_opt_sz(s, k, kActivationValue,
                      c.activation_socket.empty()
                          ? std::nullopt
                          : std::optional<std::u16string>(c.activation_socket))))
    return e;
  std::vector<std::u16string> services, groups;
  for (auto& d : c.depends) {
    if (!d.empty() && d[0] == kGroupMark)
      groups.push_back(d.substr(1));
    else
      services.push_back(d);
  }
  if ((e = s.set_value(k, u"DependOnService", REG_MULTI_SZ, reg::multi_sz_data(services))))
    return e;
  if (!groups.empty()) {
    if ((e = s.set_value(k, u"DependOnGroup", REG_MULTI_SZ, reg::multi_sz_data(groups)))) return e;
  } else if ((e = s.delete_value(k, u"DependOnGroup")) && e != ERROR_FILE_NOT_FOUND) {
    return e;
  }
  FailureActionsRecord rec{c.reset_period, 0, 0, static_cast<uint32_t>(c.failure_actions.size()),
                           0};
  std::vector<uint8_t> bin(sizeof rec + c.failure_actions.size() * sizeof(SC_ACTION));
  std::memcpy(bin.data(), &rec, sizeof rec);
  if (!c.failure_actions.empty())
    std::memcpy(bin.data() + sizeof rec, c.failure_actions.data(),
                c.failure_actions.size() * sizeof(SC_ACTION));
  return s.set_value(k, u"FailureActions", REG_BINARY, bin);
}

uint32_t set_delete_flag(Store& s, std::u16string_view name) {
  KeyId k = 0;
  uint32_t e = s.open_key(key_path(name), reg::View::k64, &k);
  if (e) return e;
  return set_dword(s, k, u"DeleteFlag", 1);
}

uint32_t remove_service_key(Store& s, std::u16string_view name) {
  KeyId k = 0;
  uint32_t e = s.open_key(key_path(name), reg::View::k64, &k);
  if (e == ERROR_FILE_NOT_FOUND) return 0;
  if (e) return e;
  return s.delete_tree(k, true);
}

std::vector<std::u16string> list_services(Store& s) {
  std::vector<std::u16string> out;
  KeyId root = 0;
  if (s.open_key(std::u16string(kServicesKey, std::size(kServicesKey) - 2), reg::View::k64, &root))
    return out;
  std::u16string name;
  for (uint32_t i = 0; s.enum_subkey(root, i, &name) == 0; ++i) {
    KeyId k = 0;
    uint32_t type = 0;
    if (s.open_key(key_path(name), reg::View::k64, &k) == 0 && get_dword(s, k, u"Type", &type))
      out.push_back(name);
  }
  return out;
}

uint32_t wait_to_kill_ms(Store& s) {
  KeyId k = 0;
  if (s.open_key(kControlKey, reg::View::k64, &k)) return kDefaultWaitToKillMs;
  uint32_t v = 0;
  if (get_dword(s, k, u"WaitToKillServiceTimeout", &v)) return v;
  auto t = get_sz(s, k, u"WaitToKillServiceTimeout");
  if (!t || t->empty()) return kDefaultWaitToKillMs;
  std::string a = vyk::u8(*t);
  char* end = nullptr;
  unsigned long ms = std::strtoul(a.c_str(), &end, 10);
  return *end ? kDefaultWaitToKillMs : static_cast<uint32_t>(ms);
}

std::vector<std::u16string> split_command_line(std::u16string_view cmd) {
  std::vector<std::u16string> out;
  size_t i = 0, n = cmd.size();
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  while (i < n && blank(cmd[i])) ++i;
  if (i == n) return out;
  // The program name: no escapes, quotes only group.
  std::u16string prog;
  if (cmd[i] == u'"') {
    ++i;
    while (i < n && cmd[i] != u'"') prog += cmd[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !blank(cmd[i])) prog += cmd[i++];
  }
  out.push_back(std::move(prog));
  for (;;) {
    while (i < n && blank(cmd[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(cmd[i]))) {
      size_t slashes = 0;
      while (i < n && cmd[i] == u'\\') ++slashes, ++i;
      if (i < n && cmd[i] == u'"') {
        arg.append(slashes / 2, u'\\');
        if (slashes % 2) {
          arg += u'"';
          ++i;
        } else if (quoted && i + 1 < n && cmd[i + 1] == u'"') {
          arg += u'"';  // "" inside quotes is one quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(slashes, u'\\');
        if (i < n && (quoted || !blank(cmd[i]))) arg += cmd[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::u16string expand_env(std::u16string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t a = s.find(u'%', i);
    if (a == std::u16string_view::npos) break;
    size_t b = s.find(u'%', a + 1);
    if (b == std::u16string_view::npos) break;
    out.append(s.substr(i, a - i));
    std::string name = vyk::u8(s.substr(a + 1, b - a - 1));
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (v) {
      out += vyk::u16(v);
      i = b + 1;
    } else {
      out.append(s.substr(a, b - a));
      i = b;  // the closing '%' may open the next name
    }
  }
  out.append(s.substr(i));
  return out;
}

std::optional<std::string> resolve_program(std::u16string_view program, uint32_t* err) {
  std::string p = vyk::u8(program);
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/')) {
    std::string rest = p.substr(3);
    for (char& c : rest)
      if (c == '\\') c = '/';
    std::string drive(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
    p = (vyk::machine_root() / "mnt" / drive / rest).string();
  } else if (p.empty() || p[0] != '/') {
    *err = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  std::vector<std::string> tries{p};
  if (p.size() > 4 && vyk::u16_iequal(vyk::u16(p.substr(p.size() - 4)), u".exe"))
    tries.push_back(p.substr(0, p.size() - 4));
  for (auto& t : tries) {
    struct stat st {};
    if (::stat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(t.c_str(), X_OK) != 0) {
        *err = ERROR_ACCESS_DENIED;
        return std::nullopt;
      }
      return t;
    }
  }
  *err = ERROR_FILE_NOT_FOUND;
  return std::nullopt;
}

std::optional<Account> resolve_account(std::u16string_view object_name) {
  std::u16string n(object_name);
  if (n.empty() || vyk::u16_iequal(n, u"LocalSystem") || vyk::u16_iequal(n, u".\\LocalSystem") ||
      vyk::u16_iequal(n, u"NT AUTHORITY\\SYSTEM"))
    return Account{};
  if (vyk::u16_iequal(n, u"NT AUTHORITY\\LocalService") ||
      vyk::u16_iequal(n, u"NT AUTHORITY\\NetworkService")) {
    Account a;
    a.uid = 65534;
    a.gid = 65534;
    a.groups = {65534};
    a.home = "/";
    return a;
  }
  auto slash = n.find(u'\\');
  if (slash != std::u16string::npos) n = n.substr(slash + 1);
  std::string user = vyk::u8(n);
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    // A machine account: its own uid and group number, no further groups.
    auto local = vyk::win::local_account(user);
    if (!local) return std::nullopt;
    Account a;
    a.uid = local->uid;
    a.gid = local->uid;
    auto home =
        vyk::win::to_host_path(vyk::win::local_profile_path(local->name), vyk::win::kMapAnyLetter);
    a.home = home ? *home : "/";
    return a;
  }
  Account a;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 64;
  a.groups.resize(count);
  if (getgrouplist(user.c_str(), pw.pw_gid, a.groups.data(), &count) < 0) {
    a.groups.resize(count);
    getgrouplist(user.c_str(), pw.pw_gid, a.groups.data(), &count);
  }
  a.groups.resize(count);
  return a;
}

}  // namespace vyk::scm
