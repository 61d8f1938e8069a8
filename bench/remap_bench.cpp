// Redirection of a protected volume: 4 KB random writes as the map grows,
// 1 MB sequential transfers against the raw image, protection start over
// many free runs, and the commit against a plain copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/shutdown.h"
#include "drivers/vyksystem/support.h"
#include "platform/base/le.h"
#include "platform/kernel/runtime.h"

using namespace vyksystem;

namespace {

bool Smoke() { return std::getenv("VYK_BENCH_SMOKE") != nullptr; }

int g_fd = -1;
PDEVICE_OBJECT g_disk = nullptr;

NTSTATUS Finish(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

void Transfer(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  auto* va = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  const ULONG n = s->Parameters.Read.Length;
  const off_t at = s->Parameters.Read.ByteOffset.QuadPart;
  ssize_t r =
      s->MajorFunction == IRP_MJ_READ ? ::pread(g_fd, va, n, at) : ::pwrite(g_fd, va, n, at);
  Finish(irp, r == static_cast<ssize_t>(n) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR,
         r == ssize_t(n) ? n : 0);
}

NTSTATUS DiskRw(PDEVICE_OBJECT, PIRP irp) {
  IoMarkIrpPending(irp);
  vyk::kernel::Runtime::current().completion_pool().post([irp] { Transfer(irp); });
  return STATUS_PENDING;
}
NTSTATUS DiskOther(PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS, 0); }

NTSTATUS DiskEntry(PDRIVER_OBJECT d, PUNICODE_STRING) {
  for (auto& f : d->MajorFunction) f = DiskOther;
  d->MajorFunction[IRP_MJ_READ] = d->MajorFunction[IRP_MJ_WRITE] = DiskRw;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\BenchDisk");
  NTSTATUS st = IoCreateDevice(d, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &g_disk);
  g_disk->Flags = (g_disk->Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
  return st;
}

PDEVICE_OBJECT g_filter = nullptr;
NTSTATUS FilterEntry(PDRIVER_OBJECT d, PUNICODE_STRING) {
  d->MajorFunction[IRP_MJ_READ] = d->MajorFunction[IRP_MJ_WRITE] = MC_DispatchReadWrite;
  NTSTATUS st = IoCreateDevice(d, kVolumeStateSize, nullptr, FILE_DEVICE_DISK, 0, FALSE, &g_filter);
  VolumeState* v = StateOf(g_filter);
  v->Kind = kKindSystemVolume;
  v->Device = g_filter;
  v->TargetDevice = g_disk;
  v->LowerDevice = IoAttachDeviceToDeviceStack(g_filter, g_disk);
  g_filter->Flags = (g_filter->Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
  KeInitializeSpinLock(&v->ListLock);
  RE_InitLists(v);
  v->BytesPerSector = 512;
  v->SectorsPerCluster = 8;
  return st;
}

// A runtime, a sparse image file and the filter over it.
class Bench {
 public:
  explicit Bench(uint64_t image_bytes) {
    std::memset(static_cast<void*>(&g_Driver), 0, sizeof g_Driver);
    dir_ =
        std::filesystem::temp_directory_path() / ("vyk-remap-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    image_ = (dir_ / "img").string();
    g_fd = ::open(image_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (::ftruncate(g_fd, static_cast<off_t>(image_bytes)) != 0) std::abort();
    vyk::kernel::Runtime::Options o;
    o.root = dir_;
    o.registry = vyk::kernel::memory_registry();
    o.on_leaks = [](const std::string&, const std::vector<vyk::kernel::PoolBlockInfo>&) {};
    rt_ = std::make_unique<vyk::kernel::Runtime>(o);
    rt_->load_driver(u"BenchDisk", DiskEntry);
    rt_->load_driver(u"BenchFilter", FilterEntry);
    // As the driver does at start: run lists are recycled, not allocated.
    ExInitializeNPagedLookasideList(&g_Driver.RunListLookaside, nullptr, nullptr, 0, kRunListBytes,
                                    kPoolTag, 0);
    g_Driver.LookasideReady = TRUE;
    v_ = StateOf(g_filter);
    v_->VolumeSize = image_bytes;
  }
  ~Bench() {
    RE_FreeLists(v_);
    ExDeleteNPagedLookasideList(&g_Driver.RunListLookaside);
    g_Driver.LookasideReady = FALSE;
    IoDetachDevice(v_->LowerDevice);
    IoDeleteDevice(g_filter);
    IoDeleteDevice(g_disk);
    rt_.reset();
    ::close(g_fd);
    std::filesystem::remove_all(dir_);
  }
  VolumeState* v() { return v_; }
  void Protect(ULONG first, ULONG last) {
    MC_HandleFreeSpace(&v_->FreeRunList, first, last);
    v_->FreeSectors = v_->TotalRedirectSectors = last - first + 1;
    v_->ProtectionState = kProtectedSinceStart;
    v_->Phase = kPhaseReady;
  }
  // Through the filter, or (lower) straight to the disk device below it.
  NTSTATUS Io(UCHAR major, ULONG sector, void* buf, ULONG len, bool lower = false) {
    PDEVICE_OBJECT dev = lower ? g_disk : g_filter;
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG{sector} * 512;
    PIRP irp = IoBuildSynchronousFsdRequest(major, dev, buf, len, &at, &ev, &iosb);
    if (IoCallDriver(dev, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
  }

 private:
  std::filesystem::path dir_;
  std::string image_;
  std::unique_ptr<vyk::kernel::Runtime> rt_;
  VolumeState* v_;
};

// n triples of one sector on even sectors from 2^24 upwards, none extendable.
void Populate(VolumeState* v, ULONG n) {
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  for (ULONG i = 0; i < n; ++i) RE_UpdateMapList((1u << 24) + 2 * i, (1u << 26) + 2 * i, 1, v);
  KeReleaseSpinLock(&v->ListLock, irql);
}

// ---- 4 KB random writes as the map grows ----
void BM_RandomWrite4K(benchmark::State& state) {
  const ULONG triples = static_cast<ULONG>(state.range(0));
  const bool overwrite = state.range(1) != 0;
  Bench b(40ull << 30);
  b.Protect(1u << 27, (1u << 27) + (1u << 24));
  Populate(b.v(), triples);
  std::vector<char> buf(4096, 'x');
  std::mt19937 rng(1);
  // Overwrites hit a small set written once beforehand.
  std::vector<ULONG> hot;
  for (int i = 0; i < 512; ++i) {
    hot.push_back((rng() % (1u << 20)) * 8);
    b.Io(IRP_MJ_WRITE, hot.back(), buf.data(), 4096);
  }
  for (auto _ : state) {
    const ULONG sector = overwrite ? hot[rng() % hot.size()] : (rng() % (1u << 21)) * 8;
    if (b.Io(IRP_MJ_WRITE, sector, buf.data(), 4096) != STATUS_SUCCESS)
      state.SkipWithError("write failed");
  }
  state.counters["triples"] = double(RE_TripleCount(b.v()));
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

// Baselines: the same requests to the disk device below the filter
// (range 1), or pwrite on the image file (range 0).
void BM_RawRandomWrite4K(benchmark::State& state) {
  const bool device = state.range(0) != 0;
  Bench b(40ull << 30);
  std::vector<char> buf(4096, 'x');
  std::mt19937 rng(1);
  for (auto _ : state) {
    const ULONG sector = (rng() % (1u << 21)) * 8;
    bool ok = device ? b.Io(IRP_MJ_WRITE, sector, buf.data(), 4096, true) == STATUS_SUCCESS
                     : ::pwrite(g_fd, buf.data(), 4096, off_t(sector) * 512) == 4096;
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

// ---- 1 MB sequential, redirected and raw ----
void BM_Sequential1M(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const int raw = int(state.range(1));  // 0 filter, 1 file, 2 disk device
  Bench b(8ull << 30);
  b.Protect(1u << 23, (1u << 24) - 1);
  std::vector<char> buf(1 << 20, 'y');
  const ULONG span = 2048;  // sectors per request
  ULONG sector = 0;
  if (!write)
    for (ULONG s = 0; s < (1u << 22); s += span) b.Io(IRP_MJ_WRITE, s, buf.data(), 1 << 20);
  for (auto _ : state) {
    NTSTATUS st;
    if (raw == 2) {
      st = b.Io(write ? IRP_MJ_WRITE : IRP_MJ_READ, sector + (1u << 22), buf.data(), 1 << 20, true);
    } else if (raw) {
      ssize_t r = write ? ::pwrite(g_fd, buf.data(), 1 << 20, off_t(sector) * 512)
                        : ::pread(g_fd, buf.data(), 1 << 20, off_t(sector) * 512);
      st = r == (1 << 20) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
    } else {
      st = b.Io(write ? IRP_MJ_WRITE : IRP_MJ_READ, sector, buf.data(), 1 << 20);
    }
    if (st != STATUS_SUCCESS) state.SkipWithError("transfer failed");
    sector = (sector + span) % (1u << 22);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}

// ---- Protection start over n free runs ----
class BitmapFs : public FsAccess {
 public:
  explicit BitmapFs(uint64_t clusters) : clusters_(clusters) {}
  NTSTATUS Open(PCUNICODE_STRING, ACCESS_MASK, ULONG, ULONG, HANDLE* h) override {
    *h = reinterpret_cast<HANDLE>(1);
    return STATUS_SUCCESS;
  }
  // Alternating free and used clusters: one free run per two clusters.
  NTSTATUS FsControl(HANDLE, ULONG code, PVOID in, ULONG, PVOID out, ULONG out_len,
                     ULONG_PTR* info) override {
    if (code != FSCTL_GET_VOLUME_BITMAP) return STATUS_INVALID_DEVICE_REQUEST;
    const uint64_t first = vyk::le64(in) & ~7ull;
    const uint64_t left = clusters_ - first;
    const uint64_t bytes = std::min<uint64_t>((left + 7) / 8, out_len - 16);
    auto* o = static_cast<uint8_t*>(out);
    vyk::le64(o, first);
    vyk::le64(o + 8, left);
    std::memset(o + 16, 0xAA, bytes);
    *info = 16 + bytes;
    return bytes * 8 < left ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
  }
  NTSTATUS Read(HANDLE, ULONG64, PVOID, ULONG, ULONG_PTR*) override { return STATUS_NOT_SUPPORTED; }
  NTSTATUS Write(HANDLE, ULONG64, const void*, ULONG) override { return STATUS_NOT_SUPPORTED; }
  NTSTATUS QuerySize(HANDLE, ULONG64*) override { return STATUS_NOT_SUPPORTED; }
  NTSTATUS Flush(HANDLE) override { return STATUS_SUCCESS; }
  NTSTATUS Close(HANDLE) override { return STATUS_SUCCESS; }

 private:
  uint64_t clusters_;
};

void BM_ProtectionStart(benchmark::State& state) {
  const uint64_t runs = uint64_t(state.range(0));
  Bench b(runs * 2 * 4096);
  BitmapFs fs(runs * 2);
  MC_SetFsAccess(&fs);
  static char16_t link[] = u"\\??\\C:";
  b.v()->LinkName = UNICODE_STRING{12, 14, link};
  for (auto _ : state) {
    if (MC_InitProtection(b.v()) != STATUS_SUCCESS) state.SkipWithError("start failed");
  }
  state.counters["free_runs"] = double(runs);
  RE_FreeLists(b.v());
  MC_SetFsAccess(nullptr);
}

// ---- Commit ----
// n runs of `sectors` each, written through the filter to scattered places.
void BM_Commit(benchmark::State& state) {
  const ULONG n = ULONG(state.range(0));
  const ULONG sectors = ULONG(state.range(1));
  Bench b(16ull << 30);
  std::vector<char> buf(sectors * 512, 'z');
  std::mt19937 rng(3);
  std::vector<ULONG> natives;
  for (ULONG i = 0; i < n; ++i) natives.push_back(i * sectors * 2);
  std::shuffle(natives.begin(), natives.end(), rng);
  for (auto _ : state) {
    state.PauseTiming();
    RE_FreeLists(b.v());
    RE_InitLists(b.v());
    b.Protect(1u << 24, (1u << 24) + n * sectors * 2);
    for (ULONG native : natives) b.Io(IRP_MJ_WRITE, native, buf.data(), sectors * 512);
    state.ResumeTiming();
    if (MC_SaveChange(b.v()) != STATUS_SUCCESS) state.SkipWithError("commit failed");
  }
  state.counters["triples"] = n;
  state.SetBytesProcessed(int64_t(state.iterations()) * n * sectors * 512);
}

// The same amount copied in the same 32 KB steps: through the disk device
// (range 2 = 1) or straight on the file.
void BM_PlainCopy(benchmark::State& state) {
  const ULONG n = ULONG(state.range(0));
  const ULONG sectors = ULONG(state.range(1));
  const bool device = state.range(2) != 0;
  Bench b(16ull << 30);
  std::vector<char> buf(32768);
  for (auto _ : state) {
    for (ULONG i = 0; i < n; ++i)
      for (ULONG done = 0; done < sectors; done += 64) {
        const ULONG k = std::min<ULONG>(64, sectors - done);
        const ULONG from = (1u << 24) + i * sectors + done, to = i * sectors * 2 + done;
        bool ok = device ? NT_SUCCESS(SectorTransfer(g_disk, IRP_MJ_READ, buf.data(), from, k)) &&
                               NT_SUCCESS(SectorTransfer(g_disk, IRP_MJ_WRITE, buf.data(), to, k))
                         : ::pread(g_fd, buf.data(), k * 512, off_t(from) * 512) >= 0 &&
                               ::pwrite(g_fd, buf.data(), k * 512, off_t(to) * 512) >= 0;
        if (!ok) state.SkipWithError("copy failed");
      }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * sectors * 512);
}

void Sizes(benchmark::internal::Benchmark* b, std::vector<std::vector<int64_t>> full,
           std::vector<std::vector<int64_t>> smoke) {
  for (auto& args : Smoke() ? smoke : full) b->Args(args);
}

BENCHMARK(BM_RandomWrite4K)
    ->Apply([](auto* b) {
      Sizes(b,
            {{0, 0},
             {0, 1},
             {200000, 0},
             {200000, 1},
             {1000000, 0},
             {1000000, 1},
             {5000000, 0},
             {5000000, 1}},
            {{0, 0}, {0, 1}});
    }) -> Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRandomWrite4K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sequential1M)
    ->Apply([](auto* b) {
      Sizes(b, {{1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}, {0, 2}}, {{1, 0}, {1, 2}});
    }) -> Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtectionStart)->Apply([](auto* b) {
                               Sizes(b, {{100000}, {1000000}}, {{10000}});
                             }) -> Unit(benchmark::kMillisecond) -> Iterations(3);
BENCHMARK(BM_Commit)
    ->Apply([](auto* b) {
      Sizes(b, {{1000, 64}, {1000, 1}, {10000, 1}, {100000, 1}}, {{100, 8}});
    }) -> Unit(benchmark::kMillisecond) -> Iterations(2);
BENCHMARK(BM_PlainCopy)
    ->Apply([](auto* b) {
      Sizes(b, {{1000, 64, 1}, {1000, 64, 0}}, {{100, 8, 1}});
    }) -> Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
