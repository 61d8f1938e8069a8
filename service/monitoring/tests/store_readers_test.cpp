// The behaviour store's readers as the rest of the service reaches them:
// the recent programs through the monitoring seam and the upload code's
// behaviour report through its retriever.
#include <gtest/gtest.h>

#include <cstring>

#include "service/frame/db/callback_slots.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "service/monitoring/monitoring.h"
#include "service/monitoring/monitoring_layer.h"
#include "service/monitoring/monitoring_pieces.h"
#include "service/monitoring/sb_manager.h"
#include "service/protection/quarantine/content_retrievers.h"

namespace {

constexpr int64_t kEpoch = 116444736000000000;  // FILETIME of 1970
int64_t Ft(int64_t ms) { return kEpoch + ms * 10000; }

BehaviourEvent Ev(int64_t pid, std::vector<int32_t> rules, int64_t ms, std::string path) {
  BehaviourEvent e;
  e.pid = pid;
  e.process_start = Ft(1000 * pid);
  e.rules = std::move(rules);
  e.time = Ft(ms);
  e.path = std::move(path);
  if (!e.path.empty()) std::memset(e.signature.slot(0), static_cast<int>(e.path.size()), 16);
  return e;
}

class StoreReaders : public msgtest::MessagesTest {
 protected:
  void SetUp() override {
    MessagesTest::SetUp();
    Monitoring::SetHooks({});
    engine_ = std::make_unique<Monitoring>(*queue_, slots_, db_.get());
  }
  void TearDown() override {
    ServeBehaviourReports(nullptr, nullptr);
    engine_.reset();
    MessagesTest::TearDown();
  }
  void Store(std::vector<BehaviourEvent> batch) {
    sb_data_layer data(db_->db());
    sb_manager store(&data, &MonitoringLayer());
    store.analyze(&batch, cache_, 1000);
  }
  CallbackSlots slots_;
  std::unique_ptr<Monitoring> engine_;
  sb_manager::cache_t cache_{&MonitoringLayer()};
};

TEST_F(StoreReaders, RecentProgramsAreTheUnwrittenOnesThenTheLatestStored) {
  BehaviourEvent start = Ev(11, {3002}, 0, "C:\\gone-unwritten.exe");
  start.time = start.process_start;
  BehaviourEvent kept = Ev(12, {3002}, 0, "C:\\kept.exe");
  kept.time = kept.process_start;
  BehaviourEvent newer = Ev(13, {3002}, 0, "C:\\newer.exe");
  newer.time = newer.process_start;
  Store({start, Ev(11, {3003}, 20000, ""), kept, Ev(12, {1500}, 20001, "C:\\doc.txt"), newer,
         Ev(13, {1501}, 20002, "")});

  IMonitoringCalls* seam = GetMonitoringCalls();
  ASSERT_NE(seam, nullptr);
  std::vector<std::string> paths;
  ASSERT_TRUE(seam->GetRecentProcessFiles(&paths));
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 3, paths.end()),
            (std::vector<std::string>{"C:\\gone-unwritten.exe", "C:\\newer.exe", "C:\\kept.exe"}));
}

TEST_F(StoreReaders, TheDataRequestsQueriesAnswerFromTheStore) {
  EXPECT_FALSE(GetBehaviourStoreCalls().find_file_names) << "nothing before the engine serves it";
  BehaviourEvent a = Ev(31, {3002}, 0, "C:\\a.exe");
  a.time = a.process_start;
  BehaviourEvent b = Ev(32, {3002}, 0, "C:\\bb.exe");
  b.time = b.process_start;
  Store({a, Ev(31, {1500}, 40000, "C:\\shared.txt"), b, Ev(32, {3001}, 40500, "C:\\m.dll"),
         Ev(32, {1500}, 41000, "C:\\shared.txt"), Ev(32, {1501}, 42000, "")});
  const std::u16string path = db_->path();
  ServeBehaviourReports(engine_.get(), &path);
  const BehaviourStoreCalls calls = GetBehaviourStoreCalls();
  ASSERT_TRUE(calls.find_file_names && calls.find_process_and_events_info &&
              calls.match_signature_table);

  const std::vector<BehaviourReport> reports =
      calls.find_process_and_events_info(*db_, 10, 1024, 3000, 3999);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].process_id, 32) << "newest first";
  EXPECT_EQ(reports[0].start_time, 32000);
  EXPECT_EQ(reports[0].image_name, "C:\\bb.exe");
  EXPECT_EQ(reports[0].latest_event, 42000);
  ASSERT_EQ(reports[0].events.size(), 4u);
  EXPECT_EQ(reports[0].events[0].rule_id, 3002);
  EXPECT_EQ(reports[0].events[1].rule_id, 3001);
  EXPECT_EQ(reports[0].events[2].rule_id, 1500);
  EXPECT_EQ(reports[0].events[1].record.size(), FileSignature::kSize);
  EXPECT_FALSE(calls.match_signature_table(reports[0].events[1])) << "no table loaded";
  EXPECT_EQ(calls.find_process_and_events_info(*db_, 1, 1024, 3000, 3999).size(), 1u);

  std::vector<uint8_t> record(FileSignature::kSize, 0);
  std::memset(record.data(), static_cast<int>(std::string("C:\\shared.txt").size()), 16);
  EXPECT_EQ(calls.find_file_names(*db_, record, 10), std::vector<std::string>{"C:\\shared.txt"});
}

TEST_F(StoreReaders, TheReportRetrieverCarriesAStoredProcesssRuleIdsAndTimes) {
  BehaviourEvent start = Ev(21, {3002}, 0, "C:\\p.exe");
  start.time = start.process_start;
  Store({start, Ev(21, {3001}, 21500, "C:\\m.dll"), Ev(21, {1200, 1100}, 150000, "C:\\f.txt"),
         Ev(21, {3001}, 150001, "C:\\m.dll")});
  const std::u16string path = db_->path();
  ServeBehaviourReports(engine_.get(), &path);
  char key[64];
  std::snprintf(key, sizeof key, "2:%X:%llX:%X", 21u, 21000ull,
                static_cast<unsigned>(MonitoringLayer().get_revision()));
  auto r = CreateContentRetriever(1, key);
  ASSERT_TRUE(r && r->IsAvailable());
  const auto& bytes = static_cast<sreport_data_content_retriever&>(*r).encoded();
  const std::string decoded = msgtest::PythonXdr(R"PY(
import sys
d = bytes.fromhex(sys.argv[1]); at = 0
def word():
    global at
    at += 4
    return int.from_bytes(d[at - 4:at], 'big', signed=True)
print('kind', word())
for i in range(word()):
    first, second, kind = word(), word(), word()
    line = [first, second, kind]
    if kind == 4: word()
    if kind == 6:
        for k in range(4):
            if word(): at += 16
        n = int.from_bytes(d[at:at + 4], 'little'); at += 4
        line.append(n)
        if word(): at += 320
        at += 8
    print(*line)
)PY",
                                                 bytes);
  // The start at 21 s, the module 0.5 s later, the rule event 128.5 s
  // after that; the module's second load is no new record. Details carry
  // the name hash of each file.
  const std::string head = "kind 4\n0 3002 6 ";
  ASSERT_EQ(decoded.substr(0, head.size()), head) << decoded;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = decoded.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(decoded.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u) << decoded;
  EXPECT_EQ(lines[2].substr(0, 9), "0 3001 6 ");
  EXPECT_EQ(lines[3].substr(0, 10), "10 1100 6 ") << "over 120 s: the code adds 10";
  EXPECT_EQ(lines[4], "2 1200 4") << "the record's second value points at its first item";
}

}  // namespace
