#include "platform/win/process/shell_execute.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/base/casefold.h"
#include "platform/win/paths/paths.h"

extern char** environ;

namespace {

std::mutex g_mu;
std::string g_opener = "xdg-open";  // guarded by g_mu

HINSTANCE Result(uintptr_t code) { return reinterpret_cast<HINSTANCE>(code); }

}  // namespace

namespace vyk::win {

void set_shell_opener(std::string program) {
  std::lock_guard<std::mutex> g(g_mu);
  g_opener = program.empty() ? std::string("xdg-open") : std::move(program);
}

}  // namespace vyk::win

HINSTANCE ShellExecuteW(HWND, PCWSTR verb, PCWSTR file, PCWSTR, PCWSTR, int) {
  const std::u16string_view v = verb ? std::u16string_view(verb) : std::u16string_view();
  const bool explore = vyk::u16_iequal(v, u"explore");
  if (!v.empty() && !explore && !vyk::u16_iequal(v, u"open")) return Result(SE_ERR_NOASSOC);
  if (!file || !*file) return Result(SE_ERR_FNF);
  auto host = vyk::win::to_host_path(file, vyk::win::kMapAnyLetter);
  struct stat st {};
  if (!host || ::stat(host->c_str(), &st) != 0) return Result(SE_ERR_FNF);
  if (explore && !S_ISDIR(st.st_mode)) return Result(SE_ERR_NOASSOC);
  // The opener would only fail later, where the caller cannot see it.
  if (::access(host->c_str(), S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK) != 0)
    return Result(SE_ERR_ACCESSDENIED);
  std::string opener;
  {
    std::lock_guard<std::mutex> g(g_mu);
    opener = g_opener;
  }
  std::string target = *host;
  char* argv[] = {opener.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0)
    return Result(SE_ERR_NOASSOC);
  // Reaped when it ends; the caller does not wait for the opener.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Result(33);
}
