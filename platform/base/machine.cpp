#include "platform/base/machine.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vyk {

std::filesystem::path machine_root() {
  const char* env = std::getenv("VYK_ROOT");
  std::filesystem::path p = (env && *env) ? env : "machine";
  return std::filesystem::absolute(p).lexically_normal();
}

std::filesystem::path machine_path(std::string_view rel) { return machine_root() / rel; }

bool machine_named(const char* tool) {
  const char* env = std::getenv("VYK_ROOT");
  std::error_code ec;
  if (std::filesystem::is_directory(machine_root(), ec)) return true;
  if (env && *env)
    std::fprintf(
        stderr, "%s: VYK_ROOT=%s is not a machine folder (make one with: vyk-machine create DIR)\n",
        tool, env);
  else
    std::fprintf(stderr,
                 "%s: no machine: set VYK_ROOT to a machine folder, or run where ./machine is one "
                 "(make one with: vyk-machine create DIR)\n",
                 tool);
  return false;
}

void make_machine_folders(const std::filesystem::path& root) {
  ::umask(027);
  std::error_code ec;
  for (const char* open : {"run", "mnt"}) {
    std::filesystem::create_directories(root / open, ec);
    ::chmod((root / open).c_str(), 0755);
  }
  for (const char* closed : {"log", "disks"}) {
    std::filesystem::create_directories(root / closed, ec);
    ::chmod((root / closed).c_str(), 0750);
  }
}

}  // namespace vyk
