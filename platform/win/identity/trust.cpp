#include "platform/win/identity/trust.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>

#include "platform/base/machine.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"

namespace vyk::win {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> sha256_of_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Digests by file identity, so a caller check does not re-read a large
// program on every connection. A changed file has a new mtime or ctime.
using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;
std::mutex g_cache_mu;
std::map<FileKey, std::string> g_cache;  // guarded by g_cache_mu
constexpr size_t kCacheMax = 256;

FileKey key_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

std::optional<std::string> cached_sha256_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileKey key = key_of(st);
  {
    std::lock_guard lock(g_cache_mu);
    if (auto it = g_cache.find(key); it != g_cache.end()) return it->second;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  auto digest = sha256_of_fd(fd);
  if (!digest) return std::nullopt;
  std::lock_guard lock(g_cache_mu);
  if (g_cache.size() >= kCacheMax) g_cache.clear();
  g_cache[key] = *digest;
  return digest;
}

std::optional<std::string> cached_sha256(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  return cached_sha256_fd(fd.fd);
}

std::optional<std::u16string> signer_of_digest(const std::optional<std::string>& digest) {
  if (!digest) return std::nullopt;
  std::vector<TrustEntry> entries;
  if (load_trust_list(trust_list_path(), &entries) != ERROR_SUCCESS) return std::nullopt;
  for (const auto& e : entries)
    if (e.sha256 == *digest) return e.signer;
  return std::nullopt;
}

// Reads a list through an open descriptor, so the checks and the content
// are of the same file.
uint32_t read_list_fd(int fd, std::vector<TrustEntry>* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return vyk::win32_from_errno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return ERROR_ACCESS_DENIED;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vyk::win32_from_errno(errno);
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  out->clear();
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    if (sp == std::string::npos || !is_hex64(std::string_view(line).substr(0, sp))) continue;
    std::string name = line.substr(sp + 1);
    auto text = vyk::utf8_to_utf16(name);
    if (name.empty() || !text) continue;
    out->push_back({lower(line.substr(0, sp)), std::move(*text)});
  }
  return ERROR_SUCCESS;
}

// "X:\a\b" -> VYK_ROOT/mnt/X/a/b (the reverse of how callers' paths are
// shown); other paths are host paths.
std::filesystem::path host_form(std::string_view path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    std::string rest(path.substr(3));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::string drive(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
    return vyk::machine_root() / "mnt" / drive / rest;
  }
  return std::filesystem::path(std::string(path));
}

}  // namespace

std::optional<PeerCredentials> peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  PeerCredentials out{cred.pid, cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(256);
  len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
    groups.resize(len / sizeof(gid_t));
    out.groups = std::move(groups);
  }
  return out;
}

std::u16string caller_sid_text(uid_t uid) { return vyk::u16("S-1-22-1-" + std::to_string(uid)); }

std::u16string caller_user_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return vyk::u16(found->pw_name);
  return vyk::u16(std::to_string(uid));
}

std::string process_executable(pid_t pid) {
  if (pid <= 0) return {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(4096);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool thread_exists(pid_t pid, pid_t tid) {
  if (pid <= 0 || tid <= 0) return false;
  std::string p = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::filesystem::path trust_list_path() { return vyk::machine_path("trust.list"); }

std::optional<std::string> file_sha256(const std::filesystem::path& file) {
  return cached_sha256(file);
}

uint32_t load_trust_list(const std::filesystem::path& list, std::vector<TrustEntry>* out) {
  // O_NOFOLLOW: a symbolic link would let its owner swap the list.
  Fd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : vyk::win32_from_errno(errno);
  return read_list_fd(fd.fd, out);
}

std::optional<std::u16string> signer_of_program(std::string_view path) {
  if (path.empty()) return std::nullopt;
  return signer_of_digest(cached_sha256(host_form(path)));
}

std::optional<std::u16string> signer_of_program_fd(int fd) {
  return signer_of_digest(cached_sha256_fd(fd));
}

uint32_t trust_program(const std::filesystem::path& program, std::u16string_view signer,
                       const std::filesystem::path& list) {
  if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
  std::string name = vyk::u8(signer);
  if (name.empty() || name.find_first_of("\r\n") != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  auto digest = cached_sha256(program);
  if (!digest) return ERROR_FILE_NOT_FOUND;

  std::error_code ec;
  std::filesystem::create_directories(list.parent_path(), ec);
  auto lock_path = list;
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return vyk::win32_from_errno(errno);

  std::vector<TrustEntry> entries;
  uint32_t err = load_trust_list(list, &entries);
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return err;
  std::erase_if(entries, [&](const TrustEntry& e) { return e.sha256 == *digest; });
  entries.push_back({*digest, std::u16string(signer)});

  std::string content;
  for (const auto& e : entries) content += e.sha256 + " " + vyk::u8(e.signer) + "\n";
  auto tmp = list;
  tmp += ".tmp";
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.fd < 0) return vyk::win32_from_errno(errno);
  // The umask may have taken bits; the list must read 0644 whatever it is.
  bool ok =
      ::fchmod(out.fd, 0644) == 0 &&
      ::write(out.fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      ::fsync(out.fd) == 0;
  if (!ok || ::rename(tmp.c_str(), list.c_str()) != 0) {
    uint32_t e = vyk::win32_from_errno(errno);
    ::unlink(tmp.c_str());
    return e ? e : ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

}  // namespace vyk::win
