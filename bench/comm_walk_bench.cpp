// A walk of one personal list of 2,000 messages from the server's stand-in
// with a fresh list state (nodes and messages verified, every message handed
// to the caller), against the same node and message URLs fetched through the
// transport alone (get to memory, no decoding, no verification) on the same
// session's connection. Messages per second of each; the walk should keep at
// least 0.7 of the plain fetch's rate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "service/comm/comm_lists.h"
#include "service/comm/comm_message.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_signon.h"
#include "service/comm/comm_transport.h"
#include "service/comm/master_key.h"
#include "tests/support/commserver.h"
#include "tests/support/temp.h"

namespace {

constexpr char kHost[] = "comm.karvesto.net";
constexpr char kClient[] = "0123456789abcdef0123456789abcdef";

CommResult Take(CommMessage* m, const CommMessageInfo*, void* arg) {
  CommMessageFree(m);
  ++*static_cast<size_t*>(arg);
  return COMM_OK;
}

struct Walk {
  vyk::test::TempMachine machine{"vyk-comm-walk-bench"};
  vyk::test::CommServer server;
  std::string error;
  size_t count = bench::smoke() ? 40 : 2000;
  CommSession* s = nullptr;
  std::vector<std::string> urls;  // of one walk, in order

  Walk() {
    error = server.Start(machine.root() / "commserver", "", 3600);
    if (!error.empty()) return;
    std::filesystem::create_directories(machine.root() / "security");
    server.Install(machine.root(), {kHost});
    CommInitialize("VYKBENCH/1.0");
    for (size_t i = 0; i < count; ++i) {
      Json::Value q;
      q["op"] = "queue";
      q["client"] = kClient;
      q["message"]["command"] = 300;
      q["message"]["body_hex"] = "00112233445566778899aabbccddeeff";
      server.Control(q);
    }
    CommSessionParams p{};
    p.primary_host = kHost;
    p.client_id = kClient;
    p.credential_fn = secret_function;
    p.master_key = kMasterPublicKey;
    p.master_key_length = static_cast<uint32_t>(kMasterPublicKeySize);
    p.log_fn = [](int, void*, const char*, va_list) {};
    if (CommSessionCreate(&p, &s) != COMM_OK) {
      error = "no session";
      return;
    }
    // A first walk signs on and leaves the stand-in's signatures made.
    server.Clear(true);
    if (Once() != count) {
      error = "the first walk did not bring every message";
      return;
    }
    for (const auto& e : server.Log()) {
      const std::string path = e["path"].asString();
      if (path.rfind("/1/l/", 0) == 0 || path.rfind("/1/m/", 0) == 0)
        urls.push_back("http://" + std::string(kHost) + path);
    }
  }
  // One walk with a fresh list state; the messages handed over.
  size_t Once() {
    s->lists.clear();
    s->groups.clear();
    s->groups_modified.clear();
    size_t n = 0;
    if (CommFetchMessages(s, Take, &n) != COMM_OK) return 0;
    return n;
  }
};

Walk& walk() {
  static Walk w;
  return w;
}

void BM_WalkFreshListState(benchmark::State& state) {
  Walk& w = walk();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (w.Once() != w.count) {
      state.SkipWithError("a walk missed messages");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.count));
}
BENCHMARK(BM_WalkFreshListState)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainFetchOfTheSameUrls(benchmark::State& state) {
  Walk& w = walk();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    for (const std::string& url : w.urls) {
      char* body = nullptr;
      uint32_t length = 0;
      const CommResult r = comm_transport()->get_to_memory(w.s, url.c_str(), &body, &length,
                                                           nullptr, nullptr, 0, 0, 0);
      free(body);
      // The group list of this client is absent (404); the rest answers.
      if (r != COMM_OK && CommResultClass(r) != COMM_E_NOT_FOUND) {
        state.SkipWithError("a fetch failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.count));
}
BENCHMARK(BM_PlainFetchOfTheSameUrls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
