// A large download from the server's stand-in on loopback: the library's
// transport (get to memory) against the curl program fetching the same URL
// to /dev/null. Bytes per second of each; the transport should keep at
// least 0.8 of curl's rate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_transport.h"
#include "tests/support/commserver.h"
#include "tests/support/temp.h"

namespace {

struct Server {
  vyk::test::TempMachine machine{"vyk-comm-bench"};
  vyk::test::CommServer server;
  std::string error;
  size_t size = bench::smoke() ? (size_t{1} << 20) : (size_t{64} << 20);
  Server() {
    error = server.Start(machine.root() / "commserver", "", 1800);
    if (!error.empty()) return;
    Json::Value r;
    r["path"] = "/big";
    r["body_size"] = static_cast<Json::UInt64>(size);
    server.Route(r);
    CommInitialize("VYKBENCH/1.0");
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server.http_port()) + "/big";
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_TransportGetToMemory(benchmark::State& state) {
  Server& srv = server();
  if (!srv.error.empty()) {
    state.SkipWithError(srv.error.c_str());
    return;
  }
  CommSession s;
  comm_methods_rebuild(&s);
  s.log_fn = [](int, void*, const char*, va_list) {};
  const std::string url = srv.url();
  for (auto _ : state) {
    char* body = nullptr;
    uint32_t length = 0;
    const CommResult r = comm_transport()->get_to_memory(&s, url.c_str(), &body, &length, nullptr,
                                                         nullptr, 0, 0, srv.size + 1);
    free(body);
    if (r != COMM_OK || length != srv.size) {
      state.SkipWithError("the download failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * srv.size));
  comm_transport()->close(s.transport);
  comm_methods_free(&s.methods);
}
BENCHMARK(BM_TransportGetToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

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
