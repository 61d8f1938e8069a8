// Costs of the sync kit's hot paths: signalling with nobody waiting, a wake-up
// hand-off between two threads (local and named objects), a wait-any over
// many handles, and an APC round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win/sync/sync.h"

namespace {

bool smoke() {
  const char* v = getenv("VYK_BENCH_SMOKE");
  return v && v[0] == '1';
}

// Named objects need a machine folder.
struct MachineFolder {
  std::string root;
  MachineFolder() {
    char tmpl[] = "/tmp/vyk-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VYK_ROOT", root.c_str(), 1);
  }
  ~MachineFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_SetResetNoWaiter(benchmark::State& state) {
  MachineFolder machine;
  HANDLE e = state.range(0) ? CreateEventW(nullptr, TRUE, FALSE, u"vyk-bench-ev")
                            : CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(e);
    ResetEvent(e);
  }
  CloseHandle(e);
  state.SetLabel(state.range(0) ? "named" : "local");
}
BENCHMARK(BM_SetResetNoWaiter)->Arg(0)->Arg(1);

void BM_WaitSignalled(benchmark::State& state) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(e, 0));
  CloseHandle(e);
}
BENCHMARK(BM_WaitSignalled);

// Two threads pass a token back and forth through two auto-reset events:
// each iteration is two wake-ups of a blocked waiter.
void BM_PingPong(benchmark::State& state) {
  MachineFolder machine;
  const bool named = state.range(0) != 0;
  HANDLE ping = named ? CreateEventW(nullptr, FALSE, FALSE, u"vyk-bench-ping")
                      : CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = named ? CreateEventW(nullptr, FALSE, FALSE, u"vyk-bench-pong")
                      : CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread peer([&] {
    HANDLE waits[2] = {ping, stop};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) SetEvent(pong);
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  SetEvent(stop);
  peer.join();
  for (HANDLE h : {ping, pong, stop}) CloseHandle(h);
  state.SetLabel(named ? "named" : "local");
}
BENCHMARK(BM_PingPong)->Arg(0)->Arg(1)->UseRealTime();

// The same hand-off with std::mutex and std::condition_variable: the floor
// that the machine's scheduler sets.
void BM_PingPongStdBaseline(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 1: peer's turn, 2: ours; guarded by m
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 2;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lk(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return turn == 2; });
  }
  {
    std::lock_guard<std::mutex> lk(m);
    stop = true;
  }
  cv.notify_all();
  peer.join();
}
BENCHMARK(BM_PingPongStdBaseline)->UseRealTime();

// Wait-any where only the last of n handles is signalled.
void BM_WaitAnyLast(benchmark::State& state) {
  const auto n = static_cast<DWORD>(state.range(0));
  HANDLE hs[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < n; ++i) hs[i] = CreateEventW(nullptr, TRUE, i == n - 1, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForMultipleObjects(n, hs, FALSE, 0));
  for (DWORD i = 0; i < n; ++i) CloseHandle(hs[i]);
}

void CALLBACK nop_apc(ULONG_PTR) {}

void BM_ApcRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    QueueUserAPC(nop_apc, GetCurrentThread(), 0);
    benchmark::DoNotOptimize(SleepEx(0, TRUE));
  }
}
BENCHMARK(BM_ApcRoundTrip);

void BM_CreateCloseNamed(benchmark::State& state) {
  MachineFolder machine;
  for (auto _ : state) CloseHandle(CreateEventW(nullptr, TRUE, FALSE, u"vyk-bench-cc"));
}
BENCHMARK(BM_CreateCloseNamed);

}  // namespace

int main(int argc, char** argv) {
  if (smoke())
    benchmark::RegisterBenchmark("BM_WaitAnyLast", BM_WaitAnyLast)->Arg(4);
  else
    benchmark::RegisterBenchmark("BM_WaitAnyLast", BM_WaitAnyLast)->Arg(4)->Arg(16)->Arg(64);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
