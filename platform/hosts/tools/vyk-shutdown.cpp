// vyk-shutdown: a planned shutdown or restart of a machine, in the manner of
// the Windows shutdown tool. The usage text below is its manual.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/machine.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sync/handle.h"

namespace {

constexpr char kUsage[] =
    "usage: vyk-shutdown /r|/s [/t SECONDS] [/c COMMENT] [/f]\n"
    "       vyk-shutdown /a\n"
    "       vyk-shutdown --help\n"
    "  /r  restart the machine after the time-out (a clean stop, then a boot)\n"
    "  /s  shut it down after the time-out\n"
    "  /t  the time-out in seconds (default 30, at most 315360000)\n"
    "  /c  the comment, written to the service manager's log\n"
    "  /f  close the applications without warning\n"
    "  /a  abort the shutdown or restart that waits for its time-out\n"
    "Root and the machine's admin group only. The machine is the folder named by\n"
    "VYK_ROOT, else ./machine.\n"
    "Exit codes: 0 done, 1 failed (the Win32 error is printed), 2 usage.\n";

int usage(FILE* out = stderr) {
  std::fputs(kUsage, out);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))
    return usage(stdout);
  bool restart = false, shut = false, abort = false, force = false;
  unsigned long timeout = 30;
  std::string comment;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "/r")
      restart = true;
    else if (a == "/s")
      shut = true;
    else if (a == "/a")
      abort = true;
    else if (a == "/f")
      force = true;
    else if (a == "/t" && i + 1 < argc) {
      char* end = nullptr;
      timeout = std::strtoul(argv[++i], &end, 10);
      if (!*argv[i] || *end || timeout > MAX_SHUTDOWN_TIMEOUT) return usage();
    } else if (a == "/c" && i + 1 < argc) {
      comment = argv[++i];
    } else {
      return usage();
    }
  }
  if (int(restart) + int(shut) + int(abort) != 1) return usage();
  if (!vyk::machine_named("vyk-shutdown")) return 1;
  BOOL ok;
  if (abort) {
    ok = AbortSystemShutdownW(nullptr);
  } else {
    const std::u16string message = vyk::u16(comment);
    ok = InitiateSystemShutdownExW(nullptr, message.c_str(), static_cast<DWORD>(timeout), force,
                                   restart, SHTDN_REASON_FLAG_PLANNED);
  }
  if (!ok) {
    const DWORD e = GetLastError();
    std::fprintf(stderr, "vyk-shutdown: %s (%u)\n", vyk::win32_error_text(e).c_str(), e);
    return 1;
  }
  return 0;
}
