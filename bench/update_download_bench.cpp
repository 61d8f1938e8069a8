// The download of a full update image from the server's stand-in on
// loopback: the update engine's download (from its plan to the last byte,
// through the signed-on session, Range-capable GET into memory with its
// progress callback) against the curl program fetching the same URL to
// /dev/null. The engine should keep at least 0.8 of curl's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_signon.h"
#include "service/comm/comm_transport.h"
#include "service/comm/master_key.h"
#include "service/comm/update_engine.h"
#include "tests/support/commserver.h"
#include "tests/support/temp.h"

namespace {

constexpr char kHost[] = "comm.karvesto.net";

struct Server {
  vyk::test::TempMachine machine{"vyk-update-bench"};
  vyk::test::CommServer server;
  std::string error;
  uint64_t size = 0;  // of the full image file
  Server() {
    error = server.Start(machine.root() / "commserver", "", 3600);
    if (!error.empty()) return;
    std::filesystem::create_directories(machine.root() / "security");
    server.Install(machine.root(), {kHost});
    Json::Value c;
    c["op"] = "update_container";
    c["revision"] = 1;
    Json::Value r;
    r["id"] = 100, r["kind"] = 7, r["seed"] = 1;
    r["size"] = static_cast<Json::UInt64>(bench::smoke() ? (1u << 20) : (64u << 20));
    c["records"].append(r);
    server.Control(c);
    Json::Value l;
    l["op"] = "update_list";
    l["full"].append(1);
    l["patches"] = Json::arrayValue;
    size = server.Control(l)["files"]["1.upd.bz2"]["size"].asUInt64();
    CommInitialize("VYKBENCH/1.0");
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server.http_port()) + "/1/b/default/1.upd.bz2";
  }
};

Server& server() {
  static Server s;
  return s;
}

// From the plan to the last byte; the run stops there, before the image is
// unpacked.
struct Clock {
  std::chrono::steady_clock::time_point start, end;
  bool whole = false;
  static int Progress(const UpdateProgress* p, void* arg) {
    auto* c = static_cast<Clock*>(arg);
    if (p->kind == 0) c->start = std::chrono::steady_clock::now();
    if (p->kind == 1 && p->total && p->received >= p->total) {
      c->end = std::chrono::steady_clock::now();
      c->whole = true;
      return 1;
    }
    return 0;
  }
};

void BM_UpdateEngineDownload(benchmark::State& state) {
  Server& srv = server();
  if (!srv.error.empty()) {
    state.SkipWithError(srv.error.c_str());
    return;
  }
  CommSessionParams p{};
  p.primary_host = kHost;
  p.client_id = "0123456789abcdef0123456789abcdef";
  p.credential_fn = secret_function;
  p.master_key = kMasterPublicKey;
  p.master_key_length = static_cast<uint32_t>(kMasterPublicKeySize);
  p.log_fn = [](int, void*, const char*, va_list) {};
  CommSession* s = nullptr;
  if (CommSessionCreate(&p, &s) != COMM_OK) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    Clock clock;
    CommBlob image, staging;
    CommFetchUpdates(s, nullptr, nullptr, &image, &staging, Clock::Progress, &clock);
    std::free(image.data);
    std::free(staging.data);
    if (!clock.whole) {
      state.SkipWithError("the download did not complete");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(clock.end - clock.start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * srv.size));
  CommSessionDestroy(s);
}
BENCHMARK(BM_UpdateEngineDownload)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CurlProgramToDevNull(benchmark::State& state) {
  Server& srv = server();
  if (!srv.error.empty()) {
    state.SkipWithError(srv.error.c_str());
    return;
  }
  bench::curl_to_dev_null(state, srv.url(), srv.size);
}
BENCHMARK(BM_CurlProgramToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
