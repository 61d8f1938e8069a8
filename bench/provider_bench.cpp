// A restore provider run (registry, program check, unnamed output file,
// start, wait, read back) against starting the same program directly with
// its output in a pipe. snapprov answers with one small record.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/restore_provider.h"
#include "common/win_registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::u16string kId = u"{bench}";

struct Machine {
  fs::path root, home;
  Machine() {
    char tmpl[] = "/tmp/vyk-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VYK_ROOT", root.c_str(), 1);
    home = root / "mnt" / "C" / "prov";
    fs::create_directories(home / "snapshots" / "a" / "C");
    fs::create_directories(root / "mnt" / "C" / "Windows" / "Temp");
    fs::copy_file(VYK_BINARY_DIR_PATH "/bin/snapprov", home / "snapprov.exe");
    std::ofstream(home / "snapprov.conf") << "device=\\Device\\HarddiskVolume1\nfolder=\\prov\n";
    std::ofstream(home / "snapshots" / "a" / "snapshot.ini")
        << "id=1\nname=One\ncreated=130000000000000000\n";
    std::u16string key = std::u16string(kRestoreProvidersKey) + kId,
                   value = u"C:\\prov\\snapprov.exe /R";
    win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), u"SVC.QueryUndoSnapshots", value.c_str(),
                       static_cast<DWORD>((value.size() + 1) * 2), REG_SZ);
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ProviderRun(benchmark::State& state) {
  Machine m;
  for (auto _ : state) {
    std::string out = restore_provider_wrapper::execute_cmd_and_get_output(
        kId, "SVC.QueryUndoSnapshots", nullptr, INFINITE);
    if (out.empty()) {
      state.SkipWithError("no output");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ProviderRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectStart(benchmark::State& state) {
  Machine m;
  std::string program = (m.home / "snapprov.exe").string();
  for (auto _ : state) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) break;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    char* argv[] = {program.data(), const_cast<char*>("/R"), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    std::string out;
    char buf[1024];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DirectStart)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
