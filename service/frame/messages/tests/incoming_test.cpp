// Server queues and incoming commands: rows of table incoming become posted
// commands, and what the service queues in table outgoing decodes with an
// independent XDR reader.
#include <cstring>

#include "platform/base/utf.h"
#include "service/comm/comm_codec.h"
#include "service/comm/comm_records.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/tests/messages_fixture.h"

namespace {

using msgtest::MessagesTest;
using msgtest::PythonXdr;

constexpr int64_t kLater = 4102444800000;  // 2100-01-01

template <class T>
std::vector<uint8_t> Encode(bool_t (*codec)(XDR*, T*), const T& object) {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(CommEncode(codec, &object, &bytes, &size), COMM_OK);
  std::vector<uint8_t> out(bytes, bytes + size);
  std::free(bytes);
  return out;
}

struct Sent {
  int32_t cmd;
  std::vector<uint8_t> msgid, body;
};

// The server session's sender: takes every row while `accept` is set.
struct Sender {
  std::vector<Sent> sent;
  bool accept = true;
  static bool Take(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size, int32_t,
                   const uint8_t* body, uint32_t body_size, int32_t, int64_t, int64_t,
                   DBHandlerGeneric*, void* ctx) {
    auto* self = static_cast<Sender*>(ctx);
    if (!self->accept) return false;
    self->sent.push_back({cmd, {msgid, msgid + msgid_size}, {body, body + body_size}});
    return true;
  }
};

class IncomingTest : public MessagesTest {
 protected:
  void SetUp() override {
    MessagesTest::SetUp();
    handler_ = std::make_unique<BLDatabaseHandler>(queue_.get(), db_.get(), nullptr);
    ASSERT_TRUE(handler_->Init());
    EXPECT_EQ(Drain(), std::vector<int32_t>{QCMD_PROCESS_INCOMING_MESSAGES});
    SetOutgoingSender(&Sender::Take, &sender_);
  }
  void TearDown() override {
    SetOutgoingSender(nullptr, nullptr);
    handler_->PrepareForStop();
    handler_->Stop();
    handler_.reset();
    MessagesTest::TearDown();
  }
  void AddIncoming(int32_t cmd, const std::vector<uint8_t>& body, int64_t timestamp,
                   int32_t group_id = -1) {
    static const uint8_t kNoId[] = {0, 0, 0, 1};
    ASSERT_TRUE(AddMessage(*db_, kIncomingTable, cmd, kNoId, 4, body.data(),
                           static_cast<uint32_t>(body.size()), 1, timestamp, kLater, group_id));
  }
  std::vector<int32_t> Process() {
    handler_->HandleCommand(QCMD_PROCESS_INCOMING_MESSAGES, nullptr);
    return Drain([this](int32_t id, CommandData* rec) {
      if (id == QCMD_MESSAGE_ARRIVED || id == QCMD_MESSAGE_UPDATED) {
        auto* m = static_cast<ArrivedMessage*>(CommandPointer(rec));
        arrived_.push_back({m->record->MsgId, m->record->Status,
                            m->record->Content ? m->record->Content : "",
                            m->record->PlacesCount > 0 ? m->record->Places[0] : -1, m->group});
      }
      if (id == QCMD_APPLY_SERVER_FEATURES) {
        applied_.resize(rec->payload_size / sizeof(FeatureValue));
        std::memcpy(applied_.data(), rec->payload(), rec->payload_size);
      }
    });
  }
  // Decodes an outgoing row's message id as the variant.
  std::string MsgIdKind(const std::vector<uint8_t>& msgid) {
    return PythonXdr("print(r.int()); r.done()\n", msgid);
  }

  struct Arrived {
    int64_t id;
    std::string status, content;
    int32_t place, group;
  };
  std::unique_ptr<BLDatabaseHandler> handler_;
  Sender sender_;
  std::vector<Arrived> arrived_;
  std::vector<FeatureValue> applied_;
};

std::vector<uint8_t> FeatureBody(const std::vector<std::pair<int32_t, const char*>>& items) {
  std::vector<feature_value> v;
  for (auto& [id, text] : items) v.push_back({id, const_cast<char*>(text)});
  feature_list list{static_cast<u_int>(v.size()), v.data()};
  return Encode(xdr_feature_list, list);
}

TEST_F(IncomingTest, ChangeOfProductStateAppliesOnlyValidAllowedFeaturesAndReportsThem) {
  AddIncoming(CMD_DO_CHANGE_PRODUCT_STATE,
              FeatureBody({{4, "5000"},      // valid
                           {8, "abc"},       // not a number
                           {20104, "D"},     // not one the server may set
                           {99999, "1"},     // not in the feature table
                           {20114, "75"}}),  // valid
              1000);
  EXPECT_EQ(Process(), std::vector<int32_t>{QCMD_APPLY_SERVER_FEATURES});
  ASSERT_EQ(applied_.size(), 2u);
  EXPECT_EQ(applied_[0].id, 4u);
  EXPECT_STREQ(applied_[1].value, "75");
  EXPECT_EQ(Scalar("select count(*) from incoming;"), 0);
  EXPECT_EQ(handler_->pendingCount(), 1);

  // The apply step, as the command loop would run it.
  CommandData* rec =
      CreateCommandData(static_cast<uint32_t>(applied_.size() * sizeof(FeatureValue)));
  std::memcpy(rec->payload(), applied_.data(), rec->payload_size);
  handler_->HandleCommand(QCMD_APPLY_SERVER_FEATURES, rec);
  FreeCommandData(rec);
  EXPECT_EQ(Drain(), (std::vector<int32_t>{QCMD_CONFIGURATION_CHANGED, QCMD_REPORT_PRODUCT_STATE,
                                           QCMD_NOTIFY_CONFIGURATION_CHANGED}));
  handler_->HandleCommand(QCMD_REPORT_PRODUCT_STATE, nullptr);
  EXPECT_EQ(handler_->pendingCount(), 0);

  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].cmd, CMD_REPORT_PRODUCT_STATE);
  EXPECT_EQ(
      PythonXdr(
          "n = r.uint()\nprint(n, *[f'{r.uint()}={r.string()}' for _ in range(n)]); r.done()\n",
          sender_.sent[0].body),
      "2 4=5000 20114=75\n");
  EXPECT_EQ(MsgIdKind(sender_.sent[0].msgid), "1\n");
  EXPECT_EQ(Scalar("select count(*) from outgoing;"), 0);
  // The worker saw the batch complete and asks for the send.
  Drain();
  auto state = db_->GetParameter("client_state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 2 * kFeatureRecordBytes);
}

TEST_F(IncomingTest, RefreshRequestsPostEachCommandOnceABatch) {
  int32_t codes[] = {100, 100, 101, 101, 102, 205, 600, 999};
  refresh_list list{8, codes};
  AddIncoming(CMD_REFRESH_SERVER, Encode(xdr_refresh_list, list), 1000);
  // (The queue hands urgent commands, 1 to 44, out first.)
  EXPECT_EQ(Process(),
            (std::vector<int32_t>{QCMD_COLLECT_CLIENT_CONFIG, QCMD_REPORT_ALL_PRODUCT_STATE,
                                  QCMD_RESET_UPLOADED_CHUNKS, QCMD_CHECK_FOR_UPDATES,
                                  QCMD_SCHEDULER_REPORT_STATUS}));
  EXPECT_EQ(handler_->pendingCount(), 1);
  // The report completes the batch: the counter returns to zero.
  handler_->HandleCommand(QCMD_REPORT_ALL_PRODUCT_STATE, nullptr);
  EXPECT_EQ(handler_->pendingCount(), 0);
}

TEST_F(IncomingTest, UserMessagesAndUpdatesArePostedWithTheirGroup) {
  int32_t places[] = {5, 2};
  user_message m{};
  m.message_id = 4711;
  m.status = const_cast<char*>("approved");
  m.content = const_cast<char*>("<Message/>");
  m.activated = 10;
  m.inactivated = kLater;
  m.priority = 3;
  m.duration = 60000;
  m.places = {2, places};
  int32_t group_id = AddClientGroupIfNeeded(*db_, "12");
  AddIncoming(CMD_MESSAGE_POST, Encode(xdr_user_message, m), 1000, group_id);
  SetClientGroupMatcher([](const char* name) { return std::string(name) == "12" ? 0 : -1; });

  // A stored message in the scheduler's place, then its update.
  MsgRecord* stored = NewMsgRecord(88, "approved", "<s/>", 0, kLater, 0, 0, 5);
  int64_t out = 0;
  MsgStoreMessage(*db_, stored, -1, true, &out, 0, false);
  FreeMsgRecord(stored);
  message_update u{88, const_cast<char*>("revoked")};
  AddIncoming(CMD_MESSAGE_UPDATE, Encode(xdr_message_update, u), 2000);

  EXPECT_EQ(Process(), (std::vector<int32_t>{QCMD_MESSAGE_ARRIVED, QCMD_MESSAGE_UPDATED,
                                             QCMD_SCHEDULER_SYNCHRONIZE, QCMD_SCHEDULER_SYNCHRONIZE,
                                             QCMD_SEND_OUTGOING_MESSAGES}));
  ASSERT_EQ(arrived_.size(), 2u);
  EXPECT_EQ(arrived_[0].id, 4711);
  EXPECT_EQ(arrived_[0].content, "<Message/>");
  EXPECT_EQ(arrived_[0].place, 5);
  EXPECT_EQ(arrived_[0].group, 12);
  EXPECT_EQ(arrived_[1].id, 88);
  EXPECT_EQ(arrived_[1].status, "revoked");
  EXPECT_EQ(Scalar("select count(*) from incoming;"), 0);
}

TEST_F(IncomingTest, AnUndecodableRowIsSetAsideAndTheRestIsProcessed) {
  std::vector<uint8_t> garbage{0, 0, 0, 9};  // a list of nine with no items
  AddIncoming(CMD_REFRESH_SERVER, garbage, 1000);
  int32_t codes[] = {102};
  refresh_list list{1, codes};
  AddIncoming(CMD_REFRESH_SERVER, Encode(xdr_refresh_list, list), 2000);
  EXPECT_EQ(Process(), (std::vector<int32_t>{QCMD_CHECK_FOR_UPDATES, QCMD_SEND_OUTGOING_MESSAGES}));
  EXPECT_EQ(Scalar("select count(*) from incoming;"), 0);
  EXPECT_EQ(Scalar("select count(*) from incoming_rejected where cmd = 204 and timestamp = 1000;"),
            1);
}

TEST_F(IncomingTest, AnUnknownTypeStopsTheBatchAndOnlyProcessedRowsGo) {
  int32_t codes[] = {102};
  refresh_list list{1, codes};
  auto body = Encode(xdr_refresh_list, list);
  AddIncoming(CMD_REFRESH_SERVER, body, 1000);
  AddIncoming(777, body, 2000);
  AddIncoming(CMD_REFRESH_SERVER, body, 3000);  // same command id, not reached
  EXPECT_EQ(Process(), (std::vector<int32_t>{QCMD_CHECK_FOR_UPDATES, QCMD_SEND_OUTGOING_MESSAGES}));
  std::string left;
  for (SQLiteQuery q = db_->db()->execQuery("select timestamp from incoming order by timestamp;");
       !q.eof(); q.nextRow())
    left += std::to_string(q.getInt64Field(0)) + " ";
  EXPECT_EQ(left, "2000 3000 ");
}

TEST_F(IncomingTest, QueuesExpireSkipForeignGroupsAndKeepOnlyTheLatestOfSomeCommands) {
  static const uint8_t id[] = {0, 0, 0, 1}, body[] = {1, 2, 3, 4};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(AddMessage(*db_, kOutgoingTable, 501, id, 4, body, 4, 2, 100 + i, kLater, -1));
    ASSERT_TRUE(AddMessage(*db_, kOutgoingTable, 205, id, 4, body, 4, 2, 100 + i, kLater, -1));
  }
  EXPECT_EQ(Scalar("select count(*) from outgoing where cmd = 501;"), 1);
  EXPECT_EQ(Scalar("select timestamp from outgoing where cmd = 501;"), 101);
  EXPECT_EQ(Scalar("select count(*) from outgoing where cmd = 205;"), 2);
  EXPECT_FALSE(AddMessage(*db_, "config; drop table x", 1, id, 4, body, 4, 2, 0, kLater, -1));

  int32_t foreign = AddClientGroupIfNeeded(*db_, "31");
  ASSERT_TRUE(AddMessage(*db_, kIncomingTable, 1, id, 4, body, 4, 1, 1, kLater, foreign));
  ASSERT_TRUE(AddMessage(*db_, kIncomingTable, 2, id, 4, body, 4, 1, 2, GetUnixTimeMs() - 1, -1));
  ASSERT_TRUE(AddMessage(*db_, kIncomingTable, 3, id, 4, body, 4, 1, 3, kLater, -1));
  Sender s;
  FetchMessages(*db_, kIncomingTable, &Sender::Take, &s);
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].cmd, 3);
  EXPECT_EQ(Scalar("select group_concat(cmd) from incoming;"), 1);
}

TEST_F(IncomingTest, PingAndCommandResultsDecodeIndependently) {
  handler_->HandleCommand(QCMD_PING_SERVER, nullptr);
  const uint8_t msgid[] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 42};
  std::string long_text(600, 'x');
  CommandData* result = CreateResultData(501, 1, long_text.c_str(), sizeof msgid, msgid);
  ASSERT_EQ(result->payload_size, 528u + sizeof msgid);
  handler_->HandleCommand(QCMD_NOTIFY_COMMAND_RESULT, result);
  FreeCommandData(result);
  CommandData* bare = CreateResultData(502, 0, "Succeeded", 0, nullptr);
  handler_->HandleCommand(QCMD_NOTIFY_COMMAND_RESULT, bare);
  FreeCommandData(bare);

  ASSERT_EQ(sender_.sent.size(), 0u) << "sending is the server handler's, on 54";
  EXPECT_EQ(Drain(), (std::vector<int32_t>{QCMD_SEND_OUTGOING_MESSAGES, QCMD_SEND_AND_RECEIVE,
                                           QCMD_SEND_OUTGOING_MESSAGES, QCMD_SEND_AND_RECEIVE,
                                           QCMD_SEND_OUTGOING_MESSAGES, QCMD_SEND_AND_RECEIVE}));
  SendOutgoingMessages(*db_);
  ASSERT_EQ(sender_.sent.size(), 3u);
  EXPECT_EQ(sender_.sent[0].cmd, CMD_PING);
  EXPECT_EQ(PythonXdr("print(repr(r.string())); r.done()\n", sender_.sent[0].body), "''\n");
  EXPECT_EQ(MsgIdKind(sender_.sent[0].msgid), "1\n");
  const char* result_script = "print(r.int(), r.uint(), len(r.string())); r.done()\n";
  EXPECT_EQ(PythonXdr(result_script, sender_.sent[1].body), "501 1 511\n");
  EXPECT_EQ(sender_.sent[1].msgid, std::vector<uint8_t>(msgid, msgid + sizeof msgid));
  EXPECT_EQ(PythonXdr(result_script, sender_.sent[2].body), "502 0 9\n");
  EXPECT_EQ(MsgIdKind(sender_.sent[2].msgid), "1\n");
}

TEST_F(IncomingTest, StateReportsKeepChangesThatWereNotSent) {
  ASSERT_TRUE(db_->SetFeature(4, "1000"));
  ASSERT_TRUE(FlushStateToDatabase(*db_, nullptr));  // no reported state: all changed
  sender_.accept = false;
  EXPECT_FALSE(ReportChangedFeatures(*db_, false, 2));
  EXPECT_EQ(Scalar("select count(*) from outgoing;"), 0) << "an unsent report is dropped";
  std::vector<FeatureValue> pending;
  ASSERT_TRUE(db_->GetConfigChanges(&pending, false));

  sender_.accept = true;
  ASSERT_TRUE(ReportChangedFeatures(*db_, false, 2));
  // A change after the last flush is not reported yet, and must not count
  // as reported: the next flush finds it.
  ASSERT_TRUE(db_->SetFeature(8, "5"));
  ASSERT_TRUE(ReportChangedFeatures(*db_, false, 2));
  ASSERT_TRUE(FlushStateToDatabase(*db_, nullptr));
  ASSERT_TRUE(db_->GetConfigChanges(&pending, false));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 8u);

  // A change undone before it was reported is not reported later.
  ASSERT_TRUE(ReportChangedFeatures(*db_, false, 2));
  ASSERT_TRUE(db_->SetFeature(4, "2000"));
  ASSERT_TRUE(FlushStateToDatabase(*db_, nullptr));
  ASSERT_TRUE(db_->SetFeature(4, "1000"));
  ASSERT_TRUE(FlushStateToDatabase(*db_, nullptr));
  EXPECT_FALSE(db_->GetConfigChanges(&pending, false));
}

}  // namespace
