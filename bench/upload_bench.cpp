// The upload of an approved 64 MiB file to the server's stand-in on
// loopback, throttle off: the upload manager's passes over the chunk
// exchange (each chunk read from the file, checked by its digest, deflated
// and posted) against a reference client that reads the same chunks,
// deflates each at zlib's default level and posts it to the same chunk
// URLs over one kept connection (Python's http.client). Bytes of chunk
// content per second of each; the manager should keep at least 0.8 of the
// reference's rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "platform/base/utf.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_signon.h"
#include "service/comm/comm_transport.h"
#include "service/comm/ul_manager.h"
#include "service/comm/upload_impl.h"
#include "service/frame/db/tests/db_test_support.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

constexpr char kClient[] = "B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0";

// The file by offset, as the file retriever reads it.
class FileRetriever : public data_content_retriever {
 public:
  explicit FileRetriever(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {}
  ~FileRetriever() override {
    if (fd_ >= 0) close(fd_);
  }
  bool IsAvailable() override { return fd_ >= 0; }
  ContentChunk Get(int32_t offset, int32_t length) override {
    if (offset < 0 || length <= 0) return {-1, nullptr};
    buffer_.resize(static_cast<size_t>(length));
    const ssize_t n = pread(fd_, buffer_.data(), buffer_.size(), offset);
    if (n < 0) return {-1, nullptr};
    return {static_cast<int32_t>(n), n ? buffer_.data() : nullptr};
  }

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
};

struct FileFactory : data_content_retriever_factory {
  std::unique_ptr<data_content_retriever> create(int32_t, const std::string& name,
                                                 const std::string&) override {
    return std::make_unique<FileRetriever>(name);
  }
};

struct Setup {
  vyk::test::TempMachine machine{"vyk-upload-bench"};
  vyk::test::CommServer server;
  std::unique_ptr<DBHandler> db;
  std::string error, file;
  size_t size = bench::smoke() ? (size_t{1} << 20) : (size_t{64} << 20);
  CommSession session;
  FileFactory factory;

  Setup() {
    error = server.Start(machine.root() / "commserver", "", 1800);
    if (!error.empty()) return;
    CommInitialize("VYKBENCH/1.0");
    file = (machine.root() / "big.bin").string();
    vyk::test::write_all(file, vyk::test::random_bytes(size, 64));
    db = dbtest::OpenServiceDatabase(vyk::u16((machine.root() / "svc.rdb").string()));
    if (!db) {
      error = "no database";
      return;
    }
    comm_methods_rebuild(&session);
    session.log_fn = [](int, void*, const char*, va_list) {};
    session.current_host = "127.0.0.1:" + std::to_string(server.http_port());
    session.client_id = kClient;
    session.plain_http = 1;
    session.user_name = std::string("u") + std::string(kClient).substr(0, 8);
    char* secret = nullptr;
    secret_function(session.user_name.c_str(), kClient, 0, &secret);
    comm_credential_store(&session, secret);
    free(secret);
    session.signed_on = true;
    session.sign_on_time = time(nullptr);
    vyk_ul_comm link(*db, &session);
    ul_manager m(db->connectionSlot(), factory, link, nullptr);
    m.submit({0, file, ""}, {true, 1, (int64_t{1} << 50), 1, 1});
    if (!m.analyze_source(1)) error = "the file was not analysed";
  }
  ~Setup() {
    comm_transport()->close(session.transport);
    comm_methods_free(&session.methods);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One iteration: every chunk offered again, then passes until none is
// left (the first sends the level, whose source then waits a pass).
void BM_ManagerUploadPasses(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    s.db->db()->execDML("update ul_chunk set uploaded = 0;");
    vyk_ul_comm link(*s.db, &s.session);
    ul_manager m(s.db->connectionSlot(), s.factory, link, nullptr);
    for (int pass = 0; pass < 100 && m.data().count_sources_with_pending_chunks(false) > 0;
         ++pass) {
      uint32_t uploaded = 0;
      if (m.upload(false, &uploaded) != COMM_OK) {
        state.SkipWithError("an upload pass failed");
        return;
      }
    }
    if (m.data().count_sources_with_pending_chunks(false) != 0) state.SkipWithError("chunks left");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}
BENCHMARK(BM_ManagerUploadPasses)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr char kReference[] = R"PY(
import base64, hashlib, http.client, sys, time, zlib
sys.path.insert(0, sys.argv[4])
import lists
path, port, client = sys.argv[1], int(sys.argv[2]), sys.argv[3]
user = "u" + client[:8]
auth = "Basic " + base64.b64encode((user + ":" + lists.secret_function(user, client)).encode()).decode()
c = http.client.HTTPConnection("127.0.0.1", port)
start = time.monotonic()
with open(path, "rb") as f:
    while True:
        chunk = f.read(32768)
        if not chunk:
            break
        body = zlib.compress(chunk)
        url = "/1/F2/%s?chunk_id=%s&p=0" % (client, hashlib.sha256(chunk).hexdigest())
        c.request("POST", url, body, {"Authorization": auth, "Content-Encoding": "deflate"})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            sys.exit("status %d" % r.status)
print(time.monotonic() - start)
)PY";

void BM_PythonHttpClientPosts(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string script = (s.machine.root() / "reference.py").string();
  std::ofstream(script) << kReference;
  const std::string cmd = "python3 '" + script + "' '" + s.file + "' " +
                          std::to_string(s.server.http_port()) + " " + kClient +
                          " '" VYK_SOURCE_DIR_PATH "/peers/commserver'";
  for (auto _ : state) {
    int status = -1;
    const std::string out = vyk::test::run_command(cmd, &status);
    if (status != 0) {
      state.SkipWithError(("the reference failed: " + out).c_str());
      break;
    }
    state.SetIterationTime(std::strtod(out.c_str(), nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}
BENCHMARK(BM_PythonHttpClientPosts)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
BENCHMARK_MAIN();
