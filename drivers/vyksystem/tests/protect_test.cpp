// Protection start over real volume images: free runs from the bitmap or
// the cache file, excluded files, geometry.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/shutdown.h"
#include "drivers/vyksystem/tests/remap_fixture.h"
#include "platform/base/le.h"
#include "tests/support/tools.h"

namespace vyksystem::test {
namespace {

void SetPath(WCHAR* field, size_t chars, const char16_t* path) {
  std::memset(field, 0, chars * 2);
  std::memcpy(field, path, std::char_traits<char16_t>::length(path) * 2);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), data.size());
}

class NtfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("mkntfs") || !HaveTool("ntfscp"))
      GTEST_SKIP() << "needs mkntfs and ntfscp (Debian: ntfs-3g)";
    dir_ = MakeTempDir();
    image_ = (dir_ / "c.img").string();
    ASSERT_TRUE(vyk::test::make_ntfs_image(image_, 64 << 20, "-c 4096"));
    Put("boot.dat", Pattern(5000, 1));
    Put("hiberfil.sys", Pattern(1 << 20, 2));
    Put("bcd", Pattern(9000, 3));
    Put("cache.bin", Pattern(8 << 20, 4));
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void Put(const std::string& name, const std::vector<uint8_t>& data) {
    WriteFile((dir_ / name).string(), data);
    ASSERT_TRUE(Sh("ntfscp -q " + image_ + " " + (dir_ / name).string() + " /" + name));
  }
  void Configure() {
    SetPath(g_Driver.Params.ExcludedFile1, kShortPathChars, u"C:\\boot.dat");
    SetPath(g_Driver.Params.HiberFilePath, kShortPathChars, u"C:\\hiberfil.sys");
    SetPath(g_Driver.Params.BootBcdPath, kShortPathChars, u"C:\\bcd");
    SetPath(g_Driver.Params.CachePath, kPathChars, u"C:\\cache.bin");
  }
  // Sector runs of a file.
  std::vector<std::pair<ULONG, ULONG>> SectorsOf(ImageFs& fs, const std::u16string& path) {
    std::vector<vyk::kfs::Extent> ext;
    EXPECT_EQ(fs.volume().file_extents(path, &ext), STATUS_SUCCESS);
    std::vector<std::pair<ULONG, ULONG>> out;
    for (auto& e : ext)
      if (e.lcn >= 0) out.push_back({ULONG(e.lcn * 8), ULONG((e.lcn + e.length) * 8 - 1)});
    return out;
  }
  static std::vector<std::pair<ULONG, ULONG>> Runs(PLIST_ENTRY head) {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
      RunPage* p = CONTAINING_RECORD(e, RunPage, Link);
      for (ULONG i = p->Consume; i < p->Count; ++i)
        if (p->Start[i] <= p->End[i]) out.push_back({p->Start[i], p->End[i]});
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string image_;
};

TEST_F(NtfsTest, FreeSpaceProtectionHandsOutOnlyFreeClusters) {
  ImageFs fs(image_);
  ASSERT_EQ(fs.status(), STATUS_SUCCESS);
  MC_SetFsAccess(&fs);
  Volume vol(image_);
  VolumeState* v = vol.state();
  Configure();
  ASSERT_EQ(MC_ParseBootSector(v), STATUS_SUCCESS);
  EXPECT_EQ(v->PartitionType, 7);
  EXPECT_EQ(v->SectorsPerCluster, 8u);
  EXPECT_EQ(v->FirstDataSector, 0u);
  EXPECT_GT(v->VolumeSize, 63ull << 20);  // the boot sector's size
  EXPECT_LE(v->VolumeSize, 64ull << 20);
  ASSERT_EQ(MC_EnableProtection(v, kProtectedOnRequest), STATUS_SUCCESS);
  EXPECT_EQ(v->ProtectionState, kProtectedOnRequest);
  EXPECT_EQ(v->Phase, kPhaseReady);
  EXPECT_EQ(v->CacheMode, kCacheFreeSpace);

  // Every run is free in the bitmap, and together they are all free space.
  vyk::kfs::SizeInfo si;
  ASSERT_EQ(fs.volume().size_info(&si), STATUS_SUCCESS);
  const uint64_t clusters = fs.volume().total_clusters();
  std::vector<uint8_t> bitmap((clusters + 7) / 8);
  ASSERT_EQ(fs.volume().read_bitmap(0, (clusters + 7) / 8 * 8, bitmap), STATUS_SUCCESS);
  std::vector<bool> free_sector(clusters * 8, false);
  uint64_t total = 0;
  for (auto [s, e] : Runs(&v->FreeRunList)) {
    ASSERT_EQ(s % 8, 0u);
    ASSERT_EQ((e + 1) % 8, 0u);
    for (ULONG c = s / 8; c <= e / 8; ++c) ASSERT_FALSE((bitmap[c / 8] >> (c % 8)) & 1) << c;
    for (ULONG x = s; x <= e; ++x) free_sector[x] = true;
    total += e - s + 1;
  }
  EXPECT_EQ(total, si.free_clusters * 8);
  EXPECT_EQ(v->FreeSectors, total);
  EXPECT_EQ(v->TotalRedirectSectors, total);

  auto excluded = Runs(&v->ExcludedRunList);
  for (const char16_t* f : {u"boot.dat", u"hiberfil.sys"})
    for (auto run : SectorsOf(fs, f))
      EXPECT_NE(std::find(excluded.begin(), excluded.end(), run), excluded.end());

  // Writes anywhere on the volume land only in what was free.
  auto before = ReadImage(image_, 0, clusters * 8);
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    ULONG sector = (rng() % (clusters - 1)) * 8;
    ASSERT_EQ(vol.Write(sector, Pattern(4096, rng())), STATUS_SUCCESS);
  }
  vol.runtime().completion_pool().drain();
  auto after = ReadImage(image_, 0, clusters * 8);
  // Writes wholly inside an excluded file reach it natively.
  for (auto [s, e] : excluded)
    for (ULONG x = s; x <= e; ++x) free_sector[x] = true;
  for (uint64_t s = 0; s < clusters * 8; ++s) {
    if (std::memcmp(before.data() + s * 512, after.data() + s * 512, 512) != 0) {
      ASSERT_TRUE(free_sector[s]) << s;
    }
  }
}

TEST_F(NtfsTest, HibernationFileInUseIsAddedByTheRescan) {
  ImageFs fs(image_);
  MC_SetFsAccess(&fs);
  Volume vol(image_);
  VolumeState* v = vol.state();
  Configure();
  ASSERT_EQ(MC_ParseBootSector(v), STATUS_SUCCESS);
  fs.open_failures[u"\\??\\C:\\HIBERFIL.SYS"] = STATUS_SHARING_VIOLATION;
  ASSERT_EQ(MC_EnableProtection(v, kProtectedSinceStart), STATUS_SUCCESS);
  EXPECT_TRUE(g_Driver.RunParams.Flags & kFlagRescanNeeded);
  auto hiber = SectorsOf(fs, u"hiberfil.sys");
  auto started = Runs(&v->ExcludedRunList);
  EXPECT_EQ(std::find(started.begin(), started.end(), hiber[0]), started.end());

  // The direct-volume device's letter reaches the file where it is not held.
  VolumeState direct{};
  direct.DriveLetterIndex = 'Q' - 'A';
  ASSERT_EQ(MC_RescanExcludedFiles(&direct), STATUS_SUCCESS);
  EXPECT_FALSE(g_Driver.RunParams.Flags & kFlagRescanNeeded);
  auto excluded = Runs(&v->ExcludedRunList);
  for (const char16_t* f : {u"hiberfil.sys", u"bcd"})
    for (auto run : SectorsOf(fs, f))
      EXPECT_NE(std::find(excluded.begin(), excluded.end(), run), excluded.end());
}

TEST_F(NtfsTest, CacheFileModeKeepsTheHeaderAndTheNextStartWipesTheUsedPart) {
  ImageFs fs(image_);
  MC_SetFsAccess(&fs);
  auto cache = SectorsOf(fs, u"cache.bin");
  {
    Volume vol(image_);
    VolumeState* v = vol.state();
    Configure();
    g_Driver.RunParams.CacheMode = kCacheFile;
    ASSERT_EQ(MC_ParseBootSector(v), STATUS_SUCCESS);
    ASSERT_EQ(MC_EnableProtection(v, kProtectedSinceStart), STATUS_SUCCESS);
    EXPECT_EQ(v->CacheMode, kCacheFile);
    EXPECT_EQ(g_Driver.CacheHeaderSector, cache[0].first);
    EXPECT_NE(v->WorkerThread, nullptr);  // the holder keeps the file open
    ULONG64 cache_sectors = 0;
    for (auto [s, e] : cache) cache_sectors += e - s + 1;
    EXPECT_EQ(v->TotalRedirectSectors, cache_sectors - 1);
    ASSERT_EQ(vol.Write(100, Pattern(8 * 512, 9)), STATUS_SUCCESS);
    EXPECT_EQ(RE_Lookup(v, 100), cache[0].first + 1);  // the header sector is never handed out
    ASSERT_EQ(vol.Write(3000, Pattern(40 * 512, 10)), STATUS_SUCCESS);
    v->ShutdownAction = kActionKeepCache;
    ASSERT_EQ(vol.Shutdown(), STATUS_SUCCESS);
    vol.runtime().completion_pool().drain();
    auto header = ReadImage(image_, cache[0].first, 1);
    EXPECT_EQ(vyk::le32(header.data()), 48u);
    EXPECT_EQ(vyk::le16(header.data() + 510), 0xAA55);
  }
  // Next start: sectors 0..48 of the file are zeroed, the rest untouched.
  auto before = ReadImage(image_, cache[0].first, 60);
  Volume vol(image_);
  MC_SetFsAccess(&fs);
  Configure();
  ASSERT_EQ(MC_CleanCache(), STATUS_SUCCESS);
  auto after = ReadImage(image_, cache[0].first, 60);
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 49 * 512),
            std::vector<uint8_t>(49 * 512, 0));
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 49 * 512, after.end()),
            std::vector<uint8_t>(before.begin() + 49 * 512, before.end()));
  // Without the mark (now wiped) nothing more happens.
  EXPECT_EQ(MC_CleanCache(), STATUS_UNSUCCESSFUL);
}

// A power cut after every write of a keep-cache session and of the next
// start's wipe: the next start finds either the whole header, and wipes
// what the session used, or none, and leaves the cache as it is; a wipe cut
// short is finished by the start after it; protection always starts.
TEST_F(NtfsTest, PowerCutAroundTheKeepCacheHeaderKeepsOrWipesTheWholeCache) {
  using Cut = vyk::kernel::storage::FaultPlan::Cut;
  const std::vector<uint8_t> original =
      ReadImage(image_, 0, std::filesystem::file_size(image_) / 512);
  std::vector<std::pair<ULONG, ULONG>> cache;
  {
    ImageFs fs(image_);
    cache = SectorsOf(fs, u"cache.bin");
  }
  const ULONG header = cache[0].first;
  constexpr ULONG kUsed = 48;  // what the session's two writes take from the cache
  auto restore = [&] {
    int fd = ::open(image_.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, original.data(), original.size(), 0),
              static_cast<ssize_t>(original.size()));
    ::close(fd);
  };
  auto plan = [](uint64_t cut_at, Cut mode, uint32_t seed) {
    vyk::kernel::storage::FaultPlan p = BasePlan();
    p.cut_after_writes = cut_at;
    p.cut = mode;
    p.tear_seed = seed;
    return p;
  };
  // The session; answers the disk's writes.
  auto session = [&](uint64_t cut_at, Cut mode, uint32_t seed) {
    ImageFs fs(image_);
    MC_SetFsAccess(&fs);
    Volume vol(image_);
    VolumeState* v = vol.state();
    Configure();
    g_Driver.RunParams.CacheMode = kCacheFile;
    EXPECT_EQ(MC_ParseBootSector(v), STATUS_SUCCESS);
    EXPECT_EQ(MC_EnableProtection(v, kProtectedSinceStart), STATUS_SUCCESS);
    vol.disk().set_faults(plan(cut_at, mode, seed));
    vol.Write(100, Pattern(8 * 512, 9));
    vol.Flush();
    vol.Write(3000, Pattern(40 * 512, 10));
    if (!vol.disk().powered_off()) {
      v->ShutdownAction = kActionKeepCache;
      EXPECT_EQ(vol.Shutdown(), STATUS_SUCCESS);
      vol.disk().flush();
    }
    const uint64_t writes = vol.disk().writes();
    vol.PowerCut();
    return writes;
  };
  // The next start: the wipe, then protection. Answers the wipe's writes.
  auto next_start = [&](uint64_t cut_at, Cut mode, uint32_t seed, NTSTATUS* wiped) {
    ImageFs fs(image_);
    Volume vol(image_);
    fs.set_disk(&vol.disk());
    MC_SetFsAccess(&fs);
    Configure();
    g_Driver.RunParams.CacheMode = kCacheFile;
    vol.disk().set_faults(plan(cut_at, mode, seed));
    *wiped = MC_CleanCache();
    const uint64_t writes = vol.disk().writes();
    if (!vol.disk().powered_off()) {
      EXPECT_EQ(MC_ParseBootSector(vol.state()), STATUS_SUCCESS);
      EXPECT_EQ(MC_EnableProtection(vol.state(), kProtectedSinceStart), STATUS_SUCCESS);
      EXPECT_EQ(vol.state()->CacheMode, kCacheFile);
    }
    vol.PowerCut();
    return writes;
  };
  const std::vector<uint8_t> zeros((kUsed + 1) * 512, 0);

  restore();
  const uint64_t session_writes = session(0, Cut::Drop, 0);
  ASSERT_EQ(vyk::le16(ReadImage(image_, header, 1).data() + 510), 0xAA55);
  for (uint64_t n = 1; n <= session_writes; ++n) {
    for (Cut mode : {Cut::Drop, Cut::Tear}) {
      SCOPED_TRACE("session cut after write " + std::to_string(n) +
                   (mode == Cut::Drop ? ", dropped" : ", torn"));
      restore();
      session(n, mode, static_cast<uint32_t>(n));
      const auto before = ReadImage(image_, header, 60);
      const bool marked = vyk::le16(before.data() + 510) == 0xAA55;
      if (marked) {
        EXPECT_EQ(vyk::le32(before.data()), kUsed)
            << "a header other than the one the shutdown writes";
      }
      NTSTATUS wiped;
      next_start(0, Cut::Drop, 0, &wiped);
      const auto after = ReadImage(image_, header, 60);
      if (marked) {
        EXPECT_EQ(wiped, STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + zeros.size()), zeros);
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + zeros.size(), after.end()),
                  std::vector<uint8_t>(before.begin() + zeros.size(), before.end()));
      } else {
        EXPECT_EQ(wiped, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(after, before) << "no header: the cache stays as it is";
      }
    }
  }

  // The wipe itself, cut after each of its writes, then one more start.
  restore();
  session(0, Cut::Drop, 0);
  const std::vector<uint8_t> kept = ReadImage(std::string(image_), 0, original.size() / 512);
  NTSTATUS wiped;
  const uint64_t wipe_writes = next_start(0, Cut::Drop, 0, &wiped);
  ASSERT_EQ(wiped, STATUS_SUCCESS);
  ASSERT_GE(wipe_writes, 2u);
  for (uint64_t m = 1; m <= wipe_writes; ++m) {
    for (Cut mode : {Cut::Drop, Cut::Tear}) {
      SCOPED_TRACE("wipe cut after write " + std::to_string(m) +
                   (mode == Cut::Drop ? ", dropped" : ", torn"));
      int fd = ::open(image_.c_str(), O_WRONLY);
      ASSERT_EQ(::pwrite(fd, kept.data(), kept.size(), 0), static_cast<ssize_t>(kept.size()));
      ::close(fd);
      next_start(m, mode, static_cast<uint32_t>(m), &wiped);
      next_start(0, Cut::Drop, 0, &wiped);
      const auto after = ReadImage(image_, header, kUsed + 1);
      EXPECT_EQ(after, zeros) << "what the session used is wiped in the end";
    }
  }
}

TEST_F(NtfsTest, MissingCacheFileFallsBackToFreeSpace) {
  ImageFs fs(image_);
  MC_SetFsAccess(&fs);
  Volume vol(image_);
  VolumeState* v = vol.state();
  Configure();
  SetPath(g_Driver.Params.CachePath, kPathChars, u"C:\\nothere.bin");
  g_Driver.RunParams.CacheMode = kCacheFile;
  ASSERT_EQ(MC_ParseBootSector(v), STATUS_SUCCESS);
  ASSERT_EQ(MC_EnableProtection(v, kProtectedSinceStart), STATUS_SUCCESS);
  EXPECT_EQ(v->CacheMode, kCacheFreeSpace);
  EXPECT_EQ(g_Driver.CacheHeaderSector, 0u);
  EXPECT_GT(v->FreeSectors, 0u);
  bool logged = false;
  for (auto& rec : vyk::kernel::read_error_log(vol.runtime().log_dir() / "errorlog.bin"))
    logged |=
        reinterpret_cast<const IO_ERROR_LOG_PACKET*>(rec.data())->UniqueErrorValue ==
            kLogCacheExtentsUnreadable ||
        static_cast<ULONG>(reinterpret_cast<const IO_ERROR_LOG_PACKET*>(rec.data())->ErrorCode) ==
            kLogCacheExtentsUnreadable;
  EXPECT_TRUE(logged);
}

TEST_F(NtfsTest, FailedBitmapScanFailsProtection) {
  ImageFs fs(image_);
  MC_SetFsAccess(&fs);
  Volume vol(image_);
  VolumeState* v = vol.state();
  ASSERT_EQ(MC_ParseBootSector(v), STATUS_SUCCESS);
  fs.open_failures[u"\\??\\C:"] = STATUS_ACCESS_DENIED;
  EXPECT_EQ(MC_EnableProtection(v, kProtectedOnRequest), STATUS_ACCESS_DENIED);
  EXPECT_EQ(v->ProtectionState, kNotProtected);
  std::vector<uint8_t> got;
  ASSERT_EQ(vol.Write(100, Pattern(512, 1)), STATUS_SUCCESS);  // passes through again
  vol.runtime().completion_pool().drain();
  EXPECT_EQ(ReadImage(image_, 100, 1), Pattern(512, 1));
}

// A write that arrives while the bitmap is scanned waits, and is redirected
// once protection is in force: the cluster it would have taken natively may
// already be counted as free.
class WriteDuringScan : public ImageFs {
 public:
  WriteDuringScan(const std::string& image, Volume* vol) : ImageFs(image), vol_(vol) {}
  ~WriteDuringScan() override {
    if (writer_.joinable()) writer_.join();
  }
  NTSTATUS FsControl(HANDLE h, ULONG code, PVOID in, ULONG in_len, PVOID out, ULONG out_len,
                     ULONG_PTR* information) override {
    if (code == FSCTL_GET_VOLUME_BITMAP && !writer_.joinable()) {
      writer_ = std::thread([this] {
        status = vol_->Write(200, Pattern(4096, 77));
        finished = true;
      });
      usleep(100 * 1000);
      finished_during_scan = finished.load();
    }
    return ImageFs::FsControl(h, code, in, in_len, out, out_len, information);
  }
  void Join() { writer_.join(); }
  std::atomic<bool> finished{false};
  bool finished_during_scan = true;
  NTSTATUS status = STATUS_PENDING;

 private:
  Volume* vol_;
  std::thread writer_;
};

TEST_F(NtfsTest, WritesWaitFromTheBitmapScanUntilProtectionIsInForce) {
  auto before = ReadImage(image_, 200, 8);
  Volume vol(image_);
  WriteDuringScan fs(image_, &vol);
  MC_SetFsAccess(&fs);
  VolumeState* v = vol.state();
  ASSERT_EQ(MC_ParseBootSector(v), STATUS_SUCCESS);
  ASSERT_EQ(MC_EnableProtection(v, kProtectedOnRequest), STATUS_SUCCESS);
  fs.Join();
  EXPECT_FALSE(fs.finished_during_scan);
  EXPECT_EQ(fs.status, STATUS_SUCCESS);
  EXPECT_NE(RE_Lookup(v, 200), 200u);
  vol.runtime().completion_pool().drain();
  EXPECT_EQ(ReadImage(image_, 200, 8), before);
  MC_SetFsAccess(nullptr);
}

// The first data sector places a file's clusters where its bytes are.
TEST(GeometryTest, FatFirstDataSectorFindsTheFileData) {
  if (!HaveTool("mkfs.fat") || !HaveTool("mcopy")) GTEST_SKIP() << "needs dosfstools and mtools";
  auto dir = MakeTempDir();
  auto content = Pattern(70000, 11);
  WriteFile((dir / "f.bin").string(), content);
  struct Case {
    const char* fat;
    const char* size;
    UCHAR type;
  } cases[] = {{"32", "64M", 12}, {"16", "32M", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fat);
    std::string img = (dir / (std::string("fat") + c.fat + ".img")).string();
    ASSERT_TRUE(Sh(std::string("truncate -s ") + c.size + " " + img + " && mkfs.fat -F " + c.fat +
                   " " + img + " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " +
                   (dir / "f.bin").string() + " ::/F.BIN"));
    auto boot = ReadImage(img, 0, 1);
    ULONG first = 0;
    ASSERT_EQ(FirstDataSectorByType(c.type, boot.data(), 512, &first), STATUS_SUCCESS);
    BootGeometry g;
    if (c.type == 12) {
      ASSERT_EQ(ParseBootSectorBytes(boot.data(), 512, &g), STATUS_SUCCESS);
      EXPECT_EQ(g.FileSystem, 11);
      EXPECT_EQ(g.FirstDataSector, first);
    } else {
      EXPECT_EQ(ParseBootSectorBytes(boot.data(), 512, &g), STATUS_UNRECOGNIZED_VOLUME);
    }
    vyk::kfs::FileBlockDevice dev(img);
    std::unique_ptr<vyk::kfs::FsVolume> fsv;
    ASSERT_EQ(vyk::kfs::open_fat(dev, &fsv), STATUS_SUCCESS);
    std::vector<vyk::kfs::Extent> ext;
    ASSERT_EQ(fsv->file_extents(u"F.BIN", &ext), STATUS_SUCCESS);
    const ULONG spc = boot[13];
    auto at = ReadImage(img, first + ext[0].lcn * spc, 1);
    EXPECT_EQ(std::vector<uint8_t>(content.begin(), content.begin() + 512), at);
  }
  std::filesystem::remove_all(dir);
}

TEST(GeometryTest, OnlyRedirectable512ByteVolumesUnder4GSectors) {
  struct Case {
    ULONG bps;
    ULONG64 size;
    NTSTATUS want;
  } cases[] = {
      {512, 1ull << 30, STATUS_SUCCESS},
      {512, 0xFFFFFFFFull * 512, STATUS_SUCCESS},
      {512, 0x100000000ull * 512, STATUS_NOT_SUPPORTED},
      {4096, 1ull << 30, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    VolumeState v{};
    v.BytesPerSector = c.bps;
    v.SectorsPerCluster = 8;
    v.VolumeSize = c.size;
    EXPECT_EQ(CheckRedirectableGeometry(&v), c.want) << c.bps << " " << c.size;
  }
}

}  // namespace
}  // namespace vyksystem::test
