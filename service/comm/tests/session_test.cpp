// The session against the server's stand-in: the runner's renewal and retry
// rules, the server switch, parameter changes, the saved state, sign-on with
// its redirect and its refusals, the credential, and the post.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/crypt.h"
#include "platform/win/modules.h"
#include "service/comm/comm_exchange.h"
#include "service/comm/comm_message.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_signon.h"
#include "service/comm/comm_transport.h"
#include "service/comm/master_key.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

using vyk::test::CommServer;

constexpr char kHost[] = "comm.karvesto.net";
constexpr char kClient[] = "0123456789abcdef0123456789abcdef";

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  static void write(int, void* arg, const char* fmt, va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    auto* self = static_cast<Log*>(arg);
    std::lock_guard<std::mutex> hold(self->mu);
    self->lines.push_back(buf);
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> hold(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

class CommSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new vyk::test::TempMachine("vyk-comm-session");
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
    server_->Clear(true);
    CommSessionParams p{};
    p.primary_host = kHost;
    p.backup_host = "127.0.0.2";
    p.client_id = kClient;
    p.credential_fn = secret_function;
    p.master_key = kMasterPublicKey;
    p.master_key_length = static_cast<uint32_t>(kMasterPublicKeySize);
    p.log_fn = Log::write;
    p.log_arg = &log_;
    ASSERT_EQ(CommSessionCreate(&p, &s_), COMM_OK);
    params_ = p;
    s_->install_work_key = [](CommSession*, const uint8_t* key, size_t n, std::string* diag) {
      *diag = "key of " + std::to_string(n) + " bytes";
      return n > 0 && key[0] == 0x99;
    };
    s_->clock = [](void* arg) { return *static_cast<int64_t*>(arg); };
    s_->clock_arg = &now_;
    SignOnReply("user1 0 99aabb");
  }
  void TearDown() override { CommSessionDestroy(s_); }

  static void SignOnReply(const std::string& body, int status = 200) {
    Json::Value r;
    r["path"] = "/1/a/";
    r["prefix"] = true;
    r["body"] = body;
    r["status"] = status;
    server_->Route(r);
  }
  static int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& e : server_->Log()) n += e["path"].asString().rfind(prefix, 0) == 0;
    return n;
  }

  static inline std::string skip_;
  static inline vyk::test::TempMachine* machine_ = nullptr;
  static inline CommServer* server_ = nullptr;
  CommSession* s_ = nullptr;
  CommSessionParams params_{};
  int64_t now_ = 1800000000;
  Log log_;
};

// An operation that answers what the test says and counts its calls.
struct Op {
  CommResult answer = COMM_OK;
  int calls = 0;
  static CommResult run(CommSession*, void* arg) {
    auto* op = static_cast<Op*>(arg);
    ++op->calls;
    return op->answer;
  }
};

TEST_F(CommSessionTest, RunnerRenewsTheSignOnAfterTwelveHours) {
  struct Case {
    int64_t age;
    int sign_ons;
  } cases[] = {{43200, 0}, {43201, 1}};
  for (const Case& c : cases) {
    Op op;
    ASSERT_EQ(comm_run(s_, Op::run, &op, 0), COMM_OK);  // signs on
    server_->Clear(true);
    SignOnReply("user1 0 99aabb");
    now_ += c.age;
    ASSERT_EQ(comm_run(s_, Op::run, &op, 0), COMM_OK);
    EXPECT_EQ(Count("/1/a/"), c.sign_ons) << "age " << c.age;
    EXPECT_EQ(op.calls, 2);
  }
}

TEST_F(CommSessionTest, RunnerRetriesAFailedCheckOnceAfterAnHour) {
  struct Case {
    int64_t age;
    int sign_ons, calls;
  } cases[] = {{3600, 0, 1}, {3601, 1, 2}};
  for (const Case& c : cases) {
    Op ok;
    ASSERT_EQ(comm_run(s_, Op::run, &ok, 0), COMM_OK);
    server_->Clear(true);
    SignOnReply("user1 0 99aabb");
    now_ += c.age;
    Op bad;
    bad.answer = COMM_E_VERIFY;
    EXPECT_EQ(comm_run(s_, Op::run, &bad, 0), COMM_E_VERIFY);
    EXPECT_EQ(Count("/1/a/"), c.sign_ons) << "age " << c.age;
    EXPECT_EQ(bad.calls, c.calls) << "age " << c.age;
    s_->signed_on = false;
    s_->current_host = kHost;  // the failure switched to the backup
  }
}

TEST_F(CommSessionTest, ForceRunsTheOperationWhenTheSignOnFails) {
  server_->Clear(true);
  SignOnReply("", 500);
  Op op;
  op.answer = COMM_E_NOT_FOUND;
  EXPECT_EQ(comm_run(s_, Op::run, &op, 0), 0x3CDu);
  EXPECT_EQ(op.calls, 0);
  EXPECT_EQ(comm_run(s_, Op::run, &op, 1), COMM_E_NOT_FOUND) << "the operation's own result";
  EXPECT_EQ(op.calls, 1);
}

TEST_F(CommSessionTest, ServerSwitch) {
  struct Case {
    const char* backup;
    const char* current;
    uint32_t remote;  // network order
    const char* want;
  } cases[] = {
      {"", kHost, 0, kHost},
      {"127.0.0.2", kHost, 0, "127.0.0.2"},
      {"127.0.0.2", "127.0.0.2", 0, kHost},
      {"127.0.0.2", "elsewhere.test", 0, "elsewhere.test"},
      {"127.0.0.2", kHost, htonl(0x7F000002), kHost},  // the address just reached
  };
  for (const Case& c : cases) {
    s_->backup_host = c.backup;
    s_->current_host = c.current;
    s_->remote_address = c.remote;
    ASSERT_EQ(switch_servers(s_), COMM_OK);
    EXPECT_EQ(s_->current_host, c.want) << c.backup << " " << c.current;
  }
  EXPECT_TRUE(log_.has("Switching to primary hostname comm.karvesto.net"));
}

TEST_F(CommSessionTest, FailuresRotateMethodsOrSwitchServers) {
  Op op;
  op.answer = CommTransportError(29);
  ASSERT_EQ(comm_run(s_, Op::run, &op, 0), 0x31Du);
  EXPECT_EQ(s_->current_host, "127.0.0.2") << "without cycling the servers switch";
  EXPECT_TRUE(log_.has("don't cycle connection methods,just switch servers"));
  op.answer = COMM_E_NOT_FOUND;
  ASSERT_EQ(comm_run(s_, Op::run, &op, 0), COMM_E_NOT_FOUND);
  EXPECT_EQ(s_->current_host, "127.0.0.2") << "a missing object is no reason to switch";
  s_->current_host = kHost;
  s_->cycle_methods = 1;
  op.answer = COMM_E_PARTIAL;
  ASSERT_EQ(comm_run(s_, Op::run, &op, 0), COMM_E_PARTIAL);
  EXPECT_EQ(s_->current_host, kHost);
  EXPECT_EQ(s_->methods.current->kind, ADMIN) << "no proxy: DIRECT is skipped";
}

TEST_F(CommSessionTest, ParameterChangesKeepOrDropTheSignOn) {
  Op op;
  ASSERT_EQ(comm_run(s_, Op::run, &op, 0), COMM_OK);
  ASSERT_TRUE(s_->signed_on);
  CommSessionParams p = params_;
  ASSERT_EQ(CommChangeSessionParams(s_, &p), COMM_OK);
  EXPECT_TRUE(s_->signed_on) << "equal values";
  p.update_name = "beta";
  ASSERT_EQ(CommChangeSessionParams(s_, &p), COMM_OK);
  EXPECT_TRUE(s_->signed_on) << "the update name";
  EXPECT_EQ(s_->update_name, "beta");
  s_->current_host = "127.0.0.2";
  p.client_id = "ffffffffffffffffffffffffffffffff";
  ASSERT_EQ(CommChangeSessionParams(s_, &p), COMM_OK);
  EXPECT_FALSE(s_->signed_on) << "the client id";
  EXPECT_EQ(s_->current_host, kHost) << "back to the primary";
  ASSERT_EQ(comm_run(s_, Op::run, &op, 0), COMM_OK);
  p.backup_host = nullptr;
  ASSERT_EQ(CommChangeSessionParams(s_, &p), COMM_OK);
  EXPECT_FALSE(s_->signed_on) << "a cleared backup host";
  EXPECT_EQ(s_->backup_host, "");
}

TEST_F(CommSessionTest, SavedStateRoundTripsAndACutOneStartsAfresh) {
  s_->groups = {"a", "#-c"};
  s_->groups_modified = "Mon, 14 Dec 2026 00:00:00 GMT";
  s_->lists = {{kClient, 17, "Tue, 15 Dec 2026 00:00:00 GMT"}, {"a", 3, ""}};
  ASSERT_EQ(comm_methods_add_user_proxy(s_, "u:1"), COMM_OK);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CommSessionSave(s_, &bytes, &length), COMM_OK);
  std::vector<uint8_t> blob(bytes, bytes + length);
  free(bytes);

  s_->groups.clear();
  s_->lists.clear();
  ASSERT_EQ(CommSessionRestore(s_, blob.data(), static_cast<uint32_t>(blob.size())), COMM_OK);
  EXPECT_EQ(s_->groups, (std::vector<std::string>{"a", "#-c"}));
  EXPECT_EQ(s_->groups_modified, "Mon, 14 Dec 2026 00:00:00 GMT");
  ASSERT_EQ(s_->lists.size(), 2u);
  EXPECT_EQ(s_->lists[0].seqno, 17u);
  EXPECT_EQ(s_->lists[0].last_modified, "Tue, 15 Dec 2026 00:00:00 GMT");
  ASSERT_TRUE(s_->methods.dead.head);
  EXPECT_EQ(s_->methods.dead.head->proxy, "u:1");

  char** groups = nullptr;
  ASSERT_EQ(CommGetClientGroups(s_, &groups), COMM_OK);
  EXPECT_STREQ(groups[0], "a");
  EXPECT_STREQ(groups[1], "c");
  EXPECT_EQ(groups[2], nullptr);
  free(groups);

  ASSERT_EQ(CommSessionRestore(s_, blob.data(), static_cast<uint32_t>(blob.size()) - 5), COMM_OK);
  EXPECT_TRUE(s_->groups.empty());
  EXPECT_TRUE(s_->lists.empty());
  EXPECT_EQ(s_->methods.dead.head, nullptr);
  EXPECT_EQ(s_->methods.current, s_->methods.live.head);
  ASSERT_EQ(CommGetClientGroups(s_, &groups), COMM_OK);
  EXPECT_EQ(groups[0], nullptr);
  free(groups);
}

TEST_F(CommSessionTest, SignOnReplies) {
  struct Case {
    const char* body;
    CommResult want;
    const char* log;
  } cases[] = {
      {"user1 0 99aabb", COMM_OK, "work key installed ok"},
      {"", COMM_E_AUTH, "no username in response"},
      {"user1", COMM_E_AUTH, "no timestamp in response"},
      {"user1 1800000000", COMM_E_AUTH, "the server did not provide the work PGP key"},
      {"user1 0 99a", COMM_E_FORMAT, nullptr},
      {"user1 0 11aabb", COMM_E_AUTH, "cannot install work PGP key: key of 3 bytes"},
  };
  for (const Case& c : cases) {
    server_->Clear(true);
    SignOnReply(c.body);
    EXPECT_EQ(comm_sign_on(s_), c.want) << c.body;
    EXPECT_EQ(s_->signed_on, c.want == COMM_OK) << c.body;
    if (c.want != COMM_OK) {
      EXPECT_TRUE(s_->credential.empty()) << c.body;
    }
    if (c.log) {
      EXPECT_TRUE(log_.has(c.log)) << c.body;
    }
  }
  server_->Clear(true);
  SignOnReply("user1\r\n1800000000\t99aabb\n");
  ASSERT_EQ(comm_sign_on(s_), COMM_OK);
  EXPECT_NEAR(static_cast<double>(s_->server_time_offset), 1800000000000.0 - time(nullptr) * 1000.0,
              5000.0);
  const Json::Value e = server_->Log()[0];
  EXPECT_TRUE(e["tls"].asBool());
  EXPECT_EQ(e["path"].asString(), std::string("/1/a/") + kClient);
}

TEST_F(CommSessionTest, SignOnFollowsOneRedirect) {
  server_->Clear(true);
  Json::Value r;
  r["path"] = std::string("/1/a/") + kClient;
  r["status"] = 302;
  r["times"] = 1;
  r["headers"][0][0] = "Location";
  r["headers"][0][1] = "https://127.0.0.2/1/a/x";
  SignOnReply("user1 0 99aabb");
  server_->Route(r);
  // The backup address is reached by its address on the standard port,
  // which a shared host does not offer: map it.
  vyk::test::set_connect_to(
      machine_->root(),
      {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server_->https_port()),
       "127.0.0.2:443:127.0.0.2:" + std::to_string(server_->https_port())});
  EXPECT_EQ(comm_sign_on(s_), COMM_OK);
  EXPECT_EQ(s_->current_host, "127.0.0.2");
  EXPECT_TRUE(log_.has("redirected: 127.0.0.2"));
  const Json::Value log = server_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["local"].asString().rfind("127.0.0.2:", 0), 0u);

  server_->Clear(true);
  for (int i = 0; i < 2; ++i) {
    r["times"] = 1;
    server_->Route(r);
  }
  EXPECT_EQ(comm_sign_on(s_), COMM_E_REDIRECT);
  EXPECT_STREQ(CommResultText(COMM_E_REDIRECT), "Redirect received");
  server_->Install(machine_->root(), {kHost}, false);
}

TEST_F(CommSessionTest, CredentialIsTheServersOwnDerivation) {
  char* secret = nullptr;
  ASSERT_EQ(secret_function("user1", kClient, 0, &secret), COMM_OK);
  const std::string mine = secret;
  free(secret);
  // The same derivation, written apart from the library.
  const std::string script =
      std::string("import hashlib,base64,sys;") +
      "d=hashlib.sha1(b'user1'+sys.argv[1].encode()+b'" + kClient +
      "'+sys.argv[2].encode()).digest();print(base64.b64encode(d[:9]).decode()[:10])";
  const std::string theirs = vyk::test::run_command(
      "python3 -c \"" + script + "\" '" + kCommSecretPrefix + "' '" + kCommSecretSuffix + "'");
  EXPECT_EQ(mine + "\n", theirs);
  EXPECT_EQ(mine.size(), 10u);
}

TEST_F(CommSessionTest, CredentialIsKeptProtectedInMemory) {
  struct Case {
    bool hide_crypt32, hide_advapi32, protected_;
  } cases[] = {{false, false, true}, {true, false, true}, {true, true, false}};
  for (const Case& c : cases) {
    vyk::win::hide_module(u"crypt32.dll", c.hide_crypt32);
    vyk::win::hide_module(u"advapi32.dll", c.hide_advapi32);
    comm_reset_memory_protection();
    ASSERT_EQ(comm_credential_store(s_, "0123456789"), COMM_OK);
    EXPECT_EQ(comm_memory_protected(), c.protected_);
    EXPECT_EQ(s_->credential.size(), 16u) << "whole protection blocks";
    EXPECT_EQ(s_->credential.find("0123456789") == std::string::npos, c.protected_);
    std::string clear;
    ASSERT_TRUE(comm_credential_reveal(s_, &clear));
    EXPECT_EQ(clear, "0123456789");
  }
  vyk::win::reset_module_table();
  comm_reset_memory_protection();
  char odd[15] = {};
  EXPECT_FALSE(CryptProtectMemory(odd, sizeof odd, CRYPTPROTECTMEMORY_SAME_PROCESS))
      << "not a whole block";
  char block[16] = "abc";
  EXPECT_FALSE(CryptProtectMemory(block, sizeof block, 1)) << "only the same-process flag";
}

TEST_F(CommSessionTest, PostSendsTheMessageWithTheCredentials) {
  Json::Value r;
  r["path"] = std::string("/1/p/") + kClient;
  r["prefix"] = true;
  server_->Route(r);
  std::string dump;
  s_->dump_fn = [](const char* text, void* arg) { *static_cast<std::string*>(arg) = text; };
  s_->dump_arg = &dump;
  CommMessage* m = CommMessageNew();
  ASSERT_TRUE(m);
  m->command = 1;
  ASSERT_EQ(CommMessagePost(s_, m), COMM_OK);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CommMessageBytes(m, &bytes, &length), COMM_OK);
  CommMessageFree(m);
  const Json::Value log = server_->Log();
  ASSERT_EQ(log.size(), 2u);
  const Json::Value& post = log[1];
  EXPECT_EQ(post["method"].asString(), "POST");
  EXPECT_EQ(post["path"].asString().rfind(std::string("/1/p/") + kClient + "?ts=", 0), 0u);
  char* secret = nullptr;
  ASSERT_EQ(secret_function("user1", kClient, 0, &secret), COMM_OK);
  const std::string auth =
      vyk::test::run_command("printf '%s' 'user1:" + std::string(secret) + "' | base64 -w0");
  free(secret);
  bool authorised = false;
  for (const auto& h : post["headers"])
    authorised = authorised || h.asString() == "Authorization: Basic " + auth;
  EXPECT_TRUE(authorised);
  std::string hex;
  for (uint32_t i = 0; i < length; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", bytes[i]);
    hex += b;
  }
  EXPECT_EQ(post["decoded_hex"].asString(), hex);
  EXPECT_EQ(dump, comm_hex_dump("Command:\n", bytes, length));
  free(bytes);
}

TEST(HexDump, LinesOfSixteenBytes) {
  std::string data = "0123456789ABCDEF\x01xyz";
  const std::string d =
      comm_hex_dump("T:\n", reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const std::string first =
      "000000  30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46  |0123456789ABCDEF|\n";
  ASSERT_EQ(first.size(), 77u);
  const std::string second = "000010  01 78 79 7A" + std::string(58 - 19, ' ') + "|.xyz|\n";
  EXPECT_EQ(d, "T:\n" + first + second);
}

}  // namespace
