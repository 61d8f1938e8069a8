// The core service's memory under large frames: vyk-scm and vykmon on a
// machine folder of their own, then one unprivileged user (uid 65534) opens
// 64 connections and sends a frame of 16 MiB on each at once (a
// MsgAddLocalMessage of a 16 MB text), reads the answers and hangs up.
// Reported: the service's resident size before, its peak (VmHWM, reset
// before the run) and after the connections closed. Target: the peak below
// 300 MB and the resident size after within 20 % of the one before. As root
// (the clients change user). VYK_BENCH_SMOKE: 8 connections.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "platform/com/client.h"
#include "platform/com/frame.h"
#include "platform/com/hostapi_table.h"
#include "platform/win/identity/trust.h"
#include "tests/support/run.h"
#include "tests/support/scm.h"

namespace {

namespace fs = std::filesystem;
using vyk::com::Frame;
using vyk::com::FrameKind;
using vyk::com::Variant;

// A field of /proc/<pid>/status in bytes; 0 when absent.
size_t StatusBytes(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  return 0;
}

std::unique_ptr<vyk::com::Client> Connect() {
  vyk::com::ConnectOptions o;
  o.class_name = hostapi::kClsid;
  o.create_timeout_ms = 60000;
  std::unique_ptr<vyk::com::Client> c;
  for (int i = 0; i < 600 && FAILED(vyk::com::Client::connect(o, &c)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return c;
}

// The bytes one client sends: Create, then the call with its 16 MiB frame.
std::vector<uint8_t> Opening() {
  std::vector<uint8_t> out, b;
  Frame create;
  create.kind = FrameKind::Create;
  create.seq = 1;
  create.name = hostapi::kClsid;
  if (FAILED(vyk::com::encode_frame(create, &out))) return {};
  Frame call;
  call.kind = FrameKind::Call;
  call.seq = 2;
  call.name = "MsgAddLocalMessage";
  // Two bytes a unit, just inside the service's frame limit.
  call.values.push_back(Variant::bstr(std::u16string((16u << 20) / 2 - 512, u'A')));
  call.values.push_back(Variant::i8(86'400'000));
  call.values.push_back(Variant::i4(1));
  call.values.push_back(Variant::i4(3));
  if (FAILED(vyk::com::encode_frame(call, &b))) return {};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The child's part, as uid 65534: every connection at once, then the
// answers (two frames each), then the hang-up. Only system calls.
// fds and sent are made by the parent, one slot per connection.
[[noreturn]] void Clients(const sockaddr_un& a, const std::vector<uint8_t>& opening,
                          std::vector<int>& fds, std::vector<size_t>& sent) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
  for (int& fd : fds) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(91);
  }
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] == opening.size()) continue;
      ssize_t w = ::send(fds[i], opening.data() + sent[i], opening.size() - sent[i], MSG_NOSIGNAL);
      if (w > 0) sent[i] += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN) ::_exit(92);
      more = more || sent[i] < opening.size();
    }
    if (more) ::poll(nullptr, 0, 1);
  }
  char buf[4096];
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Two length-prefixed frames: the Create's answer and the call's.
    for (int frame = 0; frame < 2; ++frame) {
      uint8_t head[4];
      size_t got = 0;
      for (ssize_t r; got < 4 && (r = ::recv(fd, head + got, 4 - got, 0)) > 0;)
        got += static_cast<size_t>(r);
      if (got < 4) break;  // the service hung up
      size_t left =
          (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
      for (ssize_t r; left > 0 && (r = ::recv(fd, buf, std::min(left, sizeof buf), 0)) > 0;)
        left -= static_cast<size_t>(r);
    }
    ::close(fd);
  }
  ::_exit(0);
}

void BM_SixtyFourLargeFrames(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (the clients run as uid 65534)");
    return;
  }
  const int connections = bench::smoke() ? 8 : 64;
  const fs::path root = vyk::test::temp_folder("vyk-memory-bench");
  fs::create_directories(root / "mnt" / "C" / "Karvesto");
  fs::create_directories(root / "mnt" / "C" / "Windows" / "system32");
  fs::create_directories(root / "logs");
  ::setenv("VYK_ROOT", root.c_str(), 1);
  const std::string bin = vyk::test::bin_dir();
  std::string out;
  vyk::test::ScmProcess scm;
  if (vyk::test::sh("'" + bin +
                        "/vyk-reg' set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                        "'C:\\Karvesto'",
                    &out) != 0) {
    state.SkipWithError(("vyk-reg: " + out).c_str());
    return;
  }
  scm.start();
  if (vyk::test::sh("'" + bin + "/vykmon' -install yes -log '" +
                        (root / "logs/install.log").string() + "' -srvlog '" +
                        (root / "logs/service.log").string() + "'",
                    &out) != 0) {
    state.SkipWithError(("install: " + out).c_str());
    return;
  }
  // The clients pass the caller check as the maker's programs do, so the
  // frames reach the method.
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0 || vyk::win::trust_program(std::string(self, static_cast<size_t>(len)),
                                          hostapi::kMakerSignerName)) {
    state.SkipWithError("cannot trust the benchmark program");
    return;
  }
  {
    auto c = Connect();  // starts the service
    std::vector<Variant> outs;
    if (!c || FAILED(c->call("GetClientID", {}, &outs))) {
      state.SkipWithError("the service did not answer");
      return;
    }
  }
  const pid_t service = static_cast<pid_t>(vyk::test::service_status(u"VYKMONBL").dwProcessId);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "run", fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (root / "run" / "hostapi.sock").c_str());
  const std::vector<uint8_t> opening = Opening();

  double before = 0, peak = 0, after = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the start's own work settles
    before = static_cast<double>(StatusBytes(service, "VmRSS:"));
    std::ofstream(("/proc/" + std::to_string(service) + "/clear_refs").c_str()) << "5";
    std::vector<int> fds(static_cast<size_t>(connections));
    std::vector<size_t> sent(fds.size());
    const pid_t child = ::fork();
    if (child == 0) Clients(a, opening, fds, sent);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("the clients failed: " + std::to_string(status)).c_str());
      break;
    }
    peak = static_cast<double>(StatusBytes(service, "VmHWM:"));
    // The connections' threads end and the memory goes back.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = static_cast<double>(StatusBytes(service, "VmRSS:"));
      if (after <= before * 1.2) break;
    }
  }
  state.counters["connections"] = connections;
  state.counters["rss_before_MB"] = before / 1e6;
  state.counters["rss_peak_MB"] = peak / 1e6;
  state.counters["rss_after_MB"] = after / 1e6;
  state.counters["after_vs_before"] = before > 0 ? after / before : 0;
  state.counters["peak_below_300MB"] = peak < 300e6 ? 1 : 0;
  scm.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SixtyFourLargeFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
