// The scan methods: what they refuse without an engine or definitions, the
// full scan's thread marks around its handler's answer, the quick scan's
// direct start, the cancels and the progress marker.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/hostapi/hostapi_scan_methods.h"
#include "service/frame/hostapi/tests/hostapi_fixture.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/messages/scan_requests.h"

namespace hostapitest {
namespace {

struct Engine : IMonitoringCalls {
  int32_t IsSignatureTableLoaded() override { return 0; }
  void ReloadExclusions(DBHandlerGeneric&, int32_t) override {}
  void CorrectProtectionList(DBHandlerGeneric&, const std::vector<std::u16string>&,
                             int32_t) override {}
  bool SetOption(int32_t, int32_t) override { return true; }
  bool HasAVBase(DBHandlerGeneric&) override { return definitions; }
  bool ApplyHeuristics(int32_t level, int32_t mode, uint32_t tid) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back("heuristics " + std::to_string(level) + " " + std::to_string(mode) + " " +
                    std::to_string(tid));
    return true;
  }
  void MarkThreadAsFullScan(uint32_t tid, bool on) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back("mark " + std::to_string(tid) + " " + std::to_string(on));
  }
  void SetScanContext(uint32_t tid, int32_t kind, int32_t level, int64_t start) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back("context " + std::to_string(tid) + " " + std::to_string(kind) + " " +
                    std::to_string(level));
    context_start = start;
  }
  bool PostDriverRequest(uintptr_t procedure, uintptr_t call) override {
    if (!takes_markers) return false;
    std::lock_guard<std::mutex> g(mu);
    markers.emplace_back(procedure, call);
    return true;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

  bool definitions = true;
  bool takes_markers = false;
  std::mutex mu;
  std::vector<std::string> calls;                        // guarded by mu
  int64_t context_start = 0;                             // guarded by mu
  std::vector<std::pair<uintptr_t, uintptr_t>> markers;  // guarded by mu
};

struct QuickScans : IQuickScanCalls {
  bool StartQuickScan(HANDLE token, int64_t start) override {
    got_token = token != nullptr;
    if (token) CloseHandle(token);
    this->start = start;
    return answer;
  }
  bool answer = true, got_token = false;
  int64_t start = 0;
};

class HostScans : public HostApiTest {
 protected:
  void TearDown() override {
    SetMonitoringCalls(nullptr);
    SetQuickScanCalls(nullptr);
    SetFullScanWaitMs(60000);
    HostApiTest::TearDown();
  }
  std::vector<int32_t> CancelSlots() {
    std::vector<int32_t> slots;
    Drain([&](int32_t id, CommandData* r) {
      if (id == QCMD_CANCEL_QUICK_SCAN) slots.push_back(CancelScanSlot(r));
    });
    return slots;
  }
};

TEST_F(HostScans, RefusedWithoutEngineOrDefinitions) {
  StartServer(Context());
  Engine engine;
  for (int round = 0; round < 2; ++round) {
    const HRESULT want = round == 0 ? E_FAIL : E_ABORT;
    EXPECT_EQ(Call("StartFullScan", {Variant::ui4(5), Variant::ui4(2)}), want);
    EXPECT_EQ(Call("StartQuickScan", {}), want);
    EXPECT_EQ(Call("StartQuickScanOnSnaphot", {Variant::bstr(u"{p}"), Variant::bstr(u"s")}), want);
    engine.definitions = false;
    SetMonitoringCalls(&engine);
  }
  EXPECT_TRUE(engine.Calls().empty()) << "no thread marked";
  EXPECT_TRUE(Drain().empty()) << "nothing posted";
  EXPECT_EQ(Call("StartQuickScanOnUpdate", {}), E_NOTIMPL);
  for (const char* m : {"CancelQuickScan", "CancelQuickScanOnUpdate", "CancelQuickScanOnSnapshot"})
    EXPECT_EQ(Call(m, {}), S_OK);
  EXPECT_EQ(CancelSlots(), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(HostScans, FullScanMarksItsThreadAroundTheHandler) {
  StartServer(Context());
  Engine engine;
  SetMonitoringCalls(&engine);
  // The handler's part: signal the poster.
  std::atomic<bool> stop{false};
  std::vector<int32_t> seen;
  std::mutex seen_mu;
  std::thread handler([&] {
    while (!stop) {
      Drain([&](int32_t id, CommandData* r) {
        std::lock_guard<std::mutex> g(seen_mu);
        seen.push_back(id);
        if (FullScanRequest* rq = id == QCMD_START_FULL_SCAN ? GetFullScanRequest(r) : nullptr) {
          EXPECT_EQ(rq->thread_id, 4321u);
          SetEvent(rq->event);
        }
      });
    }
  });
  std::vector<Variant> outs;
  const int64_t before = GetUnixTimeMs();
  ASSERT_EQ(Call("StartFullScan", {Variant::ui4(4321), Variant::ui4(2)}, &outs), S_OK);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0]->vt, VT_I8);
  EXPECT_GE(outs[0]->llVal, before);
  EXPECT_EQ(engine.Calls(),
            (std::vector<std::string>{"heuristics 2 1 4321", "mark 4321 1", "context 4321 3 2"}));
  {
    std::lock_guard<std::mutex> g(engine.mu);
    EXPECT_EQ(engine.context_start, outs[0]->llVal);
  }
  EXPECT_EQ(Call("StopFullScan", {Variant::ui4(4321)}), S_OK);
  EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"heuristics -1 1 4321", "mark 4321 0"}));
  stop = true;
  handler.join();
  Drain([&](int32_t id, CommandData*) { seen.push_back(id); });
  EXPECT_EQ(seen, (std::vector<int32_t>{QCMD_START_FULL_SCAN, QCMD_STOP_FULL_SCAN}));

  // A handler that does not answer in time leaves the thread unmarked and
  // the mode switched off.
  SetFullScanWaitMs(0);
  EXPECT_EQ(Call("StartFullScan", {Variant::ui4(9), Variant::ui4(3)}), E_FAIL);
  EXPECT_EQ(engine.Calls(),
            (std::vector<std::string>{"heuristics 3 1 9", "mark 9 1", "context 9 3 3",
                                      "heuristics -1 1 9", "mark 9 0"}));
  EXPECT_EQ(Drain(), (std::vector<int32_t>{QCMD_START_FULL_SCAN, QCMD_STOP_FULL_SCAN}));
}

TEST_F(HostScans, QuickAndSnapshotStarts) {
  StartServer(Context());
  Engine engine;
  SetMonitoringCalls(&engine);
  EXPECT_EQ(Call("StartQuickScan", {}), E_FAIL) << "no scans' object";
  QuickScans scans;
  SetQuickScanCalls(&scans);
  std::vector<Variant> outs;
  ASSERT_EQ(Call("StartQuickScan", {}, &outs), S_OK);
  EXPECT_TRUE(scans.got_token);
  EXPECT_EQ(outs[0]->vt, VT_I8);
  EXPECT_EQ(outs[0]->llVal, scans.start);
  scans.answer = false;
  EXPECT_EQ(Call("StartQuickScan", {}), E_FAIL) << "one runs already";

  outs.clear();
  ASSERT_EQ(
      Call("StartQuickScanOnSnaphot", {Variant::bstr(u"{snapprov}"), Variant::bstr(u"S1")}, &outs),
      S_OK);
  int snapshots = 0;
  Drain([&](int32_t id, CommandData* r) {
    if (id != QCMD_START_QUICK_SCAN_ON_SNAPSHOT) return;
    auto* rq = static_cast<SnapshotScanRequest*>(CommandPointer(r));
    ASSERT_NE(rq, nullptr);
    EXPECT_EQ(rq->provider, u"{snapprov}");
    EXPECT_EQ(rq->snapshot, u"S1");
    EXPECT_NE(rq->token, nullptr);
    EXPECT_EQ(rq->start_ms, outs[0]->llVal);
    ++snapshots;
  });
  EXPECT_EQ(snapshots, 1);
}

TEST_F(HostScans, MarkerComesBackAsProgress) {
  StartServer(Context());
  CallbackSlots slots;
  std::unique_ptr<CommandHandler> mon(CreateMonitoringHandler(*queue_, {}, db_.get(), slots));
  auto pump = [&] {
    std::vector<int32_t> ctx;
    Drain([&](int32_t id, CommandData* r) {
      if (mon->AcceptsCommand(id)) mon->HandleCommand(id, r);
      if (id == QCMD_PROGRESS) {
        auto* p = reinterpret_cast<ProgressPayload*>(r->payload());
        EXPECT_EQ(p->kind, 8);
        EXPECT_EQ(p->number_of_tasks, 1);
        EXPECT_EQ(p->current_task, 1);
        EXPECT_EQ(std::u16string(p->task_name), u"");
        EXPECT_EQ(std::u16string(p->analysed_item), u"");
        ctx.push_back(p->task_completion);
      }
    });
    return ctx;
  };
  // Without the engine it runs as the handler reaches it.
  ASSERT_EQ(Call("PostMarker", {Variant::i4(42)}), S_OK);
  std::vector<int32_t> got = pump();
  for (int i = 0; i < 3 && got.empty(); ++i) got = pump();
  EXPECT_EQ(got, std::vector<int32_t>{42});

  // The engine sends it through the driver and runs it when it comes back.
  Engine engine;
  engine.takes_markers = true;
  SetMonitoringCalls(&engine);
  ASSERT_EQ(Call("PostMarker", {Variant::i4(7)}), S_OK);
  EXPECT_TRUE(pump().empty());
  ASSERT_EQ(engine.markers.size(), 1u);
  reinterpret_cast<void (*)(void*)>(engine.markers[0].first)(
      reinterpret_cast<void*>(engine.markers[0].second));
  EXPECT_EQ(pump(), std::vector<int32_t>{7});
  // A marker dropped unhandled frees its call.
  FreeCommandData(CreateMarkerRequest([] { ADD_FAILURE() << "not run"; }));
}

}  // namespace
}  // namespace hostapitest
