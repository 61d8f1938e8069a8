// Protection switched on while the volume is mounted and written: the
// enable request (system volume) and EPSP_START (an additional partition)
// answer at once while programs append to files at the letter, the writers
// go on, and a discarding restart leaves the volume as it was when the
// request was made. Also the power cut of a machine hung in a held write.
// Runs as root in a private mount namespace of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/tests/e2e_fixture.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "platform/base/le.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vyksystem::e2e;

namespace {

constexpr uint64_t kPartitionOffset = 1 << 20;  // every disk's one partition
constexpr size_t kChunk = 4096;
constexpr char kCacheMark[] = "vyk cache sector";

// A process that has not ended (a zombie has).
bool Alive(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Byte i of writer w's file.
char WriterByte(int w, uint64_t i) {
  uint32_t x = static_cast<uint32_t>(i / kChunk) * 2654435761u + static_cast<uint32_t>(w) * 40503u;
  return static_cast<char>((x >> 13) ^ (i % kChunk) ^ (w << 5));
}

// Appends chunks to its file until stopped, counting what the file system
// acknowledged ("acknowledged": write() returned). Throttled, and held at a
// limit once one is set, so that a session stays well inside the space the
// driver has for it however slowly the test goes on.
class Writer {
 public:
  Writer(fs::path file, int id) : file_(std::move(file)), id_(id) {}
  ~Writer() { Stop(); }
  void Start() {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0) << file_ << ": " << std::strerror(errno);
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint64_t acked() const { return acked_; }
  // Writes nothing past bytes from now on.
  void Limit(uint64_t bytes) { limit_ = bytes; }
  int error() const { return error_; }
  int id() const { return id_; }
  // What the file must hold: the first n bytes written.
  std::string Expected(uint64_t n) const {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = WriterByte(id_, i);
    return s;
  }

 private:
  void Run() {
    char buf[kChunk];
    while (!stop_) {
      const uint64_t at = acked_;
      if (at + kChunk > limit_) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      for (size_t i = 0; i < kChunk; ++i) buf[i] = WriterByte(id_, at + i);
      const ssize_t n = ::write(fd_, buf, sizeof buf);
      if (n != static_cast<ssize_t>(sizeof buf)) {
        error_ = n < 0 ? errno : EIO;
        return;
      }
      acked_ = at + kChunk;
      std::this_thread::sleep_for(2ms);
    }
  }

  fs::path file_;
  int id_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> acked_{0};
  std::atomic<uint64_t> limit_{~uint64_t{0}};
  std::atomic<int> error_{0};
};

// A disk image's partition and which of its sectors were in use.
struct Snapshot {
  std::string part;        // the partition's bytes
  std::vector<bool> used;  // per sector
};

class EnableWhileMountedTest : public BootedMachine {
 protected:
  struct Round {
    char letter = 'C';
    std::string disk = "disk0";
    int writers = 1;
    bool cache_file = false;
  };

  vyksystem::DriverParameters Parameters() override {
    vyksystem::DriverParameters p = BootedMachine::Parameters();
    const std::u16string cache = u"C:\\cache.bin";
    std::memcpy(p.CachePath, cache.data(), cache.size() * 2);
    return p;
  }

  // The run-parameter file for sessions that start unprotected; cache mode
  // 1 takes the cache file when protection is asked for.
  void WriteRunParameter(bool cache_file) {
    vyksystem::RunParameter r{};
    r.ProtectOnBoot = 0;
    r.CacheMode = cache_file ? vyksystem::kCacheFile : vyksystem::kCacheFreeSpace;
    char key_text[vyksystem::kKeyTextBytes] = {};
    std::memcpy(key_text, kKeyText, sizeof kKeyText - 1);
    const auto sealed = vyksystem::SealRunParameter(r, vyksystem::CipherKeyFromText(key_text));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "vyk.dat", std::string(sealed.begin(), sealed.end())));
  }

  // A cache file whose every sector is marked, so that the comparison can
  // leave out the sectors the session was allowed to use.
  void WriteCacheFile(size_t mib) {
    std::string s(mib << 20, '\0');
    for (size_t off = 0; off < s.size(); off += 512)
      std::memcpy(&s[off], kCacheMark, sizeof kCacheMark - 1);
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "cache.bin", s));
  }

  // The partition of the disk image as it is now, with its used sectors.
  void Take(const std::string& disk, Snapshot* out) {
    const std::string all = read_all(Image(disk));
    ASSERT_GT(all.size(), kPartitionOffset + 512);
    out->part = all.substr(kPartitionOffset);
    const fs::path part = top_ / "snap.img";
    ASSERT_NO_FATAL_FAILURE(write_all(part, out->part));
    std::string bitmap;
    ASSERT_EQ(sh("ntfscat " + part.string() + " '$Bitmap' 2>/dev/null", &bitmap), 0);
    fs::remove(part);
    const auto* boot = reinterpret_cast<const uint8_t*>(out->part.data());
    ASSERT_EQ(vyk::le16(boot + 11), 512u);
    const unsigned per_cluster = boot[13];
    const uint64_t clusters = vyk::le64(boot + 40) / per_cluster;
    ASSERT_GE(bitmap.size() * 8, clusters);
    out->used.assign(out->part.size() / 512, true);  // past the clusters: the backup boot sector
    for (uint64_t c = 0; c < clusters; ++c) {
      const bool in_use = (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
      for (unsigned i = 0; i < per_cluster; ++i) out->used[c * per_cluster + i] = in_use;
    }
  }

  // A file of a partition held in memory, read with ntfscat; what ntfscat
  // complained of goes to error (it exits 0 when a read fails half way).
  std::string FileOf(const std::string& part_bytes, const std::string& name, std::string* error) {
    const fs::path part = top_ / "file.img", err = top_ / "file.err";
    write_all(part, part_bytes);
    std::string out;
    const int rc =
        sh("{ ntfscat " + part.string() + " '" + name + "' 2>" + err.string() + "; }", &out);
    *error = read_all(err);
    if (rc != 0 && error->empty()) *error = "ntfscat failed";
    fs::remove(part);
    fs::remove(err);
    return out;
  }

  // The request that switches protection on for the round's volume; its
  // Win32 error, or ~0 when it did not answer within limit (the machine is
  // then power-cut, which must end it).
  DWORD StartProtection(const Round& r, std::chrono::milliseconds limit) {
    auto call = std::async(std::launch::async, [this, r]() -> DWORD {
      if (r.letter == 'C') {
        vyksystem::ControlRecord c{};
        return TryControl(IOCTL_VYKSYSTEM_ENABLE_PROTECTION, &c, sizeof c, &c, sizeof c);
      }
      vyksystem::EpspRecord e{};
      e.Status = 0xDEADBEEF;
      e.LetterIndex = static_cast<ULONG>(r.letter - 'A');
      const DWORD err = TryControl(IOCTL_VYKSYSTEM_EPSP_START, &e, sizeof e, &e, sizeof e);
      return err ? err : e.Status;
    });
    if (call.wait_for(limit) != std::future_status::ready) {
      std::string out;
      EXPECT_EQ(vyk::test::machine("kill " + dir_.string(), &out), 0) << out;
      call.wait();
      return ~0u;
    }
    return call.get();
  }

  // Protection state of the round's volume (system volume or partition list).
  int ProtectionOf(const Round& r) {
    if (r.letter == 'C') return Status().ProtectionState;
    std::string raw(sizeof(vyksystem::AdditionalPartitionList), '\0');
    if (TryControl(IOCTL_VYKSYSTEM_EPSP_LIST, nullptr, 0, raw.data(),
                   static_cast<DWORD>(raw.size())))
      return -1;
    const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
    for (unsigned i = 0; i < b[0]; ++i)
      if (b[27 + i] == r.letter - 'A') return b[1 + i];
    return -1;
  }

  // One session: writers append at the letter, protection is switched on,
  // the writers go on, the session is discarded; the disk then holds what
  // it held when the request was made.
  void RunRound(const Round& r, int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Boot(r.letter == 'C' ? "C" : std::string("C") + r.letter));
    ASSERT_EQ(ProtectionOf(r), vyksystem::kNotProtected);
    const fs::path at = Letter(r.letter);
    std::vector<std::unique_ptr<Writer>> writers;
    for (int w = 0; w < r.writers; ++w) {
      writers.push_back(std::make_unique<Writer>(at / ("w" + std::to_string(w) + ".bin"), w));
      ASSERT_NO_FATAL_FAILURE(writers.back()->Start());
    }
    auto stop_all = [&] {
      for (auto& w : writers) w->Stop();
    };
    // Writing is well under way when the request comes.
    for (auto& w : writers)
      while (w->acked() < 32 * kChunk && !w->error()) std::this_thread::sleep_for(5ms);
    std::vector<uint64_t> before;
    for (auto& w : writers) before.push_back(w->acked());
    // The writers do not stop before the answer: a request that waited for
    // them to go idle would not answer at all. The limit is for that hang.
    const DWORD err = StartProtection(r, 120s);
    if (err == ~0u) {
      stop_all();
      FAIL() << "the request did not answer within 120 s";
    }
    std::vector<uint64_t> after;
    for (auto& w : writers) {
      after.push_back(w->acked());
      w->Limit(after.back() + 32 * kChunk);
    }
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(ProtectionOf(r), vyksystem::kProtectedOnRequest);
    if (r.letter == 'C') {
      const vyksystem::EngineStatus s = Status();
      EXPECT_EQ(s.Phase, vyksystem::kPhaseReady);
      EXPECT_EQ(s.CacheMode, r.cache_file ? vyksystem::kCacheFile : vyksystem::kCacheFreeSpace);
    }

    // In-use sectors no longer change: the snapshot is the disk at the request.
    Snapshot snap;
    ASSERT_NO_FATAL_FAILURE(Take(r.disk, &snap));
    // The writers go on.
    for (size_t i = 0; i < writers.size(); ++i) {
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (writers[i]->acked() < after[i] + 16 * kChunk && !writers[i]->error() &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      EXPECT_GE(writers[i]->acked(), after[i] + 16 * kChunk) << "writer " << i << " stopped";
      EXPECT_EQ(writers[i]->error(), 0)
          << "writer " << i << ": " << std::strerror(writers[i]->error());
    }
    stop_all();
    ASSERT_NO_FATAL_FAILURE(Shutdown());  // discards the session

    // No file-system call of the start had to be refused, and the hold
    // began with the mount between two of its operations.
    const std::string log = read_all(dir_ / "log" / "kernel.log");
    EXPECT_EQ(log.find("writes are held"), std::string::npos) << log;
    EXPECT_EQ(log.find("no pause between requests"), std::string::npos) << log;

    Snapshot now;
    ASSERT_NO_FATAL_FAILURE(Take(r.disk, &now));
    ASSERT_EQ(now.part.size(), snap.part.size());
    uint64_t changed = 0, first = 0;
    for (uint64_t s = 0; s < snap.used.size(); ++s) {
      if (!snap.used[s]) continue;
      const size_t off = s * 512;
      if (now.part.compare(off, 512, snap.part, off, 512) == 0) continue;
      // The cache file's sectors take the session's writes (some already
      // before the snapshot, so they are known from the first session).
      if (r.cache_file && s < cache_sectors_.size() && cache_sectors_[s]) continue;
      if (changed++ == 0) first = s;
    }
    EXPECT_EQ(changed, 0u) << "sectors in use at the request changed; first " << first;
    for (size_t i = 0; i < writers.size(); ++i) {
      const std::string name = "/w" + std::to_string(i) + ".bin";
      std::string error;
      const std::string then = FileOf(snap.part, name, &error);
      EXPECT_EQ(error, "") << name << " in the snapshot";
      const std::string kept = FileOf(now.part, name, &error);
      EXPECT_EQ(error, "") << name << " on the disk";
      EXPECT_TRUE(kept == then) << name << ": " << kept.size() << " bytes, " << then.size()
                                << " at the request";
      // Everything acknowledged before the request, nothing after it was answered.
      EXPECT_GE(kept.size(), before[i]) << name;
      EXPECT_LE(kept.size(), after[i] + kChunk) << name;
      // What was acknowledged before the request is there as written; a
      // write still under way at the request may have left its clusters
      // allocated and not yet filled.
      const std::string want = writers[i]->Expected(kept.size());
      const uint64_t differs =
          std::mismatch(kept.begin(), kept.end(), want.begin()).first - kept.begin();
      EXPECT_GE(differs, std::min<uint64_t>(kept.size(), before[i]))
          << name << " differs at " << differs << " of " << kept.size()
          << " (acknowledged before the request " << before[i] << ", when answered " << after[i]
          << ")";
    }
    const fs::path part = top_ / "check.img";
    ASSERT_NO_FATAL_FAILURE(write_all(part, now.part));
    std::string out;
    EXPECT_EQ(sh("ntfsfix -n " + part.string(), &out), 0) << out;
    EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;
    fs::remove(part);
  }

  // The first session: the run-parameter file (and the cache file).
  void Prepare(bool cache_file, const std::string& letters = "C") {
    ASSERT_NO_FATAL_FAILURE(Boot(letters));
    ASSERT_NO_FATAL_FAILURE(WriteRunParameter(cache_file));
    if (cache_file) {
      ASSERT_NO_FATAL_FAILURE(WriteCacheFile(32));
    }
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    if (cache_file) {
      const std::string part = read_all(Image()).substr(kPartitionOffset);
      cache_sectors_.assign(part.size() / 512, false);
      for (size_t s = 0; s < cache_sectors_.size(); ++s)
        cache_sectors_[s] = part.compare(s * 512, sizeof kCacheMark - 1, kCacheMark) == 0;
    }
  }

  std::vector<bool> cache_sectors_;  // of the system volume's partition

  // Twenty rounds under the label "long", a sample in CI: each is a boot,
  // a session and two reads of the whole disk.
  void RunRounds(const Round& r) {
    const int rounds = vyk::test::rounds(20, 3);
    for (int i = 0; i < rounds && !HasFailure(); ++i) ASSERT_NO_FATAL_FAILURE(RunRound(r, i));
  }
};

TEST_F(EnableWhileMountedTest, SystemVolumeWithOneWriter) {
  ASSERT_NO_FATAL_FAILURE(Prepare(false));
  RunRounds({});
}

TEST_F(EnableWhileMountedTest, SystemVolumeWithFourWriters) {
  ASSERT_NO_FATAL_FAILURE(Prepare(false));
  Round r;
  r.writers = 4;
  RunRounds(r);
}

TEST_F(EnableWhileMountedTest, SystemVolumeInCacheFileMode) {
  ASSERT_NO_FATAL_FAILURE(Prepare(true));
  Round r;
  r.writers = 4;
  r.cache_file = true;
  RunRounds(r);
}

TEST_F(EnableWhileMountedTest, AdditionalPartition) {
  ASSERT_NO_FATAL_FAILURE(AddDisk("disk1", 48, "Data"));
  ASSERT_NO_FATAL_FAILURE(Prepare(false, "CD"));
  Round r;
  r.letter = 'D';
  r.disk = "disk1";
  r.writers = 4;
  RunRounds(r);
}

// The test hook has the kernel host wait on a volume whose writes are
// held, as it once did: the enable request then hangs with the writer, the
// volume's ntfs-3g waiting in a held write and the kernel host waiting on
// ntfs-3g. A power cut still ends the machine at once and leaves nothing.
TEST_F(EnableWhileMountedTest, PowerCutEndsAMachineHungInAHeldWrite) {
  ASSERT_NO_FATAL_FAILURE(Prepare(false));
  ::setenv("VYK_TEST_WAIT_ON_HELD_VOLUMES", "1", 1);
  Boot();
  ::unsetenv("VYK_TEST_WAIT_ON_HELD_VOLUMES");
  ASSERT_FALSE(HasFatalFailure());
  const std::string kernel_pid = read_all(dir_ / "run" / "vyk-kernel.pid");
  const std::string scm_pid = read_all(dir_ / "run" / "vyk-scm.pid");
  const std::vector<pid_t> servers = vyk::test::ntfs3g_of(dir_);
  ASSERT_FALSE(servers.empty());
  // The writer is a process of its own: a file of the hung mount open in
  // this one would be closed (and its close wait on the mount) in every
  // child started from here, vyk-machine among them.
  auto* acked = static_cast<std::atomic<uint64_t>*>(::mmap(nullptr, sizeof(std::atomic<uint64_t>),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(acked, MAP_FAILED);
  new (acked) std::atomic<uint64_t>(0);
  const std::string file = (C() / "w0.bin").string();
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buf[kChunk];
    for (uint64_t at = 0; fd >= 0; at += kChunk) {
      for (size_t i = 0; i < kChunk; ++i) buf[i] = WriterByte(0, at + i);
      if (::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) ::_exit(1);
      acked->store(at + kChunk);
      ::usleep(1000);
    }
    ::_exit(2);
  }
  while (acked->load() < 32 * kChunk && ::waitpid(writer, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(acked->load(), 32 * kChunk) << "the writer ended";
  auto call = std::async(std::launch::async, [this] {
    vyksystem::ControlRecord c{};
    return TryControl(IOCTL_VYKSYSTEM_ENABLE_PROTECTION, &c, sizeof c, &c, sizeof c);
  });
  const bool hung = call.wait_for(3s) == std::future_status::timeout;
  const uint64_t at_kill = acked->load();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(hung) << "the hook did not hang the machine";
  EXPECT_EQ(acked->load(), at_kill) << "the writer is not held";

  std::string out;
  EXPECT_EQ(vyk::test::machine("kill " + dir_.string(), &out), 0) << out;
  EXPECT_EQ(call.wait_for(120s), std::future_status::ready) << "the request still waits";
  // The writer's write fails once its mount is gone.
  const auto until = std::chrono::steady_clock::now() + 120s;
  int wstatus = 0;
  pid_t got = 0;
  while ((got = ::waitpid(writer, &wstatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got, writer) << "the writer still waits";
  if (got != writer) ::kill(writer, SIGKILL);
  ::munmap(acked, sizeof *acked);
  for (const std::string& pid : {kernel_pid, scm_pid})
    EXPECT_FALSE(Alive(static_cast<pid_t>(std::stol(pid)))) << "process " << pid << " is left";
  for (pid_t pid : servers) EXPECT_FALSE(Alive(pid)) << "ntfs-3g " << pid << " is left";
  EXPECT_TRUE(mounts_under(dir_).empty());

  // The next boot finds nothing to clear and works. Its own lines only: the
  // cut machine's export may have said that its connection ended.
  std::error_code ec;
  const uintmax_t before = fs::file_size(dir_ / "log" / "kernel.log", ec);
  ASSERT_NO_FATAL_FAILURE(Boot());
  std::string log = read_all(dir_ / "log" / "kernel.log");
  if (!ec && before <= log.size()) log.erase(0, before);
  EXPECT_EQ(log.find("stale"), std::string::npos) << log;
  EXPECT_EQ(log.find("aborted"), std::string::npos) << log;
  ASSERT_NO_FATAL_FAILURE(write_all(C() / "after.txt", "after the power cut\n"));
  EXPECT_EQ(read_all(C() / "after.txt"), "after the power cut\n");
  EXPECT_EQ(Status().ProtectionState, vyksystem::kNotProtected);
  ASSERT_NO_FATAL_FAILURE(Shutdown());
}

}  // namespace
