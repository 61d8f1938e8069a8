// The driver's event records through the rule walk: detections, untrusted
// programs and network threats as the message documents the monitoring
// handler gets (command 46), the behaviour events queued for the store,
// request answers, malformed records, the queue's limit and the start-up
// modules. Records are written by the stand-in's own encoder.
#include "service/monitoring/monitoring_events.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/common/xdr_writer.h"
#include "platform/base/utf.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/frame/lifecycle/event_messages.h"
#include "service/frame/messages/queue_store.h"
#include "tests/support/log.h"
#include "tests/support/temp.h"

namespace {

using vyk::peers::XdrWriter;

struct Posted {
  int32_t id;
  int32_t kind = -1;
  std::string xml;
  std::unique_ptr<AVDetectReport> report;
};

class FakeHost : public EventHost {
 public:
  void OnDriverRequestAnswer(uint64_t number) override { answers.push_back(number); }
  void CallThreadCallback(uint32_t tid, AVDetectReport* report) override {
    auto it = callbacks.find(tid);
    if (it != callbacks.end()) it->second(report);
  }

  bool GetScanContext(uint32_t tid, ScanDescriptor* out) override {
    auto it = contexts.find(tid);
    if (it == contexts.end()) return false;
    *out = it->second;
    return true;
  }
  int32_t GetProtectionLevel() override { return 2; }
  int64_t StartTime() override { return 1700000000000; }
  bool PostCommand(int32_t id, CommandData* record) override {
    Posted p;
    p.id = id;
    if (record && id == QCMD_ADD_EVENT_MESSAGE) {
      std::unique_ptr<EventMessageData> e(TakeEventMessageData(record));
      p.kind = e->kind;
      p.xml = e->content;
      p.report = std::move(e->report);
    }
    if (record) FreeCommandData(record);
    posted.push_back(std::move(p));
    return true;
  }
  std::pair<std::u16string, std::u16string> FindMountedSnapshot(
      const std::u16string& path) override {
    if (path.rfind(u"\\Device\\Snap\\", 0) == 0) return {u"{snapprov}", u"7"};
    return {};
  }

  std::vector<uint64_t> answers;
  std::map<uint32_t, std::function<bool(AVDetectReport*)>> callbacks;
  std::map<uint32_t, ScanDescriptor> contexts;
  std::vector<Posted> posted;
};

// A record as the driver writes it: the acting process A and the object B
// with their digests, and the rules it matched.
struct Event {
  int64_t pid = 100, tid = 200, start = 133000000000000000, time = 133000000010000000;
  std::u16string a = u"\\Device\\HarddiskVolume1\\Users\\u\\writer.exe";
  std::u16string b = u"\\Device\\HarddiskVolume1\\Users\\u\\test.com";
  std::vector<int32_t> b_digest = {1, 2, 3, 4};
  int32_t type = 2, accuracy = 3;
  std::string name = "Trojan.Test";
  std::vector<int32_t> rules = {10201};

  std::vector<uint8_t> bytes() const {
    XdrWriter w;
    w.put_int(2);
    w.param_hyper(2, time);
    w.param_hyper(3, pid);
    w.param_hyper(4, tid);
    w.param_hyper(7, start);
    w.param_units(6, a);
    w.param_ints(8, {9, 9, 9, 9});
    w.param_units(35, b);
    w.param_ints(36, b_digest);
    w.param_int(41, type);
    w.param_int(42, accuracy);
    w.param_text(43, name);
    w.param_units(44, b);
    w.param_ints(-1, rules);
    return w.bytes();
  }
};

class MonitoringEventsTest : public ::testing::Test {
 protected:
  FakeHost host_;
  MonitoringEvents events_{host_};

  void Emit(const std::vector<uint8_t>& bytes) {
    EXPECT_FALSE(events_.OnRecord(bytes.data(), uint32_t(bytes.size())));
  }
  std::vector<Posted*> Messages() {
    std::vector<Posted*> out;
    for (auto& p : host_.posted)
      if (p.id == QCMD_ADD_EVENT_MESSAGE) out.push_back(&p);
    return out;
  }
  static bool Has(const std::string& xml, const std::string& part) {
    return xml.find(part) != std::string::npos;
  }
};

TEST_F(MonitoringEventsTest, ADetectionBecomesOneRealTimeMessage) {
  Event e;
  Emit(e.bytes());
  auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]->kind, 0);
  ASSERT_TRUE(m[0]->report);
  const AVDetectReport& r = *m[0]->report;
  EXPECT_EQ(r.file, e.b);
  EXPECT_EQ(r.type, u"Trojan");
  EXPECT_EQ(r.id, u"Trojan.Test");
  EXPECT_EQ(r.accuracy, u"Exactly identified");
  EXPECT_TRUE(r.realtime_scan);
  EXPECT_EQ(r.first_accessing_process_image, e.a);
  EXPECT_EQ(r.last_accessing_process_image, e.a);
  EXPECT_EQ(r.object, e.b);
  ASSERT_EQ(r.scan_descriptors.size(), 1u);
  EXPECT_EQ(r.scan_descriptors[0].kind, 0);
  EXPECT_EQ(r.scan_descriptors[0].level, 2);
  EXPECT_EQ(r.scan_descriptors[0].start, 1700000000000);
  EXPECT_GT(r.scan_descriptors[0].on, 1700000000000);
  EXPECT_TRUE(Has(m[0]->xml, "<RealtimeScan>")) << m[0]->xml;
  EXPECT_TRUE(Has(m[0]->xml, "<Scan Level=\"2\"")) << m[0]->xml;

  // The behaviour event: no process, the object as its file, rule 3005.
  auto queued = events_.queue().Take(10);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].rules, std::vector<int32_t>{3005});
  EXPECT_EQ(queued[0].pid, 0);
  EXPECT_EQ(queued[0].time, e.time);
  EXPECT_EQ(queued[0].path, vyk::u8(e.b));
  const auto [name, folder] = MakePathKey(e.b);
  EXPECT_EQ(queued[0].signature.word(4), name);
  EXPECT_EQ(queued[0].signature.word(5), folder);
}

TEST_F(MonitoringEventsTest, RulesAsATableOfCases) {
  struct Case {
    const char* what;
    std::vector<int32_t> rules;
    int32_t type;
    size_t messages;
    std::vector<std::string> parts;  // in the first message
    const char* log;
  } cases[] = {
      {"type 27: no type text, the full-scan mark",
       {10219},
       27,
       1,
       {"<Type>\n\n</Type>", "<FullScan>"},
       "Full scan detected malware"},
      {"type 1 is skipped", {10219}, 1, 0, {}, "skip 10219: file `"},
      {"type -1 is skipped", {10250}, -1, 0, {}, "skip 10250"},
      {"untrusted program", {10000}, 2, 1, {"<NotTrusted>", "test.com"}, nullptr},
      {"two network threats", {10301, 10302}, 2, 2, {"<NetworkThreat>"}, nullptr},
      {"unknown rule", {777}, 2, 0, {}, "unknown rule 777"},
      {"a policy rule only queues", {1001}, 2, 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    host_.posted.clear();
    vyk::test::LogCapture log;
    Event e;
    e.rules = c.rules;
    e.type = c.type;
    Emit(e.bytes());
    auto m = Messages();
    ASSERT_EQ(m.size(), c.messages) << c.what;
    for (const std::string& part : c.parts)
      EXPECT_TRUE(Has(m[0]->xml, part)) << c.what << ": " << m[0]->xml;
    if (c.log) {
      EXPECT_TRUE(log.has("Monitoring::EventDataCallback", c.log)) << c.what;
    }
  }
}

TEST_F(MonitoringEventsTest, NetworkThreatsNameTheRemoteAddressAndDirection) {
  XdrWriter w;
  w.put_int(4);
  w.param_units(6, u"\\Device\\HarddiskVolume1\\app.exe");
  w.put_int(59);  // four bytes, each an XDR unit
  w.put_int(3);
  for (int b : {10, 1, 2, 3}) w.put_int(b);
  w.param_int(63, 8080);
  w.param_ints(-1, {10301, 10350});
  Emit(w.bytes());
  auto m = Messages();
  ASSERT_EQ(m.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m[i]->kind, 1);
    EXPECT_EQ(m[i]->report, nullptr);
    NetworkReport r;
    ASSERT_TRUE(r.load_xml(vyk::u16(m[i]->xml)));
    EXPECT_EQ(r.remote_ip, u"10.1.2.3");
    EXPECT_EQ(r.fid, u"100,CgECAw==");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].remote_port, 8080);
    EXPECT_EQ(r.events[0].direction, i == 0 ? 1 : 0);
    EXPECT_EQ(r.events[0].first_accessing_process_image, u"\\Device\\HarddiskVolume1\\app.exe");
  }
}

TEST_F(MonitoringEventsTest, AGenericNameDependsOnTheContentOnly) {
  std::u16string first_id;
  for (const char16_t* path : {u"\\Device\\HarddiskVolume1\\a\\x.exe", u"C:\\elsewhere\\y.dll"}) {
    host_.posted.clear();
    Event e;
    e.rules = {10207};
    e.b = path;
    Emit(e.bytes());
    auto m = Messages();
    ASSERT_EQ(m.size(), 1u);
    const std::u16string id = m[0]->report->id;
    EXPECT_EQ(id.rfind(u"W64/RCP_Generic.A!", 0), 0u) << vyk::u8(id);
    EXPECT_EQ(m[0]->report->type, u"Generic malware");
    EXPECT_EQ(m[0]->report->accuracy, u"Identified by matching");
    EXPECT_FALSE(m[0]->report->fid.empty());
    EXPECT_TRUE(m[0]->report->scan_descriptors.at(0).black_list);
    if (first_id.empty()) first_id = id;
    EXPECT_EQ(id, first_id);
    EXPECT_EQ(events_.queue().Take(10).at(0).rules, std::vector<int32_t>{3008});
  }
  // Without a digest the object is not a valid path: skipped.
  host_.posted.clear();
  Event e;
  e.rules = {10226};
  e.b_digest = {};
  Emit(e.bytes());
  EXPECT_TRUE(Messages().empty());
  FileSignature s;
  s.slot(0)[0] = 1;
  EXPECT_EQ(MonitoringEvents::GeneratedName(10227, s).substr(0, 18), "W64/RCP_Generic.B!");
  EXPECT_EQ(MonitoringEvents::GeneratedName(10216, s), "");
}

TEST_F(MonitoringEventsTest, ScanThreadsCallbacksAndSnapshots) {
  // A full scan's thread: its context, and its callback sees the report.
  host_.contexts[200] = ScanDescriptor{3, 3, 1700000005000, 0, false};
  host_.callbacks[200] = [](AVDetectReport* r) {
    r->full_scan = true;
    return true;
  };
  Event e;
  Emit(e.bytes());
  auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(m[0]->report->realtime_scan);
  EXPECT_TRUE(Has(m[0]->xml, "Start=\"1700000005000\" Type=\"d\"")) << m[0]->xml;

  // A callback that suppresses: no message, the event is still queued.
  host_.posted.clear();
  events_.queue().Take(100);
  host_.callbacks[200] = [](AVDetectReport* r) {
    r->suppress = true;
    return true;
  };
  Emit(e.bytes());
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(events_.queue().size(), 1u);

  // Outside a scan, inside a mounted snapshot.
  host_.posted.clear();
  host_.contexts.clear();
  host_.callbacks.clear();
  e.b = u"\\Device\\Snap\\x.exe";
  Emit(e.bytes());
  m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0]->report->on_snapshot);
  EXPECT_FALSE(m[0]->report->realtime_scan);
  EXPECT_EQ(m[0]->report->snapshot_provider, u"{snapprov}");
  EXPECT_EQ(m[0]->report->scan_descriptors.at(0).kind, 4);
}

TEST_F(MonitoringEventsTest, RequestAnswersAndMalformedRecords) {
  // -3 with rules: only the answer.
  XdrWriter w;
  w.put_int(1);
  w.param_ints(-1, {10201});
  w.param_hyper(-3, 42);
  Emit(w.bytes());
  EXPECT_EQ(host_.answers, std::vector<uint64_t>{42});
  EXPECT_TRUE(host_.posted.empty());

  // A value of the wrong type is logged and the rest is used.
  {
    vyk::test::LogCapture log;
    Event e;
    std::vector<uint8_t> bytes = e.bytes();
    XdrWriter bad;
    bad.param_text(41, "two");
    bytes.insert(bytes.begin() + 4, bad.bytes().begin(), bad.bytes().end());
    Emit(bytes);
    EXPECT_TRUE(log.has("Monitoring::EventDataCallback", "param 41: format parsing error"));
    EXPECT_EQ(Messages().size(), 1u);
  }
  // A value that claims more than the record holds: the record is skipped.
  {
    host_.posted.clear();
    vyk::test::LogCapture log;
    std::vector<uint8_t> bytes = Event{}.bytes();
    XdrWriter tail;
    tail.put_int(35);
    tail.put_int(12);
    tail.put_int(1000000);
    bytes.insert(bytes.end(), tail.bytes().begin(), tail.bytes().end());
    Emit(bytes);
    EXPECT_TRUE(log.has("Monitoring::EventDataCallback", "param 35: cannot be decoded"));
    EXPECT_TRUE(host_.posted.empty());
    Emit({0, 0});
  }
}

TEST_F(MonitoringEventsTest, TheQueueDropsPastItsLimitAndLogsOncePerOverflow) {
  vyk::test::LogCapture log;
  EventQueue q;
  for (size_t i = 0; i < EventQueue::kLimit; ++i) ASSERT_TRUE(q.Push({}));
  EXPECT_FALSE(q.Push({}));
  EXPECT_FALSE(q.Push({}));
  EXPECT_EQ(log.count("exceed 50000 events, some are lost"), 1);
  EXPECT_EQ(q.Take(1000).size(), 1000u);
  EXPECT_TRUE(q.Push({}));
  for (int i = 0; i < 1000; ++i) q.Push({});
  EXPECT_EQ(log.count("exceed 50000 events, some are lost"), 2);
  EXPECT_EQ(q.Take(1000).size(), 1000u);
  EXPECT_EQ(q.size(), EventQueue::kLimit - 1000);
}

TEST_F(MonitoringEventsTest, StartupModulesAreCountedUpToTheLimit) {
  vyk::test::TempDir dir("vyk-startup");
  std::unique_ptr<DBHandler> db =
      dbtest::OpenServiceDatabase(vyk::u16((dir.path() / "db").string()));
  ASSERT_TRUE(db);
  auto module = [](int32_t digest) {
    Event e;
    e.rules = {3001};
    e.b_digest = {digest, 0, 0, 0};
    return e.bytes();
  };
  // Counting off (a user was logged on at start, or limit 0).
  for (bool no_user : {false, true}) {
    events_.startup_modules().Load(no_user ? 0 : 3, no_user, db.get());
    Emit(module(1));
    for (auto& p : host_.posted) EXPECT_NE(p.id, QCMD_SAVE_STARTUP_SIGNATURES);
    EXPECT_EQ(events_.queue().Take(10).at(0).rules, std::vector<int32_t>{3001});
  }
  events_.startup_modules().Load(3, true, db.get());
  for (int32_t d : {1, 2, 1, 3}) Emit(module(d));
  auto queued = events_.queue().Take(10);
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].rules, (std::vector<int32_t>{3001, 3010}));
  EXPECT_EQ(queued[1].rules, (std::vector<int32_t>{3001, 3010}));
  EXPECT_EQ(queued[2].rules, std::vector<int32_t>{3001});
  EXPECT_EQ(queued[3].rules, std::vector<int32_t>{3001}) << "past the limit: not counted";
  int saves = 0;
  for (auto& p : host_.posted) saves += p.id == QCMD_SAVE_STARTUP_SIGNATURES;
  EXPECT_EQ(saves, 1);
  events_.startup_modules().Save(*db);
  std::vector<int32_t> stored;
  GetFirstStartupModulesSignatures(*db, &stored);
  EXPECT_EQ(stored.size(), 2u);
  // The next start with no user loads them as saved: not new again.
  MonitoringEvents again(host_);
  again.startup_modules().Load(3, true, db.get());
  const auto bytes = module(2);
  again.OnRecord(bytes.data(), uint32_t(bytes.size()));
  EXPECT_EQ(again.queue().Take(1).at(0).rules, std::vector<int32_t>{3001});
}

TEST_F(MonitoringEventsTest, AntivirusNotices) {
  EXPECT_EQ(events_.AVDetect(u""), 0);
  EXPECT_EQ(events_.AVDetect(u"C:\\Users\\u\\b.exe"), 1);
  EXPECT_EQ(events_.AVDetect(u"\\Device\\Snap\\c.exe"), 1);
  auto m = Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]->report->id, u"AVDetect");
  EXPECT_TRUE(m[0]->report->realtime_scan);
  EXPECT_TRUE(Has(m[0]->xml, "Type=\"r\""));
  EXPECT_TRUE(m[1]->report->on_snapshot);
  EXPECT_TRUE(Has(m[1]->xml, "Type=\"s\"")) << m[1]->xml;
}

}  // namespace
