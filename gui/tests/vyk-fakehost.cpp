// vyk-fakehost: the automation object stand-in of the interface's tests on
// a machine folder.
//
//   vyk-fakehost [--socket PATH] [--control PATH] [--log PATH]
//
// Defaults: VYK_ROOT/run/hostapi.sock, VYK_ROOT/run/fakehost.ctl and
// VYK_ROOT/log/fakehost-calls.jsonl. Prints "ready" once it serves.
// SIGTERM and SIGINT stop it as the service stops (ServiceShutsDown
// first); so does the control line "stop".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "gui/tests/fake_host.h"
#include "platform/base/machine.h"
#include "platform/base/status.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  vyk::gui_test::FakeHost::Options o;
  o.socket_path = vyk::machine_path("run/hostapi.sock").string();
  o.control_path = vyk::machine_path("run/fakehost.ctl").string();
  o.log_path = vyk::machine_path("log/fakehost-calls.jsonl").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--socket")
      o.socket_path = argv[++i];
    else if (i + 1 < argc && a == "--control")
      o.control_path = argv[++i];
    else if (i + 1 < argc && a == "--log")
      o.log_path = argv[++i];
    else {
      std::fprintf(stderr, "usage: vyk-fakehost [--socket PATH] [--control PATH] [--log PATH]\n");
      return 2;
    }
  }
  std::error_code ec;
  for (const std::string& p : {o.socket_path, o.control_path, o.log_path})
    if (!p.empty()) std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vyk::gui_test::FakeHost host(o);
  HRESULT hr = host.start();
  if (FAILED(hr)) {
    std::fprintf(stderr, "vyk-fakehost: cannot serve %s: %s\n", o.socket_path.c_str(),
                 vyk::hresult_text(hr).c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop && !host.stopRequested()) usleep(50 * 1000);
  host.stop(true);
  return 0;
}
