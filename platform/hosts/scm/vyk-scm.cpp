// vyk-scm: the machine's service manager (manager.h).
#include <cstdio>
#include <cstring>

#include "platform/hosts/scm/manager.h"

int main(int argc, char** argv) {
  // Started by vyk-machine at boot, on the machine named by VYK_ROOT; it
  // takes no arguments.
  if (argc > 1) {
    std::fprintf(
        argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) ? stdout
                                                                                      : stderr,
        "usage: vyk-scm   (the service manager of the machine named by VYK_ROOT, else ./machine;\n"
        "                 vyk-machine boot starts it)\n");
    return 2;
  }
  vyk::scm::Manager scm;
  return scm.run();
}
