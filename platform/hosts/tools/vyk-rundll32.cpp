// rundll32.exe of the machine (C:\Windows\System32): the pages it would open
// belong to the operating system, so it only appends its command line to
// VYK_ROOT/log/rundll32.log (one line, arguments separated by blanks) and
// exits with 0.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/base/machine.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  line += "\n";
  const int fd = ::open(vyk::machine_path("log/rundll32.log").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return 0;
}
