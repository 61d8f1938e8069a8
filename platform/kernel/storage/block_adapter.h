// A volume (or any disk device) as a BlockDevice for the file-system readers:
// every call is a synchronous read or write request to the top of the
// device's stack, so whatever is attached there (the virtualization filter)
// sees it. Calls must come from PASSIVE_LEVEL threads.
#pragma once
#include "platform/kernel/fs/block_device.h"
#include "platform/kernel/ntddk.h"

namespace vyk::kernel::storage {

class DeviceBlockDevice : public vyk::kfs::BlockDevice {
 public:
  // Holds a reference to the top of device's stack; the size comes from
  // IOCTL_DISK_GET_LENGTH_INFO (status() tells whether that worked).
  explicit DeviceBlockDevice(PDEVICE_OBJECT device);
  ~DeviceBlockDevice() override;
  DeviceBlockDevice(const DeviceBlockDevice&) = delete;
  DeviceBlockDevice& operator=(const DeviceBlockDevice&) = delete;

  NTSTATUS status() const { return status_; }
  NTSTATUS read(uint64_t offset, std::span<uint8_t> out) override;
  NTSTATUS write(uint64_t offset, std::span<const uint8_t> data) override;
  uint64_t size() const override { return size_; }
  uint32_t sector_size() const override { return 512; }

 private:
  NTSTATUS transfer(UCHAR major, uint64_t offset, void* buffer, size_t length);

  PDEVICE_OBJECT top_ = nullptr;
  uint64_t size_ = 0;
  NTSTATUS status_ = STATUS_SUCCESS;
};

}  // namespace vyk::kernel::storage
