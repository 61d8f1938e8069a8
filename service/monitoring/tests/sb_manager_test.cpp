// What the behaviour store records of event sequences, on a real service
// database, with a monitoring layer of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "platform/base/le.h"
#include "service/frame/db/sqlite_db.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/monitoring/sb_manager.h"
#include "service/monitoring/signature_table.h"

namespace {

constexpr int64_t kEpoch = 116444736000000000;  // FILETIME of 1970
int64_t Ft(int64_t ms) { return kEpoch + ms * 10000; }
int64_t StartOf(int64_t pid) { return Ft(1000 * pid); }

FileSignature Sig(uint8_t digest) {
  FileSignature s;
  std::memset(s.slot(0), digest, 16);
  return s;
}
const FileSignature kTrusted = Sig(0xAA);  // in the signature table
const FileSignature kOther = Sig(0xBB);

BehaviourEvent Ev(int64_t pid, std::vector<int32_t> rules, int64_t ms, std::string path = "",
                  FileSignature sig = {}) {
  BehaviourEvent e;
  e.pid = pid;
  e.process_start = StartOf(pid);
  e.rules = std::move(rules);
  e.time = Ft(ms);
  e.path = std::move(path);
  e.signature = sig;
  return e;
}
BehaviourEvent Start(int64_t pid, std::string image, FileSignature sig) {
  BehaviourEvent e = Ev(pid, {3002}, 0, std::move(image), sig);
  e.time = e.process_start;
  return e;
}

// The core driver's process table of the test.
struct FakeDriver {
  std::map<ProcessKey, std::pair<std::u16string, uint32_t>> running;  // path (with NUL), flags
  int queries = 0, lists = 0;
  ProcessDriver calls() {
    ProcessDriver d;
    d.list = [this](ProcessKey* array, uint32_t* count) {
      ++lists;
      uint32_t i = 0;
      for (const auto& [key, v] : running)
        if (i < *count) array[i++] = key;
      *count = static_cast<uint32_t>(running.size());
      return true;
    };
    d.query = [this](uint32_t pl, uint32_t ph, uint32_t sl, uint32_t sh, char16_t* path,
                     uint32_t* size, uint32_t* flags, uint32_t, uint8_t* d1, uint8_t*, uint8_t*,
                     uint8_t*) {
      ++queries;
      const ProcessKey key{static_cast<int64_t>(uint64_t{ph} << 32 | pl),
                           static_cast<int64_t>(uint64_t{sh} << 32 | sl)};
      auto it = running.find(key);
      if (it == running.end()) return false;
      const std::u16string& p = it->second.first;
      *size = static_cast<uint32_t>(p.size() * 2);
      std::memcpy(path, p.data(), p.size() * 2);
      *flags = it->second.second;
      std::memset(d1, 0x5C, 16);
      return true;
    };
    return d;
  }
};

class StoreTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    handler_ = dbtest::OpenServiceDatabase(path16("s.rdb"));
    ASSERT_TRUE(handler_);
    data_ = std::make_unique<sb_data_layer>(handler_->db());
    layer_p_ = std::make_unique<sb_monitoring_layer>();
    manager_ = std::make_unique<sb_manager>(data_.get(), &layer());
    cache_ = std::make_unique<sb_manager::cache_t>(&layer());
    layer().set_revision(1);
    std::vector<uint8_t> key(kTrusted.slot(0), kTrusted.slot(0) + 16);
    std::vector<uint8_t> table(4096);
    table.resize(BuildSignatureTable(table.data(), table.size(), 16, 1, key.data()));
    layer().set_signature_table(std::move(table), u"1:0");
    layer().set_process_driver(driver_.calls());
  }
  uint32_t Run(std::vector<BehaviourEvent> batch, int limit = 1000) {
    return manager_->analyze(&batch, *cache_, limit);
  }
  SQLiteDB& db() { return *handler_->db(); }
  sb_monitoring_layer& layer() { return *layer_p_; }
  // Every event row: "pid <rules> @ms file".
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    SQLiteQuery q = db().execQuery(
        "SELECT p.os_pid, e.rule_id, e.triggered_on, ifnull(f.filename, '-') FROM sb_event e "
        "JOIN sb_process p ON p.id = e.process_id LEFT JOIN sb_file f ON f.id = e.file_id "
        "ORDER BY e.id;");
    for (; !q.eof(); q.nextRow()) {
      int size = 0;
      const unsigned char* blob = q.getBlobField(1, size);
      std::vector<int32_t> rules;
      for (int i = 0; i + 4 <= size; i += 4)
        rules.push_back(static_cast<int32_t>(vyk::le32(blob + i)));
      out.push_back(std::to_string(q.getInt64Field(0)) + " " + RuleListText(rules) + " @" +
                    std::to_string(q.getInt64Field(2)) + " " + q.getStringField(3));
    }
    return out;
  }
  // Every process row: "pid/revision image".
  std::vector<std::string> Processes() {
    std::vector<std::string> out;
    SQLiteQuery q = db().execQuery(
        "SELECT p.os_pid, p.revision, f.filename FROM sb_process p JOIN sb_file f ON f.id = "
        "p.file_id ORDER BY p.id;");
    for (; !q.eof(); q.nextRow())
      out.push_back(std::to_string(q.getInt64Field(0)) + "/" + std::to_string(q.getIntField(1)) +
                    " " + q.getStringField(2));
    return out;
  }
  int Dangling() {
    return db().execScalar(
        "SELECT count(*) FROM sb_event WHERE process_id NOT IN (SELECT id FROM sb_process) OR "
        "(file_id IS NOT NULL AND file_id NOT IN (SELECT id FROM sb_file));");
  }

  std::unique_ptr<DBHandler> handler_;
  std::unique_ptr<sb_data_layer> data_;
  std::unique_ptr<sb_monitoring_layer> layer_p_;
  FakeDriver driver_;
  std::unique_ptr<sb_manager> manager_;
  std::unique_ptr<sb_manager::cache_t> cache_;
};

TEST_F(StoreTest, EventSequencesWriteTheRowsTheyShould) {
  struct Case {
    const char* name;
    std::vector<BehaviourEvent> events;
    int limit;
    uint32_t counted;
    std::vector<std::string> processes, rows;
    std::string log;                    // a line that must be there
    std::vector<std::string> recent{};  // programs that ended unwritten
  };
  const Case cases[] = {
      {"a start alone is only remembered", {Start(1, "C:\\p.exe", kOther)}, 1000, 1, {}, {}, ""},
      {"an exit of a process never written: its image joins the recent files",
       {Start(1, "C:\\p.exe", kOther), Ev(1, {3003}, 9)},
       1000,
       2,
       {},
       {},
       "",
       {"C:\\p.exe"}},
      {"an unknown store code is dropped",
       {Ev(1, {3004}, 1)},
       1000,
       0,
       {},
       {},
       "sb_manager::cache_t::analyze: skip unknown R3004 for PID 1"},
      {"a detection of an unknown process writes its process and start first",
       {Ev(1, {3005, 10205}, 5, "C:\\bad.exe", kOther)},
       1000,
       1,
       {"1/1 C:\\bad.exe"},
       {"1 <3002> @1000 C:\\bad.exe", "1 <3005, 10205> @5 C:\\bad.exe"},
       ""},
      {"a held process is released by a module that does not match",
       {Start(1, "C:\\p.exe", kTrusted), Ev(1, {1500}, 2, "C:\\doc.txt", kOther),
        Ev(1, {3001}, 3, "C:\\t.dll", kTrusted), Ev(1, {1501}, 4, "C:\\x.txt", kOther),
        Ev(1, {3001}, 5, "C:\\u.dll", kOther), Ev(1, {1600}, 6, "C:\\y.txt", kOther)},
       1000,
       4,
       {"1/1 C:\\p.exe"},
       {"1 <3002> @1000 C:\\p.exe", "1 <3001> @3 C:\\t.dll", "1 <3001> @5 C:\\u.dll",
        "1 <1500> @2 C:\\doc.txt", "1 <1501> @4 C:\\x.txt", "1 <1600> @6 C:\\y.txt"},
       ""},
      {"a limit of 2 bounds the modules and the events",
       {Start(1, "C:\\p.exe", kOther), Ev(1, {3001}, 1, "C:\\a.dll", Sig(1)),
        Ev(1, {3001}, 2, "C:\\b.dll", Sig(2)), Ev(1, {3001}, 3, "C:\\c.dll", Sig(3)),
        Ev(1, {1001}, 4), Ev(1, {1002}, 5), Ev(1, {1003}, 6), Ev(1, {1004}, 7)},
       2,
       6,
       {"1/1 C:\\p.exe"},
       {"1 <3002> @1000 C:\\p.exe", "1 <3001> @1 C:\\a.dll", "1 <3001> @2 C:\\b.dll",
        "1 <1001> @4 -", "1 <1002> @5 -", "1 <1003> @6 -"},
       "sb_manager::suspicious_event: ignore R<1004> for PID 1"},
      {"a negative limit records nothing",
       {Start(1, "C:\\p.exe", kOther), Ev(1, {3001}, 1, "C:\\a.dll", Sig(1)), Ev(1, {1001}, 4)},
       -1,
       1,
       {},
       {},
       "sb_manager::cache_t::module_load: skip module for PID 1: C:\\a.dll"},
      {"a process held until its exit leaves nothing",
       {Start(1, "C:\\p.exe", kTrusted), Ev(1, {3001}, 1, "C:\\t.dll", kTrusted),
        Ev(1, {1500}, 2, "C:\\doc.txt", kOther), Ev(1, {3003}, 3)},
       1000,
       3,
       {},
       {},
       "",
       {"C:\\p.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    manager_.reset();
    data_.reset();
    handler_.reset();
    TearDown();
    SetUp();
    vyk::test::LogCapture log;
    EXPECT_EQ(Run(c.events, c.limit), c.counted);
    EXPECT_EQ(Processes(), c.processes);
    EXPECT_EQ(Rows(), c.rows);
    if (!c.log.empty()) {
      const std::vector<std::string> lines = log.texts();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end()) << c.log;
    }
    std::vector<std::string> recent;
    layer().get_recent_files(&recent);
    EXPECT_EQ(recent, c.recent);
  }
}

TEST_F(StoreTest, ABatchLogsItsCountAndAFailingEventLosesOnlyItself) {
  db().execDML(
      "CREATE TRIGGER boom BEFORE INSERT ON sb_event WHEN NEW.triggered_on = 777 "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  vyk::test::LogCapture log;
  EXPECT_EQ(Run({Start(1, "C:\\p.exe", kOther), Ev(1, {1500}, 777, "C:\\f.txt", kOther),
                 Ev(1, {1501}, 8, "C:\\f.txt", kOther)}),
            2u);
  EXPECT_TRUE(log.has("sb_manager::analyze", "skip R<1500> for PID 1: "));
  EXPECT_TRUE(log.has("sb_manager::analyze", "processed 2 of 3"));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1 <3002> @1000 C:\\p.exe", "1 <1501> @8 C:\\f.txt"}))
      << "the failed event's process and first rows came again with the next";
  EXPECT_EQ(Processes(), std::vector<std::string>{"1/1 C:\\p.exe"});
  EXPECT_EQ(Dangling(), 0);

  // An event that writes its own row only fails by itself too.
  EXPECT_EQ(Run({Ev(1, {1502}, 777, "C:\\f.txt", kOther), Ev(1, {1503}, 9, "C:\\f.txt", kOther)}),
            1u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1 <3002> @1000 C:\\p.exe", "1 <1501> @8 C:\\f.txt",
                                              "1 <1503> @9 C:\\f.txt"}));
}

TEST_F(StoreTest, ANewPolicyRevisionPrecedesTheNextEventWithItsCode) {
  Run({Start(1, "C:\\p.exe", kOther), Ev(1, {3001}, 1, "C:\\a.dll", Sig(1)), Ev(1, {1001}, 2)});
  layer().set_revision(2);
  Run({Ev(1, {3001}, 3, "C:\\pending.dll", Sig(2)), Ev(1, {1002}, 4)});
  layer().set_revision(3);
  Run({Ev(1, {3001}, 5, "C:\\dropped.dll", Sig(3))});
  layer().set_revision(4);
  Run({Ev(1, {1003}, 6)});
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1 <3002> @1000 C:\\p.exe", "1 <3001> @1 C:\\a.dll",
                                              "1 <1001> @2 -", "1 <3007> @4 -",
                                              "1 <3001> @3 C:\\pending.dll", "1 <1002> @4 -",
                                              "1 <3007> @6 -", "1 <1003> @6 -"}))
      << "the process keeps its row; work pending at a change goes";
}

TEST_F(StoreTest, AProcessFirstSeenAfterItsStartIsAskedOfTheDriverOnce) {
  driver_.running[{5, StartOf(5)}] = {std::u16string(u"\\Device\\HarddiskVolume1\\q.exe\0", 30),
                                      0xFFFFFFFFu};
  vyk::test::LogCapture log;
  Run({Ev(5, {1500}, 10, "C:\\f.txt", kOther), Ev(5, {1501}, 11), Ev(6, {1500}, 12),
       Ev(6, {1501}, 13)});
  EXPECT_EQ(Processes(), std::vector<std::string>{"5/1 \\Device\\HarddiskVolume1\\q.exe"})
      << "the driver's path without its terminator";
  EXPECT_EQ(Rows(), (std::vector<std::string>{"5 <3006> @10 \\Device\\HarddiskVolume1\\q.exe",
                                              "5 <1500> @10 C:\\f.txt", "5 <1501> @11 -"}));
  EXPECT_EQ(driver_.queries, 2) << "one for 5, one for 6";
  EXPECT_EQ(log.count("cannot get info for PID 6, skip R<1500> at "), 1);
  EXPECT_EQ(log.count("cannot get info for PID 6"), 1);

  std::string name;
  FileSignature image;
  ASSERT_NE(data_->find_process_image(5, 5000, 1, &name, &image), -1);
  const auto [name_hash, folder_hash] = MakePathKey(u"C:\\q.exe");
  EXPECT_EQ(image.word(4), name_hash) << "the same name hash as the file named by an event";
  EXPECT_EQ(image.word(5), folder_hash);
  EXPECT_EQ(image.word(6), 1u) << "flags -1 become 1";
  EXPECT_EQ(image.slot(0)[0], 0x5C);
}

TEST_F(StoreTest, TheCacheForgetsProcessesTheDriverNoLongerRuns) {
  driver_.running[{1, StartOf(1)}] = {u"C:\\a.exe", 0};
  Run({Start(1, "C:\\a.exe", kOther), Start(2, "C:\\b.exe", kOther),
       Ev(2, {3001}, 1, "C:\\m.dll", Sig(1))});
  ASSERT_EQ(cache_->process_count(), 2u);
  ASSERT_EQ(cache_->file_count(), 3u);
  vyk::test::LogCapture log;
  cache_->expire(0);
  EXPECT_EQ(cache_->process_count(), 1u);
  EXPECT_TRUE(log.has("sb_manager::cache_t::expire", "reduced process cache from 2 to 1"));
  EXPECT_EQ(cache_->file_count(), 1u) << "only the running process's image is still used";
  EXPECT_TRUE(log.has("sb_manager::cache_t::expire", "reduced file cache from 3 to 1"));
  cache_->expire(3600000);
  EXPECT_EQ(cache_->file_count(), 1u);

  layer().set_process_driver({});
  cache_->expire(0);
  EXPECT_EQ(cache_->process_count(), 1u) << "a driver that cannot tell changes nothing";
}

TEST_F(StoreTest, ExpiryBoundsTheTablesAndLaterRowsNameOnlyRowsThatExist) {
  for (int64_t pid = 1; pid <= 4; ++pid) {
    driver_.running[{pid, StartOf(pid)}] = {u"C:\\live.exe", 0};
    std::vector<BehaviourEvent> batch{Start(pid, "C:\\p" + std::to_string(pid) + ".exe", kOther)};
    for (int i = 0; i < 4; ++i)
      batch.push_back(
          Ev(pid, {1000 + i}, 10 * pid + i, "C:\\f" + std::to_string(i), Sig(uint8_t(i + 1))));
    Run(batch);
  }
  vyk::test::LogCapture log;
  manager_->expire(1, 2, 2, cache_.get());
  EXPECT_TRUE(log.has("sb_manager::expire", "removed 2 processes, "));
  EXPECT_LE(db().execScalar("SELECT count(*) FROM sb_process;"), 2);
  EXPECT_LE(db().execScalar(
                "SELECT max(n) FROM (SELECT count(*) AS n FROM sb_event GROUP BY process_id);"),
            2);
  EXPECT_EQ(Dangling(), 0);

  // Every process and file goes; the cached ids must not come back.
  manager_->expire(0, 0, 0, cache_.get());
  Run({Ev(1, {1100}, 99, "C:\\f0", Sig(1)), Ev(4, {1101}, 100, "C:\\f1", Sig(2))});
  EXPECT_EQ(Dangling(), 0);
  EXPECT_EQ(Rows(),
            (std::vector<std::string>{"1 <3006> @99 C:\\live.exe", "1 <1100> @99 C:\\f0",
                                      "4 <3006> @100 C:\\live.exe", "4 <1101> @100 C:\\f1"}));
}

TEST_F(StoreTest, TheReportQueryGetsStoreCodesUpToOneBelowItsLimit) {
  std::vector<BehaviourEvent> batch{Start(1, "C:\\p.exe", kOther)};
  for (int i = 0; i < 5; ++i)
    batch.push_back(Ev(1, {3005, 1000 + i}, i + 1, "C:\\f", Sig(uint8_t(i + 1))));
  Run(batch);
  std::vector<StoredEvent> out;
  manager_->find_events(1, 1000, 1, &out, 1);
  EXPECT_TRUE(out.empty());
  manager_->find_events(1, 1000, 1, &out, 4);
  EXPECT_EQ(out.size(), 3u);
  manager_->find_events(1, 1000, 2, &out, 100);
  EXPECT_TRUE(out.empty()) << "no process of that revision";
}

TEST(MonitoringLayerTest, RecentFilesKeepTheLatest500) {
  sb_monitoring_layer layer;
  EXPECT_FALSE(layer.add_recent_file(""));
  for (int i = 0; i <= 500; ++i) layer.add_recent_file("f" + std::to_string(i));
  std::vector<std::string> out{"mine"};
  layer.get_recent_files(&out);
  ASSERT_EQ(out.size(), 501u);
  EXPECT_EQ(out[0], "f1") << "the oldest went";
  EXPECT_EQ(out[499], "f500");
  EXPECT_EQ(out[500], "mine") << "inserted before what the list held";
}

TEST(MonitoringLayerTest, TheProcessListIsAskedAgainWhenTheFirstArrayWasTooSmall) {
  sb_monitoring_layer layer;
  std::vector<uint32_t> asked;
  uint32_t running = 150;
  ProcessDriver d;
  d.list = [&](ProcessKey* array, uint32_t* count) {
    asked.push_back(*count);
    for (uint32_t i = 0; i < std::min(*count, running); ++i) array[i] = {i + 1, 7};
    *count = running;
    return true;
  };
  layer.set_process_driver(d);
  std::vector<ProcessKey> out;
  ASSERT_TRUE(layer.get_running_processes(&out, 10));
  EXPECT_EQ(asked, (std::vector<uint32_t>{100, 600}));
  EXPECT_EQ(out.size(), 150u);
  EXPECT_EQ(out[149].pid, 150);

  asked.clear();
  d.list = [&](ProcessKey*, uint32_t* count) {
    asked.push_back(*count);
    *count = asked.size() == 1 ? 200 : 5000;
    return true;
  };
  layer.set_process_driver(d);
  vyk::test::LogCapture log;
  ASSERT_TRUE(layer.get_running_processes(&out, 0));
  EXPECT_EQ(out.size(), 800u);
  EXPECT_TRUE(log.has("sb_monitoring_layer::get_running_processes",
                      "too many processes running: allocated 800, requested 5000"));
  layer.set_process_driver({});
  EXPECT_FALSE(layer.get_running_processes(&out, 0));
}

}  // namespace
