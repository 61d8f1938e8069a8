// The remap list and the redirected read/write path.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/tests/remap_fixture.h"

namespace vyksystem::test {
namespace {

// A zero-filled image: sectors [0, 16384) are the volume's data, the rest
// is where free runs are put.
class RemapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    image_ = (dir_ / "disk.img").string();
    auto data = Pattern(32768 * 512, 7);
    int fd = ::open(image_.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ::close(fd);
    original_ = data;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<uint8_t> Original(ULONG sector, ULONG count) const {
    return {original_.begin() + sector * 512, original_.begin() + (sector + count) * 512};
  }

  std::filesystem::path dir_;
  std::string image_;
  std::vector<uint8_t> original_;
};

TEST_F(RemapTest, PartlyMappedWriteGivesMappedPlaceAndNewRun) {
  Volume vol(image_);
  vol.ProtectWithFreeRuns({{20000, 20003}, {21000, 21100}});
  VolumeState* v = vol.state();
  ASSERT_EQ(vol.Write(0, Pattern(4 * 512, 1)), STATUS_SUCCESS);
  EXPECT_EQ(RE_Lookup(v, 0), 20000u);

  std::vector<RunEntry> runs(4);
  ASSERT_EQ(RE_TranslateRequest(FALSE, 0, 7, runs.data(), v), 2u);
  EXPECT_EQ(runs[0].Target, 20000u);
  EXPECT_EQ(runs[0].Count, 4u);
  EXPECT_EQ(runs[0].SubRequest, nullptr);
  EXPECT_EQ(runs[1].Target, 21000u);
  EXPECT_EQ(runs[1].Count, 4u);
  EXPECT_EQ(runs[1].SubRequest, kFreshRun);

  // The same sectors again: no new mapping.
  ASSERT_EQ(vol.Write(4, Pattern(4 * 512, 2)), STATUS_SUCCESS);
  EXPECT_EQ(RE_Lookup(v, 4), 21000u);
  EXPECT_EQ(v->FreeSectors, 101u - 4 + 0);
}

TEST_F(RemapTest, ReadsSeeNativeUntilWrittenAndNativeNeverChanges) {
  Volume vol(image_);
  vol.ProtectWithFreeRuns({{20000, 30000}});
  std::vector<uint8_t> got;
  ASSERT_EQ(vol.Read(100, 8, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, Original(100, 8));
  auto data = Pattern(8 * 512, 3);
  ASSERT_EQ(vol.Write(100, data), STATUS_SUCCESS);
  ASSERT_EQ(vol.Read(100, 8, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, data);
  vol.runtime().completion_pool().drain();
  EXPECT_EQ(ReadImage(image_, 100, 8), Original(100, 8));
  EXPECT_EQ(ReadImage(image_, 20000, 8), data);
}

TEST_F(RemapTest, WriteAcrossTwoFreeRunsSplitsTheBuffer) {
  Volume vol(image_);
  vol.ProtectWithFreeRuns({{20000, 20001}, {25000, 25100}});
  auto data = Pattern(4 * 512, 4);
  ASSERT_EQ(vol.Write(10, data), STATUS_SUCCESS);
  vol.runtime().completion_pool().drain();
  EXPECT_EQ(ReadImage(image_, 20000, 2), std::vector<uint8_t>(data.begin(), data.begin() + 1024));
  EXPECT_EQ(ReadImage(image_, 25000, 2), std::vector<uint8_t>(data.begin() + 1024, data.end()));
  // A sequential continuation extends the last triple instead of adding one.
  ASSERT_EQ(vol.Write(14, Pattern(512, 5)), STATUS_SUCCESS);
  EXPECT_EQ(RE_TripleCount(vol.state()), 2u);
}

TEST_F(RemapTest, ExcludedExtentReachesNativeOnlyWhenWhollyInside) {
  Volume vol(image_);
  vol.ProtectWithFreeRuns({{20000, 30000}});
  ASSERT_TRUE(RE_AppendRun(&vol.state()->ExcludedRunList, 200, 215));
  auto inside = Pattern(8 * 512, 6);
  ASSERT_EQ(vol.Write(204, inside), STATUS_SUCCESS);
  auto across = Pattern(8 * 512, 7);
  ASSERT_EQ(vol.Write(212, across), STATUS_SUCCESS);
  vol.runtime().completion_pool().drain();
  EXPECT_EQ(ReadImage(image_, 204, 8), inside);
  EXPECT_EQ(ReadImage(image_, 212, 4), Original(212, 4));  // redirected as a whole
  EXPECT_EQ(ReadImage(image_, 20000, 8), across);
}

void NoCancel(PDEVICE_OBJECT, PIRP irp) { IoReleaseCancelSpinLock(irp->CancelIrql); }

TEST_F(RemapTest, CacheLowSpaceCompletesTheOverflowRequestOnce) {
  Volume vol(image_);
  VolumeState* v = vol.state();
  v->CacheMode = kCacheFile;
  // 100 sectors: under 1 GB from the start, but low only once more than
  // half of it is used.
  vol.ProtectWithFreeRuns({{20000, 20099}});
  PIRP pended = IoAllocateIrp(1, FALSE);
  IoSetNextIrpStackLocation(pended);
  IoSetCancelRoutine(pended, NoCancel);
  pended->IoStatus.Status = STATUS_PENDING;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  vyk::kernel::set_irp_final_completion(
      pended,
      [](PIRP irp, void* ev) {
        KeSetEvent(static_cast<PKEVENT>(ev), 0, FALSE);
        IoFreeIrp(irp);
      },
      &done);
  v->OverflowIrp = pended;
  ASSERT_EQ(vol.Write(0, Pattern(512 * 50, 8)), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&done), 0);
  EXPECT_EQ(v->OverflowIrp, pended);
  ASSERT_EQ(vol.Write(50, Pattern(512, 9)), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  EXPECT_EQ(v->OverflowIrp, nullptr);
  ASSERT_EQ(vol.Write(51, Pattern(512, 10)), STATUS_SUCCESS);  // nothing left to complete
}

TEST_F(RemapTest, NewPageAfter200000Insertions) {
  Volume vol(image_);
  VolumeState* v = vol.state();
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  // Every second sector: no insertion can extend the last one.
  int result = 0;
  for (ULONG i = 0; i < kMapPageTriples && result >= 0; ++i)
    result = RE_UpdateMapList(2 * (i + 1), 1000000 + 2 * i, 1, v);
  const ULONG before = v->MapMemoryBytes;
  const int extra = RE_UpdateMapList(1, 5000000, 1, v);
  KeReleaseSpinLock(&v->ListLock, irql);
  EXPECT_EQ(before, kMapPageBytes);
  EXPECT_EQ(extra, 1);
  EXPECT_EQ(v->MapMemoryBytes - before, 2400024u);
  EXPECT_EQ(RE_Lookup(v, 2 * kMapPageTriples), 1000000u + 2 * (kMapPageTriples - 1));
  EXPECT_EQ(RE_Lookup(v, 1), 5000000u);
  EXPECT_EQ(RE_Lookup(v, 3), 3u);
}

// Failures leave no sector mapped to space its write never reached.
TEST_F(RemapTest, FailedWritesRollBackTheirMappings) {
  Volume vol(image_, /*fifo_completions=*/true);
  VolumeState* v = vol.state();
  vol.ProtectWithFreeRuns({{20000, 20003}, {20100, 20103}});
  std::vector<uint8_t> got;

  // The first of two sub-requests fails and completes first: the parent
  // still reports it.
  vol.disk().set_faults(FailWritesAt(20000));
  EXPECT_EQ(vol.Write(50, Pattern(8 * 512, 10)), STATUS_DEVICE_DATA_ERROR);
  vol.disk().set_faults(BasePlan());
  EXPECT_EQ(RE_TripleCount(v), 0u);
  ASSERT_EQ(vol.Read(50, 8, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, Original(50, 8));

  // Free runs exhausted part way.
  vol.ProtectWithFreeRuns({{20200, 20203}});
  EXPECT_EQ(vol.Write(60, Pattern(8 * 512, 11)), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(RE_TripleCount(v), 0u);
  ASSERT_EQ(vol.Read(60, 8, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, Original(60, 8));
}

TEST_F(RemapTest, EveryAllocationFailureOfAWriteLeavesTheMapAsItWas) {
  Volume vol(image_);
  VolumeState* v = vol.state();
  std::vector<std::pair<ULONG, ULONG>> runs;
  for (ULONG s = 20000; s < 28000; s += 4) runs.push_back({s, s + 1});  // many small runs
  vol.ProtectWithFreeRuns(runs);
  auto data = Pattern(16 * 512, 12);
  std::vector<uint8_t> got;
  for (uint64_t n = 1;; ++n) {
    const uint64_t before = vol.runtime().injected_failures();
    vol.runtime().fail_nth_allocation(n);
    NTSTATUS st = vol.Write(100, data);
    const bool injected = vol.runtime().injected_failures() > before;
    vol.runtime().fail_nth_allocation(0);
    vol.runtime().completion_pool().drain();
    if (!injected) {
      ASSERT_EQ(st, STATUS_SUCCESS);
      break;
    }
    ASSERT_FALSE(NT_SUCCESS(st)) << n;
    ASSERT_EQ(RE_TripleCount(v), 0u) << n;
    ASSERT_EQ(vol.Read(100, 16, &got), STATUS_SUCCESS);
    ASSERT_EQ(got, Original(100, 16)) << n;
    ASSERT_LT(n, 200u);
  }
  ASSERT_EQ(vol.Read(100, 16, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, data);
}

// Random reads and writes against a shadow copy, with fragmented free runs
// and sub-requests completing in random order.
TEST_F(RemapTest, RandomModelAgainstShadow) {
  Volume vol(image_);
  std::vector<std::pair<ULONG, ULONG>> runs;
  std::mt19937 rng(2024);
  for (ULONG s = 16384; s < 32768;) {
    ULONG len = 1 + rng() % 24;
    if (s + len > 32768) len = 32768 - s;
    runs.push_back({s, s + len - 1});
    s += len + rng() % 3;  // gaps keep the runs apart
  }
  vol.ProtectWithFreeRuns(runs);
  std::vector<uint8_t> shadow = Original(0, 16384);
  std::vector<uint8_t> buf, got;
  const int kOps = 100000;
  for (int op = 0; op < kOps; ++op) {
    const ULONG count = 1 + rng() % 16;
    // Writes cluster in a few hot areas so overwrites and extensions happen.
    ULONG sector = (rng() % 4 == 0) ? rng() % (16384 - count) : (rng() % 8) * 2000 + rng() % 64;
    if (rng() % 2) {
      buf.resize(count * 512);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
      NTSTATUS st = vol.Write(sector, buf);
      if (st == STATUS_INSUFFICIENT_RESOURCES) continue;  // free space ran out
      ASSERT_EQ(st, STATUS_SUCCESS) << op;
      std::memcpy(shadow.data() + sector * 512, buf.data(), buf.size());
    } else {
      ASSERT_EQ(vol.Read(sector, count, &got), STATUS_SUCCESS) << op;
      ASSERT_EQ(0, std::memcmp(got.data(), shadow.data() + sector * 512, got.size()))
          << op << " " << sector;
    }
  }
  vol.runtime().completion_pool().drain();
  auto now = ReadImage(image_, 0, 16384);
  for (ULONG s = 0; s < 16384; ++s) {
    ASSERT_EQ(0, std::memcmp(now.data() + s * 512, original_.data() + s * 512, 512)) << s;
  }
  EXPECT_GT(RE_TripleCount(vol.state()), 100u);
}

// Writers on several threads share the lists and the free runs.
TEST_F(RemapTest, ConcurrentWritersKeepTheirOwnData) {
  Volume vol(image_);
  vol.ProtectWithFreeRuns({{16384, 32767}});
  constexpr int kThreads = 4;
  constexpr ULONG kArea = 4096;  // sectors per thread
  std::vector<std::vector<uint8_t>> shadow(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    shadow[t] = Original(t * kArea, kArea);
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<uint8_t> buf, got;
      for (int op = 0, ops = StressCount(3000); op < ops; ++op) {
        const ULONG count = 1 + rng() % 8;
        const ULONG at = rng() % 512;  // a small area: overwrites and extensions
        if (rng() % 2) {
          buf.resize(count * 512);
          for (auto& b : buf) b = static_cast<uint8_t>(rng());
          if (vol.Write(t * kArea + at, buf) != STATUS_SUCCESS) ++failures;
          std::memcpy(shadow[t].data() + at * 512, buf.data(), buf.size());
        } else if (vol.Read(t * kArea + at, count, &got) != STATUS_SUCCESS ||
                   std::memcmp(got.data(), shadow[t].data() + at * 512, got.size()) != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vyksystem::test
