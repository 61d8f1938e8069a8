#include "platform/win/identity/accounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/paths.h"

namespace {

// Machine accounts take uids from here; a uid the host knows is skipped.
constexpr uid_t kFirstUid = 60500;
constexpr uid_t kLastUid = 60999;

struct Row {
  std::string name;
  uid_t uid = 0;
  std::string salt;    // hex
  std::string digest;  // hex
  std::string comment;
  DWORD flags = 0;
};

std::mutex g_mutex;  // orders the read-modify-write within the process

std::filesystem::path table_path() { return vyk::machine_path("security/accounts"); }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::vector<Row> parse(const std::string& content) {
  std::vector<Row> rows;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    if (f.size() != 6 || f[0].empty()) continue;
    Row r;
    r.name = f[0];
    r.uid = static_cast<uid_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    r.salt = f[2];
    r.digest = f[3];
    r.comment = f[4];
    r.flags = static_cast<DWORD>(std::strtoul(f[5].c_str(), nullptr, 10));
    rows.push_back(std::move(r));
  }
  return rows;
}

// The table as it stands; false when it exists and cannot be read.
bool read_table(std::vector<Row>* rows) {
  rows->clear();
  int fd = open(table_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  std::string content;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
  close(fd);
  *rows = parse(content);
  return true;
}

bool write_table(const std::vector<Row>& rows) {
  auto path = table_path();
  auto tmp = path;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string content;
  for (const Row& r : rows)
    content += r.name + "\t" + std::to_string(r.uid) + "\t" + r.salt + "\t" + r.digest + "\t" +
               r.comment + "\t" + std::to_string(r.flags) + "\n";
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Runs fn(rows) under the machine-wide lock; fn answers an error code, and
// sets *changed when the rows are to be written.
template <class Fn>
DWORD with_table(Fn fn) {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::error_code ec;
  std::filesystem::create_directories(table_path().parent_path(), ec);
  auto lock_path = table_path();
  lock_path += ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return vyk::win32_from_errno(errno);
  flock(lock, LOCK_EX);
  std::vector<Row> rows;
  DWORD e = read_table(&rows) ? 0 : vyk::win32_from_errno(errno);
  bool changed = false;
  if (e == 0) e = fn(rows, &changed);
  if (e == 0 && changed && !write_table(rows)) e = ERROR_WRITE_FAULT;
  flock(lock, LOCK_UN);
  close(lock);
  return e;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string digest_of(const std::string& salt, std::u16string_view password) {
  std::string pw = vyk::u8(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, pw.data(), pw.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(pw.data(), pw.size());
  return hex(md, len);
}

bool host_has_uid(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  return getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found;
}

bool host_has_name(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
}

// Windows refuses these characters in a user name; here a TAB or a line
// break would also break the table.
bool valid_name(std::string_view name) {
  if (name.empty() || vyk::u16(name).size() > kMaxLocalUserName) return false;
  if (name.find_first_not_of(". ") == std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c < 32 || std::strchr("\"/\\[]:;|=,+*?<>@", c)) return false;
  return true;
}

bool local_server(PCWSTR server) {
  if (!server || !*server) return true;
  std::string s = vyk::u8(server);
  while (!s.empty() && s.front() == '\\') s.erase(0, 1);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string h = host;
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  return s == "." || iequal(s, h) || iequal(s, "localhost");
}

// Readers take no lock: every change replaces the file whole.
std::optional<Row> find_row(std::string_view name, const uid_t* uid) {
  std::vector<Row> rows;
  if (!read_table(&rows)) return std::nullopt;
  for (const Row& r : rows)
    if (uid ? r.uid == *uid : iequal(r.name, name)) return r;
  return std::nullopt;
}

vyk::win::LocalAccount to_account(const Row& r) { return {r.name, r.uid, r.comment, r.flags}; }

// The profile folder, made at the first logon; the account's own.
void make_profile(const Row& r) {
  auto host = vyk::win::to_host_path(vyk::win::local_profile_path(r.name), vyk::win::kMapAnyLetter);
  if (!host) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*host).parent_path(), ec);
  if (mkdir(host->c_str(), 0700) == 0) {
    if (chown(host->c_str(), r.uid, r.uid) != 0) {
      // A file system without owners (a volume mounted without them) keeps
      // the folder root's; the logon still works.
    }
  }
}

}  // namespace

NET_API_STATUS NetUserAdd(PCWSTR server, DWORD level, const BYTE* buffer, DWORD* parm_err) {
  if (parm_err) *parm_err = 0;
  if (!local_server(server)) return NERR_InvalidComputer;
  if (level != 1) return ERROR_INVALID_LEVEL;
  if (!buffer) return ERROR_INVALID_PARAMETER;
  if (geteuid() != 0) return ERROR_ACCESS_DENIED;
  const auto* info = reinterpret_cast<const USER_INFO_1*>(buffer);
  std::string name = info->usri1_name ? vyk::u8(info->usri1_name) : std::string();
  if (!valid_name(name)) return NERR_BadUsername;
  std::u16string_view password =
      info->usri1_password ? std::u16string_view(info->usri1_password) : u"";
  if (password.empty()) return NERR_PasswordTooShort;
  std::string comment = info->usri1_comment ? vyk::u8(info->usri1_comment) : std::string();
  for (char& c : comment)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  if (host_has_name(name)) return NERR_UserExists;
  return with_table([&](std::vector<Row>& rows, bool* changed) -> DWORD {
    for (const Row& r : rows)
      if (iequal(r.name, name)) return NERR_UserExists;
    uid_t uid = kFirstUid;
    for (;; ++uid) {
      if (uid > kLastUid) return ERROR_NOT_ENOUGH_MEMORY;
      bool used = host_has_uid(uid);
      for (const Row& r : rows) used |= r.uid == uid;
      if (!used) break;
    }
    unsigned char salt[16];
    if (getrandom(salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt))
      return ERROR_GEN_FAILURE;
    Row r;
    r.name = name;
    r.uid = uid;
    r.salt = hex(salt, sizeof salt);
    r.digest = digest_of(r.salt, password);
    r.comment = comment;
    r.flags = info->usri1_flags;
    rows.push_back(std::move(r));
    *changed = true;
    return 0;
  });
}

NET_API_STATUS NetUserDel(PCWSTR server, PCWSTR name) {
  if (!local_server(server)) return NERR_InvalidComputer;
  if (!name) return ERROR_INVALID_PARAMETER;
  if (geteuid() != 0) return ERROR_ACCESS_DENIED;
  std::string n = vyk::u8(name);
  std::optional<uid_t> gone;
  DWORD e = with_table([&](std::vector<Row>& rows, bool* changed) -> DWORD {
    for (auto it = rows.begin(); it != rows.end(); ++it)
      if (iequal(it->name, n)) {
        gone = it->uid;
        rows.erase(it);
        *changed = true;
        return 0;
      }
    return NERR_UserNotFound;
  });
  if (e == 0 && gone) {
    // The rights name the SID: a later account given the uid must not find them.
    LSA_HANDLE policy = nullptr;
    if (NT_SUCCESS(LsaOpenPolicy(nullptr, nullptr, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES,
                                 &policy))) {
      std::vector<uint8_t> sid = vyk::win::user_sid_of(*gone);
      LsaRemoveAccountRights(policy, sid.data(), TRUE, nullptr, 0);
      LsaClose(policy);
    }
  }
  return e;
}

NET_API_STATUS NetUserEnum(PCWSTR server, DWORD level, DWORD, BYTE** buffer, DWORD,
                           DWORD* entries_read, DWORD* total_entries, DWORD* resume_handle) {
  if (!local_server(server)) return NERR_InvalidComputer;
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (!buffer || !entries_read || !total_entries) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  std::vector<std::u16string> names;
  auto add = [&names](const std::string& name) {
    const std::u16string n = vyk::u16(name);
    for (const auto& have : names)
      if (iequal(vyk::u8(have), name)) return;
    names.push_back(n);
  };
  {
    // getpwent's position is the process's.
    static std::mutex pw_mutex;
    std::lock_guard<std::mutex> guard(pw_mutex);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    setpwent();
    while (getpwent_r(&pw, buf.data(), buf.size(), &found) == 0 && found) {
      if (pw.pw_uid != 0 && (pw.pw_uid < 1000 || pw.pw_uid > 60000)) continue;
      struct stat st {};
      if (!pw.pw_dir || stat(pw.pw_dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      add(pw.pw_name);
    }
    endpwent();
  }
  std::vector<Row> rows;
  if (read_table(&rows))
    for (const Row& r : rows) add(r.name);
  size_t bytes = names.size() * sizeof(USER_INFO_0);
  for (const auto& n : names) bytes += (n.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<BYTE*>(std::calloc(1, bytes ? bytes : 1));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<USER_INFO_0*>(block);
  auto* text = reinterpret_cast<char16_t*>(block + names.size() * sizeof(USER_INFO_0));
  for (size_t i = 0; i < names.size(); ++i) {
    info[i].usri0_name = text;
    std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(char16_t));
    text += names[i].size() + 1;
  }
  *buffer = block;
  *entries_read = *total_entries = static_cast<DWORD>(names.size());
  if (resume_handle) *resume_handle = 0;
  return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return NERR_Success;
}

BOOL LogonUserW(PCWSTR user, PCWSTR domain, PCWSTR password, DWORD logon_type, DWORD,
                PHANDLE token) {
  if (!user || !password || !token) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (domain && *domain && !local_server(domain)) {
    ::SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  std::vector<Row> rows;
  if (!read_table(&rows)) {
    ::SetLastError(vyk::win32_from_errno(errno));
    return FALSE;
  }
  std::string name = vyk::u8(user);
  std::optional<Row> row;
  for (const Row& r : rows)
    if (iequal(r.name, name)) row = r;
  if (!row || digest_of(row->salt, password) != row->digest) {
    ::SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  if (logon_type == LOGON32_LOGON_BATCH || logon_type == LOGON32_LOGON_SERVICE) {
    const char16_t* right =
        logon_type == LOGON32_LOGON_BATCH ? u"SeBatchLogonRight" : u"SeServiceLogonRight";
    std::vector<uint8_t> sid = vyk::win::user_sid_of(row->uid);
    bool held = false;
    LSA_HANDLE policy = nullptr;
    if (NT_SUCCESS(LsaOpenPolicy(nullptr, nullptr, POLICY_LOOKUP_NAMES, &policy))) {
      PLSA_UNICODE_STRING rights = nullptr;
      ULONG count = 0;
      if (NT_SUCCESS(LsaEnumerateAccountRights(policy, sid.data(), &rights, &count))) {
        for (ULONG i = 0; i < count; ++i)
          held |= std::u16string_view(rights[i].Buffer, rights[i].Length / 2) == right;
        LsaFreeReturnBuffer(rights);
      }
      LsaClose(policy);
    }
    if (!held) {
      ::SetLastError(ERROR_LOGON_TYPE_NOT_GRANTED);
      return FALSE;
    }
  }
  make_profile(*row);
  vyk::win::TokenIdentity id;
  id.uid = row->uid;
  id.gid = row->uid;
  *token = vyk::win::make_token(id);
  if (!*token) return FALSE;
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetUserProfileDirectoryW(HANDLE token, PWSTR dir, DWORD* size) {
  vyk::win::TokenIdentity id;
  if (!size || !vyk::win::token_identity(token, &id)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto account = vyk::win::local_account_by_uid(id.uid);
  if (!account) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string path = vyk::win::local_profile_path(account->name);
  DWORD need = static_cast<DWORD>(path.size() + 1);
  if (!dir || *size < need) {
    *size = need;
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(dir, path.c_str(), need * sizeof(char16_t));
  *size = need;
  return TRUE;
}

namespace vyk::win {

std::optional<LocalAccount> local_account(std::string_view name) {
  auto r = find_row(name, nullptr);
  if (!r) return std::nullopt;
  return to_account(*r);
}

std::optional<LocalAccount> local_account_by_uid(uid_t uid) {
  auto r = find_row({}, &uid);
  if (!r) return std::nullopt;
  return to_account(*r);
}

bool check_local_password(std::string_view name, std::u16string_view password) {
  auto r = find_row(name, nullptr);
  return r && digest_of(r->salt, password) == r->digest;
}

std::optional<std::string> local_logon_proof(std::string_view name, std::u16string_view password) {
  auto r = find_row(name, nullptr);
  if (!r || digest_of(r->salt, password) != r->digest) return std::nullopt;
  return r->digest;
}

std::optional<std::string> local_current_proof(std::string_view name) {
  auto r = find_row(name, nullptr);
  if (!r) return std::nullopt;
  return r->digest;
}

std::optional<std::string> make_local_profile(std::string_view name) {
  auto r = find_row(name, nullptr);
  if (!r) return std::nullopt;
  make_profile(*r);
  return to_host_path(local_profile_path(r->name), kMapAnyLetter);
}

std::u16string local_profile_path(std::string_view name) { return u"C:\\Users\\" + vyk::u16(name); }

}  // namespace vyk::win
