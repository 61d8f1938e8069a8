// The update engine over the real transport against the server stand-in's
// update channel: the sign-on's work key checks lists and files, a cut or
// hanging download resumes with a Range request, the special update key
// comes from "/pubkey", and a closed port produces nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/comm/comm_codec.h"
#include "service/comm/comm_exchange.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_signon.h"
#include "service/comm/comm_transport.h"
#include "service/comm/master_key.h"
#include "service/comm/update_engine.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

using vyk::test::CommServer;

constexpr char kHost[] = "comm.karvesto.net";
constexpr char kClient[] = "0123456789abcdef0123456789abcdef";

class UpdateChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new vyk::test::TempMachine("vyk-comm-updates");
    server_ = new CommServer;
    skip_ = server_->Start(machine_->root() / "commserver");
    if (!skip_.empty()) return;
    std::filesystem::create_directories(machine_->root() / "security");
    server_->Install(machine_->root(), {kHost});
    CommInitialize("VYKMON/3.0");
    // Revisions 1 to 3 share a large record, so patches between them are
    // small; each full image is about 50,000 bytes.
    for (int rev = 1; rev <= 3; ++rev) images_[rev] = Container(rev);
  }
  static void TearDownTestSuite() {
    CommShutdown();
    delete server_;
    delete machine_;
  }
  static std::string Container(int rev, const std::string& channel = "default") {
    Json::Value c;
    c["op"] = "update_container";
    c["channel"] = channel;
    c["revision"] = rev;
    Json::Value r;
    r["id"] = 0, r["kind"] = 1, r["text"] = channel;
    c["records"].append(r);
    r = Json::Value();
    r["id"] = 100, r["kind"] = 7, r["size"] = 49000, r["seed"] = 1;
    c["records"].append(r);
    r = Json::Value();
    r["id"] = 101, r["kind"] = 8, r["text"] = "revision " + std::to_string(rev);
    c["records"].append(r);
    return vyk::test::read_all(server_->Control(c)["path"].asString());
  }
  static void List(const std::vector<int>& full, const std::vector<std::pair<int, int>>& patches,
                   const std::string& key = "work") {
    vyk::test::update_list(*server_, "default", full, patches, key);
  }
  static void Fault(const std::string& name, const std::string& file = "", int at = 0) {
    vyk::test::update_fault(*server_, "default", name, file, at);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    server_->Clear(true);
    Fault("");
    List({1, 3}, {{1, 2}, {2, 3}});
    CommSessionParams p{};
    p.primary_host = kHost;
    p.client_id = kClient;
    p.credential_fn = secret_function;
    p.master_key = kMasterPublicKey;
    p.master_key_length = static_cast<uint32_t>(kMasterPublicKeySize);
    p.log_fn = [](int, void* arg, const char* fmt, va_list ap) {
      char buf[8192];
      vsnprintf(buf, sizeof buf, fmt, ap);
      auto* self = static_cast<UpdateChannelTest*>(arg);
      std::lock_guard<std::mutex> hold(self->mu_);
      self->log_ += buf;
      self->log_ += "\n";
    };
    p.log_arg = this;
    ASSERT_EQ(CommSessionCreate(&p, &s_), COMM_OK);
  }
  void TearDown() override {
    if (s_) CommSessionDestroy(s_);
    std::free(staging_.data);
  }

  // One fetch from the image held (empty: none) and the staging kept from
  // the last one; the new image (empty when none).
  CommResult Fetch(const std::string& current, std::string* image) {
    CommBlob update{reinterpret_cast<uint8_t*>(const_cast<char*>(current.data())),
                    static_cast<uint32_t>(current.size())};
    CommBlob staging = staging_, out, out_staging;
    plans_.clear();
    const CommResult rc =
        CommFetchUpdates(s_, current.empty() ? nullptr : &update, staging.data ? &staging : nullptr,
                         &out, &out_staging, Progress, this);
    image->assign(out.data ? reinterpret_cast<char*>(out.data) : "", out.length);
    std::free(out.data);
    std::free(staging_.data);
    staging_ = out_staging;
    return rc;
  }
  static int Progress(const UpdateProgress* p, void* arg) {
    if (p->kind == 0) static_cast<UpdateChannelTest*>(arg)->plans_.push_back(p->text);
    return 0;
  }
  std::vector<std::string> Ranges(const std::string& file) {
    return vyk::test::update_ranges(*server_, "default", file);
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> hold(mu_);
    return log_.find(part) != std::string::npos;
  }

  static inline std::string skip_;
  static inline vyk::test::TempMachine* machine_ = nullptr;
  static inline CommServer* server_ = nullptr;
  static inline std::map<int, std::string> images_;
  CommSession* s_ = nullptr;
  CommBlob staging_;
  std::vector<std::string> plans_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(UpdateChannelTest, FirstFullThenPatchesThenUpToDate) {
  std::string image;
  ASSERT_EQ(Fetch("", &image), COMM_OK) << log_;
  EXPECT_EQ(plans_, std::vector<std::string>{"full 3\n"});
  EXPECT_TRUE(image == images_[3]);
  EXPECT_EQ(staging_.data, nullptr);

  ASSERT_EQ(Fetch(images_[1], &image), COMM_OK) << log_;
  EXPECT_EQ(plans_, std::vector<std::string>{"diff 1-2\ndiff 2-3\n"});
  EXPECT_TRUE(image == images_[3]);

  ASSERT_EQ(Fetch(images_[3], &image), COMM_OK) << log_;
  EXPECT_EQ(image, "");
  // The same list once more: the client asks with If-Modified-Since and
  // the stand-in answers 304.
  ASSERT_EQ(Fetch(images_[3], &image), COMM_OK) << log_;
  EXPECT_EQ(image, "");
  EXPECT_TRUE(Logged("hasn't changed since last access")) << log_;
}

TEST_F(UpdateChannelTest, ACutDownloadResumesWithRangeFromWhatWasKept) {
  Fault("cut", "3.upd.bz2", 10000);
  std::string image;
  ASSERT_EQ(Fetch("", &image), COMM_E_PARTIAL) << log_;
  StagingState st{};
  ASSERT_EQ(CommDecode(xdr_vyk_staging, &st, staging_.data, staging_.length), COMM_OK);
  ASSERT_NE(st.partial, nullptr);
  EXPECT_EQ(st.partial->len, 5904u);
  CommFree(xdr_vyk_staging, &st);

  ASSERT_EQ(Fetch("", &image), COMM_OK) << log_;
  EXPECT_TRUE(image == images_[3]);
  EXPECT_EQ(Ranges("3.upd.bz2"), (std::vector<std::string>{"", "bytes=5904-"}));
  EXPECT_EQ(staging_.data, nullptr);
}

TEST_F(UpdateChannelTest, AServerThatHangsMidDownloadLeavesAStagingToResume) {
  s_->transport_options.idle_timeout_s = 2;
  Fault("hang", "3.upd.bz2", 20000);
  std::string image;
  ASSERT_EQ(Fetch("", &image), COMM_E_PARTIAL) << log_;
  ASSERT_NE(staging_.data, nullptr);
  Fault("");
  ASSERT_EQ(Fetch("", &image), COMM_OK) << log_;
  EXPECT_TRUE(image == images_[3]);
  EXPECT_EQ(Ranges("3.upd.bz2").back(), "bytes=15904-");
}

TEST_F(UpdateChannelTest, ListsOfTheSpecialUpdateKeyAreCheckedWithTheKeyFromPubkey) {
  List({1, 3}, {{1, 2}, {2, 3}}, "special");
  std::string image;
  ASSERT_EQ(Fetch("", &image), COMM_OK) << log_;
  EXPECT_TRUE(image == images_[3]);
  EXPECT_TRUE(s_->special_key_installed);
  int pubkey = 0;
  for (const auto& e : server_->Log()) pubkey += e["path"].asString() == "/1/b/default/pubkey";
  EXPECT_EQ(pubkey, 1);
}

TEST_F(UpdateChannelTest, BrokenFilesAndListsFailWithTheirOwnResults) {
  struct Case {
    const char* fault;
    const char* file;
    CommResult result;
    const char* line;
  } cases[] = {
      {"bad_row_sig", "3.upd.bz2", COMM_E_VERIFY, "Cannot verify file signature"},
      {"bad_bz2", "3.upd.bz2", COMM_E_SYSTEM, "error in inmem_bunzip2"},
      {"four_tokens", "", COMM_E_FORMAT, ""},
      // Refused by the work key, then by the key from "/pubkey".
      {"unsigned", "", COMM_E_UPDATE_KEY, "Verification failed for list:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Fault(c.fault, c.file);
    std::string image;
    EXPECT_EQ(Fetch("", &image), c.result) << log_;
    EXPECT_EQ(image, "");
    EXPECT_TRUE(Logged(c.line)) << log_;
    std::free(staging_.data);
    staging_ = CommBlob();
  }
  // A corrupt patch on the way from revision 1.
  Fault("corrupt_patch", "2-3.upd.diff");
  std::string image;
  EXPECT_EQ(Fetch(images_[1], &image), COMM_E_FORMAT) << log_;
  EXPECT_TRUE(Logged("Corrupt patch 2-3.upd.diff")) << log_;
  // Cleared, the next fetch succeeds.
  Fault("");
  ASSERT_EQ(Fetch("", &image), COMM_OK) << log_;
  EXPECT_TRUE(image == images_[3]);
}

TEST_F(UpdateChannelTest, AClosedPortProducesNothing) {
  Json::Value l;
  l["op"] = "listener";
  l["name"] = "http";
  l["open"] = false;
  server_->Control(l);
  std::string image;
  EXPECT_NE(Fetch("", &image), COMM_OK);
  EXPECT_EQ(image, "");
  EXPECT_EQ(staging_.data, nullptr);
  l["open"] = true;
  server_->Control(l);
  ASSERT_EQ(Fetch("", &image), COMM_OK) << log_;
  EXPECT_TRUE(image == images_[3]);
}

}  // namespace
