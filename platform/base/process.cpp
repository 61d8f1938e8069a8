#include "platform/base/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vyk {

bool read_system_file(const std::string& path, std::string* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return n == 0;
}

std::vector<std::string> process_arguments(pid_t pid) {
  std::string all;
  std::vector<std::string> args;
  if (!read_system_file("/proc/" + std::to_string(pid) + "/cmdline", &all)) return args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace vyk
