// The end of a session: discard, commit, power cut, over an NTFS image whose
// changes were made by the real tools on a copy and replayed as sector
// writes through the filter.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/shutdown.h"
#include "drivers/vyksystem/tests/remap_fixture.h"
#include "tests/support/tools.h"

namespace vyksystem::test {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("mkntfs") || !HaveTool("ntfscp") || !HaveTool("ntfsfix") || !HaveTool("ntfscat"))
      GTEST_SKIP() << "needs mkntfs, ntfscp, ntfsfix, ntfscat (Debian: ntfs-3g)";
    dir_ = MakeTempDir();
    image_ = (dir_ / "c.img").string();
    expected_ = (dir_ / "expected.img").string();
    ASSERT_TRUE(vyk::test::make_ntfs_image(image_, 16 << 20, "-c 4096"));
    Put(image_, "old.bin", Pattern(300000, 1));
    Put(image_, "keep.txt", Pattern(7000, 2));
    ASSERT_TRUE(Sh("cp " + image_ + " " + expected_));
    // The session's changes, made by the file system on the copy.
    new_content_ = Pattern(1 << 20, 3);
    Put(expected_, "new.bin", new_content_);
    Put(expected_, "old.bin", Pattern(250000, 4));
    original_ = ReadImage(image_, 0, Sectors());
    target_ = ReadImage(expected_, 0, Sectors());
    for (uint64_t s = 0; s < Sectors(); ++s)
      if (std::memcmp(original_.data() + s * 512, target_.data() + s * 512, 512) != 0)
        changed_.push_back(s);
    ASSERT_FALSE(changed_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  uint64_t Sectors() const { return std::filesystem::file_size(image_) / 512; }
  void Put(const std::string& img, const std::string& name, const std::vector<uint8_t>& data) {
    std::string local = (dir_ / ("local-" + name)).string();
    std::ofstream(local, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), data.size());
    ASSERT_TRUE(Sh("ntfscp -q -f " + img + " " + local + " /" + name));
  }
  // In-use map of an image, per sector.
  std::vector<bool> InUse(const std::string& img) {
    vyk::kfs::FileBlockDevice dev(img);
    std::unique_ptr<vyk::kfs::FsVolume> v;
    EXPECT_EQ(vyk::kfs::open_ntfs(dev, &v), STATUS_SUCCESS);
    const uint64_t clusters = v->total_clusters();
    std::vector<uint8_t> bm((clusters + 7) / 8);
    EXPECT_EQ(v->read_bitmap(0, bm.size() * 8, bm), STATUS_SUCCESS);
    std::vector<bool> used(Sectors(), true);
    for (uint64_t c = 0; c < clusters; ++c)
      for (int k = 0; k < 8; ++k) used[c * 8 + k] = (bm[c / 8] >> (c % 8)) & 1;
    return used;
  }
  // The session's changes as writes of at most 64 sectors, shuffled.
  std::vector<std::pair<uint64_t, uint64_t>> Runs() const {
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // first, count
    for (uint64_t s : changed_) {
      if (!runs.empty() && runs.back().first + runs.back().second == s && runs.back().second < 64) {
        ++runs.back().second;
      } else {
        runs.push_back({s, 1});
      }
    }
    std::shuffle(runs.begin(), runs.end(), std::mt19937(9));
    return runs;
  }
  void Start(Volume& vol, ImageFs& fs) {
    MC_SetFsAccess(&fs);
    VolumeState* v = vol.state();
    ASSERT_EQ(MC_ParseBootSector(v), STATUS_SUCCESS);
    ASSERT_EQ(MC_EnableProtection(v, kProtectedSinceStart), STATUS_SUCCESS);
  }
  // Protection over the original image, then the changes in shuffled runs.
  void StartAndReplay(Volume& vol, ImageFs& fs) {
    Start(vol, fs);
    for (auto [s, n] : Runs())
      ASSERT_EQ(vol.Write(ULONG(s), {target_.begin() + s * 512, target_.begin() + (s + n) * 512}),
                STATUS_SUCCESS);
  }
  // One session over the original image whose disk loses power after its
  // cut_at-th write (0: never): the changes, with a flush after every
  // eighth write as a file system makes them, then the shutdown by action
  // and the flush the system makes after it. Answers the disk's writes
  // during the session and in all.
  struct Walked {
    uint64_t session = 0;
    uint64_t total = 0;
    bool cut = false;
  };
  Walked Session(ShutdownAction action, vyk::kernel::storage::FaultPlan::Cut mode, uint64_t cut_at,
                 uint32_t seed) {
    {
      int fd = ::open(image_.c_str(), O_WRONLY);
      EXPECT_EQ(::pwrite(fd, original_.data(), original_.size(), 0),
                static_cast<ssize_t>(original_.size()));
      ::close(fd);
    }
    Walked w;
    ImageFs fs(image_);
    Volume vol(image_);
    Start(vol, fs);
    vyk::kernel::storage::FaultPlan plan = BasePlan();
    plan.cut = mode;
    plan.tear_seed = seed;
    plan.cut_after_writes = cut_at;
    vol.disk().set_faults(plan);
    int k = 0;
    for (auto [s, n] : Runs()) {
      if (vol.disk().powered_off()) break;
      const NTSTATUS st =
          vol.Write(ULONG(s), {target_.begin() + s * 512, target_.begin() + (s + n) * 512});
      EXPECT_TRUE(NT_SUCCESS(st) || vol.disk().powered_off()) << std::hex << st;
      if (++k % 8 == 0) vol.Flush();
    }
    w.session = vol.disk().writes();
    if (!vol.disk().powered_off()) {
      vol.state()->ShutdownAction = action;
      EXPECT_EQ(vol.Shutdown(), STATUS_SUCCESS);
      vol.disk().flush();
    }
    w.total = vol.disk().writes();
    w.cut = vol.disk().powered_off();
    vol.PowerCut();  // the driver's memory goes either way
    return w;
  }
  // Free clusters read back whatever redirected data lies there; the file
  // system never reads them, so only sectors in use count.
  void ExpectVirtualViewIsTarget(Volume& vol) {
    const std::vector<bool> used = InUse(expected_);
    std::vector<uint8_t> got;
    for (uint64_t s = 0; s < Sectors(); s += 256) {
      ASSERT_EQ(vol.Read(ULONG(s), 256, &got), STATUS_SUCCESS);
      for (uint64_t k = 0; k < 256; ++k) {
        if (used[s + k]) {
          ASSERT_EQ(0, std::memcmp(got.data() + k * 512, target_.data() + (s + k) * 512, 512))
              << s + k;
        }
      }
    }
  }
  void ExpectUsedSectorsEqual(const std::vector<uint8_t>& want, const std::vector<bool>& used) {
    auto now = ReadImage(image_, 0, Sectors());
    for (uint64_t s = 0; s < Sectors(); ++s) {
      if (used[s]) {
        ASSERT_EQ(0, std::memcmp(now.data() + s * 512, want.data() + s * 512, 512)) << s;
      }
    }
  }
  bool Clean() { return Sh("ntfsfix -n " + image_ + " >/dev/null"); }

  std::filesystem::path dir_;
  std::string image_, expected_;
  std::vector<uint8_t> original_, target_, new_content_;
  std::vector<uint64_t> changed_;
};

TEST_F(SessionTest, DiscardRestoresEverySectorInUse) {
  auto used = InUse(image_);
  {
    ImageFs fs(image_);
    Volume vol(image_);
    StartAndReplay(vol, fs);
    ExpectVirtualViewIsTarget(vol);
    vol.state()->ShutdownAction = kActionDiscard;
    ASSERT_EQ(vol.Shutdown(), STATUS_SUCCESS);
  }
  ExpectUsedSectorsEqual(original_, used);
  EXPECT_TRUE(Clean());
  EXPECT_FALSE(Sh("ntfscat " + image_ + " /new.bin >/dev/null"));
}

TEST_F(SessionTest, CommitWritesTheSessionBack) {
  {
    ImageFs fs(image_);
    Volume vol(image_);
    StartAndReplay(vol, fs);
    VolumeState* v = vol.state();
    v->ShutdownAction = kActionCommit;
    ASSERT_EQ(vol.Shutdown(), STATUS_SUCCESS);
    EXPECT_EQ(v->Phase, kPhaseCommitted);
    EXPECT_EQ(RE_TripleCount(v), 0u);
    ExpectVirtualViewIsTarget(vol);  // requests now pass through to the committed data
    // What the commit copied is on the disk once it reports done.
    vol.PowerCut();
  }
  ExpectUsedSectorsEqual(target_, InUse(expected_));
  EXPECT_TRUE(Clean());
  std::string out;
  ASSERT_TRUE(Sh("ntfscat " + image_ + " /new.bin > " + (dir_ / "cat.bin").string()));
  auto cat = ReadImage((dir_ / "cat.bin").string(), 0, new_content_.size() / 512);
  EXPECT_EQ(cat, new_content_);
}

TEST_F(SessionTest, PowerCutLeavesTheImageAsBeforeOutsideTheFreeSet) {
  auto used = InUse(image_);
  {
    ImageFs fs(image_);
    Volume vol(image_);
    StartAndReplay(vol, fs);
    vol.PowerCut();
  }
  ExpectUsedSectorsEqual(original_, used);
  EXPECT_TRUE(Clean());
}

TEST_F(SessionTest, FailedCommitKeepsRedirectingConsistently) {
  ImageFs fs(image_);
  Volume vol(image_);
  StartAndReplay(vol, fs);
  VolumeState* v = vol.state();
  vol.disk().set_faults(FailWritesAt(changed_[changed_.size() / 2]));
  v->ShutdownAction = kActionCommit;
  ASSERT_EQ(vol.Shutdown(), STATUS_SUCCESS);
  vol.disk().set_faults(BasePlan());
  EXPECT_EQ(v->Phase, kPhaseReady);
  EXPECT_NE(std::string(g_Driver.BootScreenText).find("MC_SaveChange :840"), std::string::npos);
  ExpectVirtualViewIsTarget(vol);
}

TEST_F(SessionTest, KeepCacheWithoutCacheFileAndSecondShutdownWriteNothing) {
  ImageFs fs(image_);
  Volume vol(image_);
  StartAndReplay(vol, fs);
  vol.runtime().completion_pool().drain();
  auto before = ReadImage(image_, 0, Sectors());
  vol.state()->ShutdownAction = kActionKeepCache;
  ASSERT_EQ(vol.Shutdown(), STATUS_SUCCESS);
  vol.state()->ShutdownAction = kActionCommit;
  ASSERT_EQ(vol.Shutdown(), STATUS_SUCCESS);
  vol.runtime().completion_pool().drain();
  EXPECT_EQ(ReadImage(image_, 0, Sectors()), before);
  EXPECT_NE(vol.state()->Phase, kPhaseCommitted);
}

// Clusters written in reverse order into free space: every run's native
// place holds another's redirected data, and each copy would destroy it.
// A power cut after every single write of the disk, from the first write
// of the session to the flush after a discarding shutdown: each time the
// next boot finds the sectors in use as before the session and a clean
// file system.
TEST_F(SessionTest, PowerCutAfterEveryWriteOfADiscardedSessionLeavesTheVolumeAsBefore) {
  using Cut = vyk::kernel::storage::FaultPlan::Cut;
  const auto used = InUse(image_);
  const Walked all = Session(kActionDiscard, Cut::Drop, 0, 0);
  ASSERT_FALSE(all.cut);
  ASSERT_GT(all.total, all.session);  // the shutdown wrote sector 0 back
  for (uint64_t n : CutPoints(all.total)) {
    SCOPED_TRACE("power cut after write " + std::to_string(n) + " of " + std::to_string(all.total));
    for (Cut mode : {Cut::Drop, Cut::Tear}) {
      const Walked w = Session(kActionDiscard, mode, n, static_cast<uint32_t>(n));
      ASSERT_TRUE(w.cut);
      ExpectUsedSectorsEqual(original_, used);
      ASSERT_TRUE(Clean());
    }
  }
}

// The same walk through a committing shutdown. A cut during the session
// leaves the volume as before. A cut in the commit's copy can leave neither
// the old nor the new volume (there is no journal); the test reports how
// often the file system is still clean then. The commit's copies reach the
// disk only with the system's flush after the shutdown: a cut that drops
// unflushed writes loses the whole commit, a torn one part of it.
TEST_F(SessionTest, PowerCutAfterEveryWriteOfACommittedSession) {
  using Cut = vyk::kernel::storage::FaultPlan::Cut;
  const auto used = InUse(image_);
  const auto used_after = InUse(expected_);
  const Walked all = Session(kActionCommit, Cut::Drop, 0, 0);
  ASSERT_FALSE(all.cut);
  ExpectUsedSectorsEqual(target_, used_after);
  for (Cut mode : {Cut::Drop, Cut::Tear}) {
    uint64_t in_commit = 0, clean = 0, as_before = 0;
    for (uint64_t n : CutPoints(all.total)) {
      SCOPED_TRACE("power cut after write " + std::to_string(n) + " of " +
                   std::to_string(all.total));
      const Walked w = Session(kActionCommit, mode, n, static_cast<uint32_t>(n));
      ASSERT_TRUE(w.cut);
      if (n <= all.session) {
        ExpectUsedSectorsEqual(original_, used);
        ASSERT_TRUE(Clean());
        continue;
      }
      ++in_commit;
      const bool ok = Clean();
      clean += ok;
      const auto now = ReadImage(image_, 0, Sectors());
      bool before = true;
      for (uint64_t s = 0; s < Sectors() && before; ++s)
        before =
            !used[s] || std::memcmp(now.data() + s * 512, original_.data() + s * 512, 512) == 0;
      as_before += before;
    }
    const std::string mode_name = mode == Cut::Drop ? "drop" : "tear";
    std::printf(
        "commit walk (%s): %llu of %llu cuts in the commit leave ntfsfix clean, %llu the volume as "
        "before\n",
        mode_name.c_str(), static_cast<unsigned long long>(clean),
        static_cast<unsigned long long>(in_commit), static_cast<unsigned long long>(as_before));
    ::testing::Test::RecordProperty("commit_" + mode_name + "_clean",
                                    std::to_string(clean) + "/" + std::to_string(in_commit));
  }
}

TEST(CommitCycleTest, ReverseOrderWritesCommitInBoundedTime) {
  auto dir = MakeTempDir();
  std::string image = (dir / "d.img").string();
  {
    auto zero = Pattern(8192 * 512, 1);
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(zero.data()), zero.size());
  }
  {
    Volume vol(image);
    VolumeState* v = vol.state();
    const ULONG first = 4096, clusters = 400;
    vol.ProtectWithFreeRuns({{first, first + clusters * 8 - 1}});
    std::vector<std::vector<uint8_t>> data;
    for (ULONG i = 0; i < clusters; ++i) {
      data.push_back(Pattern(4096, 100 + i));
      const ULONG c = clusters - 1 - i;
      ASSERT_EQ(vol.Write(first + c * 8, data.back()), STATUS_SUCCESS);
    }
    v->ShutdownAction = kActionCommit;
    ASSERT_EQ(vol.Shutdown(), STATUS_SUCCESS);
    EXPECT_EQ(v->Phase, kPhaseCommitted);
    vol.runtime().completion_pool().drain();
    for (ULONG i = 0; i < clusters; ++i) {
      const ULONG c = clusters - 1 - i;
      ASSERT_EQ(ReadImage(image, first + c * 8, 8), data[i]) << i;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(CommitConflictTest, AnswersTheRunItsHeadOrItsTail) {
  const RedirectAreas areas = {{100, 109}, {200, 209}};
  struct Case {
    ULONG h, n;
    bool a, b;
    bool ok;
    ULONG want_h, want_n, want_r;
  } cases[] = {
      {0, 50, true, true, true, 0, 50, 1000},      // apart
      {90, 20, true, false, true, 90, 10, 1000},   // tail overlaps: head before the area
      {90, 20, false, false, false, 0, 0, 0},      // ... not allowed to shorten
      {105, 20, true, true, true, 110, 15, 1005},  // head overlaps: tail after it
      {105, 20, true, false, false, 0, 0, 0},      // ... not allowed to skip
      {101, 5, true, true, false, 0, 0, 0},        // inside an area
      {95, 120, false, true, true, 210, 5, 1115},  // two areas inside: the tail after the last
      {95, 120, true, true, true, 95, 5, 1000},    // ... or the head before the first
      {109, 1, true, true, false, 0, 0, 0},        // starting at the area's last sector
      {0, 0, true, true, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ULONG h = c.h, r = 1000, n = c.n;
    bool ok = MC_CheckCommitConflict(areas, &h, &r, &n, c.a, c.b);
    EXPECT_EQ(ok, c.ok) << c.h << "+" << c.n;
    if (ok && c.ok) {
      EXPECT_EQ(h, c.want_h);
      EXPECT_EQ(n, c.want_n);
      EXPECT_EQ(r, c.want_r);
    }
  }
}

}  // namespace
}  // namespace vyksystem::test
