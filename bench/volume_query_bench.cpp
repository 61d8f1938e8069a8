// The file-system queries of the kernel host as a driver makes them: open
// the volume and scan its whole bitmap, open a file and read all its
// extents, each through handles with 4,112-byte answers. Every open reads
// the volume afresh, so this is what a protection start pays per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/fs/fsctl.h"
#include "platform/kernel/fsd/file_systems.h"
#include "platform/kernel/storage/storage.h"

namespace fs = std::filesystem;
namespace ks = vyk::kernel::storage;

namespace {

bool Smoke() { return std::getenv("VYK_BENCH_SMOKE") != nullptr; }

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A machine of one disk with one NTFS volume of mib MiB holding a 1 MiB file.
struct Machine {
  fs::path dir;
  std::unique_ptr<vyk::kernel::Runtime> rt;
  std::unique_ptr<ks::StorageStack> stack;
  std::unique_ptr<vyk::kernel::fsd::FileSystems> fsys;
  bool ok = false;

  explicit Machine(uint64_t mib) {
    char tmpl[] = "/tmp/vyk-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    setenv("VYK_ROOT", dir.c_str(), 1);
    const std::string img = (dir / "disk.img").string(), part = (dir / "part.img").string();
    const std::string m = std::to_string(mib);
    if (!Sh("truncate -s " + std::to_string(mib + 1) + "M " + img +
            " && printf 'label: dos\\nstart=2048, type=7\\n' | "
            "sfdisk --quiet --no-reread --no-tell-kernel " +
            img + " >/dev/null 2>&1 && truncate -s " + m + "M " + part +
            " && mkntfs -F -f -Q -q -c 4096 " + part +
            " >/dev/null 2>&1 && head -c 1048576 /dev/urandom > " + (dir / "f").string() +
            " && ntfscp -q " + part + " " + (dir / "f").string() + " /file.bin && dd if=" + part +
            " of=" + img + " bs=1M seek=1 conv=notrunc status=none"))
      return;
    vyk::kernel::Runtime::Options o;
    o.root = dir;
    o.registry = vyk::kernel::memory_registry();
    rt = std::make_unique<vyk::kernel::Runtime>(std::move(o));
    stack = std::make_unique<ks::StorageStack>(*rt);
    if (!NT_SUCCESS(stack->add_disk({img, false, false})) || !NT_SUCCESS(stack->start_volumes()))
      return;
    fsys = std::make_unique<vyk::kernel::fsd::FileSystems>(*rt);
    ok = NT_SUCCESS(fsys->mount(u"\\Device\\HarddiskVolume1"));
  }
  ~Machine() {
    fsys.reset();
    if (stack)
      for (const ks::VolumeInfo& v : stack->volumes()) stack->remove_volume(v.number);
    stack.reset();
    rt.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

HANDLE Open(const std::u16string& name) {
  UNICODE_STRING n{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   const_cast<char16_t*>(name.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  ZwCreateFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
               0);
  return h;
}

void BM_VolumeBitmapScan(benchmark::State& state) {
  Machine m(static_cast<uint64_t>(state.range(0)));
  if (!m.ok) {
    state.SkipWithError("no machine (needs sfdisk, mkntfs, ntfscp)");
    return;
  }
  std::vector<uint8_t> buf(4112);
  for (auto _ : state) {
    HANDLE h = Open(u"\\Device\\HarddiskVolume1");
    int64_t lcn = 0;
    NTSTATUS st;
    do {
      IO_STATUS_BLOCK iosb{};
      st = ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, FSCTL_GET_VOLUME_BITMAP, &lcn, 8,
                           buf.data(), 4112);
      vyk::kfs::VolumeBitmapHeader hd;
      std::memcpy(&hd, buf.data(), sizeof hd);
      lcn = hd.starting_lcn + std::min<int64_t>(hd.bitmap_size, 4096 * 8);
    } while (st == STATUS_BUFFER_OVERFLOW);
    ZwClose(h);
    benchmark::DoNotOptimize(lcn);
  }
  state.SetLabel(std::to_string(state.range(0)) + " MiB volume");
}
BENCHMARK(BM_VolumeBitmapScan)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_FileExtents(benchmark::State& state) {
  Machine m(static_cast<uint64_t>(state.range(0)));
  if (!m.ok) {
    state.SkipWithError("no machine (needs sfdisk, mkntfs, ntfscp)");
    return;
  }
  std::vector<uint8_t> buf(4112);
  for (auto _ : state) {
    HANDLE h = Open(u"\\Device\\HarddiskVolume1\\file.bin");
    int64_t vcn = 0;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS st = ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, FSCTL_GET_RETRIEVAL_POINTERS,
                                  &vcn, 8, buf.data(), 4112);
    ZwClose(h);
    benchmark::DoNotOptimize(st);
  }
  state.SetLabel(std::to_string(state.range(0)) + " MiB volume");
}
BENCHMARK(BM_FileExtents)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (Smoke()) {
    // One small volume only.
    benchmark::ConsoleReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter, "/16$");
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
