// The behaviour store's SQL layer on a real service database.
#include <gtest/gtest.h>

#include <cstring>

#include "service/frame/db/sqlite_db.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/monitoring/sb_data_layer.h"

namespace {

constexpr int64_t kEpoch = 116444736000000000;  // FILETIME of 1970
int64_t Ft(int64_t ms) { return kEpoch + ms * 10000; }

FileSignature Sig(std::initializer_list<std::pair<size_t, uint8_t>> slots) {
  FileSignature s;
  for (auto [slot, byte] : slots) std::memset(s.slot(slot), byte, FileSignature::slot_size(slot));
  return s;
}

class DataLayerTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    handler_ = dbtest::OpenServiceDatabase(path16("s.rdb"));
    ASSERT_TRUE(handler_);
    layer_ = std::make_unique<sb_data_layer>(handler_->db());
  }
  SQLiteDB& db() { return *handler_->db(); }
  int Count(const char* table) {
    return db().execScalar((std::string("SELECT count(*) FROM ") + table + ";").c_str());
  }
  // A process with its image and events (rule lists at times in ms).
  int64_t Process(int64_t pid, int64_t start_ms, const std::string& image,
                  std::vector<std::pair<std::vector<int32_t>, int64_t>> events, int32_t rev = 1) {
    const int64_t f = layer_->insert_file({image, Sig({{0, 1}})}, Ft(0));
    const int64_t p = layer_->insert_process(pid, Ft(start_ms), rev, f);
    for (auto& [rules, at] : events) layer_->insert_event(p, rules, Ft(at), -1);
    return p;
  }
  std::unique_ptr<DBHandler> handler_;
  std::unique_ptr<sb_data_layer> layer_;
};

TEST_F(DataLayerTest, FileRowsKeepOnlyTheNonEmptySlotsAndAreFoundByThem) {
  const FileSignature none;
  const FileSignature some = Sig({{0, 0xA1}, {4, 0x04}, {7, 0x77}});
  FileSignature with_extra = some;  // slots 8 and 9 never reach the tables
  std::memset(with_extra.slot(8), 0xEE, 4);
  std::memset(with_extra.slot(9), 0xEE, 16);

  const int64_t a = layer_->insert_file({"C:\\a.exe", none}, Ft(10));
  const int64_t b = layer_->insert_file({"C:\\b.exe", with_extra}, Ft(20));
  EXPECT_EQ(db().execScalar("SELECT count(*) FROM sb_file WHERE sig0 IS NULL AND sig7 IS NULL;"),
            1);
  EXPECT_EQ(db().execScalar("SELECT length(sig7) FROM sb_file WHERE filename = 'C:\\b.exe';"), 320);
  EXPECT_EQ(db().execScalar("SELECT used_on FROM sb_file WHERE filename = 'C:\\b.exe';"), 20);

  struct Case {
    const char* name;
    FileSignature sig;
    int64_t want;
  } cases[] = {
      {"C:\\a.exe", none, a},  {"C:\\a.exe", some, -1},  // a's columns are NULL
      {"C:\\b.exe", some, b},  {"C:\\b.exe", with_extra, b},
      {"C:\\b.exe", none, -1},  // NULL demanded where b has bytes
      {"c:\\b.exe", some, -1},  // names compare exactly
  };
  for (const Case& c : cases) EXPECT_EQ(layer_->find_file_id({c.name, c.sig}), c.want) << c.name;

  layer_->touch_file(a, Ft(99));
  EXPECT_EQ(db().execScalar("SELECT used_on FROM sb_file WHERE id = 1;"), 99);
  EXPECT_EQ(layer_->insert_file({"C:\\c.exe", none}, 0), 3);
  EXPECT_EQ(db().execScalar("SELECT used_on FROM sb_file WHERE id = 3;"), 0)
      << "a zero time stays 0";
}

TEST_F(DataLayerTest, FileNamesBySignatureAreTheMostRecentlyUsedFirst) {
  const FileSignature digest = Sig({{0, 0x10}});
  layer_->insert_file({"C:\\old.exe", Sig({{0, 0x10}, {4, 1}})}, Ft(1));
  layer_->insert_file({"C:\\new.exe", Sig({{0, 0x10}, {4, 2}})}, Ft(5));
  layer_->insert_file({"", Sig({{0, 0x10}, {4, 3}})}, Ft(9));
  layer_->insert_file({"C:\\other.exe", Sig({{0, 0x20}})}, Ft(7));

  std::vector<std::string> names{"kept"};
  layer_->find_file_names(digest, &names, 10);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "C:\\new.exe", "C:\\old.exe"}))
      << "appended, empty names left out, empty slots impose nothing";
  names.clear();
  layer_->find_file_names(FileSignature{}, &names, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"C:\\other.exe"}))
      << "an empty signature: the whole table, at most the limit (the empty name counts)";
}

TEST_F(DataLayerTest, RuleIdsAreStoredAscendingAsLittleEndianWords) {
  const int64_t p = Process(1, 0, "C:\\p.exe", {});
  EXPECT_EQ(layer_->insert_event(p, {}, Ft(1), -1), -1);
  EXPECT_EQ(Count("sb_event"), 0) << "no rule ids, nothing written";
  const int64_t e = layer_->insert_event(p, {10301, 3005}, Ft(2), -1);
  ASSERT_GT(e, 0);
  SQLiteQuery q =
      db().execQuery("SELECT hex(rule_id), file_id IS NULL, triggered_on FROM sb_event;");
  EXPECT_STREQ(q.getStringField(0), "BD0B00003D280000");
  EXPECT_EQ(q.getIntField(1), 1);
  EXPECT_EQ(q.getInt64Field(2), 2);
}

TEST_F(DataLayerTest, ProcessesAreFoundByTheirKeyAndImage) {
  const FileSignature image_sig = Sig({{0, 5}, {6, 1}});
  const int64_t f = layer_->insert_file({"C:\\img.exe", image_sig}, Ft(0));
  const int64_t p = layer_->insert_process(42, Ft(1000), 3, f);
  EXPECT_EQ(layer_->find_process_id(42, Ft(1000), 3), p);
  EXPECT_EQ(layer_->find_process_id(42, Ft(1000), 4), -1);
  EXPECT_EQ(layer_->find_process_id_stored(42, 1000, 3), p);

  std::string name = "untouched";
  FileSignature sig = Sig({{1, 9}});
  EXPECT_EQ(layer_->find_process_image(42, 1000, 4, &name, &sig), -1);
  EXPECT_EQ(name, "untouched");
  EXPECT_EQ(sig, Sig({{1, 9}}));
  EXPECT_EQ(layer_->find_process_image(42, 1000, 3, &name, &sig), p);
  EXPECT_EQ(name, "C:\\img.exe");
  EXPECT_EQ(sig, image_sig);

  const int64_t m1 = layer_->insert_file({"C:\\m1.dll", {}}, 0);
  const int64_t m2 = layer_->insert_file({"C:\\m2.dll", {}}, 0);
  layer_->insert_event(p, {3001}, Ft(1), m1);
  layer_->insert_event(p, {3001}, Ft(2), m1);
  layer_->insert_event(p, {3001, 1500}, Ft(3), m2);  // not a module row
  layer_->insert_event(p, {3001}, Ft(4), -1);
  std::set<int64_t> ids;
  layer_->load_module_file_ids(p, 3001, &ids);
  EXPECT_EQ(ids, (std::set<int64_t>{m1}));
}

TEST_F(DataLayerTest, EventsOfAProcessDropRepeatedStoreCodesOnEqualFiles) {
  const int64_t p = Process(1, 0, "C:\\p.exe", {});
  const int64_t x = layer_->insert_file({"C:\\x.dll", Sig({{0, 1}})}, 0);
  const int64_t y = layer_->insert_file({"C:\\y.dll", Sig({{0, 2}})}, 0);
  layer_->insert_event(p, {3001}, Ft(30), x);
  layer_->insert_event(p, {3001}, Ft(10), x);        // first by time
  layer_->insert_event(p, {3001, 1200}, Ft(40), x);  // 3001 goes, 1200 stays
  layer_->insert_event(p, {3001}, Ft(20), y);        // another file
  layer_->insert_event(p, {4000}, Ft(50), -1);       // outside the range
  layer_->insert_event(p, {4000}, Ft(60), -1);

  std::vector<StoredEvent> out(3);
  layer_->find_events(p, &out, 100, 3000, 3999);
  std::vector<std::pair<std::vector<int32_t>, int64_t>> got;
  for (const StoredEvent& e : out) got.push_back({e.rules, e.triggered_on});
  const std::vector<std::pair<std::vector<int32_t>, int64_t>> want = {
      {{3001}, 10}, {{3001}, 20}, {{1200}, 40}, {{4000}, 50}, {{4000}, 60}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(out[0].name, "C:\\x.dll");
  EXPECT_EQ(out[0].signature, Sig({{0, 1}}));
  EXPECT_TRUE(out[3].name.empty());
  EXPECT_TRUE(out[3].signature.empty());

  layer_->find_events(p, &out, 1, 3000, 3999);
  EXPECT_EQ(out.size(), 1u);
  layer_->find_events(p + 1, &out, 10, 3000, 3999);
  EXPECT_TRUE(out.empty()) << "cleared first";
}

TEST_F(DataLayerTest, ProcessesWithEventsComeNewestFirstEachWhole) {
  Process(7, 100, "C:\\old.exe", {{{1}, 5}, {{2}, 6}});
  Process(8, 300, "C:\\new.exe", {{{3}, 9}, {{4}, 7}, {{5}, 8}});
  Process(9, 200, "C:\\none.exe", {});

  std::vector<ProcessSummary> latest;
  layer_->find_latest_processes(&latest, 10);
  ASSERT_EQ(latest.size(), 2u) << "a process without events is not listed";
  EXPECT_EQ(latest[0].image, "C:\\new.exe");
  EXPECT_EQ(latest[0].latest_event, 9);
  EXPECT_EQ(latest[1].os_pid, 7);
  EXPECT_EQ(latest[1].started_on, 100);

  sb_data_layer::ProcessEvents map;
  layer_->find_process_and_events_info(&map, 1, 100);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first.image, "C:\\new.exe");
  EXPECT_EQ(map.begin()->second.size(), 3u) << "the last process returned keeps all its events";
  EXPECT_EQ(map.begin()->second[0].triggered_on, 7);

  layer_->find_process_and_events_info(&map, 5, 1);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first.os_pid, 7) << "ordered by start";
  for (const auto& [key, events] : map) EXPECT_EQ(events.size(), 1u);
}

TEST_F(DataLayerTest, ExpiryKeepsTheNewestProcessesTheOldestEventsAndRecentFiles) {
  Process(1, 100, "C:\\a.exe", {{{1}, 3}, {{2}, 1}, {{3}, 2}});
  Process(2, 200, "C:\\b.exe", {{{1}, 1}});
  Process(3, 300, "C:\\c.exe", {});  // no event
  layer_->insert_file({"C:\\loose1", {}}, Ft(5));
  layer_->insert_file({"C:\\loose2", {}}, Ft(6));

  EXPECT_EQ(layer_->expire_processes(2), 2) << "a is not among the two newest; c has no event";
  EXPECT_EQ(Count("sb_process"), 1);
  EXPECT_EQ(layer_->expire_events(5), 3) << "a's events have no process";
  EXPECT_EQ(layer_->expire_files(1), 3) << "a.exe and c.exe are unused now, with the loose two";
  EXPECT_EQ(db().execScalar("SELECT count(*) FROM sb_file WHERE filename = 'C:\\loose2';"), 1);

  const int64_t d = Process(4, 400, "C:\\d.exe", {{{9}, 3}, {{8}, 1}, {{7}, 1}, {{6}, 2}});
  EXPECT_EQ(layer_->expire_events(2), 2);
  std::vector<StoredEvent> left;
  layer_->find_events(d, &left, 10, 0, -1);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].rules, std::vector<int32_t>{8}) << "time, then rule id decides what stays";
  EXPECT_EQ(left[1].rules, std::vector<int32_t>{7}) << "read back in time and row order";

  layer_->expire_processes(0);
  EXPECT_EQ(Count("sb_process"), 0);
  layer_->expire_events(0);
  EXPECT_EQ(Count("sb_event"), 0);
  layer_->expire_files(0);
  EXPECT_EQ(Count("sb_file"), 0);
}

TEST_F(DataLayerTest, ASignatureColumnOfTheWrongSizeFailsOnlyItsRowInTheEventReaders) {
  vyk::test::LogCapture log;
  const int64_t p = Process(1, 100, "C:\\p.exe", {});
  const int64_t bad = layer_->insert_file({"C:\\bad.dll", Sig({{0, 1}})}, 0);
  layer_->insert_event(p, {3001}, Ft(1), bad);
  layer_->insert_event(p, {1500}, Ft(2), -1);
  db().execDML("UPDATE sb_file SET sig0 = x'0102' WHERE filename = 'C:\\bad.dll';");

  std::vector<StoredEvent> events;
  layer_->find_events(p, &events, 10, 3000, 3999);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rules, std::vector<int32_t>{1500});
  EXPECT_TRUE(log.has("sb_data_layer::find_events", "Invalid blob size"));
  sb_data_layer::ProcessEvents map;
  layer_->find_process_and_events_info(&map, 10, 10);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.size(), 1u);
  EXPECT_TRUE(log.has("sb_data_layer::find_process_and_events_info", "Invalid blob size"));

  // The others fail whole.
  db().execDML("UPDATE sb_file SET sig6 = x'01' WHERE filename = 'C:\\p.exe';");
  std::vector<StoredFile> files;
  std::string name;
  FileSignature sig;
  auto fails = [](auto&& f) {
    try {
      f();
    } catch (const SQLiteException& e) {
      return std::strstr(e.what(), "Invalid blob size") != nullptr;
    }
    return false;
  };
  EXPECT_TRUE(fails([&] { layer_->list_files(&files); }));
  EXPECT_TRUE(fails([&] { layer_->find_process_image(1, 100, 1, &name, &sig); }));
  EXPECT_TRUE(name.empty()) << "nothing handed out";
}

}  // namespace
