// Incoming lists from the server's stand-in, signed by the work key it
// hands out at sign-on: messages arrive once and in order, group lists,
// refused and tampered nodes and messages.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "service/comm/comm_lists.h"
#include "service/comm/comm_message.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_signon.h"
#include "service/comm/comm_transport.h"
#include "service/comm/master_key.h"
#include "tests/support/commserver.h"
#include "tests/support/temp.h"

namespace {

using vyk::test::CommServer;

constexpr char kHost[] = "comm.karvesto.net";
constexpr char kClient[] = "abcdef0123456789abcdef0123456789";

struct Got {
  std::vector<std::string> bodies;
  std::vector<std::string> groups;
  std::vector<uint64_t> seqnos;
  CommResult answer = COMM_OK;
  static CommResult take(CommMessage* m, const CommMessageInfo* info, void* arg) {
    auto* g = static_cast<Got*>(arg);
    const std::string body(m->body.val ? m->body.val : "", m->body.len);
    CommMessageFree(m);
    if (g->answer) return g->answer;
    g->bodies.push_back(body);
    g->groups.push_back(info->group ? info->group : "");
    g->seqnos.push_back(info->seqno);
    return COMM_OK;
  }
};

std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

class ListsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new vyk::test::TempMachine("vyk-comm-lists");
    server_ = new CommServer;
    skip_ = server_->Start(machine_->root() / "commserver");
    if (!skip_.empty()) return;
    std::filesystem::create_directories(machine_->root() / "security");
    server_->Install(machine_->root(), {kHost});
    CommInitialize("VYKMON/3.0");
  }
  static void TearDownTestSuite() {
    CommShutdown();
    delete server_;
    delete machine_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    CommSessionParams p{};
    p.primary_host = kHost;
    p.client_id = client_.c_str();
    p.credential_fn = secret_function;
    p.master_key = kMasterPublicKey;
    p.master_key_length = static_cast<uint32_t>(kMasterPublicKeySize);
    p.log_fn = [](int, void* arg, const char* fmt, va_list ap) {
      char buf[4096];
      vsnprintf(buf, sizeof buf, fmt, ap);
      auto* self = static_cast<ListsTest*>(arg);
      std::lock_guard<std::mutex> hold(self->mu_);
      self->log_.push_back(buf);
    };
    p.log_arg = this;
    ASSERT_EQ(CommSessionCreate(&p, &s_), COMM_OK);
  }
  void TearDown() override {
    CommSessionDestroy(s_);
    Tamper(nullptr);
  }

  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void Queue(const std::string& body, const std::string& group = "", int64_t seqno = 0) {
    Json::Value q;
    q["op"] = "queue";
    if (group.empty())
      q["client"] = client_;
    else
      q["group"] = group;
    if (seqno) q["seqno"] = static_cast<Json::Int64>(seqno);
    q["message"]["command"] = 300;
    q["message"]["body_hex"] = hex(body);
    server_->Control(q);
  }
  static void Tamper(const char* mode) {
    Json::Value t;
    t["op"] = "tamper";
    if (mode) t["mode"] = mode;
    server_->Control(t);
  }

  static inline std::string skip_;
  static inline vyk::test::TempMachine* machine_ = nullptr;
  static inline CommServer* server_ = nullptr;
  static inline int next_client_ = 0;
  // Each test has a client of its own, so that its lists start empty.
  std::string client_ = std::string(kClient).substr(0, 30) + std::to_string(10 + next_client_++);
  CommSession* s_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(ListsTest, PersonalMessagesArriveOnceAndInOrder) {
  Queue("first");
  Got got;
  ASSERT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK);
  ASSERT_EQ(got.bodies, (std::vector<std::string>{"first"}));
  EXPECT_EQ(got.groups[0], "");
  EXPECT_TRUE(Logged("tree node verified"));
  EXPECT_TRUE(Logged("message verified"));
  ASSERT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK);
  EXPECT_EQ(got.bodies.size(), 1u) << "nothing new";
  EXPECT_TRUE(Logged("hasn't changed since last access"));
  // Enough for an inner node over leaves: only what is new comes.
  for (int i = 2; i <= 9; ++i) Queue("m" + std::to_string(i));
  ASSERT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK);
  EXPECT_EQ(got.bodies,
            (std::vector<std::string>{"first", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
  EXPECT_EQ(got.seqnos.back(), 9u);
}

TEST_F(ListsTest, OnlyItemsAboveTheSeenSequenceAreFetched) {
  for (int64_t seq : {5, 10, 11}) Queue("s" + std::to_string(seq), "", seq);
  s_->lists.push_back({client_, 10, ""});
  Got got;
  ASSERT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK);
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"s11"}));
}

TEST_F(ListsTest, RefusedMessageIsOfferedAgain) {
  Queue("again");
  Got got;
  got.answer = COMM_E_ABORTED;
  EXPECT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_E_ABORTED);
  got.answer = COMM_OK;
  ASSERT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK);
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"again"}));
}

TEST_F(ListsTest, GroupListsAreWalked) {
  Json::Value g;
  g["op"] = "groups";
  g["client"] = client_;
  for (const char* line : {"grpa", "#b", "#-grpc", "", "grpd"}) g["lines"].append(line);
  server_->Control(g);
  Queue("to a", "grpa");
  Queue("to c", "#-grpc");
  Queue("to d", "grpd");
  Got got;
  ASSERT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK);
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"to a"}));
  EXPECT_EQ(got.groups, (std::vector<std::string>{"grpa"}));
  char** groups = nullptr;
  ASSERT_EQ(CommGetClientGroups(s_, &groups), COMM_OK);
  EXPECT_STREQ(groups[0], "grpa");
  EXPECT_STREQ(groups[1], "grpc");
  EXPECT_EQ(groups[2], nullptr);
  free(groups);
}

TEST_F(ListsTest, AFailedPersonalListFailsTheFetchThoughTheGroupsAreWalked) {
  Json::Value g;
  g["op"] = "groups";
  g["client"] = client_;
  g["lines"].append("grpe");
  server_->Control(g);
  Queue("to e", "grpe");
  Json::Value reset;
  reset["path"] = "/1/l/" + comm_split_name(client_) + "/pt";
  reset["reset"] = true;
  reset["times"] = 1;
  server_->Route(reset);
  Got got;
  EXPECT_EQ(CommResultClass(CommFetchMessages(s_, Got::take, &got)), COMM_E_TRANSPORT);
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"to e"}))
      << "the group list is walked all the same";
}

TEST_F(ListsTest, TamperedNodesAndMessagesAreRefused) {
  Queue("precious");
  struct Case {
    const char* mode;
    CommResult want;
    const char* log;
  } cases[] = {
      {"flip_node", COMM_E_VERIFY, "tree node verification failed: "},
      {"flip_message", COMM_E_VERIFY, "message verification failed: "},
      {"bad_xdr", COMM_E_FORMAT, nullptr},
      {"short_node", COMM_E_PARTIAL, nullptr},
  };
  Got got;
  for (const Case& c : cases) {
    Tamper(c.mode);
    s_->current_host = kHost;
    EXPECT_EQ(CommFetchMessages(s_, Got::take, &got), c.want) << c.mode;
    if (c.log) {
      EXPECT_TRUE(Logged(c.log)) << c.mode;
    }
    EXPECT_TRUE(got.bodies.empty()) << c.mode;
  }
  Tamper(nullptr);
  s_->current_host = kHost;
  ASSERT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK);
  ASSERT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK);
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"precious"}))
      << "once the fault is gone, exactly once";
}

TEST_F(ListsTest, MessageSignedByAKeyTheClientDoesNotHoldIsRefused) {
  Tamper("foreign_key");
  Queue("forged");
  Got got;
  EXPECT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_E_VERIFY);
  EXPECT_TRUE(got.bodies.empty());
}

TEST_F(ListsTest, HugeGroupListIsBoundedByTheTimeBudget) {
  Json::Value g;
  g["op"] = "groups";
  g["client"] = client_;
  for (int i = 0; i < 10000; ++i) g["lines"].append("group" + std::to_string(i));
  server_->Control(g);
  Queue("mine");
  s_->list_time_budget = 2;
  Got got;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CommFetchMessages(s_, Got::take, &got), COMM_OK)
      << "lists that are not there count as empty";
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_EQ(s_->groups.size(), 10000u);
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"mine"}));
  EXPECT_LT(s, 60) << "the walk stopped at its budget, not after 10,000 requests";
}

TEST(ListNames, SplitAndGroupLines) {
  EXPECT_EQ(comm_split_name("abcdefg"), "abc/def/g");
  EXPECT_EQ(comm_split_name("abcdefgh"), "abc/def/gh");
  const std::string text = "a x\r\n#b\r\n#-c\n\n d\n";
  EXPECT_EQ(comm_parse_groups(text.data(), text.size()), (std::vector<std::string>{"a", "#-c"}));
  const std::string tabs = "\tg1\tcomment\r\ng2";
  EXPECT_EQ(comm_parse_groups(tabs.data(), tabs.size()), (std::vector<std::string>{"g1", "g2"}));
}

}  // namespace
