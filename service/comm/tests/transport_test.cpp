// The HTTP transport against the server's stand-in on loopback: status
// mapping, the request headers as the server saw them, reply decoding,
// kept connections, failures with their log lines, certificates, and the
// connection methods through the stand-in's proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/identity/token.h"
#include "platform/win/registry/registry.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_transport.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

using vyk::test::CommServer;

constexpr char kHost[] = "comm.karvesto.net";
constexpr char kToken[] = "VYKMON/3.0";

// The session's log, kept for the test.
struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  static void write(int level, void* arg, const char* fmt, va_list ap) {
    auto* self = static_cast<LogSink*>(arg);
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> hold(self->mu);
    self->lines.push_back(std::to_string(level) + " " + buf);
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> hold(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all() {
    std::lock_guard<std::mutex> hold(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

struct Reply {
  CommResult result = 0;
  std::string body;
  std::vector<std::string> headers;
  std::string last_modified, location;
};

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new vyk::test::TempMachine("vyk-comm-transport");
    server_ = new CommServer;
    const std::string why = server_->Start(machine_->root() / "commserver");
    if (!why.empty()) {
      skip_ = why;
      return;
    }
    vyk::test::set_connect_to(
        machine_->root(),
        {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server_->https_port()),
         std::string(kHost) + ":80:127.0.0.1:" + std::to_string(server_->http_port()),
         "other.test:443:127.0.0.1:" + std::to_string(server_->https_port())});
    std::filesystem::create_directories(machine_->root() / "security");
    std::ofstream(machine_->root() / "security" / "roots.pem", std::ios::app)
        << vyk::test::read_all(server_->ca_file());
    ASSERT_EQ(CommInitialize(kToken), COMM_OK);
  }
  static void TearDownTestSuite() {
    CommShutdown();
    delete server_;
    delete machine_;
    server_ = nullptr;
    machine_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    server_->Clear(true);
    Json::Value cert;
    cert["op"] = "cert";
    cert["mode"] = "good";
    server_->Control(cert);
    s_.log_fn = LogSink::write;
    s_.log_arg = &log_;
    s_.client_id = "0123456789abcdef0123456789abcdef";
    s_.transport_options.connect_timeout_ms = 10000;
    s_.transport_options.idle_timeout_s = 20;
    ASSERT_EQ(comm_methods_rebuild(&s_), COMM_OK);
  }
  void TearDown() override {
    comm_transport()->close(s_.transport);
    s_.transport = nullptr;
    comm_methods_free(&s_.methods);
  }

  static std::string url(const std::string& path, bool tls = false) {
    return std::string(tls ? "https://" : "http://") + kHost + path;
  }

  Reply get(const std::string& u, const char* ims = nullptr, uint32_t range = 0, uint32_t flags = 0,
            uint64_t limit = 0) {
    Reply r;
    char* body = nullptr;
    uint32_t len = 0;
    comm_header* headers = nullptr;
    r.result = comm_transport()->get_to_memory(&s_, u.c_str(), &body, &len, &headers, ims, range,
                                               flags, limit);
    if (body) {
      EXPECT_EQ(body[len], 0) << "the body is zero-terminated";
      r.body.assign(body, len);
    }
    for (comm_header* h = headers; h; h = h->next) r.headers.push_back(h->line);
    if (const char* v = comm_header_last_modified(headers)) r.last_modified = v;
    if (const char* v = comm_header_location(headers)) r.location = v;
    comm_headers_free(headers);
    free(body);
    return r;
  }

  Reply post(const std::string& u, const std::string& data, uint32_t flags = 0) {
    Reply r;
    char* reply = nullptr;
    uint32_t len = 0;
    r.result = comm_transport()->post(&s_, u.c_str(), data.data(),
                                      static_cast<uint32_t>(data.size()), &reply, &len, flags);
    if (reply) r.body.assign(reply, len);
    free(reply);
    return r;
  }

  static void route(const std::string& path, Json::Value r) {
    r["path"] = path;
    server_->Route(r);
  }
  static Json::Value last_request() {
    Json::Value log = server_->Log();
    return log.empty() ? Json::Value() : log[log.size() - 1];
  }
  static std::vector<std::string> headers_of(const Json::Value& entry) {
    std::vector<std::string> out;
    for (const auto& h : entry["headers"]) out.push_back(h.asString());
    return out;
  }

  static std::string skip_;
  static vyk::test::TempMachine* machine_;
  static CommServer* server_;
  CommSession s_;
  LogSink log_;
};

std::string TransportTest::skip_;
vyk::test::TempMachine* TransportTest::machine_ = nullptr;
CommServer* TransportTest::server_ = nullptr;

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST_F(TransportTest, StatusesMapToResultCodes) {
  struct Case {
    int status;
    CommResult want;
    const char* text;  // of the result, or null
  } cases[] = {
      {200, COMM_OK, "OK"},
      {204, COMM_E_PARTIAL, "File downloaded only partially"},
      {304, COMM_E_NOT_MODIFIED, "Unknown ROZUDEV error"},
      {102, COMM_E_TRANSPORT, nullptr},
      {400, 0x3BB, "HTTP Status Error: 400"},
      {401, COMM_E_AUTH, "Authentication error"},
      {403, COMM_E_CHUNK_NOT_NEEDED, nullptr},
      {404, COMM_E_NOT_FOUND, "Object not found"},
      {407, COMM_E_AUTH, nullptr},
      {410, COMM_E_GONE, "Unknown ROZUDEV error"},
      {417, 0x3CC, "HTTP Status Error: 417"},
      {418, 0x300, nullptr},
      {500, 0x3CD, "HTTP Status Error: 500"},
      {502, 0x3CF, "HTTP Status Error: 502"},
      {505, 0x3D2, "HTTP Status Error: 505"},
      {506, 0x300, nullptr},
  };
  for (const Case& c : cases) {
    Json::Value r;
    r["status"] = c.status;
    r["body"] = "some body";
    route("/status/" + std::to_string(c.status), r);
    const Reply got = get(url("/status/" + std::to_string(c.status)));
    EXPECT_EQ(got.result, c.want) << "status " << c.status;
    if (c.text) {
      EXPECT_STREQ(CommResultText(got.result), c.text) << "status " << c.status;
    }
    if (c.status == 200) {
      EXPECT_EQ(got.body, "some body");
    }
    if (c.status == 304 || c.status == 204) {
      EXPECT_EQ(got.body, "") << "no body is read for " << c.status;
    }
  }
  EXPECT_STREQ(CommResultText(0x1100), "Unknown ROZUDEV error");
  EXPECT_STREQ(CommResultText(0xC00), "Unknown ROZUDEV error");
  EXPECT_STREQ(CommResultText(0x3CF), "HTTP Status Error: 502");
  EXPECT_STREQ(CommResultText(0x31D), "WINHTTP_CANNOT_CONNECT");
  EXPECT_STREQ(CommResultText(0x3B9), "Unknown WinHTTP error: 185");
  EXPECT_STREQ(CommResultText(0x7F), "OK");
}

TEST_F(TransportTest, ShortBodyIsPartialAndKept) {
  Json::Value r;
  r["body"] = std::string(600, 'x');
  r["declared_length"] = 1000;
  route("/short", r);
  const Reply got = get(url("/short"));
  EXPECT_EQ(got.result, COMM_E_PARTIAL);
  EXPECT_EQ(got.body, std::string(600, 'x'));
}

TEST_F(TransportTest, RedirectIsNotFollowedAndItsLocationHandedBack) {
  Json::Value r;
  r["status"] = 302;
  r["headers"].append(Json::Value(Json::arrayValue));
  r["headers"][0].append("Location");
  r["headers"][0].append("https://127.0.0.2/1/a/x");
  route("/moved", r);
  const Reply got = get(url("/moved"));
  EXPECT_EQ(got.result, COMM_E_REDIRECT);
  EXPECT_EQ(got.location, "https://127.0.0.2/1/a/x");
  EXPECT_EQ(server_->Log().size(), 1u) << "the Location was not fetched";
}

TEST_F(TransportTest, RequestHeadersAreExactlyTheLibrarys) {
  route("/p", Json::Value(Json::objectValue));
  const std::string agent = std::string("User-Agent: ") + kToken + " (Windows; rv: 12910)";

  // Below 10 bytes the body goes as it is.
  ASSERT_EQ(post(url("/p"), "123456789").result, COMM_OK);
  Json::Value e = last_request();
  EXPECT_EQ(e["method"].asString(), "POST");
  EXPECT_EQ(headers_of(e),
            (std::vector<std::string>{std::string("Host: ") + kHost, agent,
                                      "Accept-Encoding: gzip, deflate", "Content-Length: 9"}));
  EXPECT_EQ(e["body_hex"].asString(), hex("123456789"));

  // From 10 bytes on it is a zlib stream, said so.
  const std::string ten = "0123456789";
  ASSERT_EQ(post(url("/p"), ten).result, COMM_OK);
  e = last_request();
  std::vector<std::string> h = headers_of(e);
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[2], "Accept-Encoding: gzip, deflate");
  EXPECT_EQ(h[3], "Content-Encoding: deflate");
  EXPECT_EQ(h[4], "Content-Length: " + std::to_string(e["body_hex"].asString().size() / 2));
  EXPECT_EQ(e["decoded_hex"].asString(), hex(ten)) << e["decode_error"].asString();
  for (const std::string& line : h) EXPECT_NE(line.rfind("Content-Type", 0), 0u) << line;

  // A post without a body is a GET.
  ASSERT_EQ(post(url("/p"), "").result, COMM_OK);
  EXPECT_EQ(last_request()["method"].asString(), "GET");

  // If-Modified-Since and Range.
  const char* ims = "Wed, 16 Dec 2026 10:00:00 GMT";
  ASSERT_EQ(get(url("/p"), ims, 0).result, COMM_OK);
  EXPECT_EQ(headers_of(last_request()),
            (std::vector<std::string>{std::string("Host: ") + kHost, agent,
                                      std::string("If-Modified-Since: ") + ims,
                                      "Accept-Encoding: gzip, deflate"}));
  ASSERT_EQ(get(url("/p"), nullptr, 5904).result, COMM_OK);
  EXPECT_EQ(headers_of(last_request())[2], "Range: bytes=5904-");
  ASSERT_EQ(get(url("/p"), ims, 5904).result, COMM_OK);
  h = headers_of(last_request());
  EXPECT_EQ(h[2], "Range: bytes=5904-");
  EXPECT_EQ(h[3], std::string("If-Modified-Since: ") + ims);
}

TEST_F(TransportTest, LastModifiedAndNotModified) {
  Json::Value r;
  r["body"] = "list";
  r["last_modified"] = "Tue, 15 Dec 2026 08:00:00 GMT";
  route("/l", r);
  Reply got = get(url("/l"));
  ASSERT_EQ(got.result, COMM_OK);
  EXPECT_EQ(got.last_modified, "Tue, 15 Dec 2026 08:00:00 GMT");
  got = get(url("/l"), got.last_modified.c_str());
  EXPECT_EQ(got.result, COMM_E_NOT_MODIFIED);
  EXPECT_EQ(got.body, "");
}

TEST_F(TransportTest, CredentialsGoOnlyWhereAskedAndNeverInClearText) {
  route("/a", Json::Value(Json::objectValue));
  s_.user_name = "u1";
  ASSERT_EQ(comm_credential_store(&s_, "secret"), COMM_OK);
  auto auth_of = [](const Json::Value& e) {
    for (const std::string& h : headers_of(e))
      if (h.rfind("Authorization: ", 0) == 0) return h;
    return std::string();
  };
  ASSERT_EQ(get(url("/a", true), nullptr, 0, kTransportCredentials).result, COMM_OK);
  EXPECT_EQ(auth_of(last_request()), "Authorization: Basic dTE6c2VjcmV0");  // u1:secret
  ASSERT_EQ(get(url("/a", true)).result, COMM_OK);
  EXPECT_EQ(auth_of(last_request()), "") << "a request that does not ask carries none";
  ASSERT_EQ(get(url("/a"), nullptr, 0, kTransportCredentials).result, COMM_OK);
  EXPECT_EQ(auth_of(last_request()), "") << "not over plain HTTP";
  s_.plain_http = 1;
  ASSERT_EQ(post(url("/a"), "x", kTransportCredentials).result, COMM_OK);
  EXPECT_EQ(auth_of(last_request()), "Authorization: Basic dTE6c2VjcmV0")
      << "the plain-HTTP setting allows it";
}

TEST_F(TransportTest, ReplyBodiesAreInflated) {
  const std::string data = vyk::test::random_bytes(100000, 7) + std::string(50000, 'a');
  for (const char* enc : {"", "gzip", "deflate"}) {
    Json::Value r;
    r["body_hex"] = hex(data);
    if (*enc) r["encoding"] = enc;
    route(std::string("/enc/") + enc, r);
    const Reply got = get(url(std::string("/enc/") + enc));
    EXPECT_EQ(got.result, COMM_OK) << enc;
    EXPECT_TRUE(got.body == data) << enc << ": " << got.body.size() << " bytes";
  }
  EXPECT_TRUE(log_.has("gzip detected"));
  EXPECT_TRUE(log_.has("deflate detected"));
  Json::Value bad;
  bad["body"] = "never mind";
  bad["encoding"] = "corrupt-deflate";
  route("/corrupt", bad);
  EXPECT_EQ(get(url("/corrupt")).result, COMM_E_FORMAT);
  EXPECT_TRUE(log_.has("3 decompression error"));
}

TEST_F(TransportTest, KeptConnectionClosedByTheServerIsReconnectedOnce) {
  Json::Value r;
  r["body"] = "one";
  r["close_after"] = true;
  route("/k", r);
  ASSERT_EQ(get(url("/k")).result, COMM_OK);
  const Reply second = get(url("/k"));
  EXPECT_EQ(second.result, COMM_OK) << log_.all();
  EXPECT_EQ(second.body, "one");
  const Json::Value log = server_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0]["conn"].asInt(), log[1]["conn"].asInt())
      << "the second request came on a new connection";

  // Kept connections are reused while the server keeps them.
  server_->Clear(true);
  route("/k2", Json::Value(Json::objectValue));
  ASSERT_EQ(get(url("/k2")).result, COMM_OK);
  ASSERT_EQ(get(url("/k2")).result, COMM_OK);
  const Json::Value kept = server_->Log();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["conn"].asInt(), kept[1]["conn"].asInt());
}

TEST_F(TransportTest, ResetOnFreshConnectionFailsAtOnce) {
  Json::Value r;
  r["reset"] = true;
  route("/reset", r);
  EXPECT_EQ(get(url("/reset")).result, 0x31Eu);
  EXPECT_EQ(server_->Log().size(), 1u) << "no second attempt";
}

TEST_F(TransportTest, ClosedPortFailsFast) {
  Json::Value off;
  off["op"] = "listener";
  off["name"] = "http";
  off["open"] = false;
  server_->Control(off);
  const auto t0 = std::chrono::steady_clock::now();
  const Reply got = get(url("/x"));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  off["open"] = true;
  server_->Control(off);
  EXPECT_EQ(got.result, 0x31Du);
  EXPECT_LT(ms, 1000);
  EXPECT_TRUE(log_.has("WINHTTP_CANNOT_CONNECT")) << log_.all();
  route("/x", Json::Value(Json::objectValue));
  EXPECT_EQ(get(url("/x")).result, COMM_OK) << "the listener is back on its port";
}

TEST_F(TransportTest, HostMissingFromTheMapIsNotResolved) {
  const Reply got = get("https://missing.test/x");
  EXPECT_EQ(got.result, 0x307u);
  EXPECT_STREQ(CommResultText(got.result), "WINHTTP_NAME_NOT_RESOLVED");
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(TransportTest, UnparsableUrlIsAFormatError) {
  EXPECT_EQ(get("ftp://comm.karvesto.net/x").result, COMM_E_FORMAT);
  EXPECT_EQ(get("not a url").result, COMM_E_FORMAT);
}

TEST_F(TransportTest, SilentServerTimesOut) {
  s_.transport_options.idle_timeout_s = 2;
  Json::Value r;
  r["hang"] = true;
  route("/hang", r);
  const auto t0 = std::chrono::steady_clock::now();
  const Reply got = get(url("/hang"));
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_EQ(got.result, 0x302u);
  EXPECT_GE(s, 1);
  EXPECT_TRUE(log_.has("WINHTTP_TIMEOUT")) << log_.all();
}

TEST_F(TransportTest, AbortCheckEndsAHangingRequestQuickly) {
  static std::atomic<bool> stop{false};
  stop = false;
  s_.transport_options.abort_check = [](void*) { return stop.load(); };
  Json::Value r;
  r["hang"] = true;
  route("/hang", r);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Reply got = get(url("/hang"));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  stopper.join();
  EXPECT_EQ(got.result, COMM_E_ABORTED);
  EXPECT_LT(ms, 300 + 250 + 1000)
      << "seen within a quarter second, and some slack for a loaded machine";
}

TEST_F(TransportTest, ProgressCallbackCanAbort) {
  Json::Value r;
  r["body"] = std::string(200000, 'p');
  route("/big", r);
  struct Seen {
    uint64_t last = 0, total = 0;
  } seen;
  comm_transport()->set_progress(
      &s_,
      [](uint64_t received, uint64_t total, void* arg) {
        auto* x = static_cast<Seen*>(arg);
        x->last = received;
        x->total = total;
        return 0;
      },
      &seen);
  ASSERT_EQ(get(url("/big")).result, COMM_OK);
  EXPECT_EQ(seen.last, 200000u);
  EXPECT_EQ(seen.total, 200000u);
  comm_transport()->set_progress(
      &s_, [](uint64_t, uint64_t, void*) { return 1; }, nullptr);
  EXPECT_EQ(get(url("/big")).result, COMM_E_ABORTED);
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(TransportTest, EndlessBodyStopsAtItsLimit) {
  Json::Value r;
  r["endless"] = true;
  route("/endless", r);
  uint64_t received = 0;
  comm_transport()->set_progress(
      &s_,
      [](uint64_t got, uint64_t, void* arg) {
        *static_cast<uint64_t*>(arg) = got;
        return 0;
      },
      &received);
  const long before = peak_rss_kib();
  const Reply got = get(url("/endless"));
  EXPECT_EQ(got.result, COMM_E_FORMAT);
  EXPECT_EQ(got.body, "") << "nothing of the body is kept";
  EXPECT_LE(received, kCommBodyLimit + 64 * 1024);
  EXPECT_LT(peak_rss_kib() - before, static_cast<long>((kCommBodyLimit >> 10) + 32 * 1024));
  // A caller's smaller limit.
  Json::Value small;
  small["body"] = std::string(5000, 's');
  route("/small", small);
  EXPECT_EQ(get(url("/small"), nullptr, 0, 0, 4999).result, COMM_E_FORMAT);
  EXPECT_EQ(get(url("/small"), nullptr, 0, 0, 5000).result, COMM_OK);
}

TEST_F(TransportTest, CertificatesAreChecked) {
  route("/c", Json::Value(Json::objectValue));
  auto with_cert = [&](const char* mode, const std::string& u) {
    Json::Value cert;
    cert["op"] = "cert";
    cert["mode"] = mode;
    server_->Control(cert);
    comm_transport()->close(s_.transport);  // the mode holds for new connections
    s_.transport = nullptr;
    return get(u).result;
  };
  EXPECT_EQ(with_cert("good", url("/c", true)), COMM_OK);
  EXPECT_EQ(with_cert("unknown_ca", url("/c", true)), 0x32Du);
  EXPECT_TRUE(log_.has("Secure error: 8")) << log_.all();
  EXPECT_EQ(with_cert("expired", url("/c", true)), 0x325u);
  EXPECT_EQ(with_cert("good", "https://other.test/c"), 0x326u)
      << "the name is not in the certificate" << log_.all();
  const std::string dotted = "https://127.0.0.1:" + std::to_string(server_->https_port()) + "/c";
  EXPECT_EQ(with_cert("good", dotted), COMM_OK)
      << "a dotted address is not matched against the name";
  EXPECT_EQ(with_cert("unknown_ca", dotted), 0x32Du) << "but the chain still is";
  s_.relaxed_certs = 1;
  EXPECT_EQ(with_cert("unknown_ca", url("/c", true)), COMM_OK);
  EXPECT_EQ(with_cert("expired", "https://other.test/c"), COMM_OK);
}

// ---- connection methods through the stand-in's proxy ----

class ProxyTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    if (IsSkipped()) return;
    proxy_ = "127.0.0.1:" + std::to_string(server_->proxy_port());
    set_proxy_auth(Json::Value());
    route("/m", Json::Value(Json::objectValue));
  }
  static void set_proxy_auth(const Json::Value& auth) {
    Json::Value p;
    p["op"] = "proxy";
    p["auth"] = auth;
    server_->Control(p);
  }
  // The proxy's log entries, and whether the server saw the request.
  std::vector<Json::Value> proxied() {
    std::vector<Json::Value> out;
    for (const auto& e : server_->Log())
      if (e["listener"].asString() == "proxy") out.push_back(e);
    return out;
  }
  void use(int32_t kind, const std::string& other = "") {
    conn_method* m = s_.methods.live.head;
    if (kind == OTHER) {
      ASSERT_EQ(comm_methods_add_user_proxy(&s_, other), COMM_OK);
      s_.methods.current = s_.methods.dead.head;
      return;
    }
    while (m && m->kind != kind) {
      int wrapped = 0;
      ASSERT_EQ(rotate_connection_methods(&s_, &wrapped), COMM_OK);
      m = s_.methods.current;
    }
  }
  std::string proxy_;
};

TEST_F(ProxyTest, VykProxyWithCredentials) {
  s_.proxy = proxy_;
  set_proxy_auth("user:pw");
  for (bool tls : {false, true}) {
    server_->Clear(true);
    route("/m", Json::Value(Json::objectValue));
    s_.proxy_credentials = "user/pw";
    EXPECT_EQ(get(url("/m", tls)).result, COMM_OK) << log_.all();
    std::vector<Json::Value> p = proxied();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["proxy_user"].asString(), "user:pw");
    EXPECT_EQ(p[0]["method"].asString(), tls ? "CONNECT" : "GET");
    if (!tls) {
      EXPECT_EQ(p[0]["path"].asString(), url("/m"));
    }
    s_.proxy_credentials = "user/wrong";
    EXPECT_EQ(get(url("/m", tls)).result, COMM_E_AUTH) << "the proxy's 407";
  }
  set_proxy_auth("user:");
  server_->Clear(true);
  route("/m", Json::Value(Json::objectValue));
  s_.proxy_credentials = "user";
  EXPECT_EQ(get(url("/m")).result, COMM_OK);
  ASSERT_EQ(proxied().size(), 1u);
  EXPECT_EQ(proxied()[0]["proxy_user"].asString(), "user:") << "no slash: an empty password";
  EXPECT_TRUE(log_.has("Using VYKPROXY connection method"));
}

TEST_F(ProxyTest, DirectBypassesTheProxy) {
  s_.proxy = proxy_;
  use(DIRECT);
  ASSERT_EQ(s_.methods.current->kind, DIRECT);
  EXPECT_EQ(get(url("/m")).result, COMM_OK);
  EXPECT_TRUE(proxied().empty());
  EXPECT_EQ(server_->Log().size(), 1u);
  EXPECT_TRUE(log_.has("Using DIRECT connection method"));
}

TEST_F(ProxyTest, AdminUsesTheMachineProxy) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0u);
  const std::u16string text = vyk::u16(proxy_);
  ASSERT_EQ(
      RegSetValueExW(key, u"WinHttpProxy", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * 2)),
      0u);
  use(ADMIN);
  ASSERT_EQ(s_.methods.current->kind, ADMIN);
  EXPECT_EQ(get(url("/m", true)).result, COMM_OK) << log_.all();
  EXPECT_EQ(proxied().size(), 1u);
  RegDeleteValueW(key, u"WinHttpProxy");
  RegCloseKey(key);
  server_->Clear(true);
  route("/m", Json::Value(Json::objectValue));
  EXPECT_EQ(get(url("/m", true)).result, COMM_OK);
  EXPECT_TRUE(proxied().empty()) << "no machine proxy: none";
}

TEST_F(ProxyTest, OtherUsesTheUsersSettings) {
  const std::u16string path = vyk::u16("S-1-22-1-" + std::to_string(getuid())) +
                              u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            0u);
  const std::u16string text = vyk::u16("http=127.0.0.1:1;https=" + proxy_);
  DWORD on = 1;
  ASSERT_EQ(
      RegSetValueExW(key, u"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * 2)),
      0u);
  ASSERT_EQ(
      RegSetValueExW(key, u"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), 4), 0u);
  ASSERT_EQ(CommGrabProxySettings(&s_), COMM_OK);
  ASSERT_TRUE(s_.methods.dead.head);
  EXPECT_EQ(s_.methods.dead.head->proxy, proxy_) << "the https entry";
  ASSERT_EQ(CommGrabProxySettings(&s_), COMM_OK);
  EXPECT_TRUE(log_.has("grabbing proxy: I already have this connection method"));
  s_.methods.current = s_.methods.dead.head;
  EXPECT_EQ(get(url("/m", true)).result, COMM_OK) << log_.all();
  EXPECT_EQ(proxied().size(), 1u);
  EXPECT_TRUE(log_.has("Using OTHER (users's settings) connection method"));

  // Switched off: nothing to grab.
  on = 0;
  ASSERT_EQ(
      RegSetValueExW(key, u"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), 4), 0u);
  CommSession fresh;
  fresh.log_fn = LogSink::write;
  fresh.log_arg = &log_;
  ASSERT_EQ(comm_methods_rebuild(&fresh), COMM_OK);
  ASSERT_EQ(CommGrabProxySettings(&fresh), COMM_OK);
  EXPECT_EQ(fresh.methods.dead.head, nullptr);
  comm_methods_free(&fresh.methods);
  RegCloseKey(key);
}

}  // namespace
