// The scan engine on a booted machine: the file monitor and the stand-ins
// installed as the installer would, the virus guard on, a definition set
// made at test time loaded through the core monitoring stand-in. Programs'
// writes and opens at mnt/C are scanned by libclamav; a detection is refused
// and recorded on the service's channel, which this program holds as the
// service would. Every program that opens a file at mnt/C runs under a time
// limit, so that a stuck answer fails the test instead of holding it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "peers/control_client.h"
#include "platform/base/utf.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/channel/icomm.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace vyk::test {
namespace {

constexpr const char* kVolume = "\\DEVICE\\HARDDISKVOLUME1\\";
constexpr int kLimitMs = 60000;
// Thread settings kinds: the scan option word and the full-scan mark.
constexpr uint32_t kScanOptions = 0, kScanMark = 1;

std::string hex_of(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The file monitor's name of a file at mnt/C: upcased, with backslashes.
std::string upper(std::string s) {
  for (char& c : s)
    c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What the channel delivered, in order.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> messages;  // guarded by mu

  static void* allocate(void*, uint32_t size) { return std::malloc(size ? size : 1); }
  static void release(void*, void* block) { std::free(block); }
  static bool data(void* user, void* block, uint32_t length) {
    auto* self = static_cast<Inbox*>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->messages.emplace_back(static_cast<char*>(block), length);
    return false;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return messages;
  }
};

class ScanEngineMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = why_not_runnable(); !why.empty()) {
      skip_ = why;
      return;
    }
    top_ = new TempDir("vyk-eng");
    ::chmod(top_->path().c_str(), 0755);
    dir_ = top_->path() / "m";
    if (std::string why = boot_monitored_machine(dir_, 128); !why.empty()) {
      skip_ = why;
      return;
    }
    c_ = dir_ / "mnt" / "C";
    pattern_ = random_bytes(
        32, static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) + 3);
    second_ = random_bytes(
        32, static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) + 4);
    hash_sample_ = "hash sample " + random_bytes(300, 17);
    // The channel, held as the service holds it.
    uint32_t size = 1000, count = 512;
    channel_ = ICommCreate(vyk::drivers::kChannelVersion, &size, &count, Inbox::allocate,
                           Inbox::release, Inbox::data, inbox_);
    if (!channel_ || !CoreDriverConnectChannel(channel_)) {
      skip_ = "the channel could not be connected";
      return;
    }
  }
  static void TearDownTestSuite() {
    if (channel_) {
      CoreDriverDisconnectChannel();
      ICommDestroy(channel_);
      channel_ = nullptr;
    }
    if (!top_) return;
    clear_machine(dir_);
    delete top_;
    top_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fs::exists(c_));
    if (!ready_) {
      // As the service at level 2: the default word for every thread, the
      // virus guard on, our set loaded.
      ASSERT_TRUE(SetDefaultWord(294));
      ctl({"option", "10", "1"});
      ASSERT_EQ(Load(StandardSet("v1", 1)), "ok") << Log();
      ready_ = true;
    }
  }
  void TearDown() override {
    if (HasFailure() && top_) std::fprintf(stderr, "---- kernel.log\n%s\n", Log().c_str());
  }

  static std::string ctl(const std::vector<std::string>& args) {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", args, &reply)) << args[0] << ": " << reply;
    return reply;
  }
  static std::string Log() { return read_all(dir_ / "log" / "kernel.log"); }
  // The definitions generation the engine last logged, and whether a set
  // was loaded with it; -1 when none was logged.
  static int Generation(bool* loaded = nullptr) {
    const std::string log = Log();
    const std::string line = "vykeng: definitions generation ";
    const size_t at = log.rfind(line);
    if (at == std::string::npos) return -1;
    if (loaded) *loaded = log.compare(log.find(", ", at) + 2, 12, "a set loaded") == 0;
    return std::atoi(log.c_str() + at + line.size());
  }
  static bool SetDefaultWord(uint32_t word) {
    return CoreDriverSetThreadSettings(0, kScanOptions, &word, 4);
  }

  // A set folder at C:\sets\NAME; its DOS path.
  static std::string MakeSet(const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& files,
                             uint64_t version) {
    const fs::path folder = c_ / "sets" / name;
    fs::create_directories(folder);
    for (const auto& [file, content] : files) write_all(folder / file, content);
    if (version)
      write_all(folder / "description.vyk",
                "version " + std::to_string(version) + "\ndate 20261216\n");
    return "C:\\sets\\" + name;
  }
  static std::string StandardSet(const std::string& name, uint64_t version,
                                 bool with_second = false) {
    std::string ndb = "Vyk.Trojan.OwnPattern-1:0:*:" + hex_of(pattern_) + "\n";
    if (with_second) ndb += "Vyk.Backdoor.Second-1:0:*:" + hex_of(second_) + "\n";
    const std::string md5 =
        trimmed(run_command("python3 -c 'import hashlib,sys; "
                            "print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())' " +
                            hex_of(hash_sample_)));
    return MakeSet(name,
                   {{"own.ndb", ndb},
                    {"own.hdb", md5 + ":" + std::to_string(hash_sample_.size()) +
                                    ":Vyk.Virus.HashSample-1\n"}},
                   version);
  }
  static std::string Load(const std::string& folder) {
    std::string reply;
    vyk::peers::peer_control("vykmon", {"definitions", folder}, &reply);
    return reply;
  }

  // Writes the file at mnt/C with Python (one open, one write, one close).
  static void Write(const std::string& name, const std::string& data) {
    const fs::path data_file = top_->path() / "data.bin";
    write_all(data_file, data);
    std::string out;
    ASSERT_EQ(
        run_program({"/usr/bin/timeout", "60", "/usr/bin/python3", "-c",
                     "import sys; open(sys.argv[2], 'wb').write(open(sys.argv[1], 'rb').read())",
                     data_file.string(), (c_ / name).string()},
                    &out),
        0)
        << out;
  }
  // Random bytes with the bytes in the middle.
  static std::string Carrying(const std::string& bytes, unsigned seed) {
    return random_bytes(4096, seed) + bytes + random_bytes(4096, seed + 1);
  }
  // Waits until n closes after writes of the file were judged. The limit
  // catches a hang: while the stand-in went on judging (a long queue of
  // closes on a loaded machine) it starts again, a bounded number of times.
  static void WaitWritten(const std::string& name, int n = 1) {
    auto written = [&] {
      int closes = 0;
      for (const std::string& l : Judged(name)) closes += l.rfind("class 0x40000 source 2", 0) == 0;
      return closes >= n;
    };
    for (int64_t seen = JudgedCount(), round = 0; round < 10 && !wait_for(written, kLimitMs);
         ++round) {
      const int64_t now = JudgedCount();
      if (now == seen) break;
      seen = now;
    }
    ASSERT_TRUE(written()) << name << "\n" << ctl({"dump", "judged"});
  }
  // cat of the file: 0 read, 1 refused ("Operation not permitted"); a
  // timeout is a failure of its own.
  static int Cat(const std::string& name) {
    std::string out;
    const int rc =
        run_program({"/usr/bin/timeout", "-k", "5", "60", "/bin/cat", (c_ / name).string()}, &out);
    EXPECT_NE(rc, 124) << "cat of " << name << " did not end";
    if (rc == 1) {
      EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
    }
    return rc;
  }
  // The judged lines of the file.
  static std::vector<std::string> Judged(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream lines(ctl({"dump", "judged"}));
    for (std::string l; std::getline(lines, l);)
      if (l.find(kVolume + upper(name) + " ") != std::string::npos) out.push_back(l);
    return out;
  }
  // The detection records of the channel that name the file, each as the
  // Python reader prints it.
  static std::vector<std::string> Records(const std::string& name) {
    std::string escaped;
    for (char c : std::string(kVolume) + upper(name))
      escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string want = "\"value\": \"" + escaped + "\"";
    const std::vector<std::string> all = inbox_->all();
    for (size_t i = decoded_.size(); i < all.size(); ++i)
      decoded_.push_back(
          run_command("python3 " VYK_SOURCE_DIR_PATH
                      "/service/protection/channel/tests/detection_record_reader.py " +
                      hex_of(all[i])));
    std::vector<std::string> out;
    for (const std::string& r : decoded_)
      if (r.find("\"kind\": 2") != std::string::npos && r.find(want) != std::string::npos)
        out.push_back(r);
    return out;
  }
  // The stand-in's count of judged operations.
  static int64_t JudgedCount() {
    const std::string state = ctl({"dump", "state"});
    const size_t at = state.find("\njudged ");
    return at == std::string::npos ? -1 : std::atoll(state.c_str() + at + 8);
  }
  // The stand-in's count of detections.
  static int Detections() {
    const std::string state = ctl({"dump", "state"});
    const size_t at = state.find(" detections ");
    return at == std::string::npos ? -1 : std::atoi(state.c_str() + at + 12);
  }
  static std::string Param(int id, int type, const std::string& value) {
    return "{\"id\": " + std::to_string(id) + ", \"type\": " + std::to_string(type) +
           ", \"value\": " + value + "}";
  }

  static std::string skip_;
  static TempDir* top_;
  static fs::path dir_, c_;
  static std::string pattern_, second_, hash_sample_;
  static Inbox* inbox_;
  static std::vector<std::string> decoded_;  // the channel's records as the reader prints them
  static ICommChannel* channel_;
  static bool ready_;
};
std::string ScanEngineMachine::skip_;
TempDir* ScanEngineMachine::top_ = nullptr;
fs::path ScanEngineMachine::dir_, ScanEngineMachine::c_;
std::string ScanEngineMachine::pattern_, ScanEngineMachine::second_,
    ScanEngineMachine::hash_sample_;
Inbox* ScanEngineMachine::inbox_ = new Inbox;
std::vector<std::string> ScanEngineMachine::decoded_;
ICommChannel* ScanEngineMachine::channel_ = nullptr;
bool ScanEngineMachine::ready_ = false;

TEST_F(ScanEngineMachine, AWrittenPatternIsRefusedAtItsNextOpenAndRecordedTwice) {
  const std::string evil = Carrying(pattern_, 1);
  Write("evil.bin", evil);
  WaitWritten("evil.bin");
  EXPECT_EQ(Cat("evil.bin"), 1);
  const std::vector<std::string> judged = Judged("evil.bin");
  ASSERT_FALSE(judged.empty());
  EXPECT_EQ(judged.back().rfind("class 0x10 ", 0), 0u) << judged.back();
  EXPECT_NE(judged.back().find(
                "answer refused detection kind 2 accuracy 2 detected Vyk.Trojan.OwnPattern-1"),
            std::string::npos)
      << judged.back();

  // One record for the closing write, one for the refused open.
  std::vector<std::string> records;
  ASSERT_TRUE(wait_for([&] { return (records = Records("evil.bin")).size() >= 2; }, kLimitMs));
  EXPECT_EQ(records.size(), 2u);
  // The file's content digest by the file monitor's reference, from a copy
  // (the file itself no longer opens).
  write_all(top_->path() / "evil.copy", evil);
  const std::string md5 = trimmed(run_command("python3 " VYK_SOURCE_DIR_PATH
                                              "/drivers/vykmonf/tests/digests.py content " +
                                              (top_->path() / "evil.copy").string()));
  ASSERT_EQ(md5.size(), 32u) << md5;
  // The reader gives the digest as the four words the record carries.
  std::string words = "[";
  for (int i = 0; i < 4; ++i) {
    uint32_t w = 0;
    for (int b = 3; b >= 0; --b)
      w = w << 8 | static_cast<uint32_t>(std::stoul(md5.substr(i * 8 + b * 2, 2), nullptr, 16));
    words += (i ? ", " : "") + std::to_string(static_cast<int32_t>(w));
  }
  words += "]";
  for (const std::string& r : records) {
    EXPECT_NE(r.find(Param(41, 1, "2")), std::string::npos) << r;
    EXPECT_NE(r.find(Param(42, 1, "2")), std::string::npos) << r;
    EXPECT_NE(r.find(Param(43, 11, "\"Vyk.Trojan.OwnPattern-1\"")), std::string::npos) << r;
    EXPECT_NE(r.find("\"id\": 36, \"type\": 22, \"value\": " + words), std::string::npos)
        << md5 << "\n"
        << r;
  }

  Write("clean.bin", random_bytes(9000, 5));
  WaitWritten("clean.bin");
  EXPECT_EQ(Cat("clean.bin"), 0);
  EXPECT_TRUE(Records("clean.bin").empty());

  Write("hashed.bin", hash_sample_);
  WaitWritten("hashed.bin");
  EXPECT_EQ(Cat("hashed.bin"), 1);
  EXPECT_NE(Judged("hashed.bin")
                .back()
                .find("detection kind 3 accuracy 3 detected Vyk.Virus.HashSample-1"),
            std::string::npos)
      << Judged("hashed.bin").back();
}

TEST_F(ScanEngineMachine, AnOverwrittenFileArchivesAndDocuments) {
  Write("over.bin", random_bytes(5000, 9));
  WaitWritten("over.bin");
  EXPECT_EQ(Cat("over.bin"), 0);
  Write("over.bin", Carrying(pattern_, 11));
  WaitWritten("over.bin", 2);
  EXPECT_EQ(Cat("over.bin"), 1);

  std::string out;
  ASSERT_EQ(sh("python3 " VYK_SOURCE_DIR_PATH "/drivers/vykeng/tests/make_samples.py " +
                   (c_ / "samples").string() + " " + hex_of(pattern_),
               &out),
            0)
      << out;
  // The pattern deflated in a zip in a zip: the inner file is the object.
  WaitWritten("samples/zipzip.zip");
  EXPECT_EQ(Cat("samples/zipzip.zip"), 1);
  EXPECT_EQ(ctl({"verdict", kVolume + upper("samples/zipzip.zip")}),
            "kind 2 accuracy 2 name Vyk.Trojan.OwnPattern-1 object evil.bin");
  // In a deflated PDF stream: found with documents in the word (440), not
  // without them (294).
  WaitWritten("samples/stream.pdf");
  EXPECT_EQ(Cat("samples/stream.pdf"), 0);
  ASSERT_TRUE(SetDefaultWord(440));
  EXPECT_EQ(Cat("samples/stream.pdf"), 1);
  EXPECT_NE(Judged("samples/stream.pdf").back().find("refused detection kind 2 accuracy 2"),
            std::string::npos);
  ASSERT_TRUE(SetDefaultWord(294));
  EXPECT_EQ(Cat("samples/stream.pdf"), 0);
}

TEST_F(ScanEngineMachine, BadInputsOpenAndTheHostLivesOn) {
  std::string out;
  ASSERT_EQ(sh("python3 " VYK_SOURCE_DIR_PATH "/drivers/vykeng/tests/make_samples.py " +
                   (c_ / "bad").string() + " " + hex_of(pattern_),
               &out),
            0)
      << out;
  for (const char* name :
       {"bad/truncated.zip", "bad/truncated.exe", "bad/nested17.zip", "bad/nested30.zip"}) {
    SCOPED_TRACE(name);
    WaitWritten(name);
    const int rc = Cat(name);
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
  }
  // Past libclamav's nesting limit the pattern is not found.
  EXPECT_EQ(Cat("bad/nested30.zip"), 0);

  // A 5 GiB sparse file: above the engine's size limit, not read; its open
  // is answered at once.
  ASSERT_EQ(run_program({"/usr/bin/timeout", "60", "/usr/bin/python3", "-c",
                         "import sys; f = open(sys.argv[1], 'wb'); f.seek((5 << 30) - 1); "
                         "f.write(b'x'); f.close()",
                         (c_ / "sparse.bin").string()},
                        &out),
            0)
      << out;
  WaitWritten("sparse.bin");
  const std::string seconds = run_command(
      "timeout 60 python3 -c 'import os,sys,time; t = time.monotonic(); fd = os.open(sys.argv[1], "
      "os.O_RDONLY); "
      "print(time.monotonic() - t); os.close(fd)' " +
      (c_ / "sparse.bin").string());
  ASSERT_FALSE(seconds.empty());
  EXPECT_LT(std::stod(seconds), 10.0) << seconds;
  EXPECT_NE(
      read_all(dir_ / "log" / "trace.txt").find("5368709120 bytes, above the engine's size limit"),
      std::string::npos);

  // The kernel host still answers, and still detects.
  EXPECT_NE(ctl({"dump", "state"}).find("providers 1"), std::string::npos);
  Write("after-bad.bin", Carrying(pattern_, 31));
  WaitWritten("after-bad.bin");
  EXPECT_EQ(Cat("after-bad.bin"), 1);
}

TEST_F(ScanEngineMachine, DefinitionSetsLoadReloadAndFailSafely) {
  // The same set again is not loaded again: the generation stays.
  const int generation = Generation();
  ASSERT_GT(generation, 0) << Log();
  EXPECT_EQ(Load("C:\\sets\\v1"), "ok");
  EXPECT_EQ(count_of(Log(), "definitions in C:\\sets\\v1 loaded"), 1) << Log();
  EXPECT_EQ(Generation(), generation);

  // A file with a second pattern: clean under v1, refused once v2 adds it.
  Write("second.bin", Carrying(second_, 21));
  WaitWritten("second.bin");
  EXPECT_EQ(Cat("second.bin"), 0);
  EXPECT_EQ(Load(StandardSet("v2", 2, true)), "ok");
  EXPECT_EQ(Generation(), generation + 1);
  EXPECT_EQ(Cat("second.bin"), 1);
  EXPECT_NE(Judged("second.bin")
                .back()
                .find("refused detection kind 7 accuracy 2 detected Vyk.Backdoor.Second-1"),
            std::string::npos)
      << Judged("second.bin").back();

  // A malformed signature file: no set is loaded, the log says which file
  // and why, opens go on and nothing is cached.
  EXPECT_EQ(Load(MakeSet("bad", {{"bad.ndb", "this is no signature\n"}}, 3)), "status 0xc0000001");
  EXPECT_NE(Log().find("bad.ndb"), std::string::npos);
  EXPECT_NE(Log().find("Malformed database"), std::string::npos);
  // A failed load raises the generation too, with no set.
  bool loaded = true;
  EXPECT_EQ(Generation(&loaded), generation + 2);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(Cat("second.bin"), 0);
  EXPECT_EQ(Cat("second.bin"), 0);
  EXPECT_EQ(ctl({"verdict", kVolume + upper("second.bin")}), "status 0xc0000001");
  // The next good set detects again.
  EXPECT_EQ(Load(StandardSet("v4", 4, true)), "ok");
  EXPECT_EQ(Generation(&loaded), generation + 3);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(Cat("second.bin"), 1);

  // A set without its description is refused; the loaded one keeps detecting.
  EXPECT_EQ(Load(MakeSet("nodesc", {{"x.ndb", "Vyk.Trojan.X-1:0:*:41424344454647\n"}}, 0)),
            "status 0xc0000001");
  EXPECT_EQ(Generation(), generation + 3) << "refused before any load";
  EXPECT_EQ(Cat("second.bin"), 1);
}

// A full scan at level 2: every thread has the default word, the walker
// thread is marked as the service marks a full scan's (word 5561, the mark).
TEST_F(ScanEngineMachine, AFullScanThreadFindsTheSignedFileWithoutRefusal) {
  // The signed file is written last: the stand-in keeps only the last 1000
  // judged lines, three for each file written, and the writer's closes are
  // judged in order, so its close stays in the list and, once judged, ends
  // the tree's writes.
  const int files = 1000;
  std::string out;
  const fs::path data_file = top_->path() / "signed.bin";
  write_all(data_file, Carrying(pattern_, 41));
  ASSERT_EQ(run_program(
                {"/usr/bin/timeout", "300", "/usr/bin/python3", "-c",
                 "import os, sys\n"
                 "root, n, signed = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], 'rb').read()\n"
                 "for i in range(n):\n"
                 "    d = os.path.join(root, 'd%02d' % (i // 50))\n"
                 "    os.makedirs(d, exist_ok=True)\n"
                 "    data = signed if i == n - 1 else os.urandom(200 + i)\n"
                 "    open(os.path.join(d, 'f%04d.bin' % i), 'wb').write(data)\n",
                 (c_ / "tree").string(), std::to_string(files), data_file.string()},
                &out),
            0)
      << out;
  const std::string signed_name = "tree/d19/f0999.bin";
  WaitWritten(signed_name);

  const int before = Detections();
  int64_t walker = 0;
  int opened = 0, refused = 0;
  std::thread t([&] {
    walker = static_cast<int64_t>(::syscall(SYS_gettid));
    const uint32_t word = 5561, mark = 1;
    if (!CoreDriverSetThreadSettings(walker, kScanOptions, &word, 4) ||
        !CoreDriverSetThreadSettings(walker, kScanMark, &mark, 4))
      return;
    for (const auto& e : fs::recursive_directory_iterator(c_ / "tree")) {
      if (!e.is_regular_file()) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ++opened;
        ::close(fd);
      } else if (errno == EPERM) {
        ++refused;
      }
    }
    CoreDriverClearThreadSettings(walker, kScanMark);
    CoreDriverClearThreadSettings(walker, kScanOptions);
  });
  t.join();
  EXPECT_EQ(opened, files);
  EXPECT_EQ(refused, 0);
  // Exactly one detection of the walker's, on the channel and judged.
  const std::string tid = std::to_string(walker);
  std::vector<std::string> mine;
  ASSERT_TRUE(wait_for(
      [&] {
        mine.clear();
        for (const std::string& r : Records(signed_name))
          if (r.find(Param(4, 2, tid)) != std::string::npos) mine.push_back(r);
        return !mine.empty();
      },
      kLimitMs));
  EXPECT_EQ(Detections(), before + 1);
  size_t walker_records = 0;
  for (const std::string& r : decoded_)
    walker_records += r.find(Param(4, 2, tid)) != std::string::npos;
  EXPECT_EQ(walker_records, 1u);
  // The stand-in's own thread, with the default word, gets the same verdict.
  EXPECT_EQ(ctl({"verdict", kVolume + upper(signed_name)}),
            "kind 2 accuracy 2 name Vyk.Trojan.OwnPattern-1 object ");
}

// An engine whose start fails (its first block refused) stays unregistered
// for the machine's run: a machine of its own, where the engine driver was
// never loaded.
TEST(ScanEngineInitMachine, AnEngineWhoseInitFailsStaysUnregisteredAndLaterLoadsFail) {
  if (std::string why = why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
  TempDir top("vyk-eng-init");
  ::chmod(top.path().c_str(), 0755);
  const fs::path dir = top.path() / "m";
  const std::string why = boot_monitored_machine(dir, 64);
  ASSERT_TRUE(why.empty()) << why;
  std::string out;
  const fs::path set = dir / "mnt" / "C" / "set";
  fs::create_directories(set);
  write_all(set / "own.ndb", "Vyk.Trojan.X-1:0:*:" + hex_of(random_bytes(32, 9)) + "\n");
  write_all(set / "description.vyk", "version 1\ndate 20261216\n");
  std::string reply;
  ASSERT_TRUE(vyk::peers::peer_control("vykmon", {"fail-allocation", "AvMm"}, &reply)) << reply;
  EXPECT_FALSE(vyk::peers::peer_control("vykmon", {"definitions", "C:\\set"}, &reply));
  EXPECT_EQ(reply, "status 0xc0000001");
  // The driver is loaded without an engine: a later request cannot load it.
  EXPECT_FALSE(vyk::peers::peer_control("vykmon", {"definitions", "C:\\set"}, &reply));
  EXPECT_EQ(reply, "status 0xc0000001");
  const std::string log = read_all(dir / "log" / "kernel.log");
  EXPECT_NE(log.find("driver vykeng from"), std::string::npos) << log;
  EXPECT_EQ(log.find("definitions in C:\\set loaded"), std::string::npos) << log;
  // Opens go on.
  write_all(dir / "mnt" / "C" / "a.txt", "a");
  EXPECT_EQ(run_program({"/usr/bin/timeout", "-k", "5", "60", "/bin/cat",
                         (dir / "mnt" / "C" / "a.txt").string()},
                        &out),
            0)
      << out;
  clear_machine(dir);
}

// A file whose reads fail: its data clusters are bad sectors of the disk
// (the machine's setting "UnreadableSectors", read at boot). Each open is
// let through and scanned again, since a verdict whose read failed is none.
TEST(ScanEngineReadFaultMachine, AFileWhoseReadsFailOpensAndIsScannedAgain) {
  if (std::string why = why_not_runnable({"ntfs-3g", "ntfsinfo", "mkntfs"}); !why.empty())
    GTEST_SKIP() << why;
  TempDir top("vyk-eng-eio");
  ::chmod(top.path().c_str(), 0755);
  const fs::path dir = top.path() / "m";
  const std::string why = boot_monitored_machine(dir, 64);
  ASSERT_TRUE(why.empty()) << why;
  const fs::path c = dir / "mnt" / "C";
  write_all(c / "unreadable.bin", random_bytes(64 << 10, 51));
  write_all(c / "readable.bin", random_bytes(64 << 10, 52));
  std::string out;
  ASSERT_EQ(machine("shutdown " + dir.string(), &out), 0) << out;

  // The file's clusters, from a copy of the partition (at sector 2048).
  const fs::path part = top.path() / "part.img";
  ASSERT_EQ(sh("dd if=" + (dir / "disks" / "disk0.img").string() + " of=" + part.string() +
                   " bs=1M skip=1 status=none",
               &out),
            0)
      << out;
  const std::string info = run_command("ntfsinfo -F /unreadable.bin -v " + part.string() + " 2>&1");
  const std::string volume = run_command("ntfsinfo -m " + part.string() + " 2>&1");
  fs::remove(part);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(volume, m, std::regex("Cluster Size: ([0-9]+)"))) << volume;
  const uint64_t per_cluster = std::stoull(m[1].str()) / 512;
  std::vector<std::u16string> bad;
  const std::string runs = info.substr(std::min(info.find("Runlist:"), info.size()));
  const std::regex run("\n\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)");
  for (auto it = std::sregex_iterator(runs.begin(), runs.end(), run); it != std::sregex_iterator();
       ++it) {
    const uint64_t first = 2048 + std::stoull((*it)[2].str(), nullptr, 16) * per_cluster;
    const uint64_t count = std::stoull((*it)[3].str(), nullptr, 16) * per_cluster;
    bad.push_back(vyk::u16("disks/disk0.img " + std::to_string(first) + "-" +
                           std::to_string(first + count - 1)));
  }
  ASSERT_FALSE(bad.empty()) << info;
  {
    auto store = vyk::reg::Store::open(dir / "registry.db");
    ASSERT_NE(store, nullptr);
    vyk::reg::KeyId k = 0;
    ASSERT_EQ(store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                                vyk::reg::View::k64, &k),
              0u);
    store->set_value(k, u"UnreadableSectors", REG_MULTI_SZ, vyk::reg::multi_sz_data(bad));
    store->flush();
  }
  boot_machine(dir);
  // Only administrators change the machine's settings.
  int status = -1;
  const std::string as_nobody =
      "setpriv --reuid 65534 --regid 65534 --clear-groups env VYK_ROOT='" + dir.string() + "' ";
  const std::string reg = VYK_BINARY_DIR_PATH "/bin/vyk-reg";
  const std::string key = " 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine' ";
  out = run_command(
      as_nobody + reg + " set" + key + "UnreadableSectors MULTI_SZ 'disks/disk0.img 0' 2>&1",
      &status);
  EXPECT_NE(status, 0) << out;
  out = run_command(reg + " query" + key + "UnreadableSectors 2>&1");
  EXPECT_NE(out.find(vyk::u8(bad[0])), std::string::npos) << out;

  // What the disk cannot give, no program reads.
  const std::string read_file =
      "import os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
      "try:\n"
      "    os.read(fd, 65536)\n"
      "    print('read')\n"
      "except OSError as e:\n"
      "    print('errno', e.errno)\n"
      "os.close(fd)\n";
  auto opened_and_read = [&](const std::string& name) {
    std::string result;
    EXPECT_EQ(run_program({"/usr/bin/timeout", "-k", "5", "60", "/usr/bin/python3", "-c", read_file,
                           (c / name).string()},
                          &result),
              0)
        << name << ": " << result;
    return trimmed(result);
  };
  ASSERT_EQ(opened_and_read("unreadable.bin"), "errno 5");

  const fs::path set = c / "set";
  fs::create_directories(set);
  write_all(set / "own.ndb", "Vyk.Trojan.X-1:0:*:" + hex_of(random_bytes(32, 53)) + "\n");
  write_all(set / "description.vyk", "version 1\ndate 20261216\n");
  std::string reply;
  ASSERT_TRUE(vyk::peers::peer_control("vykmon", {"option", "10", "1"}, &reply)) << reply;
  ASSERT_TRUE(vyk::peers::peer_control("vykmon", {"definitions", "C:\\set"}, &reply)) << reply;

  // Two opens, both let through, both scanned (and failed) again; the
  // readable file beside it is judged once.
  const fs::path trace = dir / "log" / "trace.txt";
  const std::string failed_line = "vykeng: UNREADABLE.BIN: a read of the file failed; no verdict";
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(opened_and_read("unreadable.bin"), "errno 5");
    EXPECT_TRUE(wait_for([&] { return count_of(read_all(trace), failed_line) >= i; }, kLimitMs))
        << "open " << i << ":\n"
        << read_all(trace);
  }
  EXPECT_EQ(count_of(read_all(trace), failed_line), 2);
  EXPECT_EQ(opened_and_read("readable.bin"), "read");
  EXPECT_EQ(opened_and_read("readable.bin"), "read");
  std::string judged;
  ASSERT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "judged"}, &judged)) << judged;
  EXPECT_NE(judged.find("UNREADABLE.BIN"), std::string::npos) << judged;
  EXPECT_EQ(count_of(read_all(trace), "vykeng: READABLE.BIN: a read"), 0);
  clear_machine(dir);
}

}  // namespace
}  // namespace vyk::test
