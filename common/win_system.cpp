#include "common/win_system.h"

#include <dirent.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/applog.h"
#include "common/scoped.h"
#include "common/win_paths.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"
#include "platform/win/sysinfo.h"

namespace win {
namespace {

// The rules CommandLineToArgvW reverses: quotes around arguments with
// blanks or quotes, backslashes doubled before a quote.
void append_arg(std::string& line, const std::string& arg) {
  if (!line.empty()) line += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"')
      line.append(slashes * 2 + 1, '\\');
    else
      line.append(slashes, '\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, '\\');
  line += '"';
}

}  // namespace

uint64_t get_installed_memory_kb() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? m.ullTotalPhys / 1024 : 0;
}

void register_wer_file(const char16_t*) {}
void register_wer_memory_block(void*, size_t) {}

uint32_t get_cpu_max_clock_speed() {
  uint64_t sum = 0, count = 0;
  if (DIR* d = ::opendir("/sys/devices/system/cpu")) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "cpu", 3) != 0 ||
          !std::isdigit(static_cast<unsigned char>(e->d_name[3])))
        continue;
      std::string text;
      if (!vyk::read_system_file(
              std::string("/sys/devices/system/cpu/") + e->d_name + "/cpufreq/cpuinfo_max_freq",
              &text))
        continue;
      uint64_t khz = std::strtoull(text.c_str(), nullptr, 10);
      if (khz == 0) continue;
      sum += khz / 1000;
      ++count;
    }
    ::closedir(d);
  }
  if (count == 0) {
    // Without cpufreq (virtual machines) the nominal clock of each processor.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("cpu MHz", 0) != 0) continue;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      double mhz = std::strtod(line.c_str() + colon + 1, nullptr);
      if (mhz <= 0) continue;
      sum += static_cast<uint64_t>(mhz);
      ++count;
    }
  }
  return count ? static_cast<uint32_t>(sum / count) : 0;
}

std::u16string get_process_command_line(uint32_t pid, std::u16string& executable_path) {
  executable_path.clear();
  const std::vector<std::string> args = vyk::process_arguments(static_cast<pid_t>(pid));
  if (args.empty()) return {};
  std::string line;
  for (const std::string& a : args) append_arg(line, a);
  char exe[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) executable_path = windows_path(std::string_view(exe, static_cast<size_t>(n)));
  return vyk::u16(line);
}

bool get_service_config(const char16_t* name, QUERY_SERVICE_CONFIGW** config) {
  static const char kFn[] = "win::get_service_config";
  if (!config) return false;
  *config = nullptr;
  ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.Get()) {
    applog_write(3, kFn, "OpenSCManager failed %d", static_cast<int>(::GetLastError()));
    return false;
  }
  ScopedServiceHandle service(::OpenServiceW(manager.Get(), name, SERVICE_QUERY_CONFIG));
  if (!service.Get()) {
    applog_write(3, kFn, "OpenService failed %d", static_cast<int>(::GetLastError()));
    return false;
  }
  DWORD needed = 0;
  if (::QueryServiceConfigW(service.Get(), nullptr, 0, &needed) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    applog_write(3, kFn, "QueryServiceConfig failed %d", static_cast<int>(::GetLastError()));
    return false;
  }
  auto* block = static_cast<QUERY_SERVICE_CONFIGW*>(std::malloc(needed));
  if (!block || !::QueryServiceConfigW(service.Get(), block, needed, &needed)) {
    applog_write(3, kFn, "QueryServiceConfig failed %d",
                 static_cast<int>(block ? ::GetLastError() : ERROR_NOT_ENOUGH_MEMORY));
    std::free(block);
    return false;
  }
  *config = block;
  return true;
}

}  // namespace win
