#include "platform/kernel/storage/tests/storage_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/base/utf.h"
#include "tests/support/tools.h"

namespace vyk::kernel::storage::test {

namespace {

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct FilterExt {
  uint32_t magic;
  PDEVICE_OBJECT lower;
};
constexpr uint32_t kFilterMagic = 0x544C4946;

NTSTATUS pass_down(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS volume_filter_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* x = static_cast<FilterExt*>(device->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MajorFunction) {
    case IRP_MJ_PNP: {
      const UCHAR minor = s->MinorFunction;
      if (minor == IRP_MN_DEVICE_USAGE_NOTIFICATION)
        filter_log().add("usage " + std::to_string(s->Parameters.UsageNotification.InPath));
      else
        filter_log().add("pnp " + std::to_string(minor));
      if (minor == IRP_MN_REMOVE_DEVICE) {
        PDEVICE_OBJECT lower = x->lower;
        NTSTATUS st = pass_down(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return st;
      }
      return pass_down(x->lower, irp);
    }
    case IRP_MJ_POWER:
      filter_log().add("power " + std::to_string(s->Parameters.Power.State.DeviceState));
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return PoCallDriver(x->lower, irp);
    case IRP_MJ_FLUSH_BUFFERS:
      filter_log().add("flush");
      return pass_down(x->lower, irp);
    default:
      return pass_down(x->lower, irp);
  }
}

NTSTATUS volume_filter_add(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  char ch[16];
  std::snprintf(ch, sizeof ch, "0x%x", pdo->Characteristics & FILE_REMOVABLE_MEDIA);
  filter_log().add("add " + vyk::u8(object_name(pdo)) + " " + ch);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st =
      IoCreateDevice(driver, sizeof(FilterExt), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(st)) return st;
  auto* x = static_cast<FilterExt*>(device->DeviceExtension);
  x->magic = kFilterMagic;
  x->lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT g_drop = nullptr;

NTSTATUS drop_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* x = static_cast<FilterExt*>(device->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_WRITE) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = s->Parameters.Write.Length;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  return pass_down(x->lower, irp);
}

}  // namespace

bool make_image(const std::filesystem::path& image, uint64_t size_mib, const std::string& script) {
  int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size_mib * kMiB)) == 0;
  ::close(fd);
  if (!sized) return false;
  std::string cmd = "printf 'label: dos\\nlabel-id: 0x1234abcd\\n" + script +
                    "' | sfdisk --quiet --no-reread --no-tell-kernel " + image.string() +
                    " >/dev/null 2>&1";
  return run(cmd);
}

bool format_ntfs(const std::filesystem::path& image, uint64_t offset, uint64_t length) {
  const std::string part = image.string() + ".part";
  const bool ok = vyk::test::make_ntfs_image(
                      part, length, "-p " + std::to_string(offset / 512) + " -H 255 -S 63") &&
                  run("dd if=" + part + " of=" + image.string() + " bs=1M seek=" +
                      std::to_string(offset / kMiB) + " conv=notrunc,sparse status=none");
  std::remove(part.c_str());
  return ok;
}

std::vector<uint8_t> read_image(const std::filesystem::path& image, uint64_t offset, size_t n) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  return out;
}

void set_upper_filters(Runtime& rt, const std::vector<std::u16string>& names) {
  std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
  key += kVolumeClassKey;
  int64_t id = 0;
  ASSERT_EQ(rt.registry().open_key(key, true, nullptr, &id), STATUS_SUCCESS);
  std::vector<uint8_t> data;
  for (const auto& n : names) {
    for (char16_t c : n)
      data.push_back(static_cast<uint8_t>(c)), data.push_back(static_cast<uint8_t>(c >> 8));
    data.push_back(0), data.push_back(0);
  }
  data.push_back(0), data.push_back(0);
  ASSERT_EQ(rt.registry().set_value(id, u"UpperFilters", REG_MULTI_SZ, data.data(), data.size()),
            STATUS_SUCCESS);
}

FilterLog& filter_log() {
  static FilterLog log;
  return log;
}

NTSTATUS VolumeFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = volume_filter_dispatch;
  driver->DriverExtension->AddDevice = volume_filter_add;
  return STATUS_SUCCESS;
}

NTSTATUS DropWritesEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = drop_dispatch;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st =
      IoCreateDevice(driver, sizeof(FilterExt), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(st)) return st;
  auto* x = static_cast<FilterExt*>(device->DeviceExtension);
  x->magic = kFilterMagic;
  UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\Harddisk0\\Partition0");
  st = IoAttachDevice(device, &target, &x->lower);
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(device);
    return st;
  }
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  g_drop = device;
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT& drop_filter_device() { return g_drop; }

void delete_drop_filter() {
  if (!g_drop) return;
  IoDetachDevice(static_cast<FilterExt*>(g_drop->DeviceExtension)->lower);
  IoDeleteDevice(g_drop);
  g_drop = nullptr;
}

void StorageTest::SetUp() {
  KernelTest::SetUp();
  filter_log().take();
  image_ = dir_ / "disk0.img";
  ASSERT_TRUE(
      make_image(image_, 24, "start=2048, size=16384, type=7, bootable\\nstart=18432, type=c\\n"));
}

void StorageTest::TearDown() {
  delete_drop_filter();
  KernelTest::TearDown();
}

NTSTATUS rw(PDEVICE_OBJECT device, bool write, void* buffer, ULONG length, int64_t offset,
            ULONG_PTR* information) {
  return vyk::kernel::test::sync_rw(device, write ? IRP_MJ_WRITE : IRP_MJ_READ, buffer, length,
                                    offset, information);
}

NTSTATUS ioctl(PDEVICE_OBJECT device, ULONG code, const void* in, ULONG in_length, void* out,
               ULONG out_length, ULONG_PTR* information) {
  return vyk::kernel::test::sync_ioctl(device, code, const_cast<void*>(in), in_length, out,
                                       out_length, information);
}

PDEVICE_OBJECT top_of(const std::u16string& name) {
  PDEVICE_OBJECT d = reference_device_by_name(name);
  if (!d) return nullptr;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(d);
  ObDereferenceObject(d);
  return top;
}

}  // namespace vyk::kernel::storage::test
