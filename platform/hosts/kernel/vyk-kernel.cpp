// vyk-kernel: the kernel host of a machine (kernel_host.h); exits 0 after the
// shutdown path ran. Options: --safe-mode=N (0 normal, 1 minimal, 2
// networking), --netns[=NS] (the machine runs in a network namespace of its
// own, left from NS).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/hosts/kernel/kernel_host.h"

int main(int argc, char** argv) {
  vyk::hosts::KernelHost::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--safe-mode=", 0) == 0) {
      options.safe_mode = static_cast<uint32_t>(std::atoi(a.c_str() + 12));
    } else if (a == "--netns") {
      options.netns = true;
    } else if (a.rfind("--netns=", 0) == 0) {
      options.netns = true;
      options.booted_from = std::strtoull(a.c_str() + 8, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: vyk-kernel [--safe-mode=N] [--netns]\n");
      return 2;
    }
  }
  vyk::hosts::KernelHost host(std::move(options));
  return host.run();
}
