#include "platform/win/identity/identity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/identity/trust.h"
#include "platform/win/sync/handle.h"

namespace {

// Binary SID: revision, sub-authority count, 48-bit big-endian authority,
// then 32-bit little-endian sub-authorities.
constexpr uint8_t kSidRevision = 1;
constexpr uint8_t kUnixAuthority = 22;
constexpr uint32_t kUnixUser = 1;
constexpr uint32_t kUnixGroup = 2;
constexpr size_t kSidHead = 8;
constexpr size_t kMaxSubAuthorities = 15;

std::vector<uint8_t> make_sid(uint32_t kind, uint32_t id) {
  std::vector<uint8_t> sid(kSidHead + 8, 0);
  sid[0] = kSidRevision;
  sid[1] = 2;
  sid[7] = kUnixAuthority;
  uint32_t subs[2] = {kind, id};
  std::memcpy(sid.data() + kSidHead, subs, sizeof subs);
  return sid;
}

std::string sid_text(const uint8_t* sid) {
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string out = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (size_t i = 0; i < sid[1]; ++i) {
    uint32_t sub;
    std::memcpy(&sub, sid + kSidHead + 4 * i, 4);
    out += "-" + std::to_string(sub);
  }
  return out;
}

std::string host_name_upper() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "LOCALHOST";
  std::string s = buf;
  if (auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool is_local_system(PCWSTR system) {
  if (!system || !*system) return true;
  std::string name = vyk::u8(system);
  while (!name.empty() && name.front() == '\\') name.erase(0, 1);
  return iequal(name, host_name_upper()) || name == "." || iequal(name, "localhost");
}

std::optional<uid_t> uid_of(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    return found->pw_uid;
  if (auto local = vyk::win::local_account(name)) return local->uid;
  return std::nullopt;
}

std::optional<gid_t> gid_of(const std::string& name) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  group gr{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found)
    return found->gr_gid;
  return std::nullopt;
}

std::optional<std::string> name_of_uid(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return std::string(found->pw_name);
  if (auto local = vyk::win::local_account_by_uid(uid)) return local->name;
  return std::nullopt;
}

// ---- LSA policy ----

struct Policy {
  ACCESS_MASK access;
};

constexpr ACCESS_MASK kChangeRights = POLICY_CREATE_ACCOUNT;

std::mutex g_rights_mutex;  // orders the read-modify-write of the rights file within the process

std::filesystem::path rights_path() { return vyk::machine_path("security/account-rights"); }

// Lines "SID\tright"; the caller holds the file lock.
std::vector<std::pair<std::string, std::string>> read_rights(int fd) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string content;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// Writes a new file next to the old one and renames it over, so a crash
// leaves either the old or the new list.
bool write_rights(const std::vector<std::pair<std::string, std::string>>& rows) {
  auto path = rights_path();
  auto tmp = path;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string content;
  for (const auto& [sid, right] : rows) content += sid + "\t" + right + "\n";
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string lsa_text(const LSA_UNICODE_STRING& s) {
  if (!s.Buffer) return {};
  return vyk::u8(std::u16string_view(s.Buffer, s.Length / sizeof(char16_t)));
}

// Runs fn(rows) under the machine-wide lock of the rights file; fn answers
// whether the rows changed.
template <class Fn>
NTSTATUS with_rights(Fn fn) {
  std::lock_guard<std::mutex> guard(g_rights_mutex);
  std::error_code ec;
  std::filesystem::create_directories(rights_path().parent_path(), ec);
  auto lock_path = rights_path();
  lock_path += ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return vyk::ntstatus_from_errno(errno);
  flock(lock, LOCK_EX);
  std::vector<std::pair<std::string, std::string>> rows;
  int fd = open(rights_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    rows = read_rights(fd);
    close(fd);
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (fn(rows) && !write_rights(rows)) status = STATUS_UNSUCCESSFUL;
  flock(lock, LOCK_UN);
  close(lock);
  return status;
}

bool valid_rights_args(LSA_HANDLE policy, PSID sid, ACCESS_MASK needed) {
  auto* p = static_cast<Policy*>(policy);
  return p && IsValidSid(sid) && (p->access & needed) == needed;
}

// ---- logon sessions ----

struct SessionRecord {
  LUID id;
  std::string user;
  ULONG type;
};

std::vector<SessionRecord> host_sessions() {
  static std::mutex m;  // getutxent walks one process-wide cursor
  std::lock_guard<std::mutex> guard(m);
  std::vector<SessionRecord> out;
  setutxent();
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    SessionRecord r;
    r.id = {static_cast<DWORD>(u->ut_pid), 0};
    r.user.assign(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
    std::string host(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host));
    r.type = (host.empty() || host.front() == ':') ? Interactive : RemoteInteractive;
    out.push_back(std::move(r));
  }
  endutxent();
  return out;
}

}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p =
      (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

BOOL IsValidSid(PSID sid) {
  auto* s = static_cast<const uint8_t*>(sid);
  return s && s[0] == kSidRevision && s[1] <= kMaxSubAuthorities;
}

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  return static_cast<DWORD>(kSidHead + 4 * static_cast<const uint8_t*>(sid)[1]);
}

BOOL LookupAccountNameW(PCWSTR system, PCWSTR account, PSID sid, DWORD* sid_size, PWSTR domain,
                        DWORD* domain_chars, SID_NAME_USE* use) {
  if (!account || !sid_size || !domain_chars) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!is_local_system(system)) {
    ::SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  std::string name = vyk::u8(account);
  std::string dom = host_name_upper();
  if (auto slash = name.find('\\'); slash != std::string::npos) {
    std::string given = name.substr(0, slash);
    name = name.substr(slash + 1);
    if (given != "." && !iequal(given, dom)) {
      ::SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
  }
  std::vector<uint8_t> bin;
  SID_NAME_USE kind = SidTypeUser;
  if (auto uid = uid_of(name)) {
    bin = make_sid(kUnixUser, *uid);
  } else if (auto gid = gid_of(name)) {
    bin = make_sid(kUnixGroup, *gid);
    kind = SidTypeAlias;
  } else {
    ::SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  std::u16string dom16 = vyk::u16(dom);
  DWORD need_sid = static_cast<DWORD>(bin.size());
  DWORD need_dom = static_cast<DWORD>(dom16.size() + 1);
  if (*sid_size < need_sid || *domain_chars < need_dom || !sid || !domain) {
    *sid_size = need_sid;
    *domain_chars = need_dom;
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, bin.data(), bin.size());
  std::memcpy(domain, dom16.c_str(), need_dom * sizeof(char16_t));
  *sid_size = need_sid;
  *domain_chars = need_dom - 1;
  if (use) *use = kind;
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, PWSTR* text) {
  if (!IsValidSid(sid) || !text) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string s = vyk::u16(sid_text(static_cast<const uint8_t*>(sid)));
  auto* out = static_cast<PWSTR>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(char16_t)));
  if (!out) return FALSE;
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  *text = out;
  return TRUE;
}

BOOL ConvertStringSidToSidW(PCWSTR text, PSID* sid) {
  if (!text || !sid) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // S-<revision>-<authority>(-<sub>)*, all decimal.
  const std::string t = vyk::u8(text);
  std::vector<uint64_t> parts;
  bool ok = t.size() > 2 && (t[0] == 'S' || t[0] == 's') && t[1] == '-';
  for (size_t i = 2; ok && i <= t.size();) {
    size_t end = t.find('-', i);
    if (end == std::string::npos) end = t.size();
    ok = end > i && end - i <= 15;
    uint64_t v = 0;
    for (size_t k = i; ok && k < end; ++k) {
      ok = t[k] >= '0' && t[k] <= '9';
      v = v * 10 + static_cast<uint64_t>(t[k] - '0');
    }
    parts.push_back(v);
    i = end + 1;
  }
  ok = ok && parts.size() >= 2 && parts.size() - 2 <= kMaxSubAuthorities &&
       parts[0] == kSidRevision && parts[1] < (uint64_t{1} << 48);
  for (size_t i = 2; ok && i < parts.size(); ++i) ok = parts[i] <= UINT32_MAX;
  if (!ok) {
    ::SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const size_t subs = parts.size() - 2;
  auto* out = static_cast<uint8_t*>(LocalAlloc(LMEM_ZEROINIT, kSidHead + 4 * subs));
  if (!out) return FALSE;
  out[0] = kSidRevision;
  out[1] = static_cast<uint8_t>(subs);
  for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<uint8_t>(parts[1] >> (8 * (5 - i)));
  for (size_t i = 0; i < subs; ++i) {
    const uint32_t v = static_cast<uint32_t>(parts[2 + i]);
    std::memcpy(out + kSidHead + 4 * i, &v, 4);
  }
  *sid = out;
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// The service accounts of the NT authority (5), by their one sub-authority.
struct ServiceAccount {
  WELL_KNOWN_SID_TYPE type;
  uint32_t rid;
  const char16_t* name;
};
constexpr ServiceAccount kServiceAccounts[] = {
    {WinLocalSystemSid, 18, u"SYSTEM"},
    {WinLocalServiceSid, 19, u"LOCAL SERVICE"},
    {WinNetworkServiceSid, 20, u"NETWORK SERVICE"},
};
constexpr uint8_t kNtAuthority = 5;

// Copies the text when it fits (chars: in, the buffer's size; out, the
// length without the NUL), else sets the size needed with it.
bool PutText(const std::u16string& text, PWSTR out, DWORD* chars) {
  const DWORD need = static_cast<DWORD>(text.size() + 1);
  if (!out || *chars < need) {
    *chars = need;
    return false;
  }
  std::memcpy(out, text.c_str(), need * sizeof(char16_t));
  *chars = need - 1;
  return true;
}

}  // namespace

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size) {
  const ServiceAccount* account = nullptr;
  for (const ServiceAccount& a : kServiceAccounts)
    if (a.type == type) account = &a;
  if (!account || domain || !size) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  constexpr DWORD kNeed = kSidHead + 4;
  if (!sid || *size < kNeed) {
    *size = kNeed;
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* out = static_cast<uint8_t*>(sid);
  std::memset(out, 0, kNeed);
  out[0] = kSidRevision;
  out[1] = 1;
  out[7] = kNtAuthority;
  std::memcpy(out + kSidHead, &account->rid, 4);
  *size = kNeed;
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LookupAccountSidW(PCWSTR system, PSID sid, PWSTR name, DWORD* name_chars, PWSTR domain,
                       DWORD* domain_chars, SID_NAME_USE* use) {
  if (!IsValidSid(sid) || !name_chars || !domain_chars) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!is_local_system(system)) {
    ::SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  const auto* s = static_cast<const uint8_t*>(sid);
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | s[i];
  std::vector<uint32_t> subs(s[1]);
  if (!subs.empty()) std::memcpy(subs.data(), s + kSidHead, 4 * subs.size());
  std::u16string account, dom;
  SID_NAME_USE kind = SidTypeUser;
  if (authority == kNtAuthority && subs.size() == 1) {
    for (const ServiceAccount& a : kServiceAccounts)
      if (a.rid == subs[0]) account = a.name;
    dom = u"NT AUTHORITY";
    kind = SidTypeWellKnownGroup;
  } else if (authority == kUnixAuthority && subs.size() == 2 && subs[0] == kUnixUser) {
    account = vyk::win::user_name_of(static_cast<uid_t>(subs[1]));
    dom = vyk::u16(host_name_upper());
  } else if (authority == kUnixAuthority && subs.size() == 2 && subs[0] == kUnixGroup) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    group gr{};
    group* found = nullptr;
    if (getgrgid_r(static_cast<gid_t>(subs[1]), &gr, buf.data(), buf.size(), &found) == 0 && found)
      account = vyk::u16(found->gr_name);
    dom = vyk::u16(host_name_upper());
    kind = SidTypeAlias;
  }
  if (account.empty()) {
    ::SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  DWORD name_size = *name_chars, domain_size = *domain_chars;
  const bool fits = PutText(account, name, &name_size) & PutText(dom, domain, &domain_size);
  if (!fits) {
    // Both sizes needed, also that of a buffer that was large enough.
    *name_chars = static_cast<DWORD>(account.size() + 1);
    *domain_chars = static_cast<DWORD>(dom.size() + 1);
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *name_chars = name_size;
  *domain_chars = domain_size;
  if (use) *use = kind;
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace vyk::win {

std::u16string user_name_of(uid_t uid) {
  auto name = name_of_uid(uid);
  return vyk::u16(name ? *name : std::to_string(uid));
}

std::vector<uint8_t> user_sid_of(uid_t uid) { return make_sid(kUnixUser, uid); }

std::u16string user_sid_text_of(uid_t uid) {
  return vyk::u16(sid_text(make_sid(kUnixUser, uid).data()));
}

std::u16string current_user_name() { return user_name_of(geteuid()); }
std::u16string current_user_sid_text() { return user_sid_text_of(geteuid()); }

std::optional<std::u16string> file_signer_name(std::u16string_view path) {
  return signer_of_program(vyk::u8(path));
}

}  // namespace vyk::win

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING system, LSA_OBJECT_ATTRIBUTES*, ACCESS_MASK access,
                       PLSA_HANDLE policy) {
  if (!policy) return STATUS_INVALID_PARAMETER;
  *policy = nullptr;
  if (system && system->Buffer && system->Length) {
    std::u16string name(system->Buffer, system->Length / sizeof(char16_t));
    if (!is_local_system(name.c_str())) return STATUS_NOT_SUPPORTED;
  }
  if (geteuid() != 0 && (access & ~(POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION)) != 0)
    return STATUS_ACCESS_DENIED;
  auto* p = new (std::nothrow) Policy{access};
  if (!p) return STATUS_NO_MEMORY;
  *policy = p;
  return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE policy) {
  if (!policy) return STATUS_INVALID_HANDLE;
  delete static_cast<Policy*>(policy);
  return STATUS_SUCCESS;
}

NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, PSID sid, PLSA_UNICODE_STRING rights, ULONG count) {
  if (!policy) return STATUS_INVALID_HANDLE;
  if (!valid_rights_args(policy, sid, kChangeRights))
    return IsValidSid(sid) ? STATUS_ACCESS_DENIED : STATUS_INVALID_PARAMETER;
  if (!rights && count) return STATUS_INVALID_PARAMETER;
  std::string who = sid_text(static_cast<const uint8_t*>(sid));
  return with_rights([&](auto& rows) {
    bool changed = false;
    for (ULONG i = 0; i < count; ++i) {
      std::string right = lsa_text(rights[i]);
      if (right.empty() || right.find_first_of("\t\n") != std::string::npos) continue;
      bool held = false;
      for (const auto& r : rows) held |= r.first == who && r.second == right;
      if (!held) {
        rows.emplace_back(who, right);
        changed = true;
      }
    }
    return changed;
  });
}

NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, PSID sid, BOOLEAN all_rights,
                                PLSA_UNICODE_STRING rights, ULONG count) {
  if (!policy) return STATUS_INVALID_HANDLE;
  if (!valid_rights_args(policy, sid, kChangeRights))
    return IsValidSid(sid) ? STATUS_ACCESS_DENIED : STATUS_INVALID_PARAMETER;
  if (!all_rights && !rights && count) return STATUS_INVALID_PARAMETER;
  std::string who = sid_text(static_cast<const uint8_t*>(sid));
  std::set<std::string> drop;
  for (ULONG i = 0; !all_rights && i < count; ++i) drop.insert(lsa_text(rights[i]));
  return with_rights([&](auto& rows) {
    size_t before = rows.size();
    std::erase_if(rows, [&](const auto& r) {
      return r.first == who && (all_rights || drop.count(r.second));
    });
    return rows.size() != before;
  });
}

NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, PSID sid, PLSA_UNICODE_STRING* rights,
                                   ULONG* count) {
  if (!policy) return STATUS_INVALID_HANDLE;
  if (!rights || !count || !IsValidSid(sid)) return STATUS_INVALID_PARAMETER;
  *rights = nullptr;
  *count = 0;
  std::string who = sid_text(static_cast<const uint8_t*>(sid));
  std::vector<std::u16string> held;
  NTSTATUS st = with_rights([&](auto& rows) {
    for (const auto& r : rows)
      if (r.first == who) held.push_back(vyk::u16(r.second));
    return false;
  });
  if (!NT_SUCCESS(st)) return st;
  if (held.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // One block: the string heads, then the texts.
  size_t bytes = held.size() * sizeof(LSA_UNICODE_STRING);
  for (const auto& h : held) bytes += (h.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<char*>(std::calloc(1, bytes));
  if (!block) return STATUS_NO_MEMORY;
  auto* heads = reinterpret_cast<LSA_UNICODE_STRING*>(block);
  auto* text = reinterpret_cast<char16_t*>(block + held.size() * sizeof(LSA_UNICODE_STRING));
  for (size_t i = 0; i < held.size(); ++i) {
    std::memcpy(text, held[i].c_str(), (held[i].size() + 1) * sizeof(char16_t));
    heads[i] = {static_cast<USHORT>(held[i].size() * 2),
                static_cast<USHORT>(held[i].size() * 2 + 2), text};
    text += held[i].size() + 1;
  }
  *rights = heads;
  *count = static_cast<ULONG>(held.size());
  return STATUS_SUCCESS;
}

NTSTATUS LsaEnumerateLogonSessions(ULONG* count, PLUID* sessions) {
  if (!count || !sessions) return STATUS_INVALID_PARAMETER;
  auto list = host_sessions();
  auto* out = static_cast<LUID*>(std::calloc(list.size() ? list.size() : 1, sizeof(LUID)));
  if (!out) return STATUS_NO_MEMORY;
  for (size_t i = 0; i < list.size(); ++i) out[i] = list[i].id;
  *count = static_cast<ULONG>(list.size());
  *sessions = out;
  return STATUS_SUCCESS;
}

NTSTATUS LsaGetLogonSessionData(PLUID session, PSECURITY_LOGON_SESSION_DATA* data) {
  if (!session || !data) return STATUS_INVALID_PARAMETER;
  *data = nullptr;
  for (const auto& r : host_sessions()) {
    if (r.id.LowPart != session->LowPart || r.id.HighPart != session->HighPart) continue;
    std::u16string user = vyk::u16(r.user);
    std::u16string dom = vyk::u16(host_name_upper());
    std::vector<uint8_t> sid;
    if (auto uid = uid_of(r.user)) sid = make_sid(kUnixUser, *uid);
    size_t bytes = sizeof(SECURITY_LOGON_SESSION_DATA) +
                   (user.size() + dom.size() + 2) * sizeof(char16_t) + sid.size();
    auto* block = static_cast<char*>(std::calloc(1, bytes));
    if (!block) return STATUS_NO_MEMORY;
    auto* d = reinterpret_cast<SECURITY_LOGON_SESSION_DATA*>(block);
    auto* text = reinterpret_cast<char16_t*>(block + sizeof *d);
    std::memcpy(text, user.c_str(), (user.size() + 1) * 2);
    d->UserName = {static_cast<USHORT>(user.size() * 2), static_cast<USHORT>(user.size() * 2 + 2),
                   text};
    text += user.size() + 1;
    std::memcpy(text, dom.c_str(), (dom.size() + 1) * 2);
    d->LogonDomain = {static_cast<USHORT>(dom.size() * 2), static_cast<USHORT>(dom.size() * 2 + 2),
                      text};
    text += dom.size() + 1;
    if (!sid.empty()) {
      std::memcpy(text, sid.data(), sid.size());
      d->Sid = text;
    }
    d->Size = sizeof *d;
    d->LogonId = r.id;
    d->LogonType = r.type;
    d->Session = 1;
    *data = d;
    return STATUS_SUCCESS;
  }
  return STATUS_NO_SUCH_LOGON_SESSION;
}

NTSTATUS LsaFreeReturnBuffer(PVOID buffer) {
  std::free(buffer);
  return STATUS_SUCCESS;
}
