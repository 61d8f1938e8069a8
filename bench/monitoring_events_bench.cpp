// Records of the core monitoring driver through the engine's event handling
// against the raw channel: messages per second from a producer process
// over the engine's channel geometry (slots of 512 bytes, 10,000 of them),
// once counted only (the raw rate) and once decoded, walked and queued for
// the behaviour store (policy rule 1001 with both paths and their
// digests, no detection). The second rate should be at least half the
// first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/channel_producer.h"
#include "drivers/common/icomm_section.h"
#include "peers/common/xdr_writer.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/monitoring/monitoring_events.h"
#include "service/protection/channel/icomm.h"

namespace {

constexpr uint32_t kBatch = 2000;
constexpr uint32_t kSlot = 512, kSlots = 10000;

class Host : public EventHost {
 public:
  void OnDriverRequestAnswer(uint64_t) override {}
  void CallThreadCallback(uint32_t, AVDetectReport*) override {}

  bool GetScanContext(uint32_t, ScanDescriptor*) override { return false; }
  int32_t GetProtectionLevel() override { return 2; }
  int64_t StartTime() override { return 0; }
  bool PostCommand(int32_t, CommandData* record) override {
    if (record) FreeCommandData(record);
    return true;
  }
  std::pair<std::u16string, std::u16string> FindMountedSnapshot(const std::u16string&) override {
    return {};
  }
};

struct Sink {
  std::atomic<uint64_t> received{0};
  MonitoringEvents* events = nullptr;
  static void* allocate(void*, uint32_t n) { return std::calloc(1, n ? n : 1); }
  static void release(void*, void* b) { std::free(b); }
  static bool data(void* user, void* record, uint32_t length) {
    auto* s = static_cast<Sink*>(user);
    if (s->events) s->events->OnRecord(record, length);
    s->received.fetch_add(1, std::memory_order_release);
    return false;
  }
};

std::vector<uint8_t> PolicyRecord() {
  vyk::peers::XdrWriter w;
  w.put_int(1);
  w.param_hyper(2, 133000000010000000);
  w.param_hyper(3, 4242);
  w.param_hyper(4, 4243);
  w.param_hyper(7, 133000000000000000);
  w.param_units(6, u"\\Device\\HarddiskVolume1\\Apps\\app.exe");
  w.param_ints(8, {1, 2, 3, 4});
  w.param_units(35, u"\\Device\\HarddiskVolume1\\Users\\u\\doc.txt");
  w.param_ints(36, {5, 6, 7, 8});
  w.param_ints(-1, {1001});
  return w.bytes();
}

// range(0): 0 the raw channel with 512-byte messages, 1 the engine's
// handling of policy records.
void BM_ChannelIntoQueue(benchmark::State& state) {
  const bool engine = state.range(0) == 1;
  Host host;
  MonitoringEvents events(host);
  Sink sink;
  if (engine) sink.events = &events;
  uint32_t payload = kSlot, slots = kSlots;
  ICommChannel* c =
      ICommCreate(2, &payload, &slots, Sink::allocate, Sink::release, Sink::data, &sink);
  if (!c) {
    state.SkipWithError("ICommCreate failed");
    return;
  }
  vyk::icomm::Geometry g;
  vyk::icomm::geometry_for(kSlot, kSlots, &g);
  std::vector<uint8_t> message = engine ? PolicyRecord() : std::vector<uint8_t>(kSlot, 'm');
  if (message.size() > kSlot) {
    state.SkipWithError("the record does not fit one slot");
    return;
  }
  state.counters["bytes"] = static_cast<double>(message.size());
  int command = -1;
  const pid_t child = bench::start_producer(&command, [&](uint32_t n) {
    vyk::icomm::Section s(reinterpret_cast<void*>(static_cast<uintptr_t>(c->view)), g);
    for (uint32_t i = 0; i < n;) {
      if (s.put_message(message.data(), static_cast<uint32_t>(message.size())) ==
          vyk::icomm::Section::Put::done) {
        SetEvent(icomm_handle(c->data_ready));
        ++i;
      } else {
        WaitForSingleObject(icomm_handle(c->free_slot), 50);
      }
    }
  });
  for (auto _ : state) {
    const uint64_t target = sink.received.load() + kBatch;
    bench::write_all(command, &kBatch, 4);
    // The behaviour store's part: the queue is drained meanwhile.
    while (sink.received.load(std::memory_order_acquire) < target) {
      if (engine) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        events.queue().Take(EventQueue::kLimit);
      }
    }
  }
  bench::stop_producer(command, child);
  ICommDestroy(c);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// The handling alone, in the calling thread.
void BM_OnRecord(benchmark::State& state) {
  Host host;
  MonitoringEvents events(host);
  const std::vector<uint8_t> record = PolicyRecord();
  for (auto _ : state) {
    events.OnRecord(record.data(), static_cast<uint32_t>(record.size()));
    if (events.queue().size() >= 1000) events.queue().Take(1000);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ChannelIntoQueue)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_OnRecord);

}  // namespace

BENCHMARK_MAIN();
