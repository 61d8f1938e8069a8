#include "peers/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/base/machine.h"

namespace vyk::peers {
namespace {

bool io_all(int fd, void* p, size_t n, bool write) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = write ? ::send(fd, b, n, MSG_NOSIGNAL) : ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool peer_control(const std::string& peer, const std::vector<std::string>& args,
                  std::string* reply) {
  reply->clear();
  const std::string path = (vyk::machine_root() / "run" / (peer + "-control.sock")).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *reply = "socket path too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *reply = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string body;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) body += '\0';
    body += args[i];
  }
  uint32_t length = static_cast<uint32_t>(body.size());
  uint32_t head[2] = {1, 0};
  bool ok = io_all(fd, &length, 4, true) && io_all(fd, body.data(), body.size(), true) &&
            io_all(fd, head, sizeof head, false);
  if (ok) {
    reply->resize(head[1]);
    ok = io_all(fd, reply->data(), reply->size(), false);
  }
  ::close(fd);
  if (!ok && reply->empty()) *reply = "no answer from " + path;
  return ok && head[0] == 0;
}

}  // namespace vyk::peers
