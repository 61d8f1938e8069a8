#include "drivers/vyksystem/tests/machine_fixture.h"

#include <cstring>
#include <fstream>

#include "platform/kernel/storage/disk_image.h"

namespace vyksystem::test {

using namespace vyk::kernel;
using namespace vyk::kernel::storage;

namespace {

constexpr char16_t kServiceKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VykSystem";
constexpr char16_t kClassKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-"
    u"08002BE2092F}";

ToyFileSystem* g_fs = nullptr;

std::u16string Upper(const UNICODE_STRING& s) {
  std::u16string out(s.Buffer, s.Length / 2);
  for (char16_t& c : out) c = RtlUpcaseUnicodeChar(c);
  return out;
}

void SetValue(RegistryBackend& reg, std::u16string_view key, std::u16string_view name, ULONG type,
              const void* data, size_t size) {
  int64_t id = 0;
  bool created = false;
  ASSERT_EQ(reg.open_key(key, true, &created, &id), STATUS_SUCCESS);
  ASSERT_EQ(reg.set_value(id, name, type, data, size), STATUS_SUCCESS);
}

void NoUnload(PDRIVER_OBJECT) {}

NTSTATUS ToyEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

}  // namespace

void ToyFileSystem::start(Runtime& rt) {
  g_fs = this;
  ASSERT_EQ(rt.load_driver(u"ToyFs", ToyEntry, &driver_), STATUS_SUCCESS);
  for (PDRIVER_DISPATCH& f : driver_->MajorFunction) f = Dispatch;
  driver_->DriverUnload = NoUnload;
  ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device_),
            STATUS_SUCCESS);
  device_->Flags |= DO_BUFFERED_IO;
  device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

void ToyFileSystem::mount(PDEVICE_OBJECT volume_pdo) {
  volume_pdo->Vpb->DeviceObject = device_;
  volume_pdo->Vpb->Flags |= VPB_MOUNTED;
  mounted_on_ = volume_pdo;
}

void ToyFileSystem::stop(Runtime& rt, bool volume_gone) {
  if (mounted_on_ && !volume_gone) {
    mounted_on_->Vpb->Flags &= ~VPB_MOUNTED;
    mounted_on_->Vpb->DeviceObject = nullptr;
  }
  mounted_on_ = nullptr;
  if (device_) IoDeleteDevice(device_);
  device_ = nullptr;
  if (driver_) rt.unload_driver(driver_);
  driver_ = nullptr;
  g_fs = nullptr;
}

NTSTATUS ToyFileSystem::Dispatch(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS st = g_fs ? g_fs->handle(irp) : STATUS_DEVICE_NOT_READY;
  if (st != STATUS_SUCCESS) irp->IoStatus.Information = 0;
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS ToyFileSystem::handle(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const std::u16string name = s->FileObject ? Upper(s->FileObject->FileName) : std::u16string();
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE: {
      if (!ready) return STATUS_DEVICE_NOT_READY;
      const bool want_dir = (s->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0;
      if (name.empty()) return STATUS_SUCCESS;  // the volume itself
      if (directories.count(name)) return want_dir ? STATUS_SUCCESS : STATUS_FILE_IS_A_DIRECTORY;
      if (files.count(name)) return want_dir ? STATUS_NOT_A_DIRECTORY : STATUS_SUCCESS;
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    case IRP_MJ_QUERY_INFORMATION: {
      auto it = files.find(name);
      if (it == files.end() ||
          s->Parameters.QueryFile.FileInformationClass != FileStandardInformation)
        return STATUS_INVALID_PARAMETER;
      FILE_STANDARD_INFORMATION info{};
      info.EndOfFile.QuadPart = static_cast<LONGLONG>(it->second.size());
      info.AllocationSize = info.EndOfFile;
      info.NumberOfLinks = 1;
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &info, sizeof info);
      irp->IoStatus.Information = sizeof info;
      return STATUS_SUCCESS;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      auto it = files.find(name);
      if (it == files.end()) return STATUS_INVALID_DEVICE_REQUEST;
      const uint64_t offset = static_cast<uint64_t>(s->Parameters.Read.ByteOffset.QuadPart);
      const ULONG length = s->Parameters.Read.Length;
      auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      std::vector<uint8_t>& data = it->second;
      if (s->MajorFunction == IRP_MJ_WRITE) {
        if (data.size() < offset + length) data.resize(offset + length);
        std::memcpy(data.data() + offset, buffer, length);
        irp->IoStatus.Information = length;
        return STATUS_SUCCESS;
      }
      if (offset >= data.size()) return STATUS_END_OF_FILE;
      const size_t n = std::min<size_t>(length, data.size() - offset);
      std::memcpy(buffer, data.data() + offset, n);
      irp->IoStatus.Information = n;
      return STATUS_SUCCESS;
    }
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
      auto it = files.find(name);
      auto at = first_cluster.find(name);
      if (s->Parameters.FileSystemControl.FsControlCode != FSCTL_GET_RETRIEVAL_POINTERS ||
          it == files.end() || at == first_cluster.end())
        return STATUS_INVALID_DEVICE_REQUEST;
      if (s->Parameters.FileSystemControl.OutputBufferLength < sizeof(RETRIEVAL_POINTERS_BUFFER))
        return STATUS_BUFFER_TOO_SMALL;
      RETRIEVAL_POINTERS_BUFFER out{};
      out.ExtentCount = 1;
      out.Extents[0].NextVcn.QuadPart = static_cast<LONGLONG>((it->second.size() + 4095) / 4096);
      out.Extents[0].Lcn.QuadPart = at->second;
      std::memcpy(irp->UserBuffer, &out, sizeof out);
      irp->IoStatus.Information = sizeof out;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_SUCCESS;
  }
}

void DriverTest::TearDown() {
  if (machine_) shut_down();
  KernelTest::TearDown();
}

std::filesystem::path DriverTest::make_disk(const std::string& name, uint64_t bytes,
                                            const std::vector<Partition>& parts) {
  const std::filesystem::path path = dir_ / name;
  std::vector<uint8_t> sector0(512, 0);
  MbrTable table;
  table.signature = 0x1234ABCD;
  uint32_t number = 1;
  for (const Partition& p : parts)
    table.partitions.push_back({number++, p.type, p.boot, p.start, p.sectors});
  write_mbr(sector0.data(), table);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sector0.data()), 512);
  }
  std::filesystem::resize_file(path, bytes);
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const Partition& p : parts) {
    uint8_t boot[512] = {};
    std::memcpy(boot + 3, "NTFS    ", 8);
    boot[11] = 0x00;
    boot[12] = 0x02;  // 512 bytes per sector
    boot[13] = 8;     // sectors per cluster
    const uint64_t total = p.sectors - 1;
    std::memcpy(boot + 40, &total, 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    io.seekp(static_cast<std::streamoff>(p.start * 512));
    io.write(reinterpret_cast<const char*>(boot), 512);
  }
  return path;
}

DriverParameters DriverTest::default_parameters() {
  DriverParameters p{};
  p.SystemDriveLetter = 'C';
  p.BootDiskNumber = 0;
  std::memcpy(p.KeyText, "Fifteen-chars-k", 15);
  const std::u16string run = u"C:\\vyk.dat";
  std::memcpy(p.RunParameterPath, run.data(), run.size() * 2);
  const std::u16string cache = u"C:\\cache.dat";
  std::memcpy(p.CachePath, cache.data(), cache.size() * 2);
  const std::u16string name = u"\\Device\\HarddiskVolume1";
  std::memcpy(p.SystemVolumeName, name.data(), name.size() * 2);
  p.Signature = kRecordSignature;
  return p;
}

void DriverTest::set_parameters_value(const void* data, size_t size) {
  SetValue(rt().registry(), kServiceKey, kParametersValueName, REG_BINARY, data, size);
}

void DriverTest::register_filter() {
  const std::u16string filters(u"VykSystem\0\0", 11);
  SetValue(rt().registry(), kClassKey, u"UpperFilters", REG_MULTI_SZ, filters.data(),
           filters.size() * 2);
}

void DriverTest::put_run_parameter(const RunParameter& record, const DriverParameters& p) {
  const auto sealed = SealRunParameter(record, CipherKeyFromText(p.KeyText));
  std::vector<uint8_t> file(sealed.begin(), sealed.end());
  file.resize(4096, 0);  // the service's file is longer than the record
  fs_.files[u"\\VYK.DAT"] = file;
  fs_.files[u"\\CACHE.DAT"] = std::vector<uint8_t>(1 << 20, 0);
  fs_.first_cluster[u"\\CACHE.DAT"] = 200;
}

void DriverTest::boot(std::vector<DiskOptions> disks) {
  if (disks.empty()) {
    system_disk_ = make_disk("system.img", 16ull << 20, {Partition{7, true, 2048, 16384}});
    disks.push_back({system_disk_});
  }
  register_filter();
  BootOptions options;
  options.disks = std::move(disks);
  ServiceEntry driver;
  driver.name = u"VykSystem";
  driver.entry = DriverEntry;
  options.drivers.push_back(driver);
  options.system_root_round = -1;
  fs_.start(rt());
  machine_ = std::make_unique<Machine>(rt(), std::move(options));
  ASSERT_EQ(machine_->boot(), STATUS_SUCCESS);
  driver_loaded_ = true;
  driver_ = vyksystem::g_Driver.DriverObject;
  if (const VolumeInfo* v = machine_->storage().volume(1)) fs_.mount(v->pdo);
}

void DriverTest::finish_boot() {
  ASSERT_TRUE(machine_->make_system_root_available());
  machine_->run_reinit_round();
}

void DriverTest::shut_down() {
  const VolumeInfo* first = machine_->storage().volume(1);
  fs_.stop(rt(), !first || first->removed);
  for (const VolumeInfo& v : machine_->storage().volumes()) {
    if (!v.removed) {
      EXPECT_EQ(machine_->storage().remove_volume(v.number), STATUS_SUCCESS);
    }
  }
  if (driver_loaded_ && driver_) {
    EXPECT_EQ(rt().unload_driver(driver_), STATUS_SUCCESS);
  }
  driver_loaded_ = false;
  machine_.reset();
}

std::vector<LogEntry> DriverTest::error_log() const {
  std::vector<LogEntry> out;
  for (const auto& rec : read_error_log(dir_ / "log" / "errorlog.bin")) {
    IO_ERROR_LOG_PACKET p;
    std::memcpy(&p, rec.data(), sizeof p);
    EXPECT_EQ(rec.size(), sizeof p);
    out.push_back({static_cast<ULONG>(p.ErrorCode), p.FinalStatus});
  }
  return out;
}

}  // namespace vyksystem::test
