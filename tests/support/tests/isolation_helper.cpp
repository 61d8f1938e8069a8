// A test program's stand-in for the isolation test: creates and boots a
// machine and writes at its C: until it is killed, saying on stdout how
// far it got ("machine DIR", "booted", "writing").
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

int main() {
  const fs::path dir = vyk::test::temp_folder("vyk-iso") / "m";
  ::setenv("VYK_ROOT", dir.c_str(), 1);
  std::string out;
  if (vyk::test::machine("create " + dir.string() + " --size-mib=32", &out) != 0) {
    std::fprintf(stderr, "%s", out.c_str());
    return 1;
  }
  std::printf("machine %s\n", dir.c_str());
  std::fflush(stdout);
  if (vyk::test::machine("boot " + dir.string(), &out) != 0 ||
      !vyk::test::wait_for([&] { return vyk::test::mounts_under(dir / "mnt").size() == 1; },
                           600000)) {
    std::fprintf(stderr, "%s", out.c_str());
    return 1;
  }
  std::printf("booted\n");
  std::fflush(stdout);
  const int fd =
      ::open((dir / "mnt" / "C" / "w.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string chunk(4096, 'w');
  for (int n = 1; fd >= 0 && ::write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
       ++n) {
    if (n == 32) {
      std::printf("writing\n");
      std::fflush(stdout);
    }
    ::usleep(1000);
  }
  return 1;
}
