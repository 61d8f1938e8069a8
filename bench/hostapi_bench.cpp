// The automation RPC over its socket: call round trip (median and p99) with
// 1 and 8 clients calling at once, against a bare Unix-socket echo, and
// events per second to 1 and 4 sinks.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "platform/com/client.h"
#include "platform/com/tests/test_object.h"

namespace {

using namespace vyk::com;
using namespace vyk::com::testing;
using Clock = std::chrono::steady_clock;

bool smoke() { return std::getenv("VYK_BENCH_SMOKE") != nullptr; }

// One server for the whole run, on a machine folder of its own.
TestObject& object() {
  static TestObject* obj = [] {
    char tmpl[] = "/tmp/vyk-hostapi-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    ::setenv("VYK_ROOT", tmpl, 1);
    auto* o = new TestObject();
    if (FAILED(o->start(std::string(tmpl) + "/run/hostapi.sock"))) std::abort();
    return o;
  }();
  return *obj;
}

std::unique_ptr<Client> connect() {
  std::unique_ptr<Client> c;
  if (FAILED(Client::connect(object().options(), &c))) std::abort();
  return c;
}

using bench::percentile;

// Each client calls Echo with a short text on its own connection.
void BM_CallRoundTrip(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int calls = smoke() ? 20 : 500;
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(connect());
  std::vector<double> lat_us;
  Variant arg = Variant::bstr(u"C:\\Windows\\system32\\drivers\\etc\\hosts");
  for (auto _ : state) {
    std::vector<std::vector<double>> per(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        std::vector<Variant> outs;
        for (int i = 0; i < calls; ++i) {
          auto t0 = Clock::now();
          if (conns[static_cast<size_t>(t)]->call(kEcho, std::span<const VARIANT>(arg.get(), 1),
                                                  &outs) != S_OK)
            std::abort();
          per[static_cast<size_t>(t)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& th : threads) th.join();
    for (auto& p : per) lat_us.insert(lat_us.end(), p.begin(), p.end());
  }
  state.SetItemsProcessed(state.iterations() * clients * calls);
  state.counters["median_us"] = percentile(lat_us, 0.5);
  state.counters["p99_us"] = percentile(lat_us, 0.99);
}
BENCHMARK(BM_CallRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor a call is measured against: the same text sent over a bare Unix
// stream socket to a thread that sends it back.
void BM_BareSocketEcho(benchmark::State& state) {
  const int calls = smoke() ? 20 : 500;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread echo([fd = sv[1]] {
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0 || ::write(fd, buf, static_cast<size_t>(n)) != n) return;
    }
  });
  const std::string text = "C:\\Windows\\system32\\drivers\\etc\\hosts";
  std::vector<double> lat_us;
  char back[256];
  for (auto _ : state) {
    for (int i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      if (::write(sv[0], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
      size_t got = 0;
      while (got < text.size()) {
        const ssize_t n = ::read(sv[0], back + got, sizeof back - got);
        if (n <= 0) std::abort();
        got += static_cast<size_t>(n);
      }
      lat_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  state.SetItemsProcessed(state.iterations() * calls);
  state.counters["median_us"] = percentile(lat_us, 0.5);
  state.counters["p99_us"] = percentile(lat_us, 0.99);
}
BENCHMARK(BM_BareSocketEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Counter : EventSink {
  std::atomic<size_t> n{0};
  void OnEvent(DISPID, std::span<const VARIANT>) override {
    n.fetch_add(1, std::memory_order_relaxed);
  }
};

// Events fired on the server until every sink has received them all.
void BM_Events(benchmark::State& state) {
  const int sinks = static_cast<int>(state.range(0));
  const size_t batch = smoke() ? 100 : 2000;
  std::vector<std::unique_ptr<Client>> conns;
  std::vector<std::shared_ptr<Counter>> counters;
  std::vector<uint32_t> cookies;
  for (int i = 0; i < sinks; ++i) {
    conns.push_back(connect());
    counters.push_back(std::make_shared<Counter>());
    uint32_t cookie;
    if (conns.back()->advise(kEvents, counters.back(), &cookie) != S_OK) std::abort();
    cookies.push_back(cookie);
  }
  size_t fired = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) object().fire_tick(static_cast<LONG>(i));
    fired += batch;
    for (auto& c : counters)
      while (c->n.load(std::memory_order_relaxed) < fired) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(fired) * sinks);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(fired) * sinks, benchmark::Counter::kIsRate);
  for (size_t i = 0; i < conns.size(); ++i) conns[i]->unadvise(cookies[i]);
}
BENCHMARK(BM_Events)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
