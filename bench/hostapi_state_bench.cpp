// GetProductState over the automation socket (median and p99 round trip)
// with 1 and 8 clients calling at once, while another thread keeps storing
// messages in the same database.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/state_service.h"
#include "platform/com/client.h"
#include "service/frame/messages/msg_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using vyk::com::Client;
using vyk::com::Variant;

using bench::percentile;
using bench::smoke;

struct Service : bench::StateService {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> stored{0};
  std::thread writer;

  Service()
      : StateService("vyk-hostapi-state-bench", [](DBHandler& db) {
          db.SetFeature(20001, "1");
          int32_t chunks = 12;
          db.SetParameter("LastUploadActualChunks", &chunks, 4);
        }) {
    // The service's own traffic: one message stored after another.
    writer = std::thread([this] {
      DBHandler w(db_path);
      w.CreateTables();
      if (!w.OpenDB(true)) return;
      for (int64_t i = 0; !stop.load(); ++i) {
        std::string text = "<msg n=\"" + std::to_string(i) + "\"/>";
        MsgRecord* m = NewMsgRecord(1000 + i, "approved", text.c_str(), 0, INT64_MAX, 1, 1000, 1);
        int64_t id = 0;
        MsgStoreMessage(w, m, -1, true, &id, 0, true);
        FreeMsgRecord(m);
        stored.fetch_add(1);
      }
    });
  }
};

Service& service() {
  static Service* s = new Service();  // lives for the run
  return *s;
}

std::unique_ptr<Client> connect() {
  vyk::com::ConnectOptions o;
  o.socket_path = service().socket_path();
  o.class_name = hostapi::kVersionIndependentProgId;
  std::unique_ptr<Client> c;
  if (FAILED(Client::connect(o, &c))) std::abort();
  return c;
}

Variant Ids() {
  const LONG ids[] = {20001, 4, 20213, static_cast<LONG>(0xFFFF001C),
                      static_cast<LONG>(0xFFFF0002)};
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 5);
  for (LONG i = 0; i < 5; ++i) SafeArrayPutElement(psa, &i, &ids[i]);
  return Variant::array(psa);
}

void BM_GetProductState(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int calls = smoke() ? 10 : 300;
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(connect());
  std::vector<double> lat_us;
  int64_t stored_before = service().stored.load();
  for (auto _ : state) {
    std::vector<std::vector<double>> per(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        Variant ids = Ids();
        std::vector<Variant> outs;
        for (int i = 0; i < calls; ++i) {
          auto t0 = Clock::now();
          if (conns[static_cast<size_t>(t)]->call(
                  "GetProductState", std::span<const VARIANT>(ids.get(), 1), &outs) != S_OK)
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
  state.counters["messages_stored"] = static_cast<double>(service().stored.load() - stored_before);
}
BENCHMARK(BM_GetProductState)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
