// The feature table's verdicts and defaults, the stored parameters and
// feature values, and the callback slots.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_table.h"
#include "service/frame/db/tests/db_test_support.h"

namespace {

using vyk::test::LogCapture;

TEST(FeatureTable, Verdicts) {
  struct Case {
    uint32_t id;
    const char16_t* value;
    bool valid;
  } cases[] = {
      {20114, u"0", true},
      {20114, u"50", true},
      {20114, u"99", true},
      {20114, u"100", true},
      {20114, u"101", false},
      {20114, u"050", false},
      {20114, u"", false},
      {2, u"", true},
      {2, u"proxy:8080", true},
      {2, u"proxy:0", false},
      {2, u"proxy:65536", false},
      {2, u"proxy", false},
      {2, u"10.0.0.1:3128", true},
      {2, u"proxy:65535", true},
      {1, u"0.0.0.0", false},
      {1, u"255.255.255.255", false},
      {1, u"10.0.0.1", true},
      {1, u"comm.example.org", true},
      {1, u"localhost", false},
      {20104, u"D", true},
      {20104, u"D:", false},
      {20104, u"", false},
      {15, u"1", true},
      {15, u"2", false},
      {15, u"", false},
      {3, u"user/secret", true},
      {3, u"", true},
      {4, u"4294967295", true},
      {4, u"4294967296", false},
      {4, u"-1", false},
      {20207, u"18446744073709551615", true},
      {20207, u"18446744073709551616", false},
      {20108, u"C:\\vd\\disk.img", true},
      {20108, u"C:\\a|b", false},
      {20108, u"C:\\dir\\", false},
      {7, u"line\nfeed", false},
      // Not in the table: anything passes; the end entry: nothing does.
      {0xFFFF0001, u"whatever", true},
      {12345, u"", true},
      {kFeatureTableEnd, u"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsValidFeatureValue(c.value, c.id), c.valid)
        << c.id << " \"" << vyk::u8(c.value) << "\"";
  EXPECT_FALSE(IsValidFeatureValue(std::u16string(401, u'x'), 7));
  EXPECT_TRUE(IsValidFeatureValue(std::u16string(400, u'x'), 7));
  EXPECT_FALSE(IsValidFeatureValue(static_cast<const char16_t*>(nullptr), 20114));
}

TEST(FeatureTable, DefaultsFlagsAndOrder) {
  EXPECT_STREQ(GetFeatureDefault(6), "3.2-b3");
  EXPECT_STREQ(GetFeatureDefault(20207), "32509603921312");
  EXPECT_STREQ(GetFeatureDefault(20100), "");
  EXPECT_STREQ(GetFeatureDefault(0xFFFF0018), "");
  EXPECT_EQ(GetFeatureFlags(6), 3u);
  EXPECT_EQ(GetFeatureFlags(20100), 0u);
  EXPECT_EQ(GetFeatureFlags(99999), 0u);

  // Every default passes its own pattern, ids are unique, and only feature 6
  // is written at installation.
  std::vector<uint32_t> seen, at_install;
  const FeatureTableEntry* e = GetFeatureTable();
  for (; e->id != kFeatureTableEnd; ++e) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), e->id), 0) << e->id;
    seen.push_back(e->id);
    if (e->default_value[0]) {
      EXPECT_TRUE(IsValidFeatureValue(vyk::u16(e->default_value), e->id)) << e->id;
    }
    if (e->flags & kFeatureWrittenAtInstall) at_install.push_back(e->id);
  }
  EXPECT_EQ(seen.size(), 57u);
  EXPECT_EQ(seen.front(), 1u);
  EXPECT_EQ(seen.back(), 20220u);
  EXPECT_EQ(at_install, std::vector<uint32_t>{6});
  EXPECT_STREQ(e->default_value, "");
  EXPECT_EQ(e->pattern, nullptr);
}

TEST(FeatureValueRecord, CopiesAndCuts) {
  FeatureValue f(5, "abc");
  f.SetValue(nullptr);
  EXPECT_STREQ(f.value, "abc");
  // 1022 ASCII bytes then a 3-byte character: the character does not fit.
  std::string long_text(1022, 'a');
  long_text += "\xE2\x82\xAC";
  f.SetValue(long_text.c_str());
  EXPECT_EQ(std::strlen(f.value), 1022u);
  f.SetValue(std::string(5000, 'b').c_str());
  EXPECT_EQ(std::strlen(f.value), 1023u);

  std::vector<FeatureValue> list = {FeatureValue(0xFFFF0001u, "x"), FeatureValue(20100, "1")};
  std::vector<uint8_t> bytes = FeatureListToBytes(list);
  ASSERT_EQ(bytes.size(), 2 * 1028u);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(bytes[4], 'x');
  bytes.resize(bytes.size() + 1000);  // a partial third record is ignored
  auto back = FeatureListFromBytes(bytes.data(), bytes.size());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].id, 20100u);
  EXPECT_STREQ(back[1].value, "1");
}

class DbStoreTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_ = dbtest::OpenServiceDatabase(path16("store.rdb"));
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    db_.reset();
    DbTest::TearDown();
  }
  std::string Hex(const char* name) {
    SQLiteStatement st =
        db_->db()->compileStatement("select hex(value) from config where name = ?;");
    st.bind(1, name);
    SQLiteQuery q = st.execQuery();
    return q.eof() ? "<none>" : q.getStringField(0);
  }
  std::unique_ptr<DBHandler> db_;
};

TEST_F(DbStoreTest, Parameters) {
  EXPECT_FALSE(db_->GetParameter("Installation"));
  const uint8_t bytes[] = {1, 0, 2, 0};
  ASSERT_TRUE(db_->SetParameter("Installation", bytes, 4));
  auto v = db_->GetParameter("Installation");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::vector<uint8_t>(bytes, bytes + 4));  // embedded zeros kept

  // Size 0 or null bytes delete the row.
  ASSERT_TRUE(db_->SetParameter("Installation", bytes, 0));
  EXPECT_FALSE(db_->GetParameter("Installation"));
  ASSERT_TRUE(db_->SetParameter("session", bytes, 4));
  ASSERT_TRUE(db_->SetParameter("session", nullptr, 4));
  EXPECT_EQ(Hex("session"), "<none>");
  ASSERT_TRUE(db_->SetParameter("reboot", bytes, 4));
  ASSERT_TRUE(db_->DeleteParameter("reboot"));
  EXPECT_FALSE(db_->GetParameter("reboot"));
  db_->db()->execDML("insert into config values ('client_config', NULL);");
  EXPECT_FALSE(db_->GetParameter("client_config"));

  // The fixed byte forms.
  ASSERT_TRUE(db_->SetParameterInt32(GetParameterName(kParamDatabaseVersion), 19));
  EXPECT_EQ(Hex("DatabaseVersion"), "13000000");
  EXPECT_EQ(db_->GetDatabaseVersion(), 19);
  const uint8_t five[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(db_->SetParameter("DatabaseVersion", five, 5));
  EXPECT_EQ(db_->GetDatabaseVersion(), 0);  // any other size reads as 0

  EXPECT_STREQ(GetParameterName(0xFFFF0001), "Installation");
  EXPECT_STREQ(GetParameterName(0xFFFF0025), "SBMessagesProcessingWindow");
  EXPECT_STREQ(GetParameterName(0xFFFF0022), "HeavyOperationsPostponed");
  EXPECT_EQ(GetParameterName(0xFFFF0015), nullptr);
  EXPECT_EQ(GetParameterName(0xFFFF0026), nullptr);
}

TEST_F(DbStoreTest, FeaturesWithDefaults) {
  std::vector<FeatureValue> none;
  EXPECT_FALSE(db_->GetAllFeatures(&none));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(db_->SetFeatures(nullptr, 0));

  ASSERT_TRUE(db_->SetFeature(20114, "75"));
  ASSERT_TRUE(db_->SetFeature(0xFFFF0001u, "computed"));
  ASSERT_TRUE(db_->SetFeature(20114, "80"));  // replaces
  EXPECT_EQ(db_->db()->execScalar("select feature from features where value = 'computed';"),
            -65535);

  FeatureValue asked[] = {FeatureValue(20114, "stale"), FeatureValue(4, "stale"),
                          FeatureValue(54321, "stale"), FeatureValue(0xFFFF0001u, "")};
  ASSERT_TRUE(db_->GetFeatures(asked, 4));
  EXPECT_STREQ(asked[0].value, "80");
  EXPECT_STREQ(asked[1].value, "3600000");  // never stored: the table's default
  EXPECT_STREQ(asked[2].value, "");         // unknown to the table
  EXPECT_STREQ(asked[3].value, "computed");

  std::vector<FeatureValue> all;
  ASSERT_TRUE(db_->GetAllFeatures(&all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 0xFFFF0001u);  // ordered as stored: signed
  EXPECT_EQ(all[1].id, 20114u);
}

// Storing what is stored already leaves the file and its journals as they
// were, for features and parameters alike; a different value is written.
TEST_F(DbStoreTest, StoringTheSameValuesWritesNothing) {
  const uint8_t blob[] = {1, 0, 0, 0};
  ASSERT_TRUE(db_->SetFeatures({FeatureValue(20216, "0"), FeatureValue(20203, "2")}));
  ASSERT_TRUE(db_->SetParameter("AVEngineFailPending", blob, sizeof blob));
  auto files = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(root_))
      if (e.path().filename().string().rfind("store.rdb", 0) == 0)
        all += e.path().filename().string() + ":" + vyk::test::read_all(e.path()) + "|";
    return all;
  };
  const std::string before = files();
  const auto written = std::filesystem::last_write_time(path("store.rdb"));
  EXPECT_TRUE(db_->SetFeatures({FeatureValue(20203, "2"), FeatureValue(20216, "0")}));
  EXPECT_TRUE(db_->SetFeature(20216, "0"));
  EXPECT_TRUE(db_->SetParameter("AVEngineFailPending", blob, sizeof blob));
  EXPECT_TRUE(files() == before) << "the file changed";
  EXPECT_EQ(std::filesystem::last_write_time(path("store.rdb")), written);

  const uint8_t other[] = {0, 0, 0, 0};
  ASSERT_TRUE(db_->SetFeatures({FeatureValue(20203, "2"), FeatureValue(20216, "1")}));
  ASSERT_TRUE(db_->SetParameter("AVEngineFailPending", other, sizeof other));
  FeatureValue asked[] = {FeatureValue(20203, ""), FeatureValue(20216, "")};
  ASSERT_TRUE(db_->GetFeatures(asked, 2));
  EXPECT_STREQ(asked[0].value, "2");
  EXPECT_STREQ(asked[1].value, "1");
  EXPECT_EQ(db_->GetParameterInt32("AVEngineFailPending", -1), 0);
  EXPECT_FALSE(files() == before);
}

TEST_F(DbStoreTest, ConfigChanges) {
  std::vector<FeatureValue> out = {FeatureValue(1, "junk")};
  EXPECT_FALSE(db_->GetConfigChanges(&out, false));

  std::vector<FeatureValue> changes = {FeatureValue(20100, "1"), FeatureValue(20101, "0")};
  ASSERT_TRUE(db_->SaveConfigChanges(changes));
  auto raw = db_->GetParameter("LastConfigChanges");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 2 * 1028u);

  ASSERT_TRUE(db_->GetConfigChanges(&out, false));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 20100u);
  EXPECT_STREQ(out[1].value, "0");

  // A value that is not a whole number of records yields its whole ones.
  raw->resize(1028 + 500);
  ASSERT_TRUE(db_->SetParameter("LastConfigChanges", raw->data(), raw->size()));
  ASSERT_TRUE(db_->GetConfigChanges(&out, true));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(db_->GetParameter("LastConfigChanges"));
}

TEST_F(DbStoreTest, FailuresAreLoggedAndAnswered) {
  LogCapture log;
  DBHandler closed(path16("closed.rdb"));
  FeatureValue asked[] = {FeatureValue(20114, "was")};
  EXPECT_FALSE(closed.GetFeatures(asked, 1));
  EXPECT_GE(log.count("20114: was | "), 1);
  EXPECT_FALSE(closed.SetParameter("session", "x", 1));
  EXPECT_FALSE(closed.SetFeature(1, "x"));
  EXPECT_FALSE(closed.GetParameter("session"));
  std::vector<FeatureValue> all;
  EXPECT_FALSE(closed.GetAllFeatures(&all));

  // A failing statement rolls its transaction back.
  db_->db()->execDML("drop table features;");
  std::vector<FeatureValue> two = {FeatureValue(1, "a"), FeatureValue(2, "b")};
  EXPECT_FALSE(db_->SetFeatures(two));
  EXPECT_TRUE(db_->SetParameter("session", "x", 1));  // the connection is usable again
}

TEST_F(DbStoreTest, WriteDefaultFeatures) {
  db_.reset();
  ASSERT_TRUE(WriteDefaultFeatures(path16("store.rdb")));
  DBHandler h(path16("store.rdb"));
  ASSERT_TRUE(h.OpenDB(true));
  std::vector<FeatureValue> all;
  ASSERT_TRUE(h.GetAllFeatures(&all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, 6u);
  EXPECT_STREQ(all[0].value, "3.2-b3");
  // No database tables: nothing can be written.
  EXPECT_FALSE(WriteDefaultFeatures(path16("empty.rdb")));
}

TEST(CallbackSlotsTest, SlotsInOrder) {
  CallbackSlots slots;
  int64_t v = 0;
  EXPECT_FALSE(slots.QueryFeatureAny(20100, &v));
  EXPECT_FALSE(slots.Set(5, {[](uint32_t, int64_t*) { return true; }, nullptr, nullptr}));
  EXPECT_FALSE(slots.QueryFeatureAny(20100, &v));  // index 5 stored nothing

  ASSERT_TRUE(slots.Set(4, {[](uint32_t id, int64_t* out) {
                              *out = 4;
                              return id == 20100 || id == 7;
                            },
                            nullptr, nullptr}));
  ASSERT_TRUE(slots.Set(1, {[](uint32_t id, int64_t* out) {
                              *out = 1;
                              return id == 20100;
                            },
                            [](uint32_t, char* buf, size_t size) {
                              std::snprintf(buf, size, "one");
                              return true;
                            },
                            nullptr}));
  EXPECT_TRUE(slots.QueryFeatureAny(20100, &v));
  EXPECT_EQ(v, 1);  // the lower slot answers first
  EXPECT_TRUE(slots.QueryFeatureAny(7, &v));
  EXPECT_EQ(v, 4);
  EXPECT_FALSE(slots.QueryFeature(0, 20100, &v));
  EXPECT_FALSE(slots.QueryFeature(9, 20100, &v));
  char buf[8];
  EXPECT_TRUE(slots.QueryTextAny(1, buf, sizeof buf));
  EXPECT_STREQ(buf, "one");

  DBHandler db(u"unused.rdb");
  EXPECT_TRUE(slots.SaveStates(db));
  slots.Set(2, {nullptr, nullptr, [](DBHandlerGeneric&) { return false; }});
  EXPECT_FALSE(slots.SaveStates(db));
}

}  // namespace
