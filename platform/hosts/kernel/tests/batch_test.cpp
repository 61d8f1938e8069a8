// The write batches of the ntfs-3g preload, with this test as the export:
// a program with the preload writes a file; its writes reach the area in
// order, in one batch announced on the socket, only when it flushes or
// speaks to anyone else; its reads see them before; a refused batch fails
// the call that sent it; large reads in sequence are read ahead through it
// and never show bytes older than the last write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosts/kernel/ntfs_batch.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
namespace nb = vyk::hosts::ntfs_batch;

namespace {

struct Batch {
  std::vector<std::pair<uint64_t, std::string>> writes;
};

// The header from the socket, the records from the area.
bool read_batch(int fd, const char* area, Batch* b) {
  nb::Header h{};
  if (!nb::recv_all(fd, &h, sizeof h) || h.magic != nb::kMagic) return false;
  nb::Header in_area{};
  std::memcpy(&in_area, area, sizeof in_area);
  if (in_area.count != h.count || in_area.bytes != h.bytes) return false;
  size_t at = sizeof h;
  for (uint32_t i = 0; i < h.count; ++i) {
    nb::Record r{};
    std::memcpy(&r, area + at, sizeof r);
    at += sizeof r;
    b->writes.emplace_back(r.offset, std::string(area + at, r.length));
    at += r.length;
  }
  return true;
}

class BatchPreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = vyk::test::bin_dir() + "/../lib/libvyk-ntfs-batch.so";
    if (!fs::exists(lib_)) GTEST_SKIP() << "no " << lib_;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
    dir_ = vyk::test::temp_folder("vyk-batch");
    device_ = dir_ / "HarddiskVolume1";
    std::string zeros(8192, '\0');
    FILE* f = std::fopen(device_.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(zeros.data(), 1, zeros.size(), f);
    std::fclose(f);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (area_) ::munmap(area_, nb::kAreaBytes);
  }
  // Runs the Python program with the preload, its socket end at fd 3; in
  // and out, when given, become its standard input and output.
  pid_t Start(const std::string& program, int* ours, int in = -1, int out = -1) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    const int mem = ::memfd_create("batch-test", MFD_CLOEXEC);
    if (mem < 0 || ::ftruncate(mem, nb::kAreaBytes) != 0) return -1;
    void* p = ::mmap(nullptr, nb::kAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
    if (p == MAP_FAILED) return -1;
    area_ = static_cast<char*>(p);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Out of the way of 0, 1, 3 and 4 first.
      const int sock = ::fcntl(sv[1], F_DUPFD, 10), m = ::fcntl(mem, F_DUPFD, 10);
      const int i = in >= 0 ? ::fcntl(in, F_DUPFD, 10) : -1,
                o = out >= 0 ? ::fcntl(out, F_DUPFD, 10) : -1;
      ::dup2(sock, 3);
      ::dup2(m, 4);
      if (i >= 0) ::dup2(i, 0);
      if (o >= 0) ::dup2(o, 1);
      ::setenv("LD_PRELOAD", lib_.c_str(), 1);
      ::setenv(nb::kFdVariable, "3", 1);
      ::setenv(nb::kMemVariable, "4", 1);
      ::setenv(nb::kDeviceVariable, device_.c_str(), 1);
      ::execl("/usr/bin/python3", "python3", "-c", program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    ::close(mem);
    *ours = sv[0];
    return pid;
  }
  static int Wait(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  static void Answer(int fd, int32_t value) { ASSERT_EQ(::send(fd, &value, sizeof value, 0), 4); }

  std::string lib_;
  fs::path dir_, device_;
  char* area_ = nullptr;
};

TEST_F(BatchPreloadTest, WritesGoTogetherInOrderAndReadsSeeThemBefore) {
  // Two writes, the second over part of the first; a read before any
  // flush; then fsync, which must send one batch; then a plain write to
  // standard output after two more writes, which sends the second batch.
  const std::string program =
      "import os, sys\n"
      "fd = os.open('" +
      device_.string() +
      "', os.O_RDWR)\n"
      "os.pwrite(fd, b'A' * 1000, 512)\n"
      "os.pwrite(fd, b'B' * 10, 1000)\n"
      "got = os.pread(fd, 1100, 500)\n"
      "assert got == b'\\0' * 12 + b'A' * 488 + b'B' * 10 + b'A' * 502 + b'\\0' * 88, got\n"
      "os.fsync(fd)\n"
      "os.pwrite(fd, b'C', 0)\n"
      "os.pwrite(fd, b'D', 8191)\n"
      "os.write(2, b'')\n"
      "os.close(fd)\n";
  int sock = -1;
  const pid_t pid = Start(program, &sock);
  ASSERT_GT(pid, 0);
  Batch first;
  ASSERT_TRUE(read_batch(sock, area_, &first));
  ASSERT_EQ(first.writes.size(), 2u);
  EXPECT_EQ(first.writes[0], (std::pair<uint64_t, std::string>{512, std::string(1000, 'A')}));
  EXPECT_EQ(first.writes[1], (std::pair<uint64_t, std::string>{1000, std::string(10, 'B')}));
  // Nothing written reached the file itself.
  EXPECT_EQ(vyk::test::read_all(device_), std::string(8192, '\0'));
  Answer(sock, 0);
  Batch second;
  ASSERT_TRUE(read_batch(sock, area_, &second));
  ASSERT_EQ(second.writes.size(), 2u);
  EXPECT_EQ(second.writes[0].first, 0u);
  EXPECT_EQ(second.writes[1].first, 8191u);
  Answer(sock, 0);
  EXPECT_EQ(Wait(pid), 0);
  ::close(sock);
}

TEST_F(BatchPreloadTest, ARefusedBatchOrALostPeerFailsTheFlushOrClose) {
  const std::string program =
      "import os\n"
      "fd = os.open('" +
      device_.string() +
      "', os.O_RDWR)\n"
      "os.pwrite(fd, b'x' * 4096, 0)\n"
      "try:\n"
      "    os.fsync(fd)\n"
      "    raise SystemExit(1)\n"
      "except OSError as e:\n"
      "    assert e.errno == 28, e\n"
      "os.pwrite(fd, b'y', 0)\n"
      "try:\n"
      "    os.fsync(fd)\n"
      "    raise SystemExit(2)\n"
      "except OSError as e:\n"
      "    assert e.errno == 5, e\n"
      "os.pwrite(fd, b'z', 0)\n"
      "try:\n"
      "    os.close(fd)\n"
      "    raise SystemExit(3)\n"
      "except OSError as e:\n"
      "    assert e.errno == 5, e\n";
  int sock = -1;
  const pid_t pid = Start(program, &sock);
  ASSERT_GT(pid, 0);
  Batch b;
  ASSERT_TRUE(read_batch(sock, area_, &b));
  Answer(sock, ENOSPC);
  // The export is gone: the next batch finds no one.
  ::close(sock);
  EXPECT_EQ(Wait(pid), 0);
}

TEST_F(BatchPreloadTest, ReadsAheadNeverShowBytesOlderThanTheLastWrite) {
  // 4 MiB in blocks of 4 KiB, block i all of byte i; read 128 KiB at a time
  // in sequence. Between the reads: a change by someone else to a part
  // already read ahead, a write of ours flushed ahead of the reads, one kept
  // while the part it lies in was read ahead and flushed after, and at last
  // the export gone.
  constexpr size_t kSize = 4u << 20;
  {
    std::string data;
    for (size_t b = 0; b < kSize / 4096; ++b) data.append(4096, static_cast<char>(b & 0xff));
    vyk::test::write_all(device_, data);
  }
  const std::string program =
      "import os\n"
      "fd = os.open('" +
      device_.string() +
      "', os.O_RDWR)\n"
      "K = 128 * 1024\n"
      "exp = bytearray(b''.join(bytes([b & 0xff]) * 4096 for b in range(" +
      std::to_string(kSize / 4096) +
      ")))\n"
      "def check(i):\n"
      "    got = os.pread(fd, K, i * K)\n"
      "    assert got == bytes(exp[i * K:(i + 1) * K]), i\n"
      "def wait(tag):\n"
      "    os.write(1, tag)\n"
      "    assert os.read(0, 1) == b'g'\n"
      "check(0); check(1); check(2)\n"
      "wait(b'A')\n"
      "exp[5 * K + 10:5 * K + 20] = b'X' * 10\n"
      "check(3); check(4); check(5)\n"
      "os.pwrite(fd, b'Y' * 100, 7 * K + 5); exp[7 * K + 5:7 * K + 105] = b'Y' * 100\n"
      "os.fsync(fd)\n"
      "check(6); check(7)\n"
      "os.pwrite(fd, b'Z' * 50, 10 * K); exp[10 * K:10 * K + 50] = b'Z' * 50\n"
      "check(8)\n"
      "os.fsync(fd)\n"
      "check(9); check(10)\n"
      "wait(b'B')\n"
      "check(11); check(12); check(13)\n";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  int sock = -1;
  const pid_t pid = Start(program, &sock, to_child[0], from_child[1]);
  ASSERT_GT(pid, 0);
  ::close(to_child[0]);
  ::close(from_child[1]);

  // The export: fetches from the file, batches into it.
  std::atomic<int> fetches{0};
  const int file = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  std::thread exporter([&] {
    for (;;) {
      nb::Header h{};
      if (!nb::recv_all(sock, &h, sizeof h)) return;
      int32_t answer = 0;
      if (h.magic == nb::kFetchMagic) {
        char* slot = area_ + nb::kSlotsAt + uint64_t{h.count} * nb::kSlotBytes;
        answer = static_cast<int32_t>(::pread(file, slot, h.bytes, static_cast<off_t>(h.offset)));
        ++fetches;
      } else {
        size_t at = sizeof h;
        for (uint32_t i = 0; i < h.count; ++i) {
          nb::Record r{};
          std::memcpy(&r, area_ + at, sizeof r);
          at += sizeof r;
          if (::pwrite(file, area_ + at, r.length, static_cast<off_t>(r.offset)) != r.length)
            answer = EIO;
          at += r.length;
        }
      }
      if (!nb::send_all(sock, &answer, sizeof answer)) return;
    }
  });
  auto* changes = reinterpret_cast<uint64_t*>(area_ + nb::kReadAt);
  char tag = 0;
  ASSERT_EQ(::read(from_child[0], &tag, 1), 1);
  ASSERT_EQ(tag, 'A');
  // The whole window has been read ahead before the change.
  for (int i = 0; i < 500 && fetches.load() < static_cast<int>(nb::kReadSlots); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fetches.load(), static_cast<int>(nb::kReadSlots));
  ASSERT_EQ(::pwrite(file, std::string(10, 'X').data(), 10, 5 * 128 * 1024 + 10), 10);
  __atomic_fetch_add(changes, 1, __ATOMIC_SEQ_CST);
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);

  ASSERT_EQ(::read(from_child[0], &tag, 1), 1);
  ASSERT_EQ(tag, 'B');
  const int served = fetches.load();
  ::shutdown(sock, SHUT_RDWR);
  exporter.join();
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_GT(served, static_cast<int>(nb::kReadSlots));
  ::close(file);
  ::close(sock);
  ::close(to_child[1]);
  ::close(from_child[0]);
}

}  // namespace
