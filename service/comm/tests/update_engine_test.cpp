// The update engine in-process over a transport that serves a channel from
// memory: plans, 304 and 404, downloads cut short and resumed with Range,
// patches whose signature fails, and broken files, each with its result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "service/comm/comm_codec.h"
#include "service/comm/comm_exchange.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_transport.h"
#include "service/comm/master_key.h"
#include "service/comm/pgp.h"
#include "service/comm/tests/pgp_fixture_dir.h"
#include "service/comm/update_engine.h"
#include "tests/support/run.h"

namespace {

std::string Fx(const std::string& name) {
  return vyk::test::read_all(pgptest::UpdateFixtures() / name);
}

// The served channel: files by URL, with faults.
struct Route {
  CommResult status = COMM_OK;
  std::string body;
  size_t cut = 0;  // a reply that ends after this many bytes of the file
};
struct Request {
  std::string url;
  uint32_t range;
  bool ims;
};
std::map<std::string, Route> g_routes;
std::vector<Request> g_requests;
CommProgressFn g_progress;
void* g_progress_arg;

CommResult FakeGet(CommSession*, const char* url, char** body, uint32_t* length,
                   comm_header** headers, const char* ims, uint32_t range_start, uint32_t,
                   uint64_t) {
  *body = nullptr;
  *length = 0;
  if (headers) *headers = nullptr;
  g_requests.push_back({url, range_start, ims != nullptr});
  auto it = g_routes.find(url);
  if (it == g_routes.end()) return COMM_E_NOT_FOUND;
  const Route& r = it->second;
  if (r.status != COMM_OK) return r.status;
  const size_t end = r.cut ? std::min(r.cut, r.body.size()) : r.body.size();
  const std::string part = range_start < end ? r.body.substr(range_start, end - range_start) : "";
  *body = static_cast<char*>(std::malloc(part.size() + 1));
  std::memcpy(*body, part.data(), part.size());
  *length = static_cast<uint32_t>(part.size());
  if (g_progress) g_progress(part.size(), r.body.size() - range_start, g_progress_arg);
  return r.cut && r.cut < r.body.size() ? COMM_E_PARTIAL : COMM_OK;
}
void FakeProgress(CommSession*, CommProgressFn fn, void* arg) {
  g_progress = fn;
  g_progress_arg = arg;
}

void Capture(int, void* arg, const char* fmt, va_list ap) {
  char line[8192];
  std::vsnprintf(line, sizeof line, fmt, ap);
  static_cast<std::string*>(arg)->append(line).append("\n");
}

const std::string kBase = "http://updates.test/1/b/";

class UpdateEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = *comm_http_transport();
    ops_.get_to_memory = FakeGet;
    ops_.set_progress = FakeProgress;
    comm_set_transport(&ops_);
    g_routes.clear();
    g_requests.clear();
    session_.log_fn = Capture;
    session_.log_arg = &log_;
    const char* error = nullptr;
    work_ = pgp_ring_create(nullptr, nullptr);
    special_ = pgp_ring_create(nullptr, nullptr);
    ASSERT_EQ(pgp_set_master_key(work_, kMasterPublicKey, kMasterPublicKeySize, &error), 0);
    ASSERT_EQ(pgp_set_master_key(special_, kMasterPublicKey, kMasterPublicKeySize, &error), 0);
    const std::string key = Fx("work.pub");
    ASSERT_EQ(pgp_install_work_key(work_, key.data(), key.size(), &error), 0) << error;
    state_.update_base_url = kBase;
    state_.work_ring = work_;
    state_.update_ring = special_;
    state_.signed_on = true;
    Serve("list_main");
  }
  void TearDown() override {
    comm_set_transport(nullptr);
    pgp_ring_free(work_);
    pgp_ring_free(special_);
    std::free(staging_.data);
  }
  void Serve(const std::string& list) {
    g_routes[kBase + "default/rl"].body = Fx(list);
    for (const char* f : {"7.upd.bz2", "5-6.upd.diff", "6-7.upd.diff"})
      g_routes[kBase + "default/" + f].body = Fx(f);
  }
  // One run from the given update blob and the staging kept from the last
  // run; the new update blob (empty when none) and the result.
  CommResult RunFrom(const std::string& current, std::string* image) {
    CommBlob update{reinterpret_cast<uint8_t*>(const_cast<char*>(current.data())),
                    static_cast<uint32_t>(current.size())};
    CommBlob staging = staging_;
    CommBlob out, out_staging;
    plans_.clear();
    const CommResult rc =
        update_path_search(&session_, &state_, current.empty() ? nullptr : &update,
                           staging.data ? &staging : nullptr, &out, &out_staging, Progress, this);
    image->assign(out.data ? reinterpret_cast<char*>(out.data) : "", out.length);
    std::free(out.data);
    std::free(staging_.data);
    staging_ = out_staging;
    return rc;
  }
  static int Progress(const UpdateProgress* p, void* arg) {
    if (p->kind == 0) static_cast<UpdateEngineTest*>(arg)->plans_.push_back(p->text);
    return 0;
  }
  StagingState Staging() {
    StagingState st{};
    EXPECT_EQ(CommDecode(xdr_vyk_staging, &st, staging_.data, staging_.length), COMM_OK);
    return st;
  }

  CommTransportOps ops_;
  CommSession session_;
  UpdateSessionState state_;
  PgpKeyRing *work_ = nullptr, *special_ = nullptr;
  CommBlob staging_;
  std::string log_;
  std::vector<std::string> plans_;
};

TEST_F(UpdateEngineTest, TheCheapestPlanReachesTheNewestImage) {
  std::string image;
  // Nothing held: the full image.
  EXPECT_EQ(RunFrom("", &image), COMM_OK);
  EXPECT_TRUE(image == Fx("r7.upd"));
  EXPECT_EQ(plans_, std::vector<std::string>{"full 7\n"});
  EXPECT_EQ(staging_.data, nullptr);
  // Revision 5 held: two patches.
  g_requests.clear();
  EXPECT_EQ(RunFrom(Fx("r5.upd"), &image), COMM_OK);
  EXPECT_TRUE(image == Fx("r7.upd"));
  EXPECT_EQ(plans_, std::vector<std::string>{"diff 5-6\ndiff 6-7\n"});
  EXPECT_EQ(g_requests.front().url, kBase + "default/r5") << "the list after the revision held";
  EXPECT_EQ(g_requests[1].url, kBase + "default/rl") << "404 falls back to the whole list";
  // Revision 7 held: up to date.
  g_requests.clear();
  EXPECT_EQ(RunFrom(Fx("r7.upd"), &image), COMM_OK);
  EXPECT_EQ(image, "");
  EXPECT_TRUE(plans_.empty());
  // An unchanged list: 304, nothing to do.
  g_routes[kBase + "default/r5"].status = COMM_E_NOT_MODIFIED;
  EXPECT_EQ(RunFrom(Fx("r5.upd"), &image), COMM_OK);
  EXPECT_EQ(image, "");
  EXPECT_NE(log_.find("hasn't changed since last access"), std::string::npos);
}

TEST_F(UpdateEngineTest, ACutDownloadIsKeptLessItsLastFourKilobytesAndResumedWithRange) {
  g_routes[kBase + "default/7.upd.bz2"].cut = 10000;
  std::string image;
  EXPECT_EQ(RunFrom("", &image), COMM_E_PARTIAL);
  EXPECT_EQ(image, "");
  StagingState st = Staging();
  ASSERT_NE(st.partial, nullptr);
  EXPECT_EQ(st.partial->len, 5904u);
  EXPECT_EQ(st.partial_from, 7);
  EXPECT_EQ(st.partial_to, 7);
  CommFree(xdr_vyk_staging, &st);

  g_routes[kBase + "default/7.upd.bz2"].cut = 0;
  g_requests.clear();
  EXPECT_EQ(RunFrom("", &image), COMM_OK);
  EXPECT_TRUE(image == Fx("r7.upd"));
  EXPECT_EQ(g_requests.back().url, kBase + "default/7.upd.bz2");
  EXPECT_EQ(g_requests.back().range, 5904u);
  EXPECT_EQ(staging_.data, nullptr);
}

TEST_F(UpdateEngineTest, ARunStoppedAfterTheFirstPatchResumesFromTheImageItReached) {
  g_routes[kBase + "default/6-7.upd.diff"].cut = 10000;
  std::string image;
  EXPECT_EQ(RunFrom(Fx("r5.upd"), &image), COMM_E_PARTIAL);
  StagingState st = Staging();
  ASSERT_NE(st.image, nullptr);
  EXPECT_EQ(st.image_revision, 6) << "the image held is of revision 6";
  EXPECT_TRUE(std::string(st.image->val, st.image->len) == Fx("r6.upd"));
  CommFree(xdr_vyk_staging, &st);

  g_routes[kBase + "default/6-7.upd.diff"].cut = 0;
  EXPECT_EQ(RunFrom(Fx("r5.upd"), &image), COMM_OK);
  EXPECT_EQ(plans_, std::vector<std::string>{"diff 6-7\n"});
  EXPECT_EQ(g_requests.back().range, 5904u);
  EXPECT_TRUE(image == Fx("r7.upd"));
}

TEST_F(UpdateEngineTest, APatchWithAWrongSignatureIsPlannedAroundNextTime) {
  Serve("list_badsig");
  std::string image;
  EXPECT_EQ(RunFrom(Fx("r5.upd"), &image), COMM_E_VERIFY);
  EXPECT_NE(log_.find("Cannot verify file signature"), std::string::npos);
  StagingState st = Staging();
  ASSERT_EQ(st.failed.len, 1u);
  EXPECT_EQ(st.failed.val[0].from, 6);
  EXPECT_EQ(st.failed.val[0].to, 7);
  CommFree(xdr_vyk_staging, &st);
  EXPECT_EQ(RunFrom(Fx("r5.upd"), &image), COMM_OK);
  EXPECT_EQ(plans_, std::vector<std::string>{"full 7\n"});
  EXPECT_TRUE(image == Fx("r7.upd"));
}

TEST_F(UpdateEngineTest, BrokenListsAndFilesEndWithTheirResults) {
  const struct {
    const char* what;
    const char* list;
    const char* current;
    CommResult result;
    const char* log;
  } cases[] = {
      {"a row of four tokens", "list_four", "", COMM_E_FORMAT, ""},
      // Refused by the work key, the special update key is asked for; the
      // channel has none.
      {"a list without its signature", "list_unsigned", "", COMM_E_NOT_FOUND,
       "Verification failed for list:"},
      {"blocks past the patch", "list_corrupt", "r5.upd", COMM_E_FORMAT,
       "Corrupt patch 5-6.upd.diff"},
      {"an image that is not bzip2", "list_badbz", "", COMM_E_SYSTEM, "error in inmem_bunzip2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(c.list);
    g_routes[kBase + "default/5-6.upd.diff"].body = Fx("corrupt.diff");
    g_routes[kBase + "default/7.upd.bz2"].body = Fx("garbage.bz2");
    log_.clear();
    std::free(staging_.data);
    staging_ = CommBlob();
    std::string image;
    EXPECT_EQ(RunFrom(*c.current ? Fx(c.current) : "", &image), c.result);
    EXPECT_EQ(image, "");
    EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
    EXPECT_EQ(state_.list_revision, -1) << "the next run fetches the whole list";
  }
}

TEST_F(UpdateEngineTest, WithoutTheWorkKeyTheSpecialUpdateKeyIsFetched) {
  state_.signed_on = false;
  std::string image;
  EXPECT_EQ(RunFrom("", &image), COMM_E_NOT_FOUND) << "no /pubkey yet";
  g_routes[kBase + "default/pubkey"].body = Fx("work.pub");
  EXPECT_EQ(RunFrom("", &image), COMM_OK);
  EXPECT_TRUE(state_.special_key_installed);
  EXPECT_TRUE(image == Fx("r7.upd"));
}

}  // namespace

namespace {

// The engine as the session's operation: a signed-on session's work key
// checks the files, and the list's revision and Last-Modified stay with the
// session for the next run.
TEST_F(UpdateEngineTest, FetchUpdatesRunsOnTheSessionAndKeepsItsListState) {
  CommSessionParams params{};
  params.primary_host = "updates.test";
  params.client_id = "00112233445566778899AABBCCDDEEFF";
  params.master_key = kMasterPublicKey;
  params.master_key_length = static_cast<uint32_t>(kMasterPublicKeySize);
  params.update_base_url = kBase.c_str();
  params.log_fn = Capture;
  params.log_arg = &log_;
  CommSession* s = nullptr;
  ASSERT_EQ(CommSessionCreate(&params, &s), COMM_OK);
  const std::string key = Fx("work.pub");
  std::string diagnostic;
  ASSERT_TRUE(comm_install_work_key(s, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                    &diagnostic))
      << diagnostic;
  s->signed_on = true;
  s->sign_on_time = comm_now(s);
  comm_set_transport(&ops_);
  g_routes[kBase + "default/r5"].body = Fx("list_main");

  const std::string current = Fx("r5.upd");
  CommBlob update{reinterpret_cast<uint8_t*>(const_cast<char*>(current.data())),
                  static_cast<uint32_t>(current.size())};
  CommBlob out, out_staging;
  EXPECT_EQ(CommFetchUpdates(s, &update, nullptr, &out, &out_staging, nullptr, nullptr), COMM_OK);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.data), out.length) == Fx("r7.upd"));
  EXPECT_EQ(out_staging.data, nullptr);
  EXPECT_EQ(s->revision, 5);
  std::free(out.data);
  CommSessionDestroy(s);
}

}  // namespace
