// Virtual mode on a booted machine: the driver protects the system volume
// from boot in free-space mode, programs change files at the drive letter,
// and the session ends by a discard, a commit or a power cut. The image is
// judged from outside with ntfs-3g's own tools. Runs as root in a private
// mount namespace of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/tests/e2e_fixture.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "platform/base/le.h"
#include "platform/base/machine.h"
#include "platform/win/device/device.h"
#include "platform/win/paths/drives.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vyksystem::e2e;

namespace {

constexpr uint64_t kPartitionOffset = 1 << 20;  // the machine's system partition

// The partition's bytes and which of its sectors the file system had in use.
struct VolumeImage {
  std::string disk;        // the whole disk image
  std::vector<bool> used;  // per sector of the partition
};

class VirtualModeTest : public BootedMachine {
 protected:
  void SetUp() override {
    BootedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A first, unprotected session puts the sealed run-parameter file and
    // the files of the test onto the volume, as the service would.
    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_EQ(Status().ProtectionState, vyksystem::kNotProtected);
    ASSERT_NO_FATAL_FAILURE(ProtectFromNextBoot());
    const std::string sealed = read_all(C() / "vyk.dat");
    ASSERT_FALSE(sealed.empty());
    fs::create_directories(C() / "Docs");
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "Docs" / "change.txt", kOld));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "delete.bin", deleted_));
    ASSERT_NO_FATAL_FAILURE(PrepareVolume());
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    bool ok = false;
    ASSERT_EQ(FromImage("/vyk.dat", &ok), sealed);
    ASSERT_NO_FATAL_FAILURE(Snapshot(&before_));
  }

  // More for the volume's first, unprotected session.
  virtual void PrepareVolume() {}

  void ExpectProtectedFromBoot() {
    const vyksystem::EngineStatus s = Status();
    ASSERT_EQ(s.ProtectionState, vyksystem::kProtectedSinceStart);
    EXPECT_EQ(s.CacheMode, vyksystem::kCacheFreeSpace);
    EXPECT_GT(s.FreeSectors, 0u);
  }

  // The disk image and the partition's sectors in use by its own bitmap.
  void Snapshot(VolumeImage* out) {
    out->disk = read_all(Image());
    ASSERT_GT(out->disk.size(), kPartitionOffset + 512);
    const fs::path part = top_ / "part.img";
    write_all(part, out->disk.substr(kPartitionOffset));
    std::string bitmap;
    ASSERT_EQ(sh("ntfscat " + part.string() + " '$Bitmap' 2>/dev/null", &bitmap), 0);
    fs::remove(part);
    const auto* boot = reinterpret_cast<const uint8_t*>(out->disk.data() + kPartitionOffset);
    ASSERT_EQ(vyk::le16(boot + 11), 512u);
    const unsigned per_cluster = boot[13];
    const uint64_t volume_sectors = vyk::le64(boot + 40);
    const uint64_t part_sectors = (out->disk.size() - kPartitionOffset) / 512;
    ASSERT_GE(part_sectors, volume_sectors);
    // Sectors past the clusters (the backup boot sector) count as used.
    out->used.assign(part_sectors, true);
    const uint64_t clusters = volume_sectors / per_cluster;
    ASSERT_GE(bitmap.size() * 8, clusters);
    for (uint64_t c = 0; c < clusters; ++c) {
      const bool in_use = (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
      for (unsigned i = 0; i < per_cluster; ++i) out->used[c * per_cluster + i] = in_use;
    }
  }

  // Every sector outside the partition and every sector in use before the
  // session holds what it held then.
  void ExpectUsedSectorsAsBefore() {
    const std::string now = read_all(Image());
    ASSERT_EQ(now.size(), before_.disk.size());
    ASSERT_EQ(now.compare(0, kPartitionOffset, before_.disk, 0, kPartitionOffset), 0)
        << "outside the partition";
    uint64_t changed = 0, first = 0, free_changed = 0;
    for (uint64_t s = 0; s < before_.used.size(); ++s) {
      const bool same = now.compare(kPartitionOffset + s * 512, 512, before_.disk,
                                    kPartitionOffset + s * 512, 512) == 0;
      if (same) continue;
      if (!before_.used[s]) {
        ++free_changed;
        continue;
      }
      if (changed++ == 0) first = s;
    }
    EXPECT_EQ(changed, 0u) << "sectors in use before the session changed; first " << first;
    // The session's writes went somewhere: into the free space.
    EXPECT_GT(free_changed, 0u);
  }

  void ExpectClean() {
    const fs::path part = top_ / "part.img";
    ASSERT_EQ(
        sh("dd if=" + Image().string() + " of=" + part.string() + " bs=1M skip=1 status=none"), 0);
    std::string out;
    EXPECT_EQ(sh("ntfsfix -n " + part.string(), &out), 0) << out;
    EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;
    fs::remove(part);
  }

  // Creates, changes and deletes files at the letter, and flushes them
  // down to the volume.
  void ChangeFiles() {
    fs::create_directories(C() / "New");
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "New" / "big.bin", big_));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "small.txt", kSmall));
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "Docs" / "change.txt", kNew));
    fs::remove(C() / "delete.bin");
    ::sync();
    EXPECT_TRUE(read_all(C() / "New" / "big.bin") == big_);
    EXPECT_FALSE(fs::exists(C() / "delete.bin"));
  }

  static constexpr char kOld[] = "before the session\n";
  static constexpr char kNew[] = "changed during the session, and longer than it was\n";
  static constexpr char kSmall[] = "one line\n";
  const std::string deleted_ = random_bytes(70001, 3);
  const std::string big_ = random_bytes(1'500'001, 7);
  VolumeImage before_;
};

TEST_F(VirtualModeTest, DiscardLeavesTheVolumeAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  ASSERT_NO_FATAL_FAILURE(ChangeFiles());
  ASSERT_NO_FATAL_FAILURE(Shutdown());  // discard is the default action
  ExpectUsedSectorsAsBefore();
  ExpectClean();

  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  EXPECT_FALSE(fs::exists(C() / "New"));
  EXPECT_FALSE(fs::exists(C() / "small.txt"));
  EXPECT_EQ(read_all(C() / "Docs" / "change.txt"), kOld);
  EXPECT_TRUE(read_all(C() / "delete.bin") == deleted_) << "the deleted file is not back as it was";
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ExpectUsedSectorsAsBefore();
}

TEST_F(VirtualModeTest, CommitPutsTheSessionOnTheVolume) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  ASSERT_NO_FATAL_FAILURE(ChangeFiles());
  // Adjacent clusters written last to first, each reaching the volume
  // before the next: redirected runs that block each other at commit.
  const std::string reverse = random_bytes(64 * 4096, 5);
  {
    const int fd = ::open((C() / "reverse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 63; i >= 0; --i) {
      ASSERT_EQ(::pwrite(fd, reverse.data() + i * 4096, 4096, i * 4096), 4096);
      ASSERT_EQ(::fsync(fd), 0);
    }
    ::close(fd);
  }
  vyksystem::ControlRecord c{};
  c.Value = 1;  // commit
  ASSERT_TRUE(Control(IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, &c, sizeof c, &c, sizeof c));
  EXPECT_EQ(Status().ShutdownAction, 1);
  // A copy of C:'s mount in another namespace delays nothing: the commit
  // runs to its end, and the boot screen says how far it came.
  const pid_t holder = vyk::test::hold_mount_elsewhere(C());
  ASSERT_GT(holder, 0);
  Shutdown();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  if (HasFatalFailure()) return;
  const std::string screen = read_all(dir_ / "log" / "bootscreen.txt");
  EXPECT_NE(screen.find("MC_SaveChange: saving "), std::string::npos) << screen;
  EXPECT_NE(screen.find("MC_SaveChange: the changes are saved."), std::string::npos) << screen;
  ExpectClean();
  bool ok = false;
  EXPECT_TRUE(FromImage("/New/big.bin", &ok) == big_)
      << "the new file is not in the image as written";
  EXPECT_TRUE(ok);
  EXPECT_EQ(FromImage("/small.txt", &ok), kSmall);
  EXPECT_TRUE(FromImage("/reverse.bin", &ok) == reverse)
      << "the file written backwards is not in the image";
  EXPECT_EQ(FromImage("/Docs/change.txt", &ok), kNew);
  FromImage("/delete.bin", &ok);
  EXPECT_FALSE(ok) << "a deleted file came back";

  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  EXPECT_TRUE(read_all(C() / "New" / "big.bin") == big_) << "the new file is not back as written";
  EXPECT_EQ(read_all(C() / "Docs" / "change.txt"), kNew);
  EXPECT_FALSE(fs::exists(C() / "delete.bin"));
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ExpectClean();
}

TEST_F(VirtualModeTest, PowerCutMidSessionLeavesTheVolumeAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  ASSERT_NO_FATAL_FAILURE(ChangeFiles());
  // More writes still going on when the power goes.
  ASSERT_NO_FATAL_FAILURE(write_all(C() / "New" / "late.bin", random_bytes(400'000, 11)));
  ASSERT_NO_FATAL_FAILURE(PowerCut());
  ExpectUsedSectorsAsBefore();
  ExpectClean();
  bool ok = false;
  EXPECT_EQ(FromImage("/Docs/change.txt", &ok), kOld);
  EXPECT_TRUE(FromImage("/delete.bin", &ok) == deleted_)
      << "the deleted file is not in the image as it was";
  FromImage("/New/big.bin", &ok);
  EXPECT_FALSE(ok);
}

// Large commits with C:'s mount held in another namespace, one after the
// other: each must land whole, however long the unmounts take. The sample
// commits 32 MiB once; the full count is ten rounds of 256 MiB.
class LargeCommitTest : public VirtualModeTest {
 protected:
  LargeCommitTest() { disk_mib_ = full_ ? 1024 : 256; }
  void PrepareVolume() override {
    ASSERT_NO_FATAL_FAILURE(write_all(C() / "data.bin", random_bytes(bytes_, 1)));
  }

  const bool full_ = vyk::test::rounds(2, 1) == 2;
  const size_t bytes_ = size_t(full_ ? 256 : 32) << 20;

  // A booted, protected session whose data.bin is overwritten in place, as
  // a program rewrites a large file, and that commits at its shutdown.
  void SessionThatCommits(const std::string& data) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
    const int fd = ::open((C() / "data.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (size_t off = 0; off < bytes_; off += kBlock)
      ASSERT_EQ(::pwrite(fd, data.data() + off, kBlock, off), ssize_t(kBlock));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    vyksystem::ControlRecord c{};
    c.Value = 1;  // commit
    ASSERT_TRUE(Control(IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, &c, sizeof c, &c, sizeof c));
  }

  static constexpr size_t kBlock = 1 << 20;
};

TEST_F(LargeCommitTest, EveryRoundLandsWithTheMountHeldElsewhere) {
  const int rounds = full_ ? 10 : 1;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string data = random_bytes(bytes_, 100 + round);
    ASSERT_NO_FATAL_FAILURE(SessionThatCommits(data));
    const pid_t holder = vyk::test::hold_mount_elsewhere(C());
    ASSERT_GT(holder, 0);
    const size_t at = read_all(dir_ / "log" / "bootscreen.txt").size();
    Shutdown();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    if (HasFatalFailure()) return;
    const std::string screen = read_all(dir_ / "log" / "bootscreen.txt").substr(at);
    ASSERT_NE(screen.find("MC_SaveChange: the changes are saved."), std::string::npos) << screen;
    bool ok = false;
    const std::string image = FromImage("/data.bin", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(image.size(), bytes_);
    size_t stale = 0;
    for (size_t off = 0; off < bytes_; off += kBlock)
      if (image.compare(off, kBlock, data, off, kBlock) != 0) ++stale;
    EXPECT_EQ(stale, 0u) << "blocks of " << bytes_ / kBlock << " not committed";
    ExpectClean();
  }
}

// A commit cut short (the kernel host killed while it copies) is reported
// where a user sees it: the shutdown fails saying so, and so does the next
// boot. A commit can end before the kill reaches it; then it is tried again.
TEST_F(LargeCommitTest, ACommitCutShortIsReportedAtTheShutdownAndAtTheNextBoot) {
  const fs::path screen = dir_ / "log" / "bootscreen.txt";
  const fs::path mark = dir_ / "log" / vyk::kUnsavedChangesMark;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "every commit ended before the kill";
    ASSERT_NO_FATAL_FAILURE(SessionThatCommits(random_bytes(bytes_, 200 + attempt)));
    const size_t at = read_all(screen).size();
    const pid_t kernel = std::stoi(read_all(dir_ / "run" / "vyk-kernel.pid"));
    const fs::path out = top_ / "shutdown.out";
    const pid_t stop = ::fork();
    ASSERT_GE(stop, 0);
    if (stop == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string exe = vyk::test::bin_dir() + "/vyk-machine";
      ::execl(exe.c_str(), exe.c_str(), "shutdown", dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto since_stop = [&] {
      const std::string all = read_all(screen);
      return all.size() > at ? all.substr(at) : std::string();
    };
    const bool saving = vyk::test::wait_for(
        [&] { return since_stop().find("MC_SaveChange: saving ") != std::string::npos; }, 120000);
    ::kill(kernel, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(stop, &status, 0), stop);
    ASSERT_TRUE(saving) << since_stop();
    if (since_stop().find("MC_SaveChange: the changes are saved.") != std::string::npos) {
      // Too late: the commit was done. Boot back into a session for the next try.
      ASSERT_TRUE(mounts_under(dir_).empty());
      fs::remove(mark);
      continue;
    }
    const std::string said = read_all(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << said;
    EXPECT_NE(said.find("the session's changes were not saved"), std::string::npos) << said;
    EXPECT_TRUE(mounts_under(dir_).empty()) << "the killed kernel host's mounts are left";
    EXPECT_TRUE(fs::exists(mark));
    ASSERT_NO_FATAL_FAILURE(Boot());
    EXPECT_NE(read_all(dir_ / "log" / "kernel.log")
                  .find("the last shutdown did not save the session's changes"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(mark)) << "the next boot said it once";
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    return;
  }
}

// A virtual partition whose image lies on the protected volume: the image
// is an excluded file, so what is kept on the partition reaches the disk
// while the rest of the session is discarded.
class VirtualPartitionTest : public VirtualModeTest {
 protected:
  static constexpr uint64_t kImageBytes = 16 << 20;
  static constexpr char kImage[] = "vp.img";

  vyksystem::DriverParameters Parameters() override {
    vyksystem::DriverParameters p = VirtualModeTest::Parameters();
    const std::u16string image = u"C:\\vp.img";
    std::memcpy(p.VpImagePath, image.data(), image.size() * 2);
    return p;
  }
  // The service creates the image with all its clusters allocated.
  void PrepareVolume() override {
    ASSERT_NO_FATAL_FAILURE(write_all(C() / kImage, std::string(kImageBytes, '\xA5')));
  }

  DWORD MountPartition(char letter) {
    vyksystem::MountRecord r{};
    r.LetterIndex = static_cast<ULONG>(letter - 'A');
    const std::u16string path = u"\\??\\C:\\vp.img";
    std::memcpy(r.ImagePath, path.data(), path.size() * 2);
    return TryControl(IOCTL_VYKSYSTEM_VP_MOUNT, &r, sizeof r, &r, sizeof r);
  }
  DWORD DismountPartition(bool force) {
    vyksystem::ControlRecord c{};
    c.Value = force ? 1 : 0;
    return TryControl(IOCTL_VYKSYSTEM_VP_DISMOUNT, &c, sizeof c, &c, sizeof c);
  }
  // The image as the disk holds it, and a file inside it.
  std::string FromPartitionImage(const std::string& name, bool* ok) {
    bool found = false;
    const std::string image = FromImage("/" + std::string(kImage), &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(image.size(), kImageBytes);
    const fs::path copy = top_ / "vp-copy.img";
    write_all(copy, image);
    std::string out;
    *ok = sh("{ ntfscat " + copy.string() + " '" + name + "' 2>/dev/null; }", &out) == 0;
    fs::remove(copy);
    return out;
  }
};

TEST_F(VirtualPartitionTest, FormattedAndFilledItKeepsItsFilesThroughADiscardingRestart) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  ASSERT_EQ(MountPartition('F'), 0u);
  auto drive = vyk::win::find_drive(u'F');
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->device, u"\\Device\\OTPVolumeF");
  EXPECT_EQ(drive->file_system, u"RAW");
  EXPECT_TRUE(mounts_under(Letter('F')).empty()) << "a raw partition was mounted";
  EXPECT_TRUE(RefusedToNobody(u"\\\\.\\F:")) << "a user opened the virtual partition's sectors";
  EXPECT_TRUE(RootReads(u"\\\\.\\F:"));

  // Formatting: administrators only, a known file system, a known letter.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(vyk::win::format_volume(u'F', u"NTFS", u"Keep", true, 0) == ERROR_ACCESS_DENIED ? 0
                                                                                            : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a user who is no administrator formatted";
  EXPECT_EQ(vyk::win::format_volume(u'F', u"HPFS", u"Keep", true, 0),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(vyk::win::format_volume(u'Q', u"NTFS", u"Keep", true, 0),
            static_cast<DWORD>(ERROR_INVALID_DRIVE));
  ASSERT_EQ(vyk::win::format_volume(u'F', u"NTFS", u"Keep", true, 0),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(WaitMounted('F'));
  drive = vyk::win::find_drive(u'F');
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->file_system, u"NTFS");
  EXPECT_EQ(drive->label, u"Keep");

  const fs::path F = Letter('F');
  const std::string kept = random_bytes(3'000'001, 13);
  fs::create_directories(F / "Notes");
  ASSERT_NO_FATAL_FAILURE(write_all(F / "kept.bin", kept));
  ASSERT_NO_FATAL_FAILURE(write_all(F / "Notes" / "a.txt", kSmall));
  ASSERT_NO_FATAL_FAILURE(ChangeFiles());

  {
    // In use: neither a format nor a dismount without force may go on.
    const int fd = ::open((F / "Notes" / "a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vyk::win::format_volume(u'F', u"NTFS", u"Gone", true, 0),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(DismountPartition(false), 0u);
    EXPECT_TRUE(fs::exists(F / "kept.bin"));
    ::close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(
      Shutdown());  // discards the session; the partition stays mounted to the end
  ExpectClean();
  bool ok = false;
  EXPECT_EQ(FromImage("/Docs/change.txt", &ok), kOld) << "the session on C: was not discarded";
  EXPECT_TRUE(FromPartitionImage("/kept.bin", &ok) == kept)
      << "the partition's file is not in the image on disk";
  EXPECT_TRUE(ok);

  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectedFromBoot());
  EXPECT_FALSE(fs::exists(C() / "New"));
  ASSERT_EQ(MountPartition('F'), 0u);
  ASSERT_TRUE(WaitMounted('F'));
  EXPECT_TRUE(read_all(F / "kept.bin") == kept);
  EXPECT_EQ(read_all(F / "Notes" / "a.txt"), kSmall);
  EXPECT_EQ(DismountPartition(false), 0u);
  EXPECT_TRUE(WaitMounted('F', false));
  EXPECT_FALSE(vyk::win::find_drive(u'F'));
  ASSERT_NO_FATAL_FAILURE(Shutdown());
}

}  // namespace
