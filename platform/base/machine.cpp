#include "platform/base/machine.h"

#include <cstdlib>

namespace vyk {

std::filesystem::path machine_root() {
  const char* env = std::getenv("VYK_ROOT");
  std::filesystem::path p = (env && *env) ? env : "machine";
  return std::filesystem::absolute(p).lexically_normal();
}

std::filesystem::path machine_path(std::string_view rel) { return machine_root() / rel; }

}  // namespace vyk
