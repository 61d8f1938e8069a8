// The upload store, the manager and the service's upload steps over a
// fresh service database: content from memory, a chunk server in the
// server link's place that takes every chunk it is offered, and the
// behaviour store's queries installed by the tests that need them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "service/comm/comm_records.h"
#include "service/comm/comm_upload.h"
#include "service/comm/digests.h"
#include "service/comm/ul_manager.h"
#include "service/comm/upload_impl.h"
#include "service/comm/web_server.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "tests/support/log.h"

namespace {

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Content by file name, from memory; the factory counts what it made.
struct Contents {
  std::map<std::string, std::string> files;
  int created = 0, destroyed = 0, open = 0, most_open = 0;
  std::vector<std::string> destroyed_names;
};

class MemoryRetriever : public data_content_retriever {
 public:
  MemoryRetriever(Contents* c, std::string name) : c_(c), name_(std::move(name)) {
    ++c_->created;
    c_->most_open = std::max(c_->most_open, ++c_->open);
  }
  ~MemoryRetriever() override {
    ++c_->destroyed;
    --c_->open;
    c_->destroyed_names.push_back(name_);
  }
  bool IsAvailable() override { return c_->files.count(name_) > 0; }
  ContentChunk Get(int32_t offset, int32_t length) override {
    auto it = c_->files.find(name_);
    if (it == c_->files.end() || offset < 0 || length <= 0) return {-1, nullptr};
    if (static_cast<size_t>(offset) >= it->second.size()) return {0, nullptr};
    buffer_ = it->second.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    return {static_cast<int32_t>(buffer_.size()), reinterpret_cast<const uint8_t*>(buffer_.data())};
  }

 private:
  Contents* c_;
  std::string name_;
  std::string buffer_;
};

struct MemoryFactory : data_content_retriever_factory {
  Contents* c;
  std::unique_ptr<data_content_retriever> create(int32_t, const std::string& name,
                                                 const std::string&) override {
    return std::make_unique<MemoryRetriever>(c, name);
  }
};

// The server link: the batches announced, and an exchange that reads
// and takes every chunk in list order (as a server that wants all).
struct TakeAll : vyk_ul_comm_base {
  std::vector<std::vector<ul::announce_record>> batches;
  std::vector<std::string> taken;  // chunk bytes
  int skipped = 0;
  void create_announce(const std::vector<ul::announce_record>& batch) override {
    batches.push_back(batch);
  }
  CommResult upload_chunks(ul::chunk_entry* first, uint32_t count, ChunkReaderFn reader,
                           ChunkCancelFn, void* arg, uint32_t* uploaded) override {
    *uploaded = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* data = nullptr;
      const CommResult r = reader(&first[i], &data, arg);
      if (r == COMM_E_CHUNK_SKIPPED) {
        ++skipped;
        continue;
      }
      if (r) return r;
      taken.emplace_back(reinterpret_cast<const char*>(data), first[i].head.length);
      first[i].head.flags |= kChunkUploaded;
      ++*uploaded;
    }
    return COMM_OK;
  }
};

class UploadStore : public msgtest::MessagesTest {
 protected:
  void SetUp() override {
    MessagesTest::SetUp();
    factory_.c = &contents_;
    manager_ = std::make_unique<ul_manager>(db_->connectionSlot(), factory_, link_, nullptr);
    manager_->set_clock([this] { return now_; });
  }
  void TearDown() override {
    manager_.reset();
    SetBehaviourStoreCalls({});
    MessagesTest::TearDown();
  }
  ul::ul_data_layer& data() { return manager_->data(); }
  UploadAttributes Attr(bool approved = true, int32_t priority = 0, int64_t expiration = 1LL << 50,
                        int64_t request = 1, int64_t modification = 1) {
    return {approved, priority, expiration, request, modification};
  }
  int64_t Submit(const std::string& name, const std::string& content, UploadAttributes a,
                 const std::string& meta = "") {
    contents_.files[name] = content;
    manager_->submit({0, name, meta}, a);
    ul::source_row row;
    EXPECT_TRUE(data().find_source_by_key({0, name, meta}, &row));
    return row.id;
  }

  int64_t now_ = 1000000;
  Contents contents_;
  MemoryFactory factory_;
  TakeAll link_;
  std::unique_ptr<ul_manager> manager_;
};

TEST_F(UploadStore, SourcesAndChunksKeepTheirIdentity) {
  const int64_t a = Submit("a", Pattern(40000, 1), Attr());
  EXPECT_EQ(Submit("a", Pattern(40000, 1), Attr()), a);
  const int64_t meta = Submit("a", Pattern(40000, 1), Attr(), "other");
  EXPECT_NE(meta, a);
  EXPECT_EQ(Scalar("select count(*) from ul_source;"), 2);

  // Same bytes: shared chunks (2 data chunks and the level above).
  ASSERT_TRUE(manager_->analyze_source(a));
  ASSERT_TRUE(manager_->analyze_source(meta));
  EXPECT_EQ(Scalar("select count(*) from ul_chunk;"), 3);
  EXPECT_EQ(Scalar("select count(*) from ul_btm_part;"), 4);
  EXPECT_EQ(data().select_chunks(true).size(), 3u) << "a chunk of two blobs is listed once";
  // One source goes: the chunks stay while the other's parts hold them.
  db_->db()->execDML(
      ("delete from ul_announce where source_id = " + std::to_string(a) + ";").c_str());
  manager_->expire_uploads(0, {1});
  EXPECT_EQ(Scalar("select count(*) from ul_source;"), 1);
  EXPECT_EQ(Scalar("select count(*) from ul_blob;"), 1);
  EXPECT_EQ(Scalar("select count(*) from ul_chunk;"), 3);
  db_->db()->execDML("delete from ul_announce;");
  manager_->expire_uploads(0, {1});
  EXPECT_EQ(Scalar("select count(*) from ul_chunk;"), 0);
  EXPECT_EQ(
      Scalar("select count(*) from ul_btm_part;") + Scalar("select count(*) from ul_top_part;"), 0);
}

TEST_F(UploadStore, TheStatementsTable) {
  // A chunk that is one blob's top and another's data chunk: once.
  const std::string level = Pattern(104, 9);
  const int64_t small = Submit("small", level, Attr());
  const int64_t big = Submit("big", Pattern(32769, 3), Attr());
  ASSERT_TRUE(manager_->analyze_source(small));
  ASSERT_TRUE(manager_->analyze_source(big));
  // The level description of "big" as the content of "echo".
  std::string top;
  {
    SQLiteQuery q = db_->db()->execQuery("select content from ul_chunk where content is not null;");
    ASSERT_FALSE(q.eof());
    int n = 0;
    const unsigned char* p = q.getBlobField(0, n);
    top.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  ASSERT_EQ(top.size(), 104u);
  const int64_t echo = Submit("echo", top, Attr());
  ASSERT_TRUE(manager_->analyze_source(echo));
  const auto chunks = data().select_chunks(true);
  std::set<int64_t> ids;
  for (const auto& c : chunks) ids.insert(c.chunk_id);
  EXPECT_EQ(ids.size(), chunks.size());
  EXPECT_EQ(chunks.size(), 4u) << "small, big's two data chunks, the shared level";

  // set_needed: an empty list clears every chunk.
  db_->db()->execDML("update ul_chunk set needed_since = 5;");
  data().set_needed({}, 7);
  EXPECT_EQ(Scalar("select count(*) from ul_chunk where needed_since <> 0;"), 0);
  data().set_needed({chunks[0].chunk_id}, 7);
  EXPECT_EQ(Scalar("select count(*) from ul_chunk where needed_since = 7;"), 1);

  // set_approved: withdrawing what was never approved changes nothing.
  const int64_t plain = Submit("plain", "x", Attr(false));
  EXPECT_EQ(data().set_approved({plain}, 0), 0);
  EXPECT_EQ(data().set_approved({plain}, 5), 1);
  EXPECT_EQ(data().set_approved({plain}, 6), 0);
  EXPECT_EQ(data().set_approved({plain, small}, 0), 2);

  // find_last_announce: an announced row before a newer pending one.
  ul::announce_row r;
  r.source_id = plain;
  r.request_id = 50;
  r.modified_on = 10;
  r.announced_on = 99;
  const int64_t announced = data().insert_announce(r);
  r.modified_on = 20;
  r.announced_on = 0;
  data().insert_announce(r);
  ASSERT_TRUE(data().find_last_announce(plain, &r));
  EXPECT_EQ(r.id, announced);

  // Id lists: one id without a separator, ids past 2^31 in full.
  EXPECT_EQ(ul::id_list({42}), "42");
  EXPECT_EQ(ul::id_list({}), "");
  EXPECT_EQ(ul::id_list({1, 4294967296LL, 9007199254740993LL}), "1,4294967296,9007199254740993");
  EXPECT_EQ(data().set_approved({}, 5), 0) << "an empty list matches nothing";
}

TEST_F(UploadStore, SubmitMergesTheAttributes) {
  const int64_t id = Submit("f", "content", Attr(true, 5, 500, 1, 10));
  ul::source_row row;
  ASSERT_TRUE(data().find_source(id, &row));
  EXPECT_EQ(row.approved_on, now_);
  // Lower priority and earlier expiry never lower; approval withdrawn.
  manager_->submit({0, "f", ""}, Attr(false, 3, 400, 1, 10));
  ASSERT_TRUE(data().find_source(id, &row));
  EXPECT_EQ(row.priority, 5);
  EXPECT_EQ(row.expired_on, 500);
  EXPECT_EQ(row.approved_on, 0);
  manager_->submit({0, "f", ""}, Attr(true, 8, 900, 1, 10));
  ASSERT_TRUE(data().find_source(id, &row));
  EXPECT_EQ(row.priority, 8);
  EXPECT_EQ(row.expired_on, 900);

  // Announced and unchanged: nothing; a new modification time sends the
  // source back to analysis and announcement.
  ASSERT_TRUE(manager_->analyze_source(id));
  EXPECT_EQ(manager_->announce(10), 1);
  manager_->submit({0, "f", ""}, Attr(true, 8, 900, 1, 10));
  EXPECT_EQ(Scalar("select count(*) from ul_announce where announced_on = 0;"), 0);
  EXPECT_EQ(Scalar("select count(*) from ul_blob where invalid_on = 0;"), 1);
  manager_->submit({0, "f", ""}, Attr(true, 8, 900, 1, 11));
  EXPECT_EQ(Scalar("select count(*) from ul_announce where announced_on = 0;"), 1);
  EXPECT_EQ(Scalar("select count(*) from ul_blob where invalid_on = 0;"), 0);
}

TEST_F(UploadStore, AnalysisAndAnnouncementBatches) {
  for (int i = 0; i < 3; ++i) Submit("s" + std::to_string(i), Pattern(100, i), Attr());
  // A deadline already past still analyses one.
  EXPECT_EQ(manager_->analyze(now_ - 5), 1);
  EXPECT_EQ(manager_->analyze(now_ + 60000), 2);
  EXPECT_EQ(manager_->analyze(now_ + 60000), 0);
  // An unreadable source fails and stays to be analysed.
  manager_->submit({0, "missing", ""}, Attr());
  EXPECT_EQ(manager_->analyze(now_ + 60000), 0);
  EXPECT_EQ(Scalar("select count(*) from ul_blob;"), 3);

  // 3,000 requests of one blob: records of 1,024, 1,024 and 952.
  const int64_t many = Submit("many", "bytes", Attr());
  ASSERT_TRUE(manager_->analyze_source(many));
  db_->db()->execDML("update ul_announce set announced_on = 1;");
  db_->db()->execDML("begin;");
  for (int i = 0; i < 3000; ++i)
    db_->db()->execDML(("insert into ul_announce (source_id, request_id, modified_on) values (" +
                        std::to_string(many) + ", " + std::to_string(100 + i) + ", 1);")
                           .c_str());
  db_->db()->execDML("commit;");
  link_.batches.clear();
  EXPECT_EQ(manager_->announce(100), 3);
  ASSERT_EQ(link_.batches.size(), 1u);
  std::vector<size_t> sizes;
  for (const auto& rec : link_.batches[0]) sizes.push_back(rec.entries.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 952}));
  EXPECT_EQ(link_.batches[0][0].entries[0].request_id, 100) << "oldest first";
  EXPECT_EQ(Scalar("select count(*) from ul_announce where announced_on = 0;"), 0);
  EXPECT_EQ(manager_->announce(0), 0);
}

TEST_F(UploadStore, AnUploadPassReadsApprovedSourcesAndCountsWhatItSent) {
  const std::string content = Pattern(3 * 32768 + 10, 4);
  const int64_t id = Submit("f", content, Attr());
  Submit("unapproved", Pattern(500, 5), Attr(false));
  ASSERT_EQ(manager_->analyze(now_ + 60000), 2);
  // The stored level first; its source, loaded from the store, is not
  // opened in the same pass, so the data chunks wait for the next one.
  uint32_t uploaded = 0;
  ASSERT_EQ(manager_->upload(false, &uploaded), COMM_OK);
  EXPECT_EQ(uploaded, 1u);
  ASSERT_EQ(link_.taken.size(), 1u);
  EXPECT_EQ(link_.taken[0].size(), 4 + 32 + 4 + 4 * 32u);
  EXPECT_EQ(link_.skipped, 5);
  link_.skipped = 0;
  ASSERT_EQ(manager_->upload(false, &uploaded), COMM_OK);
  EXPECT_EQ(uploaded, 4u);
  EXPECT_EQ(link_.skipped, 1) << "the unapproved source's chunk";
  size_t total = 0;
  for (size_t i = 1; i < link_.taken.size(); ++i) total += link_.taken[i].size();
  EXPECT_EQ(total, content.size());
  ul::source_row row;
  ASSERT_TRUE(data().find_source(id, &row));
  EXPECT_EQ(row.bytes_sent, static_cast<int32_t>(content.size() + 168))
      << "the level counts for the source too";
  EXPECT_EQ(Scalar("select count(*) from ul_chunk where uploaded = 0;"), 1);
  EXPECT_EQ(Scalar("select count(*) from ul_chunk where needed_since <> 0;"), 0);
  EXPECT_EQ(data().count_sources_with_pending_chunks(false), 0);
  EXPECT_EQ(data().count_sources_with_pending_chunks(true), 1);

  std::map<UploadKey, UploadQueueEntry> queue;
  manager_->list_sources(-1, true, &queue);
  ASSERT_EQ(queue.size(), 2u);
  const UploadQueueEntry f = queue[UploadKey{0, "f", ""}];
  EXPECT_TRUE(f.approved);
  EXPECT_EQ(f.sent, row.bytes_sent);
  EXPECT_EQ(f.required, static_cast<int32_t>(content.size() + 168));
  EXPECT_FALSE((queue[UploadKey{0, "unapproved", ""}].approved));
  manager_->list_sources(1, true, &queue);
  EXPECT_TRUE(queue.empty());
}

TEST_F(UploadStore, ChangedContentIsCountedOnceAndAnnouncedAgain) {
  const int64_t id = Submit("f", Pattern(2 * 32768, 6), Attr());
  ASSERT_TRUE(manager_->analyze_source(id));
  ASSERT_EQ(manager_->announce(10), 1);
  uint32_t uploaded = 0;
  ASSERT_EQ(manager_->upload(false, &uploaded), COMM_OK);
  EXPECT_EQ(uploaded, 1u) << "the stored level";
  contents_.files["f"] = Pattern(2 * 32768, 7);
  link_.skipped = 0;
  ASSERT_EQ(manager_->upload(false, &uploaded), COMM_OK);
  EXPECT_EQ(uploaded, 0u);
  EXPECT_EQ(link_.skipped, 2);
  ul::source_row row;
  ASSERT_TRUE(data().find_source(id, &row));
  EXPECT_EQ(row.change_count, 1);
  EXPECT_EQ(Scalar("select count(*) from ul_blob where invalid_on = 0;"), 0);
  EXPECT_EQ(Scalar("select count(*) from ul_announce where announced_on = 0;"), 1);
  ASSERT_EQ(manager_->analyze(now_ + 60000), 1);
  link_.batches.clear();
  ASSERT_EQ(manager_->announce(10), 1);
  uint8_t digest[32];
  sha256_buffer(contents_.files["f"].data(), contents_.files["f"].size(), digest);
  EXPECT_EQ(std::memcmp(link_.batches[0][0].blob.btm_cksum, digest, 32), 0);
}

TEST_F(UploadStore, PastTwoHundredSourcesTheWorstRetrieverIsClosedFirst) {
  // 205 sources of one chunk each; the seventh changed after analysis, so
  // it scores worst.
  for (int i = 0; i < 205; ++i) Submit("s" + std::to_string(i), Pattern(64, i), Attr());
  ASSERT_EQ(manager_->analyze(now_ + 600000), 205);
  manager_->set_shuffle(false);
  contents_.files["s6"] = Pattern(64, 1000);
  contents_.created = contents_.destroyed = 0;
  contents_.destroyed_names.clear();
  uint32_t uploaded = 0;
  ASSERT_EQ(manager_->upload(false, &uploaded), COMM_OK);
  EXPECT_EQ(uploaded, 204u);
  EXPECT_LE(contents_.most_open, 201);
  EXPECT_EQ(contents_.created, 205) << "a closed source is never opened again in the pass";
  ASSERT_FALSE(contents_.destroyed_names.empty());
  EXPECT_EQ(contents_.destroyed_names[0], "s6");
  EXPECT_EQ(contents_.open, 0) << "the pass releases every retriever";
}

// ---- the service's steps ----

class UploadSteps : public msgtest::MessagesTest {
 protected:
  void TearDown() override {
    SetBehaviourStoreCalls({});
    MessagesTest::TearDown();
  }
  // A data request (place 4) with the content.
  void Request(int64_t id, const std::string& xml, int32_t priority = 1) {
    const int64_t now = GetUnixTimeMs();
    MsgRecord* r = NewMsgRecord(id, "approved", xml.c_str(), now - 60000, now + 86400000, priority,
                                86400000, 4);
    ASSERT_TRUE(r);
    int64_t stored = 0;
    MsgStoreMessage(*db_, r, -1, true, &stored, 0, false);
    FreeMsgRecord(r);
  }
};

TEST_F(UploadSteps, TheAnnouncementMaximaAndThePassCounter) {
  EXPECT_EQ(UploadImpl::AnnounceMaximum(0), 8192);
  EXPECT_EQ(UploadImpl::AnnounceMaximum(127), 64);
  EXPECT_EQ(UploadImpl::AnnounceMaximum(128), 64);
  EXPECT_EQ(UploadImpl::AnnounceMaximum(129), 64);
  uint32_t counter = 0;
  int zeros = 0;
  for (int i = 0; i < 64; ++i) zeros += UploadImpl::AdvancePassCounter(&counter);
  EXPECT_EQ(zeros, 2);
  EXPECT_EQ(counter, 0u);
}

TEST_F(UploadSteps, TheRequestWindowWalksTheRequests) {
  for (int i = 0; i < 100; ++i) Request(1000 + i, "<req/>");
  UploadImpl impl(*db_, nullptr);
  EXPECT_EQ(impl.message_window(), 100);
  impl.ParseDataRequests();
  EXPECT_EQ(impl.message_offset(), 100);
  impl.ParseDataRequests();
  EXPECT_EQ(impl.message_offset(), 0);
  const std::string three = "3";
  db_->SetParameter("SBMessagesProcessingWindow", three.data(), three.size());
  impl.ReloadSettings();
  impl.ParseDataRequests();
  EXPECT_EQ(impl.message_offset(), 3);
  EXPECT_EQ(impl.max_file_size(), 50LL * 1048576);
}

TEST_F(UploadSteps, FileRequestsBecomeSourcesBySignature) {
  std::vector<std::vector<uint8_t>> asked;
  BehaviourStoreCalls calls;
  calls.find_file_names = [&asked](DBHandlerGeneric&, const std::vector<uint8_t>& sig,
                                   int32_t limit) {
    EXPECT_EQ(limit, 10);
    asked.push_back(sig);
    return std::vector<std::string>{"\\??\\C:\\at-limit", "\\??\\C:\\over-limit",
                                    "\\??\\C:\\shared"};
  };
  SetBehaviourStoreCalls(calls);
  const std::string s16 = "AAECAwQFBgcICQoLDA0ODw==";  // bytes 0..15
  const std::string s15 = "AAECAwQFBgcICQoLDA0O";      // 15 bytes
  Request(7001, "<req><sfile><sig a=\"-3\" v=\"" + s16 + "\"/></sfile><sfile><sig a=\"x\" v=\"" +
                    s16 + "\"/><sig a=\"4\" v=\"AQIDBA==\"/></sfile><sfile><sig v=\"" + s16 +
                    "\"/></sfile>"
                    "<sfile><sig a=\"1\" v=\"" +
                    s15 + "\"/></sfile><sfile><sig a=\"10\" v=\"" + s16 + "\"/></sfile></req>");
  Request(7002, "not xml <");
  UploadImpl impl(*db_, nullptr);
  impl.set_file_info([](const std::string& path, int64_t* modified, int64_t* size) {
    *modified = 1234;
    *size = path.find("over") != std::string::npos ? 50LL * 1048576 + 1 : 50LL * 1048576;
    return true;
  });
  vyk::test::LogCapture log;
  impl.ParseDataRequests();
  // The first two nodes: slot 0 filled; the second also slot 4. The
  // others are invalid.
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& sig : asked) {
    EXPECT_EQ(sig.size(), 416u);
    EXPECT_EQ(sig[0], 0);
    EXPECT_EQ(sig[15], 15);
  }
  EXPECT_GT(log.count("invalid attribute: a="), 1);
  EXPECT_GT(log.count("invalid attribute: v="), 0);
  EXPECT_GT(log.count("Data request XML parsing failed for message 7002"), 0);
  EXPECT_EQ(Scalar("select count(*) from ul_source;"), 2)
      << "each name once, the one over the limit skipped";
  EXPECT_EQ(Scalar("select count(*) from ul_source where filename like '%over-limit';"), 0);
  EXPECT_EQ(
      Scalar("select count(*) from ul_announce where request_id = 7001 and modified_on = 1234;"),
      2);
  EXPECT_EQ(Scalar("select count(*) from ul_source where approved_on <> 0;"), 2) << "feature 20205";
}

TEST_F(UploadSteps, ReportRequestsWithoutTheBehaviourStoreSubmitNothing) {
  Request(7101, "<req><srep/></req>");
  UploadImpl impl(*db_, nullptr);
  vyk::test::LogCapture log;
  impl.ParseDataRequests();
  EXPECT_GT(log.count("Error retrieving IMonitoring ptr"), 0);
  EXPECT_EQ(db_->GetParameterInt32("SBDataRequestActive", 0), 1);
  EXPECT_EQ(Scalar("select count(*) from ul_source;"), 0);
}

TEST_F(UploadSteps, AnnouncementsGoIntoOutgoingAndTopLevelFourStays) {
  UploadImpl impl(*db_, nullptr);
  impl.UploadFile(0, u"\\??\\nowhere", true, 1, GetUnixTimeMs() + 1000, 5, u"meta", 9);
  db_->db()->execDML(
      "insert into ul_blob (source_id, top_level, top_cksum, top_size, btm_cksum, btm_size, "
      "created_on) "
      "select id, 1, zeroblob(32), 104, zeroblob(32), 40000, 1 from ul_source;");
  EXPECT_EQ(impl.AnnounceData(0), 1);
  {
    SQLiteQuery q = db_->db()->execQuery("select body from outgoing where cmd = 600;");
    ASSERT_FALSE(q.eof());
    int n = 0;
    const unsigned char* p = q.getBlobField(0, n);
    announce a{};
    ASSERT_EQ(CommDecode(xdr_announce, &a, p, static_cast<uint32_t>(n)), COMM_OK);
    ASSERT_EQ(a.len, 1u);
    EXPECT_EQ(a.val[0].bottom_size, 40000);
    EXPECT_EQ(a.val[0].top_size, 104);
    ASSERT_EQ(a.val[0].sources.len, 1u);
    EXPECT_EQ(a.val[0].sources.val[0].flags, 256);
    EXPECT_EQ(a.val[0].sources.val[0].request_id, 5);
    EXPECT_STREQ(a.val[0].sources.val[0].metadata, "meta");
    CommFree(xdr_announce, &a);
  }
  db_->db()->execDML("update ul_announce set announced_on = 0;");
  db_->db()->execDML("update ul_blob set top_level = 4;");
  vyk::test::LogCapture log;
  EXPECT_EQ(impl.AnnounceData(0), 0);
  EXPECT_GT(log.count("vyk_ul_comm::create_announce"), 0);
  EXPECT_EQ(Scalar("select count(*) from ul_announce where announced_on = 0;"), 1);
  EXPECT_EQ(Scalar("select count(*) from outgoing where cmd = 600;"), 1);

  // An empty pass records (1, 1); a pass without a session (0, count).
  db_->db()->execDML("delete from ul_blob;");
  uint32_t uploaded = 0;
  db_->SetParameterInt32("LastUploadActualChunks", 40);
  db_->SetParameterInt32("LastUploadPlannedChunks", 40);
  UploadImpl fresh(*db_, nullptr);
  EXPECT_EQ(fresh.Upload(false, &uploaded), COMM_OK);
  EXPECT_EQ(db_->GetParameterInt32("LastUploadActualChunks", 0), (31 + 30 * 40 + 1 - 1) / 31);
  EXPECT_EQ(db_->GetParameterInt32("LastUploadPlannedChunks", 0), (31 + 30 * 40 + 1 - 1) / 31);
}

TEST_F(UploadSteps, DataRequestsWaitWhileMoreThan128ApprovedSourcesHaveChunksToSend) {
  InstallUploads();
  ServiceQueue queue;
  CallbackSlots slots;
  std::unique_ptr<CommandHandler> h(CreateUploadHandler(queue, {}, db_.get(), slots));
  const std::string n =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 129) ";
  for (const char* insert :
       {"INSERT INTO ul_source (id, purpose, filename, metadata, priority, expired_on, "
        "approved_on) "
        "SELECT i, 0, 'f' || i, '', 0, 0, 1 FROM n;",
        "INSERT INTO ul_blob (id, source_id, top_level, top_cksum, top_size, btm_cksum, btm_size, "
        "created_on) "
        "SELECT i, i, 0, zeroblob(32), 1, zeroblob(32), 1, 1 FROM n;",
        "INSERT INTO ul_chunk (id, cksum, csize) SELECT i, randomblob(32), 1 FROM n;",
        "INSERT INTO ul_btm_part (chunk_id, blob_id, src_offset) SELECT i, i, 0 FROM n;"})
    db_->db()->execDML((n + insert).c_str());
  struct Case {
    const char* what;
    const char* change;
    bool runs;
  };
  for (const Case& c : {Case{"129", "", false},
                        Case{"128", "UPDATE ul_source SET approved_on = 0 WHERE id = 1;", true},
                        Case{"none", "UPDATE ul_source SET approved_on = 0;", true}}) {
    SCOPED_TRACE(c.what);
    if (*c.change) db_->db()->execDML(c.change);
    vyk::test::LogCapture log;
    h->HandleCommand(QCMD_PROCESS_DATA_REQUESTS, nullptr);
    EXPECT_EQ(
        log.count("Ignored ProcessDataRequestMessages because outgoing queue reached size of 129"),
        c.runs ? 0 : 1);
    EXPECT_EQ(log.count("UploadImpl::ParseDataRequests: Start"), c.runs ? 1 : 0);
  }
  SetHandlerWorkFactory("UploadHandler", nullptr);
  SetUploadFactory(nullptr);
  SetPendingUploadCounter(nullptr);
}

TEST_F(UploadSteps, TheUploadPassWaitsForRecentHeavyOperations) {
  ServiceQueue queue;
  CallbackSlots slots;
  WebServerHandler handler(queue, db_.get(), slots, "0123456789abcdef0123456789abcdef");
  const int64_t now = GetUnixTimeMs();
  struct Case {
    const char* what;
    int64_t heavy;
    bool uploads;
  };
  for (const Case& c :
       {Case{"none", 0, true}, Case{"10 minutes ago", now - 600000, false},
        Case{"16 minutes ago", now - 960000, true}, Case{"in the future", now + 600000, true}}) {
    SCOPED_TRACE(c.what);
    db_->setHeavyOperationsTime(c.heavy);
    vyk::test::LogCapture log;
    handler.RunUploads(*db_);
    EXPECT_EQ(log.count("Uploading not uploaded chunks") + log.count("Uploading all chunks"),
              c.uploads ? 1 : 0);
    std::vector<int32_t> posted;
    for (;;) {
      CommandList list;
      queue.get_commands(list, 64);
      for (auto& [id, rec] : list) {
        posted.push_back(id);
        FreeCommandData(rec);
      }
      if (list.size() < 64) break;
    }
    EXPECT_EQ(std::count(posted.begin(), posted.end(), QCMD_NOTIFY_CONFIGURATION_CHANGED),
              c.uploads ? 1 : 0);
  }
  EXPECT_EQ(handler.last_upload(), 0) << "nothing was uploaded";
}

}  // namespace
