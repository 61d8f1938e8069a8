#include "drivers/vyksystem/tests/control_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/virtual_partition.h"
#include "platform/base/utf.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/storage/storage.h"

namespace vyksystem::test {

namespace {

using vyk::kernel::test::sync_ioctl;
using vyk::kernel::test::sync_rw;

constexpr uint64_t kImageBytes = 8 << 20;

enum class Kind { Volume, Files, Fs };
struct Extension {
  Kind kind;
  void* object;
};
Extension* Ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

ControlTest* g_test = nullptr;
std::filesystem::path g_files_dir;
vyk::kernel::storage::DiskImage* g_disk = nullptr;
// Files of "T:" placed on the disk image: name -> offset and size.
std::map<std::string, std::pair<uint64_t, uint64_t>> g_disk_files;

NTSTATUS Done(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- Volumes ----

// Completions arrive from the pool, as a real disk's do.
NTSTATUS VolumeTransfer(TestVolume* v, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const int64_t offset = s->Parameters.Read.ByteOffset.QuadPart;
  const ULONG length = s->Parameters.Read.Length;
  if (offset < 0 || static_cast<uint64_t>(offset) + length > v->length)
    return Done(irp, STATUS_INVALID_PARAMETER, 0);
  void* va = length ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
  IoMarkIrpPending(irp);
  g_disk->submit(s->MajorFunction == IRP_MJ_WRITE, v->offset + static_cast<uint64_t>(offset), va,
                 length,
                 [irp](NTSTATUS st, uint32_t moved) { Done(irp, st, NT_SUCCESS(st) ? moved : 0); });
  return STATUS_PENDING;
}

NTSTATUS VolumeControl(TestVolume* v, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
  void* out = irp->AssociatedIrp.SystemBuffer;
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
      const USHORT bytes = static_cast<USHORT>(v->name.size() * 2);
      if (out_len < sizeof(MOUNTDEV_NAME)) return Done(irp, STATUS_INVALID_PARAMETER, 0);
      std::memcpy(out, &bytes, 2);
      if (out_len < 2u + bytes) return Done(irp, STATUS_BUFFER_OVERFLOW, sizeof(MOUNTDEV_NAME));
      std::memcpy(static_cast<uint8_t*>(out) + 2, v->name.data(), bytes);
      return Done(irp, STATUS_SUCCESS, 2u + bytes);
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (out_len < sizeof(PARTITION_INFORMATION)) return Done(irp, STATUS_BUFFER_TOO_SMALL, 0);
      PARTITION_INFORMATION p{};
      p.StartingOffset.QuadPart = static_cast<LONGLONG>(v->offset);
      p.PartitionLength.QuadPart = static_cast<LONGLONG>(v->length);
      p.PartitionType = v->type;
      p.RecognizedPartition = TRUE;
      std::memcpy(out, &p, sizeof p);
      return Done(irp, STATUS_SUCCESS, sizeof p);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (out_len < sizeof(DISK_GEOMETRY)) return Done(irp, STATUS_BUFFER_TOO_SMALL, 0);
      DISK_GEOMETRY g{};
      g.Cylinders.QuadPart = static_cast<LONGLONG>(v->length / 512);
      g.MediaType = FixedMedia;
      g.TracksPerCylinder = 1;
      g.SectorsPerTrack = 1;
      g.BytesPerSector = 512;
      std::memcpy(out, &g, sizeof g);
      return Done(irp, STATUS_SUCCESS, sizeof g);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (out_len < sizeof(GET_LENGTH_INFORMATION)) return Done(irp, STATUS_BUFFER_TOO_SMALL, 0);
      GET_LENGTH_INFORMATION l{};
      l.Length.QuadPart = static_cast<LONGLONG>(v->length);
      std::memcpy(out, &l, sizeof l);
      return Done(irp, STATUS_SUCCESS, sizeof l);
    }
    default:
      return Done(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS VolumeFsControl(TestVolume* v, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case FSCTL_LOCK_VOLUME:
      ++v->locks;
      return Done(irp, STATUS_SUCCESS, 0);
    case FSCTL_DISMOUNT_VOLUME:
      ++v->dismounts;
      return Done(irp, STATUS_SUCCESS, 0);
    case FSCTL_UNLOCK_VOLUME:
      ++v->unlocks;
      return Done(irp, STATUS_SUCCESS, 0);
    case FSCTL_GET_VOLUME_BITMAP: {
      int64_t first = 0;
      std::memcpy(&first, s->Parameters.DeviceIoControl.Type3InputBuffer, 8);
      first &= ~int64_t{7};
      const int64_t clusters = static_cast<int64_t>(v->bitmap.size()) * 8;
      const int64_t size = clusters - first;
      const ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
      const ULONG bytes = static_cast<ULONG>((size + 7) / 8);
      if (out_len < 16 + bytes) return Done(irp, STATUS_BUFFER_TOO_SMALL, 0);
      auto* out = static_cast<uint8_t*>(irp->UserBuffer);
      std::memcpy(out, &first, 8);
      std::memcpy(out + 8, &size, 8);
      std::memcpy(out + 16, v->bitmap.data() + first / 8, bytes);
      return Done(irp, STATUS_SUCCESS, 16 + bytes);
    }
    default:
      return Done(irp, STATUS_SUCCESS, 0);
  }
}

NTSTATUS VolumeQueryVolume(TestVolume* v, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->Parameters.QueryVolume.FsInformationClass != FileFsSizeInformation ||
      s->Parameters.QueryVolume.Length < sizeof(FILE_FS_SIZE_INFORMATION))
    return Done(irp, STATUS_INVALID_PARAMETER, 0);
  FILE_FS_SIZE_INFORMATION info{};
  info.TotalAllocationUnits.QuadPart = static_cast<LONGLONG>(v->length / 4096);
  info.AvailableAllocationUnits.QuadPart = info.TotalAllocationUnits.QuadPart / 2;
  info.SectorsPerAllocationUnit = 8;
  info.BytesPerSector = 512;
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &info, sizeof info);
  return Done(irp, STATUS_SUCCESS, sizeof info);
}

// ---- Host files under "\??\T:" ----

// What a file object of "T:" stands for: a host file, or a fixed range of
// the disk image.
struct OpenFile {
  int fd = -1;
  bool on_disk = false;
  uint64_t offset = 0;
  uint64_t bytes = 0;
};
OpenFile* OpenOf(PFILE_OBJECT file) { return static_cast<OpenFile*>(file->FsContext); }

NTSTATUS DiskFileTransfer(const OpenFile& f, bool write, int64_t offset, void* va, ULONG length,
                          ULONG_PTR* moved) {
  *moved = 0;
  if (offset < 0) return STATUS_INVALID_PARAMETER;
  if (static_cast<uint64_t>(offset) >= f.bytes)
    return length ? (write ? STATUS_DISK_FULL : STATUS_END_OF_FILE) : STATUS_SUCCESS;
  if (static_cast<uint64_t>(offset) + length > f.bytes) {
    if (write) return STATUS_DISK_FULL;
    length = static_cast<ULONG>(f.bytes - static_cast<uint64_t>(offset));
  }
  uint32_t n = 0;
  const NTSTATUS st =
      g_disk->transfer(write, f.offset + static_cast<uint64_t>(offset), va, length, &n);
  *moved = n;
  return st;
}

NTSTATUS FilesDispatch(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = s->FileObject;
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE: {
      std::string name = vyk::u8(std::u16string(file->FileName.Buffer, file->FileName.Length / 2));
      while (!name.empty() && name.front() == '\\') name.erase(0, 1);
      if (name.empty() || name.find('\\') != std::string::npos)
        return Done(irp, STATUS_OBJECT_NAME_INVALID, 0);
      const ULONG disposition = s->Parameters.Create.Options >> 24;
      int flags = O_RDWR;
      if (disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE_IF) flags |= O_CREAT;
      if (disposition == FILE_CREATE) flags |= O_CREAT | O_EXCL;
      auto* open = new OpenFile;
      if (auto placed = g_disk_files.find(name); placed != g_disk_files.end()) {
        open->on_disk = true;
        open->offset = placed->second.first;
        open->bytes = placed->second.second;
      } else {
        open->fd = ::open((g_files_dir / name).c_str(), flags, 0644);
        if (open->fd < 0) {
          delete open;
          return Done(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
        }
      }
      file->FsContext = open;
      return Done(irp, STATUS_SUCCESS, FILE_OPENED);
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      const int64_t offset = s->Parameters.Read.ByteOffset.QuadPart;
      const ULONG length = s->Parameters.Read.Length;
      auto* va =
          static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      const OpenFile& open = *OpenOf(file);
      if (open.on_disk) {
        ULONG_PTR moved = 0;
        const NTSTATUS st =
            DiskFileTransfer(open, s->MajorFunction == IRP_MJ_WRITE, offset, va, length, &moved);
        return Done(irp, st, NT_SUCCESS(st) ? moved : 0);
      }
      const ssize_t n = s->MajorFunction == IRP_MJ_READ ? ::pread(open.fd, va, length, offset)
                                                        : ::pwrite(open.fd, va, length, offset);
      if (n < 0) return Done(irp, STATUS_IO_DEVICE_ERROR, 0);
      if (n == 0 && length) return Done(irp, STATUS_END_OF_FILE, 0);
      return Done(irp, STATUS_SUCCESS, static_cast<ULONG_PTR>(n));
    }
    case IRP_MJ_QUERY_INFORMATION: {
      const OpenFile& open = *OpenOf(file);
      struct stat st {};
      if (open.on_disk) {
        st.st_size = static_cast<off_t>(open.bytes);
      } else {
        ::fstat(open.fd, &st);
      }
      FILE_STANDARD_INFORMATION info{};
      info.EndOfFile.QuadPart = st.st_size;
      info.AllocationSize.QuadPart = st.st_size;
      info.NumberOfLinks = 1;
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &info, sizeof info);
      return Done(irp, STATUS_SUCCESS, sizeof info);
    }
    case IRP_MJ_FLUSH_BUFFERS:
      return Done(irp, g_disk->flush(), 0);
    case IRP_MJ_CLOSE:
      if (file && file->FsContext) {
        if (OpenOf(file)->fd >= 0) ::close(OpenOf(file)->fd);
        delete OpenOf(file);
        file->FsContext = nullptr;
      }
      return Done(irp, STATUS_SUCCESS, 0);
    default:
      return Done(irp, STATUS_SUCCESS, 0);
  }
}

// ---- The file-system stand-in ----

NTSTATUS FsDispatch(FakeFs* fs, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL) return Done(irp, STATUS_SUCCESS, 0);
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case FSCTL_LOCK_VOLUME:
      return Done(irp, fs->busy ? STATUS_ACCESS_DENIED : STATUS_SUCCESS, 0);
    case FSCTL_DISMOUNT_VOLUME:
      ++fs->dismounts;
      if (fs->mounted_on) fs->mounted_on->Vpb->Flags &= ~VPB_MOUNTED;
      return Done(irp, STATUS_SUCCESS, 0);
    default:
      return Done(irp, STATUS_SUCCESS, 0);
  }
}

NTSTATUS TestDispatch(PDEVICE_OBJECT device, PIRP irp) {
  Extension* e = Ext(device);
  if (e->kind == Kind::Files) return FilesDispatch(irp);
  if (e->kind == Kind::Fs) return FsDispatch(static_cast<FakeFs*>(e->object), irp);
  auto* v = static_cast<TestVolume*>(e->object);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      return VolumeTransfer(v, irp);
    case IRP_MJ_FLUSH_BUFFERS:
      return Done(irp, g_disk->flush(), 0);
    case IRP_MJ_DEVICE_CONTROL:
      return VolumeControl(v, irp);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      return VolumeFsControl(v, irp);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      return VolumeQueryVolume(v, irp);
    default:
      return Done(irp, STATUS_SUCCESS, 0);
  }
}

NTSTATUS TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = TestDispatch;
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT MakeDevice(PDRIVER_OBJECT driver, const std::u16string& name, Kind kind,
                          void* object, DEVICE_TYPE type) {
  UNICODE_STRING n = vyk::kernel::test::us(name);
  PDEVICE_OBJECT d = nullptr;
  EXPECT_EQ(IoCreateDevice(driver, sizeof(Extension), &n, type, 0, FALSE, &d), STATUS_SUCCESS);
  *Ext(d) = {kind, object};
  d->Flags |= DO_DIRECT_IO;
  d->Flags &= ~DO_DEVICE_INITIALIZING;
  return d;
}

void Link(const std::u16string& link, const std::u16string& target) {
  UNICODE_STRING l = vyk::kernel::test::us(link), t = vyk::kernel::test::us(target);
  ASSERT_EQ(IoCreateSymbolicLink(&l, &t), STATUS_SUCCESS);
}

void Unlink(const std::u16string& link) {
  UNICODE_STRING l = vyk::kernel::test::us(link);
  IoDeleteSymbolicLink(&l);
}

DriverParameters TestParameters() {
  DriverParameters p{};
  p.SystemDriveLetter = 'C';
  std::memcpy(p.KeyText, "control-test", 12);
  const std::u16string run = u"T:\\vyk.dat";
  std::memcpy(p.RunParameterPath, run.data(), run.size() * 2);
  p.Signature = kRecordSignature;
  return p;
}

}  // namespace

vyk::kernel::storage::FaultPlan UnflushedPlan() {
  vyk::kernel::storage::FaultPlan plan;
  plan.track_unflushed = true;
  return plan;
}

std::vector<uint8_t> Pattern(uint8_t seed, ULONG sectors, ULONG first_sector) {
  std::vector<uint8_t> data(sectors * 512);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(seed * 31 + (first_sector + i / 512) * 7 + i % 251);
  return data;
}

void ControlTest::SetUp() {
  KernelTest::SetUp();
  g_test = this;
  image_ = dir_ / "disk.img";
  files_dir_ = dir_ / "files";
  g_files_dir = files_dir_;
  std::filesystem::create_directories(files_dir_);
  image_fd_ = ::open(image_.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(image_fd_, 0);
  // Recognisable content everywhere, so that any stray redirection shows.
  const std::vector<uint8_t> fill = Pattern(1, kImageBytes / 512);
  ASSERT_EQ(::pwrite(image_fd_, fill.data(), fill.size(), 0), static_cast<ssize_t>(fill.size()));
  disk_ = std::make_unique<vyk::kernel::storage::DiskImage>(image_, false);
  ASSERT_EQ(disk_->status(), STATUS_SUCCESS);
  disk_->set_faults(UnflushedPlan());
  g_disk = disk_.get();
  g_disk_files.clear();

  mount_manager_ = std::make_unique<vyk::kernel::storage::MountManager>(rt());
  ASSERT_EQ(rt().load_driver(u"VykTestDevs", TestEntry, &test_driver_), STATUS_SUCCESS);
  files_device_ = MakeDevice(test_driver_, u"\\Device\\VykTestFiles", Kind::Files, nullptr,
                             FILE_DEVICE_DISK_FILE_SYSTEM);
  Link(u"\\??\\T:", u"\\Device\\VykTestFiles");
  fake_fs_.device = MakeDevice(test_driver_, u"\\Device\\VykTestFs", Kind::Fs, &fake_fs_,
                               FILE_DEVICE_DISK_FILE_SYSTEM);
  load_our_driver();
}

void ControlTest::load_our_driver() {
  // The driver reads its "Parameters" value at entry.
  const DriverParameters params = TestParameters();
  bool created = false;
  int64_t key = 0;
  ASSERT_EQ(rt().registry().open_key(
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VykSystem", true,
                &created, &key),
            STATUS_SUCCESS);
  ASSERT_EQ(rt().registry().set_value(key, kParametersValueName, 3 /* REG_BINARY */, &params,
                                      sizeof params),
            STATUS_SUCCESS);
  ASSERT_EQ(rt().load_driver(kServiceName, DriverEntry, &driver_), STATUS_SUCCESS);
  ASSERT_NE(g_Driver.ControlDevice, nullptr);
}

TestVolume& ControlTest::add_volume(char letter, uint64_t offset, uint64_t length) {
  auto v = std::make_unique<TestVolume>();
  v->name = u"\\Device\\VykTestVolume" + vyk::u16(std::to_string(volumes_.size() + 1));
  v->letter = letter;
  v->offset = offset;
  v->length = length;
  // First half of the clusters in use.
  v->bitmap.assign(length / 4096 / 8, 0);
  for (size_t i = 0; i < v->bitmap.size() / 2; ++i) v->bitmap[i] = 0xFF;
  // An NTFS boot sector's name, for the geometry queries.
  ::pwrite(image_fd_, "\xEB\x52\x90NTFS    ", 11, static_cast<off_t>(offset));
  v->device = MakeDevice(test_driver_, v->name, Kind::Volume, v.get(), FILE_DEVICE_DISK);
  Link(u"\\??\\" + std::u16string(1, static_cast<char16_t>(letter)) + u":", v->name);
  attach(*v, volumes_.empty());
  volumes_.push_back(std::move(v));
  return *volumes_.back();
}

void ControlTest::attach(TestVolume& v, bool system) {
  EXPECT_EQ(MC_AddDevice(driver_, v.device), STATUS_SUCCESS);
  v.filter = v.device->AttachedDevice;
  ASSERT_NE(v.filter, nullptr);
  if (!system) return;
  VolumeState* s = StateOf(v.filter);
  s->Kind = kKindSystemVolume;
  s->DriveLetterIndex = static_cast<ULONG>(v.letter - 'A');
  RtlAppendUnicodeToString(&s->LinkName, u"\\??\\C:");
  s->VolumeSize = v.length;
  s->BytesPerSector = 512;
  s->SectorsPerCluster = 8;
  s->Phase = kPhaseReady;
  g_Driver.SystemVolumeFilter = v.filter;
}

void ControlTest::place_on_disk(const std::string& name, uint64_t offset, uint64_t bytes) {
  g_disk_files[name] = {offset, bytes};
}

void ControlTest::power_cut() {
  disk_->power_cut();
  disk_->drain();
  rt().completion_pool().drain();
}

void ControlTest::restart_driver() {
  unload_our_driver();
  disk_->set_faults(UnflushedPlan());
  load_our_driver();
  for (size_t i = 0; i < volumes_.size(); ++i) attach(*volumes_[i], i == 0);
}

NTSTATUS ControlTest::shutdown() {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, g_Driver.ControlDevice, nullptr, 0,
                                          nullptr, &event, &iosb);
  NTSTATUS st = IoCallDriver(g_Driver.ControlDevice, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  return st;
}

NTSTATUS ControlTest::flush(PDEVICE_OBJECT device) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr, &event,
                                          &iosb);
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  return st;
}

std::vector<ULONG> ControlTest::logged_codes() const {
  std::vector<ULONG> codes;
  for (const auto& rec : vyk::kernel::read_error_log(dir_ / "log" / "errorlog.bin")) {
    IO_ERROR_LOG_PACKET p;
    std::memcpy(&p, rec.data(), std::min(rec.size(), sizeof p));
    codes.push_back(static_cast<ULONG>(p.ErrorCode));
  }
  return codes;
}

void ControlTest::protect_system_volume(ULONG free_first, ULONG free_last, bool cache_file) {
  VolumeState* s = StateOf(g_Driver.SystemVolumeFilter);
  RE_InitLists(s);
  ASSERT_TRUE(RE_AppendRun(&s->FreeRunList, free_first, free_last));
  s->FreeSectors = s->TotalRedirectSectors = free_last - free_first + 1;
  s->CacheMode = cache_file ? kCacheFile : kCacheFreeSpace;
  s->Phase = kPhaseReady;
  s->ProtectionState = kProtectedSinceStart;
}

void ControlTest::mount_fake_fs(PDEVICE_OBJECT device) {
  fake_fs_.mounted_on = device;
  device->Vpb->DeviceObject = fake_fs_.device;
  device->Vpb->Flags |= VPB_MOUNTED;
}

void ControlTest::unload_our_driver() {
  if (!driver_) return;
  if (fake_fs_.mounted_on) fake_fs_.mounted_on->Vpb->Flags &= ~VPB_MOUNTED;
  fake_fs_.busy = false;
  if (g_Driver.VirtualPartitionDevice) VP_Dismount(g_Driver.VirtualPartitionDevice, true);
  if (g_Driver.DirectVolumeDevice) SP_Dismount(g_Driver.DirectVolumeDevice);
  rt().completion_pool().drain();
  disk_->drain();
  for (auto& v : volumes_) {
    if (!v->filter) continue;
    VolumeState* s = StateOf(v->filter);
    if (s->Kind == kKindOtherVolume) EPSP_Release(s);
    MC_StopWorker(s);  // the cache holder of a protected system volume
    RE_FreeLists(s);
    if (g_Driver.SystemVolumeFilter == v->filter) g_Driver.SystemVolumeFilter = nullptr;
    IoDetachDevice(s->LowerDevice);
    MC_FreeVolumeState(s);
    IoDeleteDevice(v->filter);
    v->filter = nullptr;
  }
  rt().unload_driver(driver_);
  driver_ = nullptr;
}

void ControlTest::TearDown() {
  if (disk_) unload_our_driver();
  for (auto& v : volumes_) IoDeleteDevice(v->device);
  Unlink(u"\\??\\T:");
  for (char c : {'C', 'D', 'E'})
    Unlink(u"\\??\\" + std::u16string(1, static_cast<char16_t>(c)) + u":");
  if (fake_fs_.device) IoDeleteDevice(fake_fs_.device);
  if (files_device_) IoDeleteDevice(files_device_);
  if (test_driver_) rt().unload_driver(test_driver_);
  mount_manager_.reset();
  if (disk_) disk_->drain();
  disk_.reset();
  g_disk = nullptr;
  g_disk_files.clear();
  if (image_fd_ >= 0) ::close(image_fd_);
  g_test = nullptr;
  KernelTest::TearDown();
}

NTSTATUS ControlTest::control(ULONG code, void* in, ULONG in_len, void* out, ULONG out_len,
                              ULONG_PTR* info) {
  ULONG_PTR local = 0;
  return sync_ioctl(g_Driver.ControlDevice, code, in, in_len, out, out_len, info ? info : &local);
}

NTSTATUS ControlTest::read(PDEVICE_OBJECT device, uint64_t offset, ULONG length,
                           std::vector<uint8_t>* out) {
  out->assign(length, 0);
  ULONG_PTR info = 0;
  NTSTATUS st =
      sync_rw(device, IRP_MJ_READ, out->data(), length, static_cast<int64_t>(offset), &info);
  if (NT_SUCCESS(st)) out->resize(info);
  return st;
}

NTSTATUS ControlTest::write(PDEVICE_OBJECT device, uint64_t offset,
                            const std::vector<uint8_t>& data) {
  std::vector<uint8_t> copy = data;
  return sync_rw(device, IRP_MJ_WRITE, copy.data(), static_cast<ULONG>(copy.size()),
                 static_cast<int64_t>(offset));
}

PDEVICE_OBJECT ControlTest::device_of(const std::u16string& name) {
  PDEVICE_OBJECT d = vyk::kernel::storage::reference_device_by_name(name);
  if (d) ObDereferenceObject(d);
  return d;
}

std::vector<uint8_t> ControlTest::image_bytes(uint64_t offset, size_t length) const {
  std::vector<uint8_t> data(length);
  EXPECT_EQ(::pread(image_fd_, data.data(), length, static_cast<off_t>(offset)),
            static_cast<ssize_t>(length));
  return data;
}

}  // namespace vyksystem::test
