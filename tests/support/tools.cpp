#include "tests/support/tools.h"

#include <cstdlib>

namespace vyk::test {
namespace {

// Single quotes for the shell.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<std::string> missing_tools(const std::vector<std::string>& tools) {
  std::vector<std::string> missing;
  for (const auto& t : tools)
    if (std::system(("command -v " + quoted(t) + " >/dev/null 2>&1").c_str()) != 0)
      missing.push_back(t);
  return missing;
}

std::string tools_needed(const std::vector<std::string>& tools) {
  std::string out;
  for (const auto& t : missing_tools(tools)) out += (out.empty() ? "needs " : ", ") + t;
  return out;
}

bool make_ntfs_image(const std::string& image, uint64_t bytes, const std::string& options) {
  std::string cmd = "truncate -s " + std::to_string(bytes) + " " + quoted(image) +
                    " && mkntfs -F -Q -q " + options + " " + quoted(image) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool make_fat_image(const std::string& image, uint64_t bytes, const std::string& options) {
  std::string cmd = "truncate -s " + std::to_string(bytes) + " " + quoted(image) +
                    " && mkfs.fat -F 32 " + options + " " + quoted(image) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace vyk::test
