#include "drivers/vyksystem/tests/remap_fixture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/shutdown.h"
#include "platform/base/casefold.h"
#include "platform/kernel/fs/fsctl.h"
#include "tests/support/tools.h"

namespace vyksystem::test {

namespace fs = std::filesystem;

std::filesystem::path MakeTempDir() {
  char tmpl[] = "/tmp/vyk-remap-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

bool Sh(const std::string& cmd, std::string* out) {
  std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\" " + cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool HaveTool(const std::string& name) { return vyk::test::missing_tools({name}).empty(); }

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

int StressCount(int n) {
  if (!std::getenv("VYK_FULL_ROUNDS")) n = std::max(1, n / 4);
  const char* divisor = std::getenv("VYK_STRESS_DIVISOR");
  const int d = divisor ? std::atoi(divisor) : 1;
  return d > 1 ? std::max(1, n / d) : n;
}

std::vector<uint64_t> CutPoints(uint64_t total) {
  std::vector<uint64_t> out;
  const bool full = std::getenv("VYK_FULL_ROUNDS") != nullptr;
  const uint64_t step = full ? 1 : std::max<uint64_t>(1, total / 12);
  for (uint64_t n = 1; n <= total; ++n)
    if (n <= 4 || n + 8 > total || n % step == 0) out.push_back(n);
  return out;
}

std::vector<uint8_t> ReadImage(const std::string& image, uint64_t sector, uint64_t count) {
  std::vector<uint8_t> v(count * 512);
  int fd = ::open(image.c_str(), O_RDONLY);
  if (fd >= 0) {
    if (::pread(fd, v.data(), v.size(), static_cast<off_t>(sector * 512)) !=
        static_cast<ssize_t>(v.size()))
      v.clear();
    ::close(fd);
  }
  return v;
}

// ---- The lower disk ----

namespace {

vyk::kernel::storage::DiskImage* g_disk = nullptr;
PDEVICE_OBJECT g_disk_device = nullptr;

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DiskReadWrite(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const int64_t offset = s->Parameters.Read.ByteOffset.QuadPart;
  const ULONG length = s->Parameters.Read.Length;
  if (offset < 0) return Finish(irp, STATUS_INVALID_PARAMETER, 0);
  void* va = length ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
  IoMarkIrpPending(irp);
  g_disk->submit(
      s->MajorFunction == IRP_MJ_WRITE, static_cast<uint64_t>(offset), va, length,
      [irp](NTSTATUS st, uint32_t moved) { Finish(irp, st, NT_SUCCESS(st) ? moved : 0); });
  return STATUS_PENDING;
}

NTSTATUS DiskControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_GET_DRIVE_GEOMETRY &&
      s->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(DISK_GEOMETRY)) {
    auto* g = static_cast<DISK_GEOMETRY*>(irp->AssociatedIrp.SystemBuffer);
    std::memset(g, 0, sizeof *g);
    g->BytesPerSector = 512;
    g->MediaType = FixedMedia;
    return Finish(irp, STATUS_SUCCESS, sizeof *g);
  }
  return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS DiskFlush(PDEVICE_OBJECT, PIRP irp) { return Finish(irp, g_disk->flush(), 0); }

NTSTATUS DiskOther(PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS, 0); }

NTSTATUS DiskEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = DiskOther;
  driver->MajorFunction[IRP_MJ_READ] = DiskReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = DiskReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DiskControl;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DiskFlush;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\VykTestDisk");
  PDEVICE_OBJECT dev;
  NTSTATUS st = IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &dev);
  if (!NT_SUCCESS(st)) return st;
  dev->Flags |= DO_DIRECT_IO;
  dev->Flags &= ~DO_DEVICE_INITIALIZING;
  g_disk_device = dev;
  return STATUS_SUCCESS;
}

NTSTATUS FilterPass(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g_Driver.ControlDevice) return Finish(irp, STATUS_SUCCESS, 0);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(StateOf(device)->LowerDevice, irp);
}

char16_t g_link[] = u"\\??\\C:";

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = FilterPass;
  driver->MajorFunction[IRP_MJ_READ] = MC_DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = MC_DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = MC_Shutdown;
  g_Driver.DriverObject = driver;
  PDEVICE_OBJECT control;
  NTSTATUS st =
      IoCreateDevice(driver, kVolumeStateSize, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &control);
  if (!NT_SUCCESS(st)) return st;
  control->Flags &= ~DO_DEVICE_INITIALIZING;
  g_Driver.ControlDevice = control;
  PDEVICE_OBJECT filter;
  st = IoCreateDevice(driver, kVolumeStateSize, nullptr, FILE_DEVICE_DISK, 0, FALSE, &filter);
  if (!NT_SUCCESS(st)) return st;
  VolumeState* v = StateOf(filter);
  v->Kind = kKindSystemVolume;
  v->Device = filter;
  v->TargetDevice = g_disk_device;
  v->LowerDevice = IoAttachDeviceToDeviceStack(filter, g_disk_device);
  filter->Flags |= DO_DIRECT_IO;
  filter->Flags &= ~DO_DEVICE_INITIALIZING;
  KeInitializeEvent(&v->ReadyEvent, NotificationEvent, FALSE);
  KeInitializeSemaphore(&v->WorkerSemaphore, 0, 0x7fffffff);
  KeInitializeSpinLock(&v->ListLock);
  RE_InitLists(v);
  v->LinkName.Buffer = g_link;
  v->LinkName.Length = 12;
  v->LinkName.MaximumLength = 14;
  v->BytesPerSector = 512;
  v->SectorsPerCluster = 8;
  v->VolumeSize = g_disk->size();
  g_Driver.SystemVolumeFilter = filter;
  return STATUS_SUCCESS;
}

}  // namespace

Volume::Volume(const std::string& image, bool fifo) {
  std::memset(static_cast<void*>(&g_Driver), 0, sizeof g_Driver);
  vyk::kernel::set_assert_handler(vyk::kernel::throw_on_assert);
  root_ = MakeTempDir();
  vyk::kernel::Runtime::Options o;
  o.root = root_;
  o.registry = vyk::kernel::memory_registry();
  o.completion_order =
      fifo ? vyk::kernel::CompletionPool::Order::Fifo : vyk::kernel::CompletionPool::Order::Random;
  // The redirection must cope with sub-requests completing out of order.
  o.pooled_disk_completions = true;
  o.on_leaks = [](const std::string& report, const std::vector<vyk::kernel::PoolBlockInfo>&) {
    ADD_FAILURE() << report;
  };
  rt_ = std::make_unique<vyk::kernel::Runtime>(o);
  disk_ = std::make_unique<vyk::kernel::storage::DiskImage>(image, false);
  EXPECT_EQ(disk_->status(), STATUS_SUCCESS);
  disk_->set_faults(BasePlan());
  g_disk = disk_.get();
  EXPECT_EQ(rt_->load_driver(u"VykTestDisk", DiskEntry, &disk_driver_), STATUS_SUCCESS);
  EXPECT_EQ(rt_->load_driver(u"VykTestFilter", FilterEntry, &filter_driver_), STATUS_SUCCESS);
  disk_device_ = g_disk_device;
  filter_ = g_Driver.SystemVolumeFilter;
  control_ = g_Driver.ControlDevice;
  VolumeState* v = state();
  v->SavedSector = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 512, kPoolTag));
  std::vector<uint8_t> s0 = ReadImage(image, 0, 1);
  std::memcpy(v->SavedSector, s0.data(), 512);
}

Volume::~Volume() {
  VolumeState* v = state();
  rt_->completion_pool().drain();
  disk_->drain();
  MC_StopWorker(v);
  RE_FreeLists(v);
  if (v->SavedSector) ExFreePoolWithTag(v->SavedSector, kPoolTag);
  IoDetachDevice(v->LowerDevice);
  IoDeleteDevice(filter_);
  IoDeleteDevice(control_);
  IoDeleteDevice(disk_device_);
  disk_.reset();
  rt_.reset();
  g_disk = nullptr;
  std::memset(static_cast<void*>(&g_Driver), 0, sizeof g_Driver);
  MC_SetFsAccess(nullptr);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Volume::ProtectWithFreeRuns(const std::vector<std::pair<ULONG, ULONG>>& runs) {
  VolumeState* v = state();
  for (auto [s, e] : runs) {
    ASSERT_GE(MC_HandleFreeSpace(&v->FreeRunList, s, e), 0);
    v->FreeSectors += e - s + 1;
  }
  v->TotalRedirectSectors = v->FreeSectors;
  v->ProtectionState = kProtectedSinceStart;
  v->Phase = kPhaseReady;
}

NTSTATUS Volume::Transfer(UCHAR major, ULONG sector, void* buffer, ULONG length) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(sector) * 512;
  PIRP irp = IoBuildSynchronousFsdRequest(major, filter_, buffer, length, &offset, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = IoCallDriver(filter_, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  if (NT_SUCCESS(st) && iosb.Information != length) return STATUS_IO_DEVICE_ERROR;
  return st;
}

NTSTATUS Volume::Write(ULONG sector, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> copy = data;
  return Transfer(IRP_MJ_WRITE, sector, copy.data(), static_cast<ULONG>(copy.size()));
}

NTSTATUS Volume::Read(ULONG sector, ULONG count, std::vector<uint8_t>* out) {
  out->assign(size_t{count} * 512, 0);
  return Transfer(IRP_MJ_READ, sector, out->data(), count * 512);
}

NTSTATUS Volume::Shutdown() {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp =
      IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, control_, nullptr, 0, nullptr, &event, &iosb);
  NTSTATUS st = IoCallDriver(control_, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  return st;
}

NTSTATUS Volume::Flush() {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, filter_, nullptr, 0, nullptr,
                                          &event, &iosb);
  NTSTATUS st = IoCallDriver(filter_, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  return st;
}

void Volume::PowerCut() {
  disk_->power_cut();
  disk_->drain();
  rt_->completion_pool().drain();
  cut_ = true;
}

vyk::kernel::storage::FaultPlan BasePlan() {
  vyk::kernel::storage::FaultPlan plan;
  plan.track_unflushed = true;
  return plan;
}

vyk::kernel::storage::FaultPlan FailWritesAt(uint64_t sector) {
  vyk::kernel::storage::FaultPlan plan = BasePlan();
  plan.sectors.push_back(
      {sector, vyk::kernel::storage::FaultPlan::Op::Write, STATUS_DEVICE_DATA_ERROR});
  return plan;
}

// ---- ImageFs ----

ImageFs::ImageFs(const std::string& image) : image_(image), dev_(image, true) {
  status_ = dev_.status();
  if (NT_SUCCESS(status_)) status_ = vyk::kfs::open_volume(dev_, &vol_);
  if (NT_SUCCESS(status_)) {
    vyk::kfs::SizeInfo si;
    status_ = vol_->size_info(&si);
    cluster_ = si.sectors_per_cluster * si.bytes_per_sector;
  }
}

NTSTATUS ImageFs::Open(PCUNICODE_STRING path, ACCESS_MASK, ULONG, ULONG, HANDLE* handle) {
  std::u16string p(path->Buffer, path->Length / 2);
  auto failure = open_failures.find(vyk::u16_upcase(p));
  if (failure != open_failures.end()) return failure->second;
  if (p.size() < 6 || p.compare(0, 4, u"\\??\\") != 0 || p[5] != u':')
    return STATUS_OBJECT_NAME_NOT_FOUND;
  std::u16string rest = p.substr(6);
  if (!rest.empty()) {
    std::vector<vyk::kfs::Extent> runs;
    NTSTATUS st = vol_->file_extents(rest, &runs);
    if (!NT_SUCCESS(st)) return st;
  }
  open_[next_] = rest;
  *handle = reinterpret_cast<HANDLE>(next_++);
  return STATUS_SUCCESS;
}

NTSTATUS ImageFs::FsControl(HANDLE h, ULONG code, PVOID in, ULONG in_len, PVOID out, ULONG out_len,
                            ULONG_PTR* information) {
  auto it = open_.find(reinterpret_cast<intptr_t>(h));
  if (it == open_.end()) return STATUS_INVALID_HANDLE;
  size_t info = 0;
  std::span<const uint8_t> input(static_cast<const uint8_t*>(in), in_len);
  std::span<uint8_t> output(static_cast<uint8_t*>(out), out_len);
  NTSTATUS st;
  if (code == FSCTL_GET_RETRIEVAL_POINTERS && !it->second.empty())
    st = vyk::kfs::query_retrieval_pointers(*vol_, it->second, input, output, &info);
  else if (code == FSCTL_GET_VOLUME_BITMAP && it->second.empty())
    st = vyk::kfs::build_volume_bitmap(*vol_, input, output, &info);
  else
    st = STATUS_INVALID_DEVICE_REQUEST;
  *information = info;
  return st;
}

NTSTATUS ImageFs::FileOffset(HANDLE h, ULONG64 offset, ULONG64* image_offset) {
  auto it = open_.find(reinterpret_cast<intptr_t>(h));
  if (it == open_.end() || it->second.empty()) return STATUS_INVALID_HANDLE;
  std::vector<vyk::kfs::Extent> runs;
  NTSTATUS st = vol_->file_extents(it->second, &runs);
  if (!NT_SUCCESS(st)) return st;
  const ULONG64 vcn = offset / cluster_;
  for (const auto& r : runs)
    if (vcn >= r.vcn && vcn < r.vcn + r.length && r.lcn >= 0) {
      *image_offset = (static_cast<ULONG64>(r.lcn) + vcn - r.vcn) * cluster_ + offset % cluster_;
      return STATUS_SUCCESS;
    }
  return STATUS_END_OF_FILE;
}

NTSTATUS ImageFs::Read(HANDLE h, ULONG64 offset, PVOID buffer, ULONG length,
                       ULONG_PTR* information) {
  *information = 0;
  int fd = ::open(image_.c_str(), O_RDONLY);
  for (ULONG done = 0; done < length;) {
    ULONG64 at;
    NTSTATUS st = FileOffset(h, offset + done, &at);
    if (!NT_SUCCESS(st)) {
      ::close(fd);
      return st;
    }
    ULONG n = std::min<ULONG>(length - done, cluster_ - (offset + done) % cluster_);
    if (::pread(fd, static_cast<uint8_t*>(buffer) + done, n, at) != n) break;
    done += n;
    *information = done;
  }
  ::close(fd);
  return STATUS_SUCCESS;
}

NTSTATUS ImageFs::Write(HANDLE h, ULONG64 offset, const void* buffer, ULONG length) {
  int fd = ::open(image_.c_str(), O_WRONLY);
  for (ULONG done = 0; done < length;) {
    ULONG64 at;
    NTSTATUS st = FileOffset(h, offset + done, &at);
    if (!NT_SUCCESS(st)) {
      ::close(fd);
      return st;
    }
    ULONG n = std::min<ULONG>(length - done, cluster_ - (offset + done) % cluster_);
    auto* from = const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)) + done;
    if (disk_) {
      uint32_t moved = 0;
      st = disk_->transfer(true, at, from, n, &moved);
      if (!NT_SUCCESS(st) || moved != n) {
        ::close(fd);
        return NT_SUCCESS(st) ? STATUS_IO_DEVICE_ERROR : st;
      }
    } else if (::pwrite(fd, from, n, at) != n) {
      ::close(fd);
      return STATUS_IO_DEVICE_ERROR;
    }
    done += n;
  }
  ::close(fd);
  return STATUS_SUCCESS;
}

NTSTATUS ImageFs::QuerySize(HANDLE h, ULONG64* size) {
  auto it = open_.find(reinterpret_cast<intptr_t>(h));
  if (it == open_.end() || it->second.empty()) return STATUS_INVALID_HANDLE;
  std::vector<vyk::kfs::Extent> runs;
  NTSTATUS st = vol_->file_extents(it->second, &runs);
  *size = 0;
  for (const auto& r : runs) *size += r.length * cluster_;
  return st;
}

NTSTATUS ImageFs::Close(HANDLE h) {
  return open_.erase(reinterpret_cast<intptr_t>(h)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

}  // namespace vyksystem::test
