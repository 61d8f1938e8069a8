// Requests the filter holds while protection starts or the commit runs: a
// phase change never strands one, and a held one can always be cancelled.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/shutdown.h"
#include "drivers/vyksystem/tests/remap_fixture.h"

namespace vyksystem::test {
namespace {

// One write sent without waiting: its IRP is ours until the end of the test
// (the final completion only records the status), so it may be cancelled
// at any time.
struct AsyncWrite {
  PIRP irp = nullptr;
  std::vector<uint8_t> data;
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::atomic<bool> done{false};

  void Send(PDEVICE_OBJECT device, ULONG sector) {
    data = Pattern(512, sector);
    irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->MdlAddress = IoAllocateMdl(data.data(), 512, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(irp->MdlAddress);
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_WRITE;
    s->Parameters.Write.Length = 512;
    s->Parameters.Write.ByteOffset.QuadPart = LONGLONG{sector} * 512;
    vyk::kernel::set_irp_final_completion(
        irp,
        [](PIRP done_irp, void* context) {
          auto* self = static_cast<AsyncWrite*>(context);
          self->status = done_irp->IoStatus.Status;
          self->done = true;
        },
        this);
    IoCallDriver(device, irp);
  }
  void Free() {
    if (!irp) return;
    IoFreeMdl(irp->MdlAddress);
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    irp = nullptr;
  }
};

bool WaitDone(const AsyncWrite& w, std::chrono::steady_clock::time_point until) {
  while (!w.done) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

class HeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    image_ = (dir_ / "disk.img").string();
    ASSERT_TRUE(Sh("truncate -s 64M " + image_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string image_;
};

// The commit's phase change and drain race writes arriving from several
// threads, some of which their senders cancel: every write ends (written or
// cancelled) and the shutdown itself never waits for a held one.
TEST_F(HeldTest, ShutdownPhaseChangeNeverStrandsAWrite) {
  Volume vol(image_);
  VolumeState* v = vol.state();
  vol.ProtectWithFreeRuns({{20000, 131071}});
  v->ShutdownAction = kActionCommit;
  const int kRounds = StressCount(2000);
  constexpr int kThreads = 3;
  constexpr size_t kMostPerThread = 64;
  int stranded_rounds = 0;
  for (int round = 0; round < kRounds && stranded_rounds == 0; ++round) {
    // Each round starts a fresh session on the same volume, with all of its
    // free space (a slow round sends every write it can, and the sessions'
    // writes would otherwise use the free space up).
    RE_FreeLists(v);
    RE_InitLists(v);
    vol.ProtectWithFreeRuns({{20000, 131071}});
    g_Driver.ShutdownHandled = FALSE;
    SetShared(v, v->Phase, kPhaseReady);
    std::vector<std::vector<AsyncWrite>> writes(kThreads);
    for (auto& w : writes) w = std::vector<AsyncWrite>(kMostPerThread);
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        std::mt19937 rng(round * kThreads + t);
        ++started;
        // Writes keep coming until the shutdown is over, so that some meet
        // every moment of the phase change.
        for (AsyncWrite& w : writes[t]) {
          if (stop) break;
          w.Send(vol.filter(), rng() % 1000);
          if (rng() % 4 == 0) IoCancelIrp(w.irp);
          for (unsigned spin = rng() % 500; spin; --spin) __asm__ volatile("");
        }
      });
    }
    while (started < kThreads) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round % 200));
    // A shutdown that waited for a held write would never return: held
    // writes end only with the drain that follows the phase change.
    ASSERT_EQ(vol.Shutdown(), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    stop = true;
    for (auto& th : senders) th.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool all = true;
    for (auto& per : writes)
      for (auto& w : per)
        if (w.irp && !WaitDone(w, until)) all = false;
    if (!all) {
      ++stranded_rounds;
      ADD_FAILURE() << "round " << round << ": a write was left held after the phase change";
      MC_ReleaseHeldRequests(v);  // let the test end
    }
    for (auto& per : writes) {
      for (auto& w : per) {
        if (!w.irp) continue;
        WaitDone(w, until + std::chrono::seconds(5));
        const NTSTATUS st = w.status;
        EXPECT_TRUE(st == STATUS_SUCCESS || st == STATUS_CANCELLED) << std::hex << st;
        w.Free();
      }
    }
  }
}

// A write held while the commit runs ends STATUS_CANCELLED when its handle
// closes (the host cancels the handle's pending requests), and the drain
// afterwards passes over it.
TEST_F(HeldTest, HeldWriteIsCancelledWhenItsHandleCloses) {
  Volume vol(image_);
  VolumeState* v = vol.state();
  vol.ProtectWithFreeRuns({{20000, 131071}});
  SetShared(v, v->Phase, kPhaseCommitting);
  AsyncWrite held, kept;
  held.Send(vol.filter(), 5);
  kept.Send(vol.filter(), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(held.done);
  ASSERT_FALSE(kept.done);
  EXPECT_TRUE(IoCancelIrp(held.irp));
  ASSERT_TRUE(held.done);
  EXPECT_EQ(held.status, STATUS_CANCELLED);
  EXPECT_FALSE(kept.done);
  SetShared(v, v->Phase, kPhaseCommitted);
  MC_ReleaseHeldRequests(v);
  ASSERT_TRUE(WaitDone(kept, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(kept.status, STATUS_SUCCESS);
  held.Free();
  kept.Free();
  // Committed: the write went to its native place.
  EXPECT_EQ(ReadImage(image_, 6, 1), Pattern(512, 6));
}

}  // namespace
}  // namespace vyksystem::test
