// Additional partitions and the direct-volume device on a booted machine:
// a second disk protected for the session in free-space and store-file
// mode, the partition list, and the real system volume shown read-only
// beside the virtual one. Images are judged from outside with ntfs-3g's
// own tools and by reading them directly. Runs as root in a private mount
// namespace of its own.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/tests/e2e_fixture.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "platform/base/le.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/hosts/peer.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vyksystem::e2e;

namespace {

constexpr uint64_t kPartitionOffset = 1 << 20;  // every disk's one partition
constexpr uint64_t kDataMib = 48;
constexpr ULONG kLetterD = 'D' - 'A';

// A request on the control device whose failure the test judges itself:
// 0 or the Win32 error.
DWORD Ioctl(ULONG code, void* buffer, DWORD in_len, DWORD out_len, DWORD* returned = nullptr) {
  HANDLE h = CreateFileW(vyksystem::kControlDeviceUserPath, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD n = 0;
  const DWORD err =
      DeviceIoControl(h, code, buffer, in_len, buffer, out_len, &n, nullptr) ? 0 : GetLastError();
  CloseHandle(h);
  if (returned) *returned = n;
  return err;
}

// The record status of EPSP_START or EPSP_STOP; ~0 when the request itself failed.
ULONG Epsp(ULONG code, ULONG letter_index, const std::u16string& store = u"") {
  vyksystem::EpspRecord r{};
  r.Status = 0xDEADBEEF;
  r.LetterIndex = letter_index;
  std::copy(store.begin(), store.end(), r.StorePath);
  const DWORD err = Ioctl(code, &r, sizeof r, sizeof r);
  EXPECT_EQ(err, 0u) << std::hex << code;
  return err ? ~0u : r.Status;
}

// The list as raw bytes, read by the layout's column offsets.
std::string PartitionList() {
  std::string raw(sizeof(vyksystem::AdditionalPartitionList), '\x55');
  DWORD n = 0;
  EXPECT_EQ(Ioctl(IOCTL_VYKSYSTEM_EPSP_LIST, raw.data(), 0, static_cast<DWORD>(raw.size()), &n),
            0u);
  EXPECT_EQ(n, 14015u);
  return raw;
}

struct ListEntry {
  int state, letter, phase, mode;
  uint32_t free_sectors, total_sectors, map_bytes;
  std::u16string name;
};

ListEntry EntryOf(const std::string& raw, size_t i) {
  const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
  ListEntry e{b[1 + i],
              b[27 + i],
              b[53 + i],
              b[105 + i],
              vyk::le32(b + 131 + 4 * i),
              vyk::le32(b + 235 + 4 * i),
              vyk::le32(b + 339 + 4 * i),
              {}};
  const unsigned chars = vyk::le16(b + 443 + 2 * i);
  for (unsigned c = 0; c < chars; ++c)
    e.name.push_back(static_cast<char16_t>(vyk::le16(b + 495 + 520 * i + 2 * c)));
  EXPECT_EQ(vyk::le16(b + 495 + 520 * i + 2 * chars), 0u) << "name without its NUL";
  return e;
}

// Reads a device path from offset until length bytes or the first failure.
std::string ReadDevice(const std::u16string& path, uint64_t length) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << vyk::u8(path) << ": " << GetLastError();
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  constexpr DWORD kChunk = 1 << 20;
  std::string buf(kChunk, '\0');
  while (out.size() < length) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(kChunk, length - out.size()));
    OVERLAPPED o{};
    o.s.Offset = static_cast<DWORD>(out.size());
    o.s.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(out.size()) >> 32);
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), want, &n, &o) || n == 0) break;
    out.append(buf, 0, n);
  }
  CloseHandle(h);
  return out;
}

// A partition's bytes and which of its sectors its file system had in use.
struct PartitionImage {
  std::string bytes;
  std::vector<bool> used;  // per sector
};

class PartitionsTest : public BootedMachine {
 protected:
  // A second disk D: with files written in a first session; the machine is
  // booted again with its image as it was after that session in before_.
  void SetUp() override {
    BootedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(AddDisk("disk1", kDataMib, "Data"));
    ASSERT_NO_FATAL_FAILURE(Boot("CD"));
    fs::create_directories(D() / "Docs");
    ASSERT_NO_FATAL_FAILURE(write_all(D() / "Docs" / "change.txt", kOld));
    ASSERT_NO_FATAL_FAILURE(write_all(D() / "delete.bin", deleted_));
    ASSERT_NO_FATAL_FAILURE(write_all(D() / "keep.bin", kept_));
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    ASSERT_NO_FATAL_FAILURE(Snapshot(&before_));
    ASSERT_NO_FATAL_FAILURE(Boot("CD"));
  }

  fs::path D() const { return Letter('D'); }

  void Snapshot(PartitionImage* out) {
    out->bytes = read_all(Image("disk1")).substr(kPartitionOffset);
    ASSERT_GT(out->bytes.size(), 512u);
    const fs::path part = top_ / "part.img";
    ASSERT_NO_FATAL_FAILURE(write_all(part, out->bytes));
    std::string bitmap;
    ASSERT_EQ(sh("ntfscat " + part.string() + " '$Bitmap' 2>/dev/null", &bitmap), 0);
    fs::remove(part);
    const auto* boot = reinterpret_cast<const uint8_t*>(out->bytes.data());
    ASSERT_EQ(vyk::le16(boot + 11), 512u);
    const unsigned per_cluster = boot[13];
    const uint64_t clusters = vyk::le64(boot + 40) / per_cluster;
    // Sectors past the clusters (the backup boot sector) count as used.
    out->used.assign(out->bytes.size() / 512, true);
    ASSERT_GE(bitmap.size() * 8, clusters);
    for (uint64_t c = 0; c < clusters; ++c) {
      const bool in_use = (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
      for (unsigned i = 0; i < per_cluster; ++i) out->used[c * per_cluster + i] = in_use;
    }
  }

  // Sectors in use before the session hold what they held then; returns
  // how many free sectors changed.
  uint64_t ExpectUsedSectorsAsBefore() {
    const std::string now = read_all(Image("disk1"));
    EXPECT_EQ(now.size(), before_.bytes.size() + kPartitionOffset);
    if (now.size() != before_.bytes.size() + kPartitionOffset) return 0;
    uint64_t changed = 0, first = 0, free_changed = 0;
    for (uint64_t s = 0; s < before_.used.size(); ++s) {
      if (now.compare(kPartitionOffset + s * 512, 512, before_.bytes, s * 512, 512) == 0) continue;
      if (!before_.used[s]) {
        ++free_changed;
      } else if (changed++ == 0) {
        first = s;
      }
    }
    EXPECT_EQ(changed, 0u) << "sectors in use before the session changed; first " << first;
    return free_changed;
  }

  // The old files as the image holds them, read without the driver.
  void ExpectImageHoldsOldFiles() {
    bool ok = false;
    EXPECT_EQ(FromImage("/Docs/change.txt", &ok, "disk1"), kOld);
    EXPECT_TRUE(FromImage("/delete.bin", &ok, "disk1") == deleted_)
        << "the deleted file is not in the image";
    FromImage("/New/big.bin", &ok, "disk1");
    EXPECT_FALSE(ok) << "a file of the session reached the image";
  }

  void ExpectClean() {
    const fs::path part = top_ / "part.img";
    ASSERT_EQ(sh("dd if=" + Image("disk1").string() + " of=" + part.string() +
                 " bs=1M skip=1 status=none"),
              0);
    std::string out;
    EXPECT_EQ(sh("ntfsfix -n " + part.string(), &out), 0) << out;
    EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;
    fs::remove(part);
  }

  void ChangeFiles() {
    fs::create_directories(D() / "New");
    ASSERT_NO_FATAL_FAILURE(write_all(D() / "New" / "big.bin", big_));
    ASSERT_NO_FATAL_FAILURE(write_all(D() / "Docs" / "change.txt", kNew));
    fs::remove(D() / "delete.bin");
    ::sync();
    EXPECT_TRUE(read_all(D() / "New" / "big.bin") == big_);
    EXPECT_EQ(read_all(D() / "Docs" / "change.txt"), kNew);
    EXPECT_FALSE(fs::exists(D() / "delete.bin"));
  }

  // The partition as the driver shows it now holds the session's files,
  // read from it with ntfs-3g's own tools (no page cache in between).
  void ExpectVirtualViewHoldsSessionFiles(std::string* view = nullptr) {
    const std::string now = ReadDevice(u"\\\\.\\D:", before_.bytes.size());
    ASSERT_EQ(now.size(), before_.bytes.size());
    const fs::path part = top_ / "view.img";
    ASSERT_NO_FATAL_FAILURE(write_all(part, now));
    std::string out;
    EXPECT_EQ(sh("ntfscat " + part.string() + " /New/big.bin 2>/dev/null", &out), 0);
    EXPECT_TRUE(out == big_) << "the new file is not on the partition as the driver shows it";
    EXPECT_EQ(sh("ntfscat " + part.string() + " /Docs/change.txt 2>/dev/null", &out), 0);
    EXPECT_EQ(out, kNew);
    EXPECT_NE(sh("ntfscat " + part.string() + " /delete.bin 2>/dev/null", &out), 0)
        << "the deleted file is there";
    fs::remove(part);
    if (view) *view = now;
  }

  // Stops D's protection and waits for the letter to show the volume again.
  void StopAndExpectRealContent() {
    EXPECT_EQ(Epsp(IOCTL_VYKSYSTEM_EPSP_STOP, kLetterD), 0u);
    ASSERT_TRUE(WaitMounted('D')) << "D: did not come back after the stop";
    EXPECT_EQ(read_all(D() / "Docs" / "change.txt"), kOld);
    EXPECT_TRUE(read_all(D() / "delete.bin") == deleted_)
        << "the deleted file is not back as it was";
    EXPECT_TRUE(read_all(D() / "keep.bin") == kept_);
    EXPECT_FALSE(fs::exists(D() / "New")) << "the session's files survived the stop";
    const ListEntry e = EntryOf(PartitionList(), 0);
    EXPECT_EQ(e.state, vyksystem::kNotProtected);
    EXPECT_EQ(e.free_sectors, 0u);
    EXPECT_EQ(e.map_bytes, 0u);
  }

  static constexpr char kOld[] = "before the session\n";
  static constexpr char kNew[] = "changed during the session, and longer than it was\n";
  const std::string deleted_ = random_bytes(70001, 3);
  const std::string kept_ = random_bytes(200'000, 4);
  const std::string big_ = random_bytes(1'500'001, 7);
  PartitionImage before_;
};

TEST_F(PartitionsTest, FreeSpaceModeKeepsTheRealSectorsAndStopDiscards) {
  ASSERT_EQ(Epsp(IOCTL_VYKSYSTEM_EPSP_START, kLetterD), 0u);
  EXPECT_TRUE(RefusedToNobody(u"\\\\.\\D:")) << "a user opened the protected partition's sectors";
  EXPECT_TRUE(RootReads(u"\\\\.\\D:"));
  {
    const ListEntry e = EntryOf(PartitionList(), 0);
    EXPECT_EQ(e.state, vyksystem::kProtectedOnRequest);
    EXPECT_EQ(e.letter, static_cast<int>(kLetterD));
    EXPECT_EQ(e.mode, vyksystem::kCacheFreeSpace);
    EXPECT_GT(e.free_sectors, 0u);
  }
  // A second start of a protected partition changes nothing.
  EXPECT_EQ(Epsp(IOCTL_VYKSYSTEM_EPSP_START, kLetterD), 0u);

  ASSERT_NO_FATAL_FAILURE(ChangeFiles());
  EXPECT_GT(ExpectUsedSectorsAsBefore(), 0u) << "the session's writes went nowhere";
  ExpectImageHoldsOldFiles();
  ASSERT_NO_FATAL_FAILURE(ExpectVirtualViewHoldsSessionFiles());
  EXPECT_GT(EntryOf(PartitionList(), 0).map_bytes, 0u);

  ASSERT_NO_FATAL_FAILURE(StopAndExpectRealContent());
  // Unprotected again: writes reach the disk.
  ASSERT_NO_FATAL_FAILURE(write_all(D() / "after.txt", kNew));
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ExpectClean();
  bool ok = false;
  EXPECT_EQ(FromImage("/after.txt", &ok, "disk1"), kNew);
  ExpectImageHoldsOldFiles();
}

TEST_F(PartitionsTest, StoreFileModeCopiesBlocksOnFirstWrite) {
  ASSERT_EQ(Epsp(IOCTL_VYKSYSTEM_EPSP_START, kLetterD, u"\\??\\C:\\store.bin"), 0u);
  {
    const ListEntry e = EntryOf(PartitionList(), 0);
    EXPECT_EQ(e.state, vyksystem::kProtectedOnRequest);
    EXPECT_EQ(e.mode, vyksystem::kCacheStoreFile);
    EXPECT_EQ(e.phase, vyksystem::kPhaseReady);
  }
  ASSERT_NO_FATAL_FAILURE(ChangeFiles());
  // Nothing of the session reaches the partition itself.
  EXPECT_TRUE(read_all(Image("disk1")).substr(kPartitionOffset) == before_.bytes)
      << "the partition was written";

  // The partition as the driver shows it now, and the store as it is on C:.
  std::string now;
  ASSERT_NO_FATAL_FAILURE(ExpectVirtualViewHoldsSessionFiles(&now));
  const std::string store = read_all(C() / "store.bin");

  constexpr uint64_t kBlock = 32768, kSector = 512, kPerBlock = kBlock / kSector;
  const uint64_t length = before_.bytes.size();
  const uint64_t blocks = length / kBlock;
  uint64_t index_bytes = kSector * (4 * blocks / kSector + 1);
  if (length % 8192) index_bytes += 4;
  ASSERT_GE(store.size(), index_bytes);
  ASSERT_EQ((store.size() - index_bytes) % kBlock, 0u) << "the store holds a partial block";
  const uint64_t copies = (store.size() - index_bytes) / kBlock;
  ASSERT_GT(copies, 0u);

  std::set<uint64_t> seen;
  uint64_t copied = 0, sectors_changed = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint32_t entry = vyk::le32(reinterpret_cast<const uint8_t*>(store.data()) + 4 * b);
    const uint64_t at = b * kBlock;
    if (!(entry & 0x80000000u)) {
      ASSERT_EQ(entry, 0u) << "block " << b;
      EXPECT_EQ(now.compare(at, kBlock, before_.bytes, at, kBlock), 0)
          << "uncopied block " << b << " changed";
      continue;
    }
    ++copied;
    const uint64_t first = entry & 0x3FFFFFFFu;
    ASSERT_GE(first, index_bytes / kSector) << "block " << b;
    ASSERT_EQ((first - index_bytes / kSector) % kPerBlock, 0u) << "block " << b;
    const uint64_t k = (first - index_bytes / kSector) / kPerBlock;
    ASSERT_LT(k, copies) << "block " << b;
    EXPECT_TRUE(seen.insert(k).second) << "two blocks share copy " << k;
    // The copy is the block as it was, overlaid with the sectors written.
    const std::string copy = store.substr(first * kSector, kBlock);
    EXPECT_EQ(copy.compare(0, kBlock, now, at, kBlock), 0)
        << "block " << b << " is not read from its copy";
    for (uint64_t s = 0; s < kPerBlock; ++s) {
      const bool original =
          copy.compare(s * kSector, kSector, before_.bytes, at + s * kSector, kSector) == 0;
      sectors_changed += !original;
    }
  }
  EXPECT_EQ(copied, copies) << "copies in the store that no entry names";
  EXPECT_GT(sectors_changed, 0u);
  // 1.5 MB of new data needs at least as many blocks.
  EXPECT_GE(copied * kBlock, big_.size());

  ASSERT_NO_FATAL_FAILURE(StopAndExpectRealContent());
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ExpectClean();
  ExpectImageHoldsOldFiles();
}

class PartitionsListTest : public BootedMachine {};

// The list names every filtered volume but the system volume, each column
// at its entry's position.
TEST_F(PartitionsListTest, TwoVolumesByColumn) {
  ASSERT_NO_FATAL_FAILURE(AddDisk("disk1", kDataMib, "Data"));
  ASSERT_NO_FATAL_FAILURE(AddDisk("disk2", 40, "More"));
  ASSERT_NO_FATAL_FAILURE(Boot("CDE"));
  auto device_of = [](char letter) {
    const auto d = vyk::win::find_drive(static_cast<char16_t>(letter));
    std::u16string name = d ? d->device : u"";
    for (char16_t& c : name) c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    return name;
  };
  const std::u16string dev_d = device_of('D'), dev_e = device_of('E');
  ASSERT_FALSE(dev_d.empty());
  ASSERT_FALSE(dev_e.empty());
  ASSERT_NE(dev_d, dev_e);

  // By its name column, which entry is which volume.
  auto positions = [&](const std::string& raw, size_t* d, size_t* e) {
    ASSERT_EQ(raw[0], 2) << "C: is the system volume and not in the list";
    const std::u16string first = EntryOf(raw, 0).name, second = EntryOf(raw, 1).name;
    ASSERT_TRUE((first == dev_d && second == dev_e) || (first == dev_e && second == dev_d))
        << vyk::u8(first) << " " << vyk::u8(second);
    *d = first == dev_d ? 0 : 1;
    *e = 1 - *d;
    // Unused entries stay zero.
    EXPECT_EQ(EntryOf(raw, 2).name, u"");
    EXPECT_EQ(raw[1 + 2], 0);
    EXPECT_EQ(raw[14014], 0);
  };
  size_t d = 0, e = 0;
  ASSERT_NO_FATAL_FAILURE(positions(PartitionList(), &d, &e));

  ASSERT_EQ(Epsp(IOCTL_VYKSYSTEM_EPSP_START, 'E' - 'A'), 0u);
  const std::string raw = PartitionList();
  ASSERT_NO_FATAL_FAILURE(positions(raw, &d, &e));
  const ListEntry on = EntryOf(raw, e), off = EntryOf(raw, d);
  EXPECT_EQ(on.letter, 'E' - 'A');
  EXPECT_EQ(on.state, vyksystem::kProtectedOnRequest);
  EXPECT_EQ(on.mode, vyksystem::kCacheFreeSpace);
  EXPECT_EQ(on.phase, vyksystem::kPhaseReady);
  // Free clusters of a 39 MiB volume, less what the file system uses.
  EXPECT_GT(on.free_sectors, 20u * 2048);
  EXPECT_LT(on.free_sectors, 39u * 2048);
  EXPECT_EQ(off.state, vyksystem::kNotProtected);
  EXPECT_EQ(off.free_sectors, 0u);
  EXPECT_EQ(off.map_bytes, 0u);
  // A volume not started yet shows the letter it came online with.
  EXPECT_EQ(off.letter, 'D' - 'A');

  // A letter that names no volume, and one out of range with the check on.
  EXPECT_EQ(Epsp(IOCTL_VYKSYSTEM_EPSP_START, 'Q' - 'A'), static_cast<ULONG>(STATUS_NO_SUCH_DEVICE));
  EXPECT_EQ(Epsp(IOCTL_VYKSYSTEM_EPSP_START, 26), 1u);
  EXPECT_EQ(Epsp(IOCTL_VYKSYSTEM_EPSP_STOP, 'E' - 'A'), 0u);
  ASSERT_TRUE(WaitMounted('E'));
  ASSERT_NO_FATAL_FAILURE(Shutdown());
}

constexpr char16_t kHiddenPath[] = u"\\\\.\\83D7190E379A8418258E9BB516CD810F";
constexpr ULONG kLetterR = 'R' - 'A';

class DirectVolumeTest : public BootedMachine {
 protected:
  // C: protected from boot, with files from a first, unprotected session,
  // then changed in the virtual session.
  void SetUp() override {
    BootedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_NO_FATAL_FAILURE(ProtectFromNextBoot());
    fs::create_directories(C() / "Docs");
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "Docs" / "change.txt", kOld));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "delete.bin", deleted_));
    ASSERT_NO_FATAL_FAILURE(Shutdown());

    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_EQ(Status().ProtectionState, vyksystem::kProtectedSinceStart);
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "new.txt", kNew));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "Docs" / "change.txt", kNew));
    fs::remove(C() / "delete.bin");
    ::sync();
  }

  // SP_MOUNT with the letter R; the request's Win32 error.
  DWORD Mount(bool read_only, bool hidden) {
    vyksystem::MountRecord m{};
    m.LetterIndex = kLetterR;
    m.ReadOnly = read_only;
    m.Hidden = hidden;
    return Ioctl(IOCTL_VYKSYSTEM_SP_MOUNT, &m, sizeof m, sizeof m);
  }
  DWORD Dismount() {
    vyksystem::ControlRecord c{};
    return Ioctl(IOCTL_VYKSYSTEM_SP_DISMOUNT, &c, sizeof c, sizeof c);
  }
  vyksystem::MountState Query() {
    vyksystem::MountState s{};
    EXPECT_EQ(Ioctl(IOCTL_VYKSYSTEM_SP_QUERY, &s, 0, sizeof s), 0u);
    return s;
  }

  static constexpr char kOld[] = "before the session\n";
  static constexpr char kNew[] = "written in the virtual session\n";
  const std::string deleted_ = random_bytes(70001, 3);
};

TEST_F(DirectVolumeTest, LetteredReadOnlyShowsTheRealVolume) {
  ASSERT_EQ(Mount(true, false), 0u);
  ASSERT_TRUE(WaitMounted('R')) << "no mount at R:";
  const fs::path r = Letter('R');
  EXPECT_TRUE(RefusedToNobody(u"\\\\.\\R:")) << "a user opened the direct volume's sectors";
  EXPECT_TRUE(RootReads(u"\\\\.\\R:"));
  EXPECT_EQ(Query().Status, 0u);
  EXPECT_EQ(Query().LetterIndex, kLetterR);

  // R: is the volume before the session, C: the session's view.
  EXPECT_TRUE(read_all(r / "delete.bin") == deleted_) << "the file deleted at C: is not at R:";
  EXPECT_FALSE(fs::exists(r / "new.txt"));
  EXPECT_EQ(read_all(r / "Docs" / "change.txt"), kOld);
  EXPECT_FALSE(fs::exists(C() / "delete.bin"));
  EXPECT_EQ(read_all(C() / "Docs" / "change.txt"), kNew);

  // Read-only, for new files and old ones alike.
  for (const fs::path& p : {r / "written.txt", r / "Docs" / "change.txt"}) {
    errno = 0;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_LT(fd, 0) << p;
    EXPECT_EQ(errno, EROFS) << p;
    if (fd >= 0) ::close(fd);
  }
  // A second mount while one exists changes nothing.
  EXPECT_EQ(Mount(false, false), 0u);
  EXPECT_EQ(Query().LetterIndex, kLetterR);

  // Busy: a file of R: held open refuses the dismount, and R: stays.
  {
    const int fd = ::open((r / "delete.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(Dismount(), 0u) << "dismounted while a file was open";
    EXPECT_EQ(Query().Status, 0u);
    char c = 0;
    EXPECT_EQ(::pread(fd, &c, 1, 0), 1) << "the open file went with a refused dismount";
    ::close(fd);
    EXPECT_TRUE(WaitMounted('R'));
    EXPECT_TRUE(fs::exists(r / "delete.bin"));
  }

  ASSERT_EQ(Dismount(), 0u);
  EXPECT_TRUE(WaitMounted('R', false)) << "R: is still mounted";
  EXPECT_EQ(Query().Status, static_cast<ULONG>(STATUS_NO_SUCH_DEVICE));
  EXPECT_EQ(Dismount(), 0u) << "a dismount without a device succeeds";
  // The session's view at C: is untouched by all this.
  EXPECT_EQ(read_all(C() / "new.txt"), kNew);
  EXPECT_EQ(Status().ProtectionState, vyksystem::kProtectedSinceStart);
}

TEST_F(DirectVolumeTest, HiddenHasNoLetterAndReadsTheRealSectors) {
  ASSERT_EQ(Mount(true, true), 0u);
  EXPECT_EQ(Query().Status, 0u);
  // No letter: its files are in a folder of the kernel host's own, which
  // the path mapper reaches through the hidden name.
  const fs::path hidden = dir_ / "mnt" / ".volumes" / "83D7190E379A8418258E9BB516CD810F";
  const std::u16string real_file = std::u16string(kHiddenPath) + u"\\docs\\CHANGE.txt";
  // The name is published once the mount is made.
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return vyk::win::to_host_path(real_file).has_value(); }, 30000));
  EXPECT_EQ(mounts_under(dir_ / "mnt"), (std::vector<std::string>{C().string(), hidden.string()}));
  EXPECT_FALSE(fs::exists(Letter('R')));
  EXPECT_EQ(vyk::win::to_host_path(real_file), (hidden / "Docs" / "change.txt").string());
  {
    HANDLE f = CreateFileW(real_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
    char buf[64] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), kOld) << "the real volume shows the file before the session";
    CloseHandle(f);
    const std::u16string gone = std::u16string(kHiddenPath) + u"\\new.txt";
    EXPECT_EQ(GetFileAttributesW(gone.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  // Root and the admin group only: a plain user is stopped at the parent.
  struct stat st {};
  ASSERT_EQ(::stat(hidden.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, vyk::hosts::admin_group().value_or(0));
  int rc = -1;
  const std::string as_nobody = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  std::string out = vyk::test::run_command(
      as_nobody + "cat '" + (hidden / "Docs" / "change.txt").string() + "' 2>&1", &rc);
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  out = vyk::test::run_command(as_nobody + "ls '" + dir_.string() + "/mnt' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << "the control: a plain user sees the drive folders; " << out;

  // The real sectors are the disk image's: with C: mounted and idle, nothing
  // writes them while they are read.
  const std::string image = read_all(Image()).substr(kPartitionOffset);
  const auto* boot = reinterpret_cast<const uint8_t*>(image.data());
  const uint64_t volume_bytes = vyk::le64(boot + 40) * 512;
  const std::string real = ReadDevice(kHiddenPath, volume_bytes);
  ASSERT_EQ(real.size(), volume_bytes);
  EXPECT_TRUE(real == image.substr(0, volume_bytes))
      << "the hidden device does not read the real sectors";
  // The virtual view differs from it: the session's writes are redirected.
  const std::string virtual_view = ReadDevice(u"\\\\.\\C:", volume_bytes);
  ASSERT_EQ(virtual_view.size(), volume_bytes);
  EXPECT_FALSE(virtual_view == real);

  ASSERT_EQ(Dismount(), 0u);
  EXPECT_EQ(Query().Status, static_cast<ULONG>(STATUS_NO_SUCH_DEVICE));
  EXPECT_EQ(mounts_under(dir_ / "mnt"), std::vector<std::string>{C().string()});
  EXPECT_FALSE(vyk::win::to_host_path(real_file)) << "the hidden name still maps to a folder";
  EXPECT_FALSE(fs::exists(hidden));
  HANDLE h = CreateFileW(kHiddenPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "the hidden name outlived the device";
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace
