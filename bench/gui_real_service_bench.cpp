// The inbox over the real core service: vyk-scm and vykmon on a machine
// folder of their own, holding 100,000 inbox messages (2,000 under
// VYK_BENCH_SMOKE) added through MsgAddLocalMessage. Measured and reported,
// with no pass rule: the service's own GetMessageList of every id, one
// GetMessagesDetails of 100 ids, and the store's full read through its
// reader thread (first block in a listening model, and the whole read).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/store.h"
#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "platform/com/hostapi_table.h"
#include "tests/support/run.h"
#include "tests/support/scm.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vyk::com::Variant;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

int Count() { return bench::smoke() ? 2'000 : 100'000; }

std::unique_ptr<vyk::com::Client> Connect() {
  vyk::com::ConnectOptions o;
  o.class_name = hostapi::kClsid;
  o.iid = *vyk::guid_parse(std::string_view(hostapi::kIidHostApiVyk));
  o.create_timeout_ms = 60000;
  std::unique_ptr<vyk::com::Client> c;
  for (int i = 0; i < 600 && FAILED(vyk::com::Client::connect(o, &c)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return c;
}

HRESULT Call(vyk::com::Client& c, const char* name, std::vector<Variant> args,
             std::vector<Variant>* outs = nullptr) {
  std::span<const VARIANT> span(reinterpret_cast<const VARIANT*>(args.data()), args.size());
  std::vector<Variant> ignored;
  return c.call(name, span, outs ? outs : &ignored);
}

Variant Ints(const std::vector<int32_t>& v) {
  Variant out;
  gui::makeInt32Array(v, out.get());
  return out;
}

// The machine folder, its service manager and the installed service, with
// `n` inbox messages; error() says what failed.
struct RealService {
  fs::path root;
  vyk::test::ScmProcess scm;
  std::string failure;
  double add_ms = 0;

  explicit RealService(int n) {
    root = vyk::test::temp_folder("gui-real-bench");
    fs::create_directories(root / "mnt" / "C" / "Karvesto");
    fs::create_directories(root / "mnt" / "C" / "Windows" / "system32");
    fs::create_directories(root / "logs");
    ::setenv("VYK_ROOT", root.c_str(), 1);
    const std::string bin = vyk::test::bin_dir();
    std::string out;
    if (vyk::test::sh("'" + bin +
                          "/vyk-reg' set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                          "'C:\\Karvesto'",
                      &out) != 0) {
      failure = "vyk-reg: " + out;
      return;
    }
    scm.start();
    if (vyk::test::sh("'" + bin + "/vykmon' -install yes -log '" +
                          (root / "logs/install.log").string() + "' -srvlog '" +
                          (root / "logs/service.log").string() + "'",
                      &out) != 0) {
      failure = "install: " + out;
      return;
    }
    // Four writers at once: the service serves each call on a thread.
    const auto t0 = Clock::now();
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        auto c = Connect();
        if (!c) {
          ++failed;
          return;
        }
        for (int i = w; i < n; i += 4) {
          const std::u16string content = u"<html><head><title>Message " +
                                         vyk::u16(std::to_string(i)) +
                                         u"</title></head><body>text</body></html>";
          if (FAILED(Call(*c, "MsgAddLocalMessage",
                          {Variant::bstr(content), Variant::i8(86'400'000), Variant::i4(1),
                           Variant::i4(3)})))
            ++failed;
        }
      });
    for (auto& t : writers) t.join();
    add_ms = Ms(t0);
    if (failed) failure = std::to_string(failed.load()) + " additions failed";
  }
  ~RealService() {
    scm.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

RealService* g_service = nullptr;

void BM_RealServiceListsEveryId(benchmark::State& state) {
  if (!g_service->failure.empty()) return state.SkipWithError(g_service->failure.c_str());
  auto c = Connect();
  if (!c) return state.SkipWithError("no connection");
  size_t ids = 0;
  for (auto _ : state) {
    std::vector<Variant> outs;
    if (FAILED(Call(*c, "GetMessageList", {Ints({3}), Variant::i8(0)}, &outs)) || outs.empty())
      return state.SkipWithError("GetMessageList failed");
    ids = gui::arrayInt64(*outs[0].get()).size();
  }
  state.counters["ids"] = static_cast<double>(ids);
  state.counters["add_all_ms"] = g_service->add_ms;
}
BENCHMARK(BM_RealServiceListsEveryId)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RealServiceDetailsOfAHundred(benchmark::State& state) {
  if (!g_service->failure.empty()) return state.SkipWithError(g_service->failure.c_str());
  gui::HostApiMediator mediator(false);
  std::vector<int64_t> ids = mediator.getMessageList({3}, 0);
  if (ids.size() < 100) return state.SkipWithError("too few ids");
  ids.resize(100);
  for (auto _ : state) benchmark::DoNotOptimize(mediator.getMessagesDetails(ids).size());
}
BENCHMARK(BM_RealServiceDetailsOfAHundred)->Unit(benchmark::kMillisecond);

void BM_StoreReadsTheRealService(benchmark::State& state) {
  if (!g_service->failure.empty()) return state.SkipWithError(g_service->failure.c_str());
  double first_ms = 0, read_ms = 0;
  int rows = 0;
  for (auto _ : state) {
    gui::HostApiMediator mediator(true);
    gui::ApplicationMessageModel store;
    store.initialize(0, &mediator, nullptr);
    gui::MessagesList inbox;
    inbox.setMessageData(&store, 1, false);
    const auto t0 = Clock::now();
    store.readAllMessages();
    while (inbox.rowCount() == 0 && store.isLoading())
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    first_ms = Ms(t0);
    while (store.isLoading()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    read_ms = Ms(t0);
    rows = inbox.rowCount();
  }
  state.counters["first_block_ms"] = first_ms;
  state.counters["full_read_ms"] = read_ms;
  state.counters["rows"] = rows;
}
BENCHMARK(BM_StoreReadsTheRealService)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  RealService service(Count());
  g_service = &service;
  benchmark::RunSpecifiedBenchmarks();
  g_service = nullptr;
  benchmark::Shutdown();
  return 0;
}
