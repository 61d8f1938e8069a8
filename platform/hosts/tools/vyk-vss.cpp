// vyk-vss: makes, lists and deletes the machine's shadow copies
// (shadow_copy.h), as the system's copy service would.
//
//   vyk-vss create [--folder PATH]... [--restore-point TEXT --type T
//                  [--sequence N] [--created FILETIME] [--volume-name]] X: [Y: ...]
//   vyk-vss delete N | all
//   vyk-vss list                   one JSON object a line
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/hosts/tools/shadow_copy.h"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: vyk-vss create [--folder PATH]... [--restore-point TEXT --type T [--sequence N]"
      " [--created FILETIME] [--volume-name]] X: [Y: ...]\n"
      "       vyk-vss delete N|all\n"
      "       vyk-vss list\n");
  return 2;
}

bool number(const std::string& s, unsigned long long* out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtoull(s.c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("VYK_ROOT")) {
    std::fprintf(stderr, "vyk-vss: VYK_ROOT names no machine\n");
    return 2;
  }
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  std::string error;
  if (a[0] == "list" && a.size() == 1) {
    std::fputs(vyk::shadow::list_json(vyk::shadow::list_copies()).c_str(), stdout);
    return 0;
  }
  if (a[0] == "delete" && a.size() == 2) {
    std::vector<int> numbers;
    unsigned long long n = 0;
    if (a[1] == "all") {
      for (const auto& c : vyk::shadow::list_copies()) numbers.push_back(c.number);
    } else if (number(a[1], &n)) {
      numbers.push_back(static_cast<int>(n));
    } else {
      return usage();
    }
    for (int k : numbers) {
      if (DWORD e = vyk::shadow::delete_copy(k, &error)) {
        std::fprintf(stderr, "vyk-vss: %s (%u)\n", error.c_str(), e);
        return 1;
      }
    }
    return 0;
  }
  if (a[0] != "create") return usage();
  vyk::shadow::CreateOptions o;
  bool have_type = false;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& x = a[i];
    unsigned long long n = 0;
    const bool more = i + 1 < a.size();
    if (x == "--folder" && more) {
      o.folders.push_back(vyk::u16(a[++i]));
    } else if (x == "--restore-point" && more) {
      o.restore_point = vyk::u16(a[++i]);
    } else if (x == "--type" && more && number(a[i + 1], &n)) {
      o.type = static_cast<uint32_t>(n), have_type = true, ++i;
    } else if (x == "--sequence" && more && number(a[i + 1], &n)) {
      o.sequence = static_cast<uint32_t>(n), ++i;
    } else if (x == "--created" && more && number(a[i + 1], &n)) {
      o.created = n, ++i;
    } else if (x == "--volume-name") {
      o.volume_name = true;
    } else if (x.size() == 2 && x[1] == ':' && std::isalpha(static_cast<unsigned char>(x[0]))) {
      o.letters.push_back(static_cast<char16_t>(std::toupper(static_cast<unsigned char>(x[0]))));
    } else {
      return usage();
    }
  }
  if (o.letters.empty() || (o.restore_point.has_value() != have_type)) return usage();
  std::vector<vyk::shadow::Copy> made;
  if (DWORD e = vyk::shadow::create_copies(o, &made, &error)) {
    std::fprintf(stderr, "vyk-vss: %s (%u)\n", error.c_str(), e);
    return 1;
  }
  std::fputs(vyk::shadow::list_json(made).c_str(), stdout);
  return 0;
}
