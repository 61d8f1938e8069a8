// The start-up areas analysis and the well-known path areas, in-process in
// a machine folder without a kernel (C: known as \Device\HarddiskVolume1,
// the core driver's native path answered from the open file):
//  - a registry with 10,000 start-up values spread over the machine's and
//    two users' Run keys and 2,000 services, each naming an existing file:
//    the whole analysis against a plain walk of the same keys (RegEnumValueW,
//    RegEnumKeyExW) with one GetFileAttributesW per path found; the first
//    should take at most twice the second;
//  - BuildPathAreas for one user, in device form: under 100 ms.
// Needs root (the users' tokens are impersonated, a hive is loaded).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/base/utf.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "platform/win/registry/regstore.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/monitoring/path_areas.h"
#include "service/monitoring/startup_areas.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kRun[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char16_t kServices[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr uid_t kUsers[2] = {4243001, 4243002};

bool NativePath(int fd, char16_t* buffer, size_t bytes) {
  std::error_code ec;
  const fs::path host = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  static const std::string root = (fs::path(getenv("VYK_ROOT")) / "mnt/C").string();
  std::string rest = host.string();
  if (ec || !rest.starts_with(root)) return false;
  rest = rest.substr(root.size());
  std::replace(rest.begin(), rest.end(), '/', '\\');
  const std::u16string out = u"\\Device\\HarddiskVolume1" + vyk::u16(rest);
  if ((out.size() + 1) * 2 > bytes) return false;
  std::copy(out.begin(), out.end(), buffer);
  buffer[out.size()] = 0;
  return true;
}

void Put(HKEY root, const std::u16string& key, const std::u16string& name,
         const std::u16string& value, DWORD type = REG_SZ) {
  HKEY k = nullptr;
  RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  const auto data = vyk::reg::sz_data(value);
  RegSetValueExW(k, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(k);
}

struct Machine {
  fs::path dir;
  std::vector<std::pair<HKEY, std::u16string>> value_keys;  // the keys holding the values
  size_t values = 0, services = 0;

  Machine(size_t n_values, size_t n_services) : values(n_values), services(n_services) {
    char tmpl[] = "/tmp/vyk-startup-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::permissions(dir, fs::perms(0755));
    setenv("VYK_ROOT", dir.c_str(), 1);
    for (const char* f : {"Windows/system32/drivers/etc", "Windows/Temp", "ProgramData",
                          "Program Files", "Users", "Apps",
                          "Windows/system32/config/systemprofile/AppData/Roaming/Microsoft/Windows/"
                          "Start Menu/Programs/Startup"})
      fs::create_directories(dir / "mnt/C" / f);
    vyk::reg::Store::reset_machine();
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    c.file_system = u"NTFS";
    vyk::win::set_drive(c);
    constexpr char16_t kEnv[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
    Put(HKEY_LOCAL_MACHINE, kEnv, u"SystemDrive", u"C:");
    Put(HKEY_LOCAL_MACHINE, kEnv, u"SystemRoot", u"C:\\Windows");
    Put(HKEY_LOCAL_MACHINE, kEnv, u"ProgramData", u"C:\\ProgramData");
    Put(HKEY_LOCAL_MACHINE, kEnv, u"ALLUSERSPROFILE", u"C:\\ProgramData");
    Put(HKEY_LOCAL_MACHINE, kEnv, u"ProgramFiles", u"C:\\Program Files");
    Put(HKEY_LOCAL_MACHINE, kEnv, u"TEMP", u"C:\\Windows\\Temp");
    for (uid_t u : kUsers) vyk::win::make_user_profile(u);
    value_keys = {{HKEY_LOCAL_MACHINE, kRun}};
    for (uid_t u : kUsers)
      value_keys.push_back({HKEY_USERS, vyk::win::user_sid_text_of(u) + u"\\" + kRun});
    // Each value names a file of its own.
    for (size_t i = 0; i < values; ++i) {
      const std::string name = "app" + std::to_string(i) + ".exe";
      std::ofstream(dir / "mnt/C/Apps" / name) << "MZ";
      const auto& [root, key] = value_keys[i % value_keys.size()];
      Put(root, key, vyk::u16("v" + std::to_string(i)),
          u"\"C:\\Apps\\" + vyk::u16(name) + u"\" /run");
    }
    for (size_t i = 0; i < services; ++i) {
      const std::string name = "svc" + std::to_string(i) + ".sys";
      std::ofstream(dir / "mnt/C/Windows/system32/drivers" / name) << "MZ";
      Put(HKEY_LOCAL_MACHINE, std::u16string(kServices) + u"\\svc" + vyk::u16(std::to_string(i)),
          u"ImagePath", u"system32\\drivers\\" + vyk::u16(name), REG_EXPAND_SZ);
    }
    SetCoreDriverNativePath(NativePath);
  }
  ~Machine() {
    SetCoreDriverNativePath(nullptr);
    vyk::reg::Store::reset_machine();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The command's path as a plain walk takes it: the quoted part, or the
// text before the first space.
std::u16string PathOf(const std::u16string& data) {
  if (!data.empty() && data[0] == u'"') return data.substr(1, data.find(u'"', 1) - 1);
  return data.substr(0, data.find(u' '));
}

size_t PlainValues(HKEY key, const std::u16string& prefix) {
  size_t found = 0;
  std::vector<char16_t> name(16384);
  std::vector<uint8_t> data(65536);
  for (DWORD i = 0;; ++i) {
    DWORD n = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size());
    if (RegEnumValueW(key, i, name.data(), &n, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
      break;
    std::u16string text(reinterpret_cast<const char16_t*>(data.data()), size / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    const std::u16string path = prefix + PathOf(text);
    found += GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  return found;
}

void BM_PlainWalk(benchmark::State& state) {
  Machine m(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& [root, key] : m.value_keys) {
      HKEY k = nullptr;
      if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
      found += PlainValues(k, u"");
      RegCloseKey(k);
    }
    HKEY services = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServices, 0, KEY_READ, &services);
    char16_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD n = 256;
      if (RegEnumKeyExW(services, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      HKEY sub = nullptr;
      if (RegOpenKeyExW(services, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
      found += PlainValues(sub, u"C:\\Windows\\");
      RegCloseKey(sub);
    }
    RegCloseKey(services);
  }
  if (found != m.values + m.services) state.SkipWithError("the walk missed paths");
  state.counters["paths"] = static_cast<double>(found);
}

void BM_Analysis(benchmark::State& state) {
  Machine m(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t found = 0;
  for (auto _ : state) {
    StartupAreas::AreaMap map;
    StartupAreas::StartupAreasAnalyzer analyzer(nullptr);
    analyzer.Run(&map);
    found = map.size();
  }
  if (found != m.values + m.services) state.SkipWithError("the analysis missed paths");
  state.counters["paths"] = static_cast<double>(found);
}

void BM_BuildPathAreas(benchmark::State& state) {
  Machine m(0, 0);
  const HANDLE token = vyk::win::make_token({kUsers[0], kUsers[0], {}});
  std::vector<std::u16string> patterns;
  std::vector<uint16_t> ids;
  for (auto _ : state) BuildPathAreas(&patterns, &ids, token, true);
  CloseHandle(token);
  state.counters["patterns"] = static_cast<double>(patterns.size());
}

void Sizes(benchmark::internal::Benchmark* b) {
  if (bench::smoke())
    b->Args({300, 60});
  else
    b->Args({10000, 2000});
}

BENCHMARK(BM_PlainWalk)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Analysis)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildPathAreas)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
