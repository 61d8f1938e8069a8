// The content folding and the chunk exchange in process: the folding over
// content of chosen sizes, checked against digests computed here; the
// exchange against a chunk server in the transport's place whose answers
// each case chooses.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/comm/comm_exchange.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_transport.h"
#include "service/comm/comm_upload.h"
#include "service/comm/digests.h"

namespace {

std::string Sha(const std::string& data) {
  uint8_t d[32];
  sha256_buffer(data.data(), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// ---- folding ----

struct Folded {
  std::string content;
  int fail_read_at = -1;  // a read error at this position
  size_t allocations_left = SIZE_MAX;
  std::vector<std::pair<int64_t, std::string>> bottom;  // position, bytes
  std::vector<std::string> interim;
  std::string top, content_digest;
  uint32_t top_length = 0;
  int32_t levels = -1;
  int64_t size = -1;
  std::string log;
};

int32_t Read(void* ctx, int64_t pos, uint32_t max, const uint8_t** data, int* end) {
  auto* f = static_cast<Folded*>(ctx);
  if (pos == f->fail_read_at) return -1;
  if (pos >= static_cast<int64_t>(f->content.size())) {
    *end = 1;
    return 0;
  }
  *data = reinterpret_cast<const uint8_t*>(f->content.data()) + pos;
  return static_cast<int32_t>(std::min<size_t>(max, f->content.size() - static_cast<size_t>(pos)));
}
void Release(void*, int64_t, uint32_t, const uint8_t*) {}
int SaveBottom(void* ctx, const uint8_t d[32], uint32_t n, int64_t pos, const uint8_t* data) {
  auto* f = static_cast<Folded*>(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), 32),
            Sha(std::string(reinterpret_cast<const char*>(data), n)));
  f->bottom.emplace_back(pos, std::string(reinterpret_cast<const char*>(data), n));
  return 0;
}
int SaveInterim(void* ctx, const uint8_t d[32], uint32_t n, const uint8_t* data) {
  auto* f = static_cast<Folded*>(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), 32),
            Sha(std::string(reinterpret_cast<const char*>(data), n)));
  f->interim.emplace_back(reinterpret_cast<const char*>(data), n);
  return 0;
}
int SaveBlob(void* ctx, const uint8_t top[32], uint32_t top_length, int32_t levels,
             const uint8_t content[32], int64_t size) {
  auto* f = static_cast<Folded*>(ctx);
  f->top.assign(reinterpret_cast<const char*>(top), 32);
  f->top_length = top_length;
  f->levels = levels;
  f->content_digest.assign(reinterpret_cast<const char*>(content), 32);
  f->size = size;
  return 0;
}
void Log(void* ctx, const char* fmt, va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
  static_cast<Folded*>(ctx)->log += std::string(line) + "\n";
}
void* Allocate(void* ctx, size_t n) {
  auto* f = static_cast<Folded*>(ctx);
  if (f->allocations_left == 0) return nullptr;
  --f->allocations_left;
  return calloc(1, n);
}
void Free(void*, void* p) { free(p); }

const FoldCallbacks kCallbacks = {Read,     Release, SaveBottom, SaveInterim,
                                  SaveBlob, Log,     Allocate,   Free};

// The level description as the server reads it: size, digest, the chunk
// digests.
std::string Presence(const std::string& level, const std::vector<std::string>& digests) {
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  std::string out = be32(static_cast<uint32_t>(level.size())) + Sha(level) +
                    be32(static_cast<uint32_t>(digests.size()));
  for (const auto& d : digests) out += d;
  return out;
}

TEST(FoldContent, TheLevelsOfContentOfEachSize) {
  struct Case {
    size_t size;
    size_t bottoms;
    int32_t levels;
  };
  // 65,536 digests fit one description (2 MiB of level 1, 64 chunks of
  // level 2); one more chunk makes it 65,537 and the encoding fails.
  for (const Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{32768, 1, 0}, Case{32769, 2, 1},
                       Case{3 * 32768 + 5, 4, 1}, Case{40 * 32768, 40, 1}}) {
    SCOPED_TRACE(c.size);
    Folded f;
    f.content = Pattern(c.size, static_cast<int>(c.size));
    ASSERT_EQ(CommFoldContent(&f, &kCallbacks), 0) << f.log;
    ASSERT_EQ(f.bottom.size(), c.bottoms);
    std::string rebuilt;
    std::vector<std::string> digests;
    for (const auto& [pos, bytes] : f.bottom) {
      EXPECT_EQ(pos, static_cast<int64_t>(rebuilt.size()));
      rebuilt += bytes;
      digests.push_back(Sha(bytes));
    }
    EXPECT_EQ(rebuilt, f.content);
    EXPECT_EQ(f.levels, c.levels);
    EXPECT_EQ(f.size, static_cast<int64_t>(c.size));
    EXPECT_EQ(f.content_digest, Sha(f.content));
    if (c.levels == 0) {
      EXPECT_TRUE(f.interim.empty());
      EXPECT_EQ(f.top, f.content_digest);
      EXPECT_EQ(f.top_length, c.size);
    } else {
      ASSERT_EQ(f.interim.size(), 1u);
      EXPECT_EQ(f.interim[0], Presence(f.content, digests));
      EXPECT_EQ(f.top, Sha(f.interim[0]));
      EXPECT_EQ(f.top_length, f.interim[0].size());
    }
  }
  Folded two;
  two.content = Pattern(32769);
  ASSERT_EQ(CommFoldContent(&two, &kCallbacks), 0);
  EXPECT_EQ(two.top_length, 104u) << "4 + 32 + 4 + 2 x 32";
}

TEST(FoldContent, ALevelAboveOneChunkFoldsAgain) {
  // 1,100 chunks: level 1 is 35,240 bytes, two chunks; level 2 one.
  Folded f;
  f.content = Pattern(1100 * 32768 + 1, 3);
  ASSERT_EQ(CommFoldContent(&f, &kCallbacks), 0) << f.log;
  EXPECT_EQ(f.levels, 2);
  ASSERT_EQ(f.interim.size(), 3u);
  EXPECT_EQ(f.interim[0].size() + f.interim[1].size(), 4 + 32 + 4 + 1101u * 32);
  EXPECT_EQ(f.interim[2],
            Presence(f.interim[0] + f.interim[1], {Sha(f.interim[0]), Sha(f.interim[1])}));
  EXPECT_EQ(f.top, Sha(f.interim[2]));
}

TEST(FoldContent, FailuresAreLoggedAndGiveMinusOne) {
  Folded read;
  read.content = Pattern(3 * 32768);
  read.fail_read_at = 32768;
  EXPECT_EQ(CommFoldContent(&read, &kCallbacks), -1);
  EXPECT_NE(read.log.find("Error reading content at pos 32768"), std::string::npos) << read.log;
  EXPECT_EQ(read.levels, -1) << "no blob saved";

  Folded memory;
  memory.content = Pattern(40000);
  memory.allocations_left = 1;  // the digest list, not the description
  EXPECT_EQ(CommFoldContent(&memory, &kCallbacks), -1);
  EXPECT_NE(memory.log.find("Cannot allocate xdr memory"), std::string::npos) << memory.log;

  FoldCallbacks refusing = kCallbacks;
  refusing.save_bottom = [](void*, const uint8_t*, uint32_t, int64_t, const uint8_t*) {
    return -1;
  };
  Folded save;
  save.content = "x";
  EXPECT_EQ(CommFoldContent(&save, &refusing), -1);
  EXPECT_NE(save.log.find("save chunk failed"), std::string::npos);
}

// ---- the exchange ----

struct Reply {
  int32_t result = 0, retry = 0;
  std::vector<int32_t> wanted, unwanted;
  std::string raw;  // sent as it stands when not empty
};

struct Server {
  std::function<Reply(const std::vector<std::pair<std::string, int>>&)> offer;
  std::function<Reply(const std::string& id, const std::string& bytes)> chunk;
  CommResult offer_status = COMM_OK, chunk_status = COMM_OK;
  std::vector<std::string> urls;
  std::vector<std::string> chunks;  // ids posted, in order
  int32_t total = -1;
};
Server* g_server = nullptr;

std::string Hex(const std::string& d) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) s += std::string{h[c >> 4], h[c & 15]};
  return s;
}

char* Encode(const Reply& r, uint32_t* length) {
  if (!r.raw.empty()) {
    char* b = static_cast<char*>(malloc(r.raw.size()));
    memcpy(b, r.raw.data(), r.raw.size());
    *length = static_cast<uint32_t>(r.raw.size());
    return b;
  }
  chunk_reply c{};
  c.result = r.result;
  c.retry_after = r.retry;
  std::vector<int32_t> w = r.wanted, u = r.unwanted;
  c.wanted = {static_cast<u_int>(w.size()), w.data()};
  c.unwanted = {static_cast<u_int>(u.size()), u.data()};
  uint8_t* bytes = nullptr;
  EXPECT_EQ(CommEncode(xdr_chunk_reply, &c, &bytes, length), COMM_OK);
  return reinterpret_cast<char*>(bytes);
}

CommResult FakePost(CommSession*, const char* url, const void* body, uint32_t length, char** reply,
                    uint32_t* reply_length, uint32_t) {
  Server& s = *g_server;
  s.urls.push_back(url);
  const std::string u = url;
  const std::string bytes(static_cast<const char*>(body), length);
  Reply r;
  const size_t at = u.find("chunk_id=");
  if (at == std::string::npos) {
    if (s.offer_status) return s.offer_status;
    chunk_offer_req offer{};
    EXPECT_EQ(
        CommDecode(xdr_chunk_offer_req, &offer, reinterpret_cast<const uint8_t*>(body), length),
        COMM_OK);
    std::vector<std::pair<std::string, int>> items;
    for (u_int i = 0; i < offer.items.len; ++i)
      items.emplace_back(Hex(std::string(offer.items.val[i].digest, 32)),
                         offer.items.val[i].length);
    s.total = offer.total_chunks;
    CommFree(xdr_chunk_offer_req, &offer);
    r = s.offer(items);
  } else {
    if (s.chunk_status) return s.chunk_status;
    const std::string id = u.substr(at + 9, 64);
    EXPECT_EQ(Hex(Sha(bytes)), id) << "a chunk's bytes are its id's";
    s.chunks.push_back(id);
    r = s.chunk ? s.chunk(id, bytes) : Reply{};
  }
  *reply = Encode(r, reply_length);
  return COMM_OK;
}

struct Entry {
  ChunkRecordHead head;
  int index;
  const std::string* bytes;
};

CommResult ReadChunk(void* record, const uint8_t** data, void* arg) {
  auto* e = static_cast<Entry*>(record);
  auto* skip = static_cast<std::vector<int>*>(arg);
  for (int s : *skip)
    if (s == e->index) return COMM_E_CHUNK_SKIPPED;
  *data = reinterpret_cast<const uint8_t*>(e->bytes->data());
  return COMM_OK;
}

void Capture(int level, void* arg, const char* fmt, va_list ap) {
  char line[1024];
  vsnprintf(line, sizeof line, fmt, ap);
  static_cast<std::string*>(arg)->append(std::to_string(level) + " " + line + "\n");
}

class UploadChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = *comm_http_transport();
    ops_.post = FakePost;
    comm_set_transport(&ops_);
    g_server = &server_;
    session_.signed_on = true;
    session_.current_host = "comm.test";
    session_.client_id = "C1";
    session_.log_fn = Capture;
    session_.log_arg = &log_;
    server_.offer = [](const std::vector<std::pair<std::string, int>>& items) {
      Reply r;
      for (size_t i = 0; i < items.size(); ++i) r.wanted.push_back(static_cast<int32_t>(i));
      return r;
    };
  }
  void TearDown() override {
    comm_set_transport(nullptr);
    g_server = nullptr;
  }
  void Chunks(int n, size_t size) {
    data_.clear();
    entries_.clear();
    for (int i = 0; i < n; ++i) data_.push_back(Pattern(size, i + 7));
    for (int i = 0; i < n; ++i) {
      Entry e{};
      memcpy(e.head.digest, Sha(data_[static_cast<size_t>(i)]).data(), 32);
      e.head.length = static_cast<uint16_t>(size);
      e.index = i;
      e.bytes = &data_[static_cast<size_t>(i)];
      entries_.push_back(e);
    }
  }
  CommResult Run() {
    job_ = ChunkUploadJob{};
    job_.session = &session_;
    job_.list = {entries_.data(), static_cast<uint32_t>(entries_.size()), sizeof(Entry)};
    job_.reader = ReadChunk;
    job_.arg = &skip_;
    job_.purpose = 0;
    job_.total_chunks = static_cast<int32_t>(entries_.size());
    return CommUploadChunks(&job_);
  }
  std::vector<uint32_t> Flags() const {
    std::vector<uint32_t> f;
    for (const auto& e : entries_) f.push_back(e.head.flags);
    return f;
  }

  CommTransportOps ops_{};
  CommSession session_;
  Server server_;
  std::string log_;
  std::vector<std::string> data_;
  std::vector<Entry> entries_;
  std::vector<int> skip_;
  ChunkUploadJob job_{};
};

TEST_F(UploadChunks, TheWantedChunksArePostedAndMarked) {
  Chunks(4, 1000);
  server_.offer = [](const std::vector<std::pair<std::string, int>>& items) {
    EXPECT_EQ(items.size(), 4u);
    Reply r;
    r.wanted = {2, 0, 3};
    r.unwanted = {1, -1, 4, 99};  // only the offered ones count
    return r;
  };
  server_.chunk = [this](const std::string& id, const std::string&) {
    Reply r;
    r.result = id == Hex(Sha(data_[3])) ? 1 : 0;
    return r;
  };
  ASSERT_EQ(Run(), COMM_OK) << log_;
  EXPECT_EQ(server_.urls[0], "https://comm.test/1/F2/C1?p=0");
  EXPECT_EQ(server_.urls[1], "https://comm.test/1/F2/C1?chunk_id=" + Hex(Sha(data_[2])) + "&p=0");
  EXPECT_EQ(server_.total, 4);
  EXPECT_EQ(Flags(), (std::vector<uint32_t>{kChunkUploaded, kChunkNotWanted, kChunkUploaded,
                                            kChunkNotWanted}));
  EXPECT_EQ((std::vector<int>{job_.selected, job_.needed, job_.success, job_.rejected, job_.skipped,
                              job_.failed}),
            (std::vector<int>{4, 3, 2, 1, 0, 0}));
  EXPECT_NE(log_.find("5 Chunk upload:\nselected: 4\nneeded: 3\nsuccess: 2\nrejected: 1\nskipped: "
                      "0\nfailed: 0\n"),
            std::string::npos)
      << log_;
  session_.plain_http = 1;
  server_.urls.clear();
  ASSERT_EQ(Run(), COMM_OK);
  EXPECT_EQ(server_.urls[0], "http://comm.test/1/F2/C1?p=0");
}

TEST_F(UploadChunks, TheBudgetSelectsFromTheFront) {
  session_.upload_rate = 1000;
  session_.upload_seconds = 60;
  size_t offered = 0;
  server_.offer = [&offered](const std::vector<std::pair<std::string, int>>& items) {
    offered = items.size();
    return Reply{};
  };
  struct Case {
    int count;
    size_t size;
    int rate, seconds;
    size_t offered;
  };
  for (const Case c :
       {Case{5, 30000, 1000, 60, 2}, Case{3, 30000, 100, 60, 1}, Case{300, 100, 0, 60, 227},
        Case{3, 20000, 1000, 0, 3}, Case{4, 15000, 1000, 60, 4}}) {
    SCOPED_TRACE(std::to_string(c.count) + " of " + std::to_string(c.size) + ", budget " +
                 std::to_string(c.rate) + " x " + std::to_string(c.seconds));
    session_.upload_rate = c.rate;
    session_.upload_seconds = c.seconds;
    Chunks(c.count, c.size);
    // Throttled posts would sleep: nothing is wanted here.
    ASSERT_EQ(Run(), COMM_OK) << log_;
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(job_.selected, static_cast<int>(c.offered));
  }
}

TEST_F(UploadChunks, BusyAnswersEndThePassWithSuccessAndHoldTheNextOnes) {
  Chunks(3, 100);
  server_.offer = [](const std::vector<std::pair<std::string, int>>&) {
    Reply r;
    r.retry = 30;
    r.wanted = {0};
    return r;
  };
  ASSERT_EQ(Run(), COMM_OK);
  EXPECT_EQ(server_.urls.size(), 1u) << "nothing posted";
  EXPECT_NE(log_.find("4 The chunk server is busy"), std::string::npos);
  EXPECT_EQ(log_.find("Chunk upload:"), std::string::npos);
  EXPECT_GE(session_.chunk_busy_until, static_cast<uint32_t>(comm_now(&session_) + 29));
  ASSERT_EQ(Run(), COMM_OK);
  EXPECT_EQ(server_.urls.size(), 1u) << "busy: not even an offer";

  // Busy in the middle: the posts so far count, the rest wait.
  session_.chunk_busy_until = 0;
  server_.urls.clear();
  server_.offer = [](const std::vector<std::pair<std::string, int>>&) {
    return Reply{0, 0, {0, 1, 2}, {}, ""};
  };
  server_.chunk = [](const std::string&, const std::string&) { return Reply{0, 10, {}, {}, ""}; };
  ASSERT_EQ(Run(), COMM_OK);
  EXPECT_EQ(server_.chunks.size(), 1u);
  EXPECT_EQ(Flags(), (std::vector<uint32_t>{kChunkUploaded, 0, 0}));
}

TEST_F(UploadChunks, WantedIndexesOutsideTheOfferEndTheUpload) {
  struct Case {
    const char* what;
    std::vector<int32_t> wanted;
    size_t posted;
  };
  // Five chunks, a budget of three.
  for (const Case& c : {Case{"equal to the count", {0, 5}, 1}, Case{"negative", {-1}, 0},
                        Case{"past the selected", {3}, 0}, Case{"a repeat", {1, 1}, 1},
                        Case{"a repeat far later", {0, 2, 1, 0}, 3}}) {
    SCOPED_TRACE(c.what);
    Chunks(5, 100);
    session_.upload_rate = 350;
    session_.upload_seconds = 1;
    server_.chunks.clear();
    log_.clear();
    const std::vector<int32_t> wanted = c.wanted;
    server_.offer = [wanted](const std::vector<std::pair<std::string, int>>& items) {
      EXPECT_EQ(items.size(), 3u);
      return Reply{0, 0, wanted, {}, ""};
    };
    EXPECT_EQ(Run(), COMM_E_SYSTEM);
    EXPECT_NE(log_.find("3 Server requested the chunk that I did not offer!"), std::string::npos)
        << log_;
    EXPECT_EQ(server_.chunks.size(), c.posted);
    int marked = 0;
    for (uint32_t f : Flags()) marked += f != 0;
    EXPECT_EQ(static_cast<size_t>(marked), c.posted) << "only what the server took is marked";
  }
}

TEST_F(UploadChunks, ServerFaultsStopTheUploadAndMarkNothingUnaccepted) {
  struct Case {
    const char* what;
    std::function<void()> set;
    CommResult result;
    const char* line;
    size_t marked;
  };
  const Case cases[] = {
      {"an offer reply that is not XDR",
       [this] {
         server_.offer = [](const std::vector<std::pair<std::string, int>>&) {
           return Reply{0, 0, {}, {}, "xy"};
         };
       },
       COMM_E_FORMAT, "3 Invalid reply from the chunk server", 0},
      {"a result out of range",
       [this] {
         server_.offer = [](const std::vector<std::pair<std::string, int>>&) {
           return Reply{4, 0, {0}, {}, ""};
         };
       },
       COMM_E_FORMAT, "3 Invalid result from the chunk server", 0},
      {"a chunk reply that is not XDR",
       [this] {
         server_.chunk = [](const std::string&, const std::string&) {
           return Reply{0, 0, {}, {}, "\x01"};
         };
       },
       COMM_E_FORMAT, "3 Invalid reply from the chunk server", 0},
      {"a failed offer post", [this] { server_.offer_status = COMM_E_TRANSPORT + 2; },
       COMM_E_TRANSPORT + 2, "3 Failed to post chunk offer: ", 0},
      {"a 403 for a chunk", [this] { server_.chunk_status = COMM_E_CHUNK_NOT_NEEDED; },
       COMM_E_CHUNK_NOT_NEEDED, "3 Failed to post chunk: ", 0},
      {"a failed chunk, then a post refused",
       [this] {
         int n = 0;
         server_.chunk = [n](const std::string&, const std::string&) mutable {
           ++n;
           if (n == 1) g_server->chunk_status = COMM_E_TRANSPORT + 2;
           return Reply{2, 0, {}, {}, ""};
         };
       },
       COMM_E_TRANSPORT + 2, "failed: 2\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_ = Server{};
    server_.offer = [](const std::vector<std::pair<std::string, int>>& items) {
      Reply r;
      for (size_t i = 0; i < items.size(); ++i) r.wanted.push_back(static_cast<int32_t>(i));
      return r;
    };
    log_.clear();
    Chunks(3, 100);
    c.set();
    EXPECT_EQ(Run(), c.result);
    EXPECT_NE(log_.find(c.line), std::string::npos) << log_;
    for (uint32_t f : Flags()) EXPECT_EQ(f, 0u);
  }
}

TEST_F(UploadChunks, SkippedChunksAndTheCancelCheck) {
  Chunks(3, 100);
  skip_ = {0, 1, 2};
  ASSERT_EQ(Run(), COMM_OK);
  EXPECT_EQ(job_.success, 0);
  EXPECT_EQ(job_.skipped, job_.needed);
  EXPECT_TRUE(server_.chunks.empty());

  skip_.clear();
  job_ = ChunkUploadJob{};
  job_.session = &session_;
  job_.list = {entries_.data(), 3, sizeof(Entry)};
  job_.reader = ReadChunk;
  job_.arg = &skip_;
  job_.cancel = [](void*) -> CommResult { return COMM_E_ABORTED; };
  EXPECT_EQ(CommUploadChunks(&job_), COMM_E_ABORTED);
  EXPECT_EQ(server_.chunks.size(), 1u) << "the check comes after each post";

  // An empty list sends nothing.
  entries_.clear();
  server_.urls.clear();
  EXPECT_EQ(Run(), COMM_OK);
  EXPECT_TRUE(server_.urls.empty());
}

TEST(Throttle, SleepsWhileTheLastFiveSecondsRanAhead) {
  CommThrottle t(33600);
  EXPECT_EQ(t.Plan(0, 10000), 0) << "less than a second's worth";
  EXPECT_EQ(t.Plan(100000, 32768), 1000000 - 100000) << "42,768 bytes are one whole second";
  EXPECT_EQ(t.Plan(1000000, 32768), 2000000 - 1000000);
  // Seven seconds later only the newest sample counts.
  EXPECT_EQ(t.Plan(8000000, 32768), 0);
  CommThrottle off(0);
  EXPECT_EQ(off.Feed(1 << 30), COMM_OK);
}

}  // namespace
