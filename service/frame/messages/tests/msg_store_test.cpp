// The message store: local ids, the three ways of storing, expiry, lists,
// client groups and the notifications it posts.
#include <set>
#include <thread>

#include "platform/base/utf.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/tests/messages_fixture.h"

namespace {

using msgtest::MessagesTest;

constexpr int32_t kPlace = static_cast<int32_t>(0x80000003);
constexpr int64_t kHour = 3600000;

// A server message; the caller frees it.
MsgRecord* ServerMessage(int64_t id, const char* status, const char* content, int32_t place,
                         int64_t duration = 0) {
  int64_t now = GetUnixTimeMs();
  return NewMsgRecord(id, status, content, now - 1000, now + kHour, 5, duration, place);
}

struct Row {
  int64_t count, user_status, inactivated, arrival;
  std::string content, status;
};

class MsgStoreTest : public MessagesTest {
 protected:
  Row Get(int64_t id) {
    MsgRecord* r = MsgFetchMessage(*db_, id, nullptr);
    EXPECT_NE(r, nullptr) << id;
    if (!r) return {};
    Row row{r->Count, r->UserStatus, r->Inactivated, r->Arrival, r->Content, r->Status};
    FreeMsgRecord(r);
    return row;
  }
  int64_t StoreServer(MsgRecord* r, int32_t group = -1) {
    int64_t out = 0;
    Messaging::Instance().StoreMessage(r, group, true, &out, 0, false);
    FreeMsgRecord(r);
    return out;
  }
};

TEST_F(MsgStoreTest, LocalIdsStartAtTheLocalRangeAndEndWithIt) {
  Messaging& m = Messaging::Instance();
  EXPECT_EQ(m.sendLocalMessage("first", kHour, 0, kPlace), 0x80000001);
  EXPECT_EQ(m.sendLocalMessage("second", kHour, 0, kPlace), 0x80000002);
  // A server id below the range does not move local ids.
  StoreServer(ServerMessage(12, "approved", "server", kPlace));
  EXPECT_EQ(MsgNextLocalId(*db_), 0x80000003);

  MsgRecord* last = ServerMessage(0xFFFFFFFF, "approved", "last", kPlace);
  StoreServer(last);
  EXPECT_EQ(MsgNextLocalId(*db_), 0);
  int64_t before = Scalar("select count(*) from messaging;");
  EXPECT_EQ(m.sendLocalMessage("no room", kHour, 0, kPlace), 0);
  EXPECT_EQ(Scalar("select count(*) from messaging;"), before);
}

// A store that fails (a full disk, a damaged file) answers 0: the notice
// is not reported as stored.
TEST_F(MsgStoreTest, LocalMessageThatIsNotStoredHasNoId) {
  Messaging& m = Messaging::Instance();
  db_->db()->execDML(
      "create trigger refuse before insert on messaging begin select raise(abort, 'disk full'); "
      "end;");
  EXPECT_EQ(m.sendLocalMessage("lost", kHour, 0, kPlace), 0);
  EXPECT_EQ(Scalar("select count(*) from messaging;"), 0);
  db_->db()->execDML("drop trigger refuse;");
  EXPECT_NE(m.sendLocalMessage("kept", kHour, 0, kPlace), 0);
  EXPECT_EQ(Scalar("select count(*) from messaging;"), 1);
}

TEST_F(MsgStoreTest, LocalTextMergesWithTheSameTextOfItsPlaceIgnoringCase) {
  Messaging& m = Messaging::Instance();
  int64_t first = m.sendLocalMessage("Scan Finished", 1000, 0, kPlace);
  ASSERT_TRUE(MsgSetMessageStatus(*db_, first, MSG_READ));
  Row before = Get(first);

  int64_t again = m.sendLocalMessage("SCAN finished", 10 * kHour, 10001, kPlace);
  EXPECT_EQ(again, first + 1) << "the newly allotted id is returned";
  Row after = Get(first);
  EXPECT_EQ(after.count, 2);
  EXPECT_EQ(after.user_status, MSG_UNREAD);
  EXPECT_GT(after.inactivated, before.inactivated);
  EXPECT_EQ(after.content, "SCAN finished");
  EXPECT_EQ(Scalar("select count(*) from messaging;"), 1);

  // Another place, or a message the user deleted, does not merge.
  m.sendLocalMessage("scan finished", kHour, 0, kPlace + 1);
  ASSERT_TRUE(MsgSetMessageStatus(*db_, first, MSG_DELETED));
  m.sendLocalMessage("scan finished", kHour, 0, kPlace);
  EXPECT_EQ(Scalar("select count(*) from messaging;"), 3);
}

TEST_F(MsgStoreTest, WildcardCharactersInATextMatchOnlyThemselves) {
  Messaging& m = Messaging::Instance();
  const char* stored[] = {"C:\\dir\\a_b.exe", "C:\\dir\\100%.exe"};
  const char* others[] = {"C:\\dir\\aXb.exe", "C:\\dir\\100 percent.exe"};
  for (const char* t : stored) m.sendLocalMessage(t, kHour, 0, kPlace);
  for (const char* t : others) m.sendLocalMessage(t, kHour, 0, kPlace);
  EXPECT_EQ(Scalar("select count(*) from messaging;"), 4);
  EXPECT_EQ(Scalar("select max(Count) from messaging;"), 1);
  m.sendLocalMessage("c:\\DIR\\A_B.EXE", kHour, 0, kPlace);
  EXPECT_EQ(Scalar("select Count from messaging where Content = 'c:\\DIR\\A_B.EXE';"), 2);

  // The same rule for the user status by content.
  ASSERT_TRUE(MsgSetMessageStatusByContent(*db_, "c:\\dir\\100%.EXE", MSG_READ));
  EXPECT_EQ(Scalar("select count(*) from messaging where UserStatus = 0;"), 1);

  std::string plan;
  for (SQLiteQuery q = db_->db()->execQuery(
           "explain query plan select MsgId from messaging where Category = 1 and "
           "UserStatus != 2 and Content = 'x' COLLATE NOCASE;");
       !q.eof(); q.nextRow())
    plan += q.getStringField(3);
  EXPECT_NE(plan.find("messaging_content_nocase"), std::string::npos) << plan;
}

TEST_F(MsgStoreTest, ServerMessageByIdCountsUpOrBecomesUnreadWhenChanged) {
  ASSERT_EQ(StoreServer(ServerMessage(77, "approved", "<m/>", kPlace)), 77);
  ASSERT_TRUE(MsgSetMessageStatus(*db_, 77, MSG_READ));
  Row first = Get(77);

  StoreServer(ServerMessage(77, "approved", "<m/>", kPlace));
  Row same = Get(77);
  EXPECT_EQ(same.count, 2);
  EXPECT_EQ(same.user_status, MSG_READ);
  EXPECT_EQ(same.arrival, first.arrival);

  StoreServer(ServerMessage(77, "revoked", "<m/>", kPlace));
  Row changed = Get(77);
  EXPECT_EQ(changed.count, 3);
  EXPECT_EQ(changed.user_status, MSG_UNREAD);
  EXPECT_EQ(changed.status, "revoked");
}

TEST_F(MsgStoreTest, RewriteReplacesTheGivenMessageAndBadRecordsStoreNothing) {
  Messaging& m = Messaging::Instance();
  int64_t id = m.sendLocalMessage("old text", kHour, 0, kPlace);
  MsgRecord* r = m.CreateLocalMessage("new text", kHour, 0, kPlace);
  int64_t out = 0;
  m.StoreMessage(r, -1, false, &out, id, false);
  EXPECT_EQ(out, id);
  EXPECT_EQ(Get(id).content, "new text");
  EXPECT_EQ(Scalar("select count(*) from messaging;"), 1);

  r->PlacesCount = 2;
  Drain();
  m.StoreMessage(r, -1, false, &out, 0, false);
  EXPECT_EQ(out, kNoStoredMsgId);
  EXPECT_EQ(Drain(), std::vector<int32_t>{QCMD_NOTIFY_MESSAGES_UNAVAILABLE});
  FreeMsgRecord(r);
  EXPECT_EQ(Scalar("select count(*) from messaging;"), 1);
}

TEST_F(MsgStoreTest, EveryStoreTellsWhetherTheMessageIsShownNow) {
  Messaging& m = Messaging::Instance();
  int64_t id = m.sendLocalMessage("shown", kHour, 0, kPlace);
  EXPECT_EQ(Drain(), std::vector<int32_t>{QCMD_NOTIFY_NEW_MESSAGES});
  m.sendLocalMessage("already over", -1000, 0, kPlace);
  EXPECT_EQ(Drain(), std::vector<int32_t>{QCMD_NOTIFY_MESSAGES_UNAVAILABLE});

  MsgRecord* update = NewMsgRecord(id, "withdrawn", nullptr, 0, 0, 0, 0, 0);
  m.UpdateMessage(update);
  FreeMsgRecord(update);
  EXPECT_EQ(Drain(), std::vector<int32_t>{QCMD_NOTIFY_MESSAGES_UNAVAILABLE});
  EXPECT_EQ(Get(id).status, "withdrawn");

  int64_t server = StoreServer(ServerMessage(5, "approved", "<x/>", kPlace));
  m.SetContent(server, "<y/>");
  EXPECT_EQ(Drain(), (std::vector<int32_t>{QCMD_NOTIFY_NEW_MESSAGES, QCMD_NOTIFY_NEW_MESSAGES}));
}

TEST_F(MsgStoreTest, ExpiryRemovesOverNotApprovedAndDeletedMessagesWithTheirProperties) {
  Messaging& m = Messaging::Instance();
  int64_t keep = m.sendLocalMessage("keep", kHour, 0, kPlace);
  int64_t over = m.sendLocalMessage("over", -1, 0, kPlace);
  int64_t deleted = m.sendLocalMessage("deleted", kHour, 0, kPlace);
  MsgSetMessageStatus(*db_, deleted, MSG_DELETED);
  int64_t draft = StoreServer(ServerMessage(9, "draft", "<d/>", kPlace));
  ASSERT_EQ(Scalar("select count(*) from messaging_props;"), 4);

  m.ExpireMessages();
  EXPECT_EQ(Scalar("select group_concat(MsgId) from messaging;"), keep);
  EXPECT_EQ(Scalar("select count(*) from messaging_props;"), 1);
  for (int64_t id : {over, deleted, draft}) EXPECT_EQ(MsgFetchMessage(*db_, id, nullptr), nullptr);
}

TEST_F(MsgStoreTest, DetailsOfManyIdsAreTheNewestThousand) {
  std::vector<int64_t> ids;
  {
    db_->db()->execDML("BEGIN;");
    for (int i = 0; i < 1500; ++i) {
      std::string sql = "insert into messaging values (" + std::to_string(i + 1) +
                        ", 'approved', 'c" + std::to_string(i) + "', 0, 1, 0, 0, 1, " +
                        std::to_string((i * 7919) % 1500) + ", 1, 1);";
      db_->db()->execDML(sql.c_str());
      ids.push_back(i + 1);
    }
    db_->db()->execDML("COMMIT;");
  }
  MessageDetails d;
  ASSERT_TRUE(GetMessagesDetails(*db_, ids, &d));
  ASSERT_EQ(ids.size(), 1000u);
  ASSERT_EQ(d.arrivals.size(), 1000u);
  EXPECT_EQ(d.arrivals.front(), 1499);
  EXPECT_EQ(d.arrivals.back(), 500);
  for (size_t i = 1; i < d.arrivals.size(); ++i) ASSERT_GT(d.arrivals[i - 1], d.arrivals[i]);
  // The ids follow the rows.
  EXPECT_EQ(d.contents[0], vyk::u16("c" + std::to_string(ids[0] - 1)));
}

TEST_F(MsgStoreTest, ListsHonourTimesDeletionAndClientGroups) {
  int64_t now = GetUnixTimeMs();
  auto add = [&](int64_t id, int64_t inactivated, int32_t group) {
    MsgRecord* r = NewMsgRecord(id, "approved", ("<m" + std::to_string(id) + "/>").c_str(),
                                now - 10, inactivated, static_cast<int32_t>(id), 0, 4);
    StoreServer(r, group);
  };
  add(1, now + kHour, -1);
  add(2, now + kHour, 7);  // a group this client is not in
  add(3, now + kHour, 8);  // one it is in
  add(4, now + 500, -1);   // ends at t
  SetClientGroupMatcher([](const char* name) { return std::string(name) == "8" ? 0 : -1; });

  std::vector<int64_t> by_cat = MsgListMessagesByCategories(*db_, now + 500, 0, {4}, false);
  EXPECT_EQ(by_cat, (std::vector<int64_t>{4, 3, 1}));
  EXPECT_EQ(MsgListMessagesByCategories(*db_, now + 501, 0, {4}, false),
            (std::vector<int64_t>{3, 1}));

  std::vector<int64_t> ids;
  std::vector<std::u16string> contents;
  ASSERT_TRUE(MsgListMessagesContentsByPlaces(*db_, {4}, &ids, &contents));
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 3, 1}));

  std::vector<MsgRecord*> req = MsgListDataReqMessages(*db_, now, -1, -1);
  std::vector<int64_t> req_ids;
  for (MsgRecord* r : req) {
    req_ids.push_back(r->MsgId);
    FreeMsgRecord(r);
  }
  EXPECT_EQ(req_ids, (std::vector<int64_t>{4, 3, 1}));

  MsgSetMessagesStatus(*db_, {3, 4}, MSG_DELETED);
  ASSERT_TRUE(MsgListMessagesByPlaces(*db_, {4}, &ids));
  EXPECT_EQ(ids, std::vector<int64_t>{1});
  EXPECT_EQ(MsgListMessagesByCategories(*db_, now, 0, {4}, true), (std::vector<int64_t>{4, 3, 1}));
}

TEST_F(MsgStoreTest, ClientGroupsAreFoundWithoutCaseAndOnlyByEquality) {
  int32_t abc = AddClientGroupIfNeeded(*db_, "abc");
  EXPECT_EQ(AddClientGroupIfNeeded(*db_, "ABC"), abc);
  EXPECT_NE(AddClientGroupIfNeeded(*db_, "a%c"), abc);
  EXPECT_NE(AddClientGroupIfNeeded(*db_, "a_c"), abc);
  EXPECT_EQ(AddClientGroupIfNeeded(*db_, nullptr), -1);
  EXPECT_EQ(GetClientGroupName(*db_, abc), "abc");
  EXPECT_EQ(GetClientGroupName(*db_, 999), "");
}

TEST_F(MsgStoreTest, ConcurrentStoresOfOneTextMergeAndNeverShareAnId) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      auto h = OpenOther();
      for (int i = 0; i < kEach; ++i) {
        Messaging::Instance().sendLocalMessage("same notice", kHour, 0, kPlace, h.get());
        Messaging::Instance().sendLocalMessage(("own " + std::to_string(t * kEach + i)).c_str(),
                                               kHour, 0, kPlace, h.get());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Scalar("select Count from messaging where Content = 'same notice';"), kThreads * kEach);
  EXPECT_EQ(Scalar("select count(*) from messaging;"), kThreads * kEach + 1);
  EXPECT_EQ(Scalar("select max(MsgId) - min(MsgId) from messaging;"), kThreads * kEach);
}

TEST_F(MsgStoreTest, PropertiesReadBackOnlyWhatWasAsked) {
  ASSERT_TRUE(SetMessageProps(*db_, 42, {1, 2, 5}, {u"one", u"two", u"five"}));
  ASSERT_TRUE(SetMessageProps(*db_, 42, {}, {}));
  std::vector<int32_t> ask{2, 5, 9};
  std::vector<std::u16string> values;
  ASSERT_TRUE(GetMessageProps(*db_, 42, ask, &values));
  EXPECT_EQ(ask, (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(values, (std::vector<std::u16string>{u"two", u"five"}));
  std::u16string v;
  EXPECT_FALSE(GetMessageProp(*db_, 42, 9, &v));
}

}  // namespace
