#include "platform/kernel/storage/block_adapter.h"

#include "platform/kernel/internal.h"

namespace vyk::kernel::storage {

DeviceBlockDevice::DeviceBlockDevice(PDEVICE_OBJECT device)
    : top_(IoGetAttachedDeviceReference(device)) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  GET_LENGTH_INFORMATION li{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_LENGTH_INFO, top_, nullptr, 0, &li,
                                           sizeof li, FALSE, &event, &iosb);
  status_ = irp ? detail::call_and_wait(top_, irp, &event, &iosb) : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status_)) size_ = static_cast<uint64_t>(li.Length.QuadPart);
}

DeviceBlockDevice::~DeviceBlockDevice() { ObDereferenceObject(top_); }

NTSTATUS DeviceBlockDevice::transfer(UCHAR major, uint64_t offset, void* buffer, size_t length) {
  if (offset % 512 || length % 512 || offset > size_ || length > size_ - offset)
    return STATUS_INVALID_PARAMETER;
  // One request carries at most 1 MiB, as the volume paths of Windows split them.
  constexpr size_t kChunk = 1 << 20;
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t done = 0; done < length;) {
    const ULONG n = static_cast<ULONG>(std::min(kChunk, length - done));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER off;
    off.QuadPart = static_cast<int64_t>(offset + done);
    PIRP irp = IoBuildSynchronousFsdRequest(major, top_, p + done, n, &off, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st = detail::call_and_wait(top_, irp, &event, &iosb);
    if (!NT_SUCCESS(st)) return st;
    if (iosb.Information != n) return STATUS_DEVICE_DATA_ERROR;
    done += n;
  }
  return STATUS_SUCCESS;
}

NTSTATUS DeviceBlockDevice::read(uint64_t offset, std::span<uint8_t> out) {
  return transfer(IRP_MJ_READ, offset, out.data(), out.size());
}

NTSTATUS DeviceBlockDevice::write(uint64_t offset, std::span<const uint8_t> data) {
  return transfer(IRP_MJ_WRITE, offset, const_cast<uint8_t*>(data.data()), data.size());
}

}  // namespace vyk::kernel::storage
