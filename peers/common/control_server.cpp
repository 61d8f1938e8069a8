#include "peers/common/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/base/machine.h"
#include "platform/hosts/peer.h"
#include "platform/kernel/ntddk.h"

namespace vyk::peers {
namespace {

constexpr uint32_t kMaxRequest = 1u << 20;

bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t got = ::read(fd, b, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    b += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t put = ::send(fd, b, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    b += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool reply(int fd, uint32_t status, const std::string& body) {
  const uint32_t head[2] = {status, static_cast<uint32_t>(body.size())};
  return write_all(fd, head, sizeof head) && write_all(fd, body.data(), body.size());
}

}  // namespace

std::string hex(const void* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

bool unhex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  out->clear();
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int h = nib(text[i]), l = nib(text[i + 1]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return true;
}

bool ControlServer::enabled() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name,
                       u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\VykMachine");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) return false;
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, u"PeerTestControl");
  uint8_t buf[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8] = {};
  ULONG got = 0;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
  const NTSTATUS st =
      ZwQueryValueKey(key, &value, KeyValuePartialInformation, info, sizeof buf, &got);
  ZwClose(key);
  if (!NT_SUCCESS(st) || info->Type != REG_DWORD || info->DataLength != 4) return false;
  uint32_t v = 0;
  std::memcpy(&v, info->Data, 4);
  return v != 0;
}

bool ControlServer::start(const std::string& name, Handler handler) {
  handler_ = std::move(handler);
  path_ = (vyk::machine_root() / "run" / (name + "-control.sock")).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || wake_fd_ < 0) {
    stop();
    return false;
  }
  ::unlink(path_.c_str());
  // Nobody but the owner reaches the socket before its mode is set.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(listen_fd_, 8) != 0) {
    stop();
    return false;
  }
  if (auto gid = vyk::hosts::admin_group()) {
    if (::chown(path_.c_str(), static_cast<uid_t>(-1), *gid) == 0) ::chmod(path_.c_str(), 0660);
  }
  thread_ = std::thread([this] { loop(); });
  return true;
}

void ControlServer::stop() {
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void ControlServer::loop() {
  const auto admin = vyk::hosts::admin_group();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!vyk::hosts::peer_is_admin(fd, admin)) {
      reply(fd, 1, "access denied");
      ::close(fd);
      continue;
    }
    serve(fd);
    ::close(fd);
  }
}

void ControlServer::serve(int fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    uint32_t length = 0;
    if (!read_all(fd, &length, sizeof length) || length > kMaxRequest) return;
    std::string body(length, '\0');
    if (!read_all(fd, body.data(), length)) return;
    std::vector<std::string> args;
    size_t start = 0;
    while (start <= body.size()) {
      size_t end = body.find('\0', start);
      if (end == std::string::npos) end = body.size();
      args.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    bool ok = true;
    std::string answer;
    if (args.empty() || args[0].empty()) {
      ok = false;
      answer = "no command";
    } else {
      // A malformed number in a request must not take the kernel host down.
      try {
        answer = handler_(args, &ok);
      } catch (const std::exception& e) {
        ok = false;
        answer = std::string("bad arguments: ") + e.what();
      }
    }
    if (!reply(fd, ok ? 0 : 1, answer)) return;
  }
}

}  // namespace vyk::peers
