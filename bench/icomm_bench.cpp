// The event channel against a pipe: messages per second from a producer
// process to the service's reader, for 1 KiB and 16 KiB messages. The
// channel is the service's (slots of 1,000 payload bytes, 512 of them, the
// reader thread and its callbacks); the producer writes the section as a
// driver does and sets the data-ready event after each message. The pipe
// carries length-prefixed frames between the same two processes, read and
// copied into one buffer per message as the channel's reader does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bench/channel_producer.h"
#include "drivers/common/icomm_section.h"
#include "platform/win/sync/sync.h"
#include "service/protection/channel/icomm.h"

namespace {

using bench::read_all;
using bench::start_producer;
using bench::stop_producer;
using bench::write_all;

constexpr uint32_t kBatch = 2000;

struct Counter {
  std::atomic<uint64_t> received{0};
  static void* allocate(void*, uint32_t n) { return std::malloc(n ? n : 1); }
  static void release(void*, void* b) { std::free(b); }
  static bool data(void* user, void*, uint32_t) {
    static_cast<Counter*>(user)->received.fetch_add(1, std::memory_order_release);
    return false;
  }
};

void BM_Channel(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Counter counter;
  uint32_t payload = 1000, slots = 512;
  ICommChannel* c = ICommCreate(2, &payload, &slots, Counter::allocate, Counter::release,
                                Counter::data, &counter);
  if (!c) {
    state.SkipWithError("ICommCreate failed");
    return;
  }
  vyk::icomm::Geometry g;
  vyk::icomm::geometry_for(1000, 512, &g);
  const std::string message(size, 'm');
  int command = -1;
  // The child shares the section and the events (their memory is shared).
  const pid_t child = start_producer(&command, [&](uint32_t n) {
    vyk::icomm::Section s(reinterpret_cast<void*>(static_cast<uintptr_t>(c->view)), g);
    for (uint32_t i = 0; i < n;) {
      if (s.put_message(message.data(), size) == vyk::icomm::Section::Put::done) {
        SetEvent(icomm_handle(c->data_ready));
        ++i;
      } else {
        WaitForSingleObject(icomm_handle(c->free_slot), 50);
      }
    }
  });
  for (auto _ : state) {
    const uint64_t target = counter.received.load() + kBatch;
    write_all(command, &kBatch, 4);
    while (counter.received.load(std::memory_order_acquire) < target) {
    }
  }
  stop_producer(command, child);
  ICommDestroy(c);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * size);
}

void BM_Pipe(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  int data[2];
  if (::pipe(data) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  std::vector<uint8_t> frame(4 + size, 'm');
  std::memcpy(frame.data(), &size, 4);
  int command = -1;
  const pid_t child = start_producer(&command, [&](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) write_all(data[1], frame.data(), frame.size());
  });
  ::close(data[1]);
  for (auto _ : state) {
    write_all(command, &kBatch, 4);
    for (uint32_t i = 0; i < kBatch; ++i) {
      uint32_t n = 0;
      read_all(data[0], &n, 4);
      void* buffer = std::malloc(n);
      read_all(data[0], buffer, n);
      benchmark::DoNotOptimize(buffer);
      std::free(buffer);
    }
  }
  stop_producer(command, child);
  ::close(data[0]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * size);
}

BENCHMARK(BM_Channel)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_Pipe)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
