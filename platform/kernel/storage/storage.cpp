#include "platform/kernel/storage/storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/storage/records.h"

namespace vyk::kernel::storage {

const char16_t kVolumeClassKey[] = u"{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

namespace {

constexpr uint32_t kExtMagic = 0x4B534456;  // "VDSK"
enum class Kind : uint32_t { Disk = 1, Partition = 2, Volume = 3 };

struct DiskEntry {
  DiskInfo info;
  std::unique_ptr<DiskImage> image;
  MbrTable table;  // guarded by StorageStack::Impl::mu
  std::vector<std::u16string> links;
};

}  // namespace

struct StorageStack::Impl {
  Runtime& rt;
  PDRIVER_OBJECT disk_driver = nullptr;
  PDRIVER_OBJECT volume_driver = nullptr;
  // Guards the tables below and the mutable fields of their entries; held
  // only for short steps, never across a request.
  mutable std::mutex mu;
  std::vector<std::unique_ptr<DiskEntry>> disks;  // append only
  std::vector<std::unique_ptr<VolumeInfo>> vols;  // append only
  std::vector<std::u16string> volume_links;       // created by this stack
  explicit Impl(Runtime& r) : rt(r) {}
};

namespace {

struct Ext {
  uint32_t magic;
  Kind kind;
  StorageStack::Impl* stack;
  DiskEntry* disk;
  VolumeInfo* volume;  // partitions and volumes
  uint32_t partition;  // 0 for the disk
  uint64_t offset;     // of the first byte on the disk
  uint64_t length;
};

Ext* ext_of(PDEVICE_OBJECT d) {
  auto* x = static_cast<Ext*>(d->DeviceExtension);
  return x && x->magic == kExtMagic ? x : nullptr;
}

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

void trace(const std::string& s) { detail::trace_write("storage: " + s + "\n"); }

// The machine's own settings (vyk-machine, tests).
constexpr char16_t kMachineSettingsKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\VykMachine";

bool recognized(uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x42:
      return true;
    default:
      return false;
  }
}

void* irp_buffer(PIRP irp) {
  if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  if (irp->AssociatedIrp.SystemBuffer) return irp->AssociatedIrp.SystemBuffer;
  return irp->UserBuffer;
}

DISK_GEOMETRY geometry(const DiskEntry& d) {
  DISK_GEOMETRY g{};
  g.MediaType = d.info.removable ? RemovableMedia : FixedMedia;
  g.TracksPerCylinder = 255;
  g.SectorsPerTrack = 63;
  g.BytesPerSector = kSectorSize;
  g.Cylinders.QuadPart = static_cast<int64_t>(d.info.size / (255ull * 63 * kSectorSize));
  return g;
}

PARTITION_INFORMATION partition_info(const Ext& x, const MbrPartition* p) {
  PARTITION_INFORMATION pi{};
  pi.StartingOffset.QuadPart = static_cast<int64_t>(x.offset);
  pi.PartitionLength.QuadPart = static_cast<int64_t>(x.length);
  if (p) {
    pi.HiddenSectors = static_cast<ULONG>(p->start_lba);
    pi.PartitionNumber = p->number;
    pi.PartitionType = p->type;
    pi.BootIndicator = p->boot;
    pi.RecognizedPartition = recognized(p->type);
  }
  return pi;
}

PARTITION_INFORMATION_EX partition_info_ex(const Ext& x, const MbrPartition* p) {
  PARTITION_INFORMATION_EX pi{};
  pi.PartitionStyle = PARTITION_STYLE_MBR;
  pi.StartingOffset.QuadPart = static_cast<int64_t>(x.offset);
  pi.PartitionLength.QuadPart = static_cast<int64_t>(x.length);
  if (p) {
    pi.PartitionNumber = p->number;
    pi.Mbr.PartitionType = p->type;
    pi.Mbr.BootIndicator = p->boot;
    pi.Mbr.RecognizedPartition = recognized(p->type);
    pi.Mbr.HiddenSectors = static_cast<ULONG>(p->start_lba);
  }
  return pi;
}

// The table entry of a partition or volume (mu held).
MbrPartition* table_entry(Ext& x) {
  for (auto& p : x.disk->table.partitions)
    if (p.number == x.partition) return &p;
  return nullptr;
}

// Writes the in-memory table to sector 0 (mu held).
NTSTATUS write_table(DiskEntry& d) {
  uint8_t s0[kSectorSize];
  uint32_t moved = 0;
  NTSTATUS st = d.image->transfer(false, 0, s0, kSectorSize, &moved);
  if (!NT_SUCCESS(st)) return st;
  write_mbr(s0, d.table);
  st = d.image->transfer(true, 0, s0, kSectorSize, &moved);
  if (NT_SUCCESS(st)) st = d.image->flush();
  return st;
}

// Answers a fixed-size record: STATUS_BUFFER_TOO_SMALL when it does not fit.
template <typename T>
NTSTATUS answer(PIRP irp, ULONG out_len, const T& record) {
  if (out_len < sizeof(T)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &record, sizeof(T));
  return complete(irp, STATUS_SUCCESS, sizeof(T));
}

// {USHORT length; bytes}: the mount-device answer form.
NTSTATUS answer_counted(PIRP irp, ULONG out_len, const void* data, size_t bytes) {
  auto* out = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (out_len < 4) return complete(irp, STATUS_INVALID_PARAMETER);
  le16(out, static_cast<uint16_t>(bytes));
  if (out_len < 2 + bytes) return complete(irp, STATUS_BUFFER_OVERFLOW, 4);
  std::memcpy(out + 2, data, bytes);
  return complete(irp, STATUS_SUCCESS, 2 + bytes);
}

// The device descriptor of a disk image: this stack's vendor and product,
// and the disk's signature as its serial number, so that each machine's
// disk names it as a physical disk's serial does.
NTSTATUS device_descriptor(uint32_t signature, PIRP irp, ULONG in_len, ULONG out_len) {
  namespace sd = storage_device_descriptor;
  auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (in_len < 8) return complete(irp, STATUS_INVALID_PARAMETER);
  const uint32_t id = le32(buf), type = le32(buf + 4);
  if (id != StorageDeviceProperty) return complete(irp, STATUS_NOT_SUPPORTED);
  if (type == PropertyExistsQuery) return complete(irp, STATUS_SUCCESS);
  if (type != PropertyStandardQuery) return complete(irp, STATUS_INVALID_PARAMETER);
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", signature);
  std::vector<uint8_t> out(sd::kHeaderSize, 0);
  auto put = [&out](size_t field, std::string_view text) {
    le32(out.data() + field, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  };
  put(sd::kVendorIdOffset, "VYK");
  put(sd::kProductIdOffset, "DISK IMAGE");
  put(sd::kProductRevisionOffset, "1.0");
  put(sd::kSerialNumberOffset, serial);
  le32(out.data() + sd::kVersion, static_cast<uint32_t>(sd::kHeaderSize));
  le32(out.data() + sd::kSize, static_cast<uint32_t>(out.size()));
  out[sd::kDeviceType] = 0;  // direct-access device
  le32(out.data() + sd::kBusType, sd::kBusTypeSata);
  // Too small for the texts: the header, whose size field tells the caller
  // how much to ask for.
  size_t n = std::min<size_t>(out.size(), out_len);
  if (n < 8) return complete(irp, STATUS_INVALID_PARAMETER);
  std::memcpy(buf, out.data(), n);
  return complete(irp, STATUS_SUCCESS, n);
}

NTSTATUS layout(Ext& x, PIRP irp, ULONG out_len, bool extended) {
  std::vector<MbrPartition> parts;
  uint32_t signature;
  {
    std::lock_guard<std::mutex> lock(x.stack->mu);
    parts = x.disk->table.partitions;
    signature = x.disk->table.signature;
  }
  // MBR layouts are reported in groups of four entries, empty ones included.
  const size_t count = 4;
  std::vector<const MbrPartition*> slot(count, nullptr);
  for (const auto& p : parts)
    if (p.number >= 1 && p.number <= count) slot[p.number - 1] = &p;
  auto* out = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (!extended) {
    const size_t need =
        offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) + count * sizeof(PARTITION_INFORMATION);
    if (out_len < need) return complete(irp, STATUS_BUFFER_TOO_SMALL);
    le32(out, count);
    le32(out + 4, signature);
    for (size_t i = 0; i < count; ++i) {
      PARTITION_INFORMATION pi{};
      if (const MbrPartition* p = slot[i]) {
        Ext px{};
        px.offset = p->offset();
        px.length = p->length();
        pi = partition_info(px, p);
      }
      std::memcpy(out + 8 + i * sizeof pi, &pi, sizeof pi);
    }
    return complete(irp, STATUS_SUCCESS, need);
  }
  const size_t need = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                      count * sizeof(PARTITION_INFORMATION_EX);
  if (out_len < need) return complete(irp, STATUS_BUFFER_TOO_SMALL);
  std::memset(out, 0, need);
  auto* dl = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(out);
  dl->PartitionStyle = PARTITION_STYLE_MBR;
  dl->PartitionCount = count;
  dl->Mbr.Signature = signature;
  for (size_t i = 0; i < count; ++i) {
    PARTITION_INFORMATION_EX pi{};
    pi.PartitionStyle = PARTITION_STYLE_MBR;
    if (const MbrPartition* p = slot[i]) {
      Ext px{};
      px.offset = p->offset();
      px.length = p->length();
      pi = partition_info_ex(px, p);
    }
    std::memcpy(out + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + i * sizeof pi, &pi,
                sizeof pi);
  }
  return complete(irp, STATUS_SUCCESS, need);
}

// New partition entries for the disk: overlapping or out-of-range entries
// are refused. The devices of the running system keep their extents; the
// new layout is enumerated at the next boot.
NTSTATUS set_layout(Ext& x, std::vector<MbrPartition> parts, uint32_t signature) {
  if (parts.size() > 4) return STATUS_NOT_SUPPORTED;
  std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.start_lba < b.start_lba; });
  uint64_t end = 1;
  for (const auto& p : parts) {
    if (p.start_lba < end || (p.start_lba + p.sectors) * kSectorSize > x.disk->info.size ||
        p.start_lba + p.sectors > 0xFFFFFFFFull)
      return STATUS_INVALID_PARAMETER;
    end = p.start_lba + p.sectors;
  }
  std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.number < b.number; });
  std::lock_guard<std::mutex> lock(x.stack->mu);
  MbrTable old = x.disk->table;
  x.disk->table.partitions = std::move(parts);
  x.disk->table.signature = signature;
  NTSTATUS st = write_table(*x.disk);
  if (!NT_SUCCESS(st))
    x.disk->table = old;
  else
    x.disk->info.signature = signature;
  return st;
}

NTSTATUS device_control(PDEVICE_OBJECT, Ext& x, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in_len = s->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED || (!buf && (in_len || out_len)))
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  DiskEntry& d = *x.disk;
  const bool is_disk = x.kind == Kind::Disk;
  const bool is_volume = x.kind == Kind::Volume;
  MbrPartition entry{};
  bool has_entry = false;
  if (!is_disk) {
    std::lock_guard<std::mutex> lock(x.stack->mu);
    if (MbrPartition* p = table_entry(x)) {
      entry = *p;
      has_entry = true;
    }
  }
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES:
    case IOCTL_STORAGE_GET_MEDIA_TYPES:
      return answer(irp, out_len, geometry(d));
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
      DISK_GEOMETRY_EX g{};
      g.Geometry = geometry(d);
      g.DiskSize.QuadPart = static_cast<int64_t>(d.info.size);
      if (out_len < offsetof(DISK_GEOMETRY_EX, Data)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memcpy(buf, &g, offsetof(DISK_GEOMETRY_EX, Data));
      return complete(irp, STATUS_SUCCESS, offsetof(DISK_GEOMETRY_EX, Data));
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      GET_LENGTH_INFORMATION li{};
      li.Length.QuadPart = static_cast<int64_t>(x.length);
      return answer(irp, out_len, li);
    }
    case IOCTL_DISK_GET_PARTITION_INFO:
      return answer(irp, out_len, partition_info(x, has_entry ? &entry : nullptr));
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      return answer(irp, out_len, partition_info_ex(x, has_entry ? &entry : nullptr));
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
      return layout(x, irp, out_len, false);
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
      return layout(x, irp, out_len, true);
    case IOCTL_STORAGE_QUERY_PROPERTY: {
      uint32_t sig;
      {
        std::lock_guard<std::mutex> lock(x.stack->mu);
        sig = d.table.signature;
      }
      return device_descriptor(sig, irp, in_len, out_len);
    }
    case IOCTL_VYK_DEVICE_POWER_STATE: {
      // The machine's setting "SpunDownDisks" (bit n: disk n) stands in for
      // the disk's own power state, so tests can spin a disk down.
      ULONG on = 1;
      int64_t id = 0;
      RegistryBackend::Value v;
      Runtime& rt = x.stack->rt;
      if (NT_SUCCESS(rt.registry().open_key(kMachineSettingsKey, false, nullptr, &id)) &&
          NT_SUCCESS(rt.registry().query_value(id, u"SpunDownDisks", &v)) && v.data.size() >= 4) {
        const uint32_t mask = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 |
                              uint32_t(v.data[2]) << 16 | uint32_t(v.data[3]) << 24;
        if (d.info.number < 32 && (mask >> d.info.number & 1)) on = 0;
      }
      return answer(irp, out_len, on);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, static_cast<ULONG>(d.info.number), x.partition};
      return answer(irp, out_len, n);
    }
    case IOCTL_DISK_IS_WRITABLE:
      return complete(irp, d.image->read_only() ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
      if (out_len >= sizeof(ULONG)) {
        le32(buf, 0);  // media change count
        return complete(irp, STATUS_SUCCESS, sizeof(ULONG));
      }
      return complete(irp, STATUS_SUCCESS);
    case IOCTL_DISK_VERIFY: {
      if (in_len < sizeof(VERIFY_INFORMATION)) return complete(irp, STATUS_INVALID_PARAMETER);
      VERIFY_INFORMATION v;
      std::memcpy(&v, buf, sizeof v);
      if (v.StartingOffset.QuadPart < 0 ||
          static_cast<uint64_t>(v.StartingOffset.QuadPart) + v.Length > x.length)
        return complete(irp, STATUS_INVALID_PARAMETER);
      return complete(irp, STATUS_SUCCESS, v.Length);
    }
    case IOCTL_DISK_UPDATE_DRIVE_SIZE:
      if (!is_disk) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return answer(irp, out_len, geometry(d));
    case IOCTL_DISK_REASSIGN_BLOCKS:
      // An image has no bad blocks to move.
      if (in_len < 4) return complete(irp, STATUS_INVALID_PARAMETER);
      return complete(irp, d.image->read_only() ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
    case IOCTL_DISK_SET_PARTITION_INFO:
    case IOCTL_DISK_SET_PARTITION_INFO_EX: {
      if (is_disk) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      uint8_t type;
      if (code == IOCTL_DISK_SET_PARTITION_INFO) {
        if (in_len < 1) return complete(irp, STATUS_INVALID_PARAMETER);
        type = buf[0];
      } else {
        if (in_len < 5) return complete(irp, STATUS_INVALID_PARAMETER);
        if (le32(buf) != PARTITION_STYLE_MBR) return complete(irp, STATUS_NOT_SUPPORTED);
        type = buf[4];
      }
      if (type == 0) return complete(irp, STATUS_INVALID_PARAMETER);
      std::lock_guard<std::mutex> lock(x.stack->mu);
      MbrPartition* p = table_entry(x);
      if (!p) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      const uint8_t old = p->type;
      p->type = type;
      NTSTATUS st = write_table(d);
      if (!NT_SUCCESS(st))
        p->type = old;
      else if (x.volume)
        x.volume->type = type;
      return complete(irp, st);
    }
    case IOCTL_DISK_SET_DRIVE_LAYOUT: {
      if (!is_disk) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      if (in_len < 8) return complete(irp, STATUS_INVALID_PARAMETER);
      const uint32_t count = le32(buf);
      if (in_len < 8 + uint64_t{count} * sizeof(PARTITION_INFORMATION))
        return complete(irp, STATUS_INVALID_PARAMETER);
      std::vector<MbrPartition> parts;
      for (uint32_t i = 0; i < count; ++i) {
        PARTITION_INFORMATION pi;
        std::memcpy(&pi, buf + 8 + i * sizeof pi, sizeof pi);
        if (pi.PartitionType == 0) continue;
        if (pi.StartingOffset.QuadPart % kSectorSize || pi.PartitionLength.QuadPart % kSectorSize ||
            pi.StartingOffset.QuadPart <= 0 || pi.PartitionLength.QuadPart <= 0)
          return complete(irp, STATUS_INVALID_PARAMETER);
        parts.push_back({i + 1, pi.PartitionType, pi.BootIndicator != 0,
                         static_cast<uint64_t>(pi.StartingOffset.QuadPart) / kSectorSize,
                         static_cast<uint64_t>(pi.PartitionLength.QuadPart) / kSectorSize});
      }
      return complete(irp, set_layout(x, std::move(parts), le32(buf + 4)));
    }
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX: {
      if (!is_disk) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      constexpr size_t head = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
      if (in_len < head) return complete(irp, STATUS_INVALID_PARAMETER);
      DRIVE_LAYOUT_INFORMATION_EX dl;
      std::memcpy(&dl, buf, head);
      if (dl.PartitionStyle != PARTITION_STYLE_MBR) return complete(irp, STATUS_NOT_SUPPORTED);
      if (in_len < head + uint64_t{dl.PartitionCount} * sizeof(PARTITION_INFORMATION_EX))
        return complete(irp, STATUS_INVALID_PARAMETER);
      std::vector<MbrPartition> parts;
      for (uint32_t i = 0; i < dl.PartitionCount; ++i) {
        PARTITION_INFORMATION_EX pi;
        std::memcpy(&pi, buf + head + i * sizeof pi, sizeof pi);
        if (pi.Mbr.PartitionType == 0) continue;
        if (pi.StartingOffset.QuadPart % kSectorSize || pi.PartitionLength.QuadPart % kSectorSize ||
            pi.StartingOffset.QuadPart <= 0 || pi.PartitionLength.QuadPart <= 0)
          return complete(irp, STATUS_INVALID_PARAMETER);
        parts.push_back({i + 1, pi.Mbr.PartitionType, pi.Mbr.BootIndicator != 0,
                         static_cast<uint64_t>(pi.StartingOffset.QuadPart) / kSectorSize,
                         static_cast<uint64_t>(pi.PartitionLength.QuadPart) / kSectorSize});
      }
      return complete(irp, set_layout(x, std::move(parts), dl.Mbr.Signature));
    }
    case IOCTL_DISK_CREATE_DISK: {
      if (!is_disk) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      if (in_len < 8) return complete(irp, STATUS_INVALID_PARAMETER);
      if (le32(buf) != PARTITION_STYLE_MBR) return complete(irp, STATUS_NOT_SUPPORTED);
      return complete(irp, set_layout(x, {}, le32(buf + 4)));
    }
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
      if (!is_disk) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return complete(irp, set_layout(x, {}, 0));
    case IOCTL_DISK_GROW_PARTITION: {
      if (!is_disk) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      if (in_len < sizeof(DISK_GROW_PARTITION)) return complete(irp, STATUS_INVALID_PARAMETER);
      DISK_GROW_PARTITION g;
      std::memcpy(&g, buf, sizeof g);
      if (g.BytesToGrow.QuadPart % kSectorSize) return complete(irp, STATUS_INVALID_PARAMETER);
      std::vector<MbrPartition> parts;
      uint32_t sig;
      {
        std::lock_guard<std::mutex> lock(x.stack->mu);
        parts = d.table.partitions;
        sig = d.table.signature;
      }
      auto it = std::find_if(parts.begin(), parts.end(),
                             [&](auto& p) { return p.number == g.PartitionNumber; });
      if (it == parts.end()) return complete(irp, STATUS_INVALID_PARAMETER);
      const int64_t sectors =
          static_cast<int64_t>(it->sectors) + g.BytesToGrow.QuadPart / kSectorSize;
      if (sectors <= 0) return complete(irp, STATUS_INVALID_PARAMETER);
      it->sectors = static_cast<uint64_t>(sectors);
      return complete(irp, set_layout(x, std::move(parts), sig));
    }
    default:
      break;
  }
  if (is_volume) {
    VolumeInfo& v = *x.volume;
    switch (code) {
      case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
        return answer_counted(irp, out_len, v.device_name.data(), v.device_name.size() * 2);
      case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
        return answer_counted(irp, out_len, v.unique_id.data(), v.unique_id.size());
      case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
        return complete(irp, STATUS_NOT_FOUND);
      case IOCTL_VOLUME_ONLINE:
      case IOCTL_VOLUME_OFFLINE: {
        std::lock_guard<std::mutex> lock(x.stack->mu);
        v.online = code == IOCTL_VOLUME_ONLINE;
        return complete(irp, STATUS_SUCCESS);
      }
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        VOLUME_DISK_EXTENTS e{};
        e.NumberOfDiskExtents = 1;
        e.Extents[0].DiskNumber = static_cast<ULONG>(d.info.number);
        e.Extents[0].StartingOffset.QuadPart = static_cast<int64_t>(x.offset);
        e.Extents[0].ExtentLength.QuadPart = static_cast<int64_t>(x.length);
        return answer(irp, out_len, e);
      }
      case IOCTL_VOLSNAP_FLUSH_AND_HOLD_WRITES:
        // Nothing is cached below the volume; the flush is all there is to do.
        return complete(irp, d.image->flush());
      default:
        break;
    }
  }
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS read_write(Ext& x, PIRP irp, bool write) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = s->Parameters.Read.Length;
  const int64_t offset = s->Parameters.Read.ByteOffset.QuadPart;
  if (x.volume) {
    std::lock_guard<std::mutex> lock(x.stack->mu);
    if (x.volume->removed) return complete(irp, STATUS_DELETE_PENDING);
  }
  if (offset < 0 || static_cast<uint64_t>(offset) > x.length ||
      length > x.length - static_cast<uint64_t>(offset))
    return complete(irp, STATUS_INVALID_PARAMETER);
  if (length == 0) return complete(irp, STATUS_SUCCESS);
  void* buffer = irp_buffer(irp);
  if (!buffer) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  IoMarkIrpPending(irp);
  x.disk->image->submit(write, x.offset + static_cast<uint64_t>(offset), buffer, length,
                        [irp](NTSTATUS st, uint32_t moved) {
                          irp->IoStatus.Status = st;
                          irp->IoStatus.Information = NT_SUCCESS(st) ? moved : 0;
                          IoCompleteRequest(irp, IO_DISK_INCREMENT);
                        });
  return STATUS_PENDING;
}

NTSTATUS pnp(Ext& x, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  VolumeInfo* v = x.volume && x.kind == Kind::Volume ? x.volume : nullptr;
  std::lock_guard<std::mutex> lock(x.stack->mu);
  switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
      if (v) v->started = true;
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      if (v) v->removed = true;
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
      if (v && s->Parameters.UsageNotification.Type == DeviceUsageTypePaging) {
        if (s->Parameters.UsageNotification.InPath)
          ++v->paging_files;
        else if (v->paging_files)
          --v->paging_files;
      }
      return complete(irp, STATUS_SUCCESS);
    default:
      // A bus driver leaves requests it does not know as they came.
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

NTSTATUS power(Ext& x, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  PoStartNextPowerIrp(irp);
  if (s->MinorFunction == IRP_MN_SET_POWER && s->Parameters.Power.Type == DevicePowerState &&
      x.volume && x.kind == Kind::Volume) {
    std::lock_guard<std::mutex> lock(x.stack->mu);
    x.volume->power = s->Parameters.Power.State.DeviceState;
  }
  if (s->MinorFunction == IRP_MN_WAIT_WAKE) return complete(irp, STATUS_NOT_SUPPORTED);
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
  Ext* x = ext_of(device);
  if (!x) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
      return read_write(*x, irp, false);
    case IRP_MJ_WRITE:
      return read_write(*x, irp, true);
    case IRP_MJ_DEVICE_CONTROL:
      return device_control(device, *x, irp);
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SHUTDOWN:
      return complete(irp, x->disk->image->flush());
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
      // No file system is mounted in the stack itself: the raw volume
      // answers lock, unlock and dismount as the raw file system does.
      const ULONG code = s->Parameters.FileSystemControl.FsControlCode;
      if (x->kind == Kind::Volume &&
          (code == FSCTL_LOCK_VOLUME || code == FSCTL_UNLOCK_VOLUME ||
           code == FSCTL_DISMOUNT_VOLUME || code == FSCTL_IS_VOLUME_MOUNTED))
        return complete(irp, STATUS_SUCCESS);
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    case IRP_MJ_PNP:
      return pnp(*x, irp);
    case IRP_MJ_POWER:
      return power(*x, irp);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = dispatch;
  return STATUS_SUCCESS;
}

NTSTATUS wait_routine(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

UNICODE_STRING ustr(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

NTSTATUS make_link(const std::u16string& link, const std::u16string& target) {
  UNICODE_STRING l = ustr(link), t = ustr(target);
  return IoCreateSymbolicLink(&l, &t);
}

void remove_link(const std::u16string& link) {
  UNICODE_STRING l = ustr(link);
  IoDeleteSymbolicLink(&l);
}

void dir_destruct(detail::ObjectHeader* h) { detail::body_as<detail::DirBody>(h)->~DirBody(); }

// "\Device\Harddisk<n>": an object directory, as the runtime makes its own
// (permanent, not in the leak report). An existing one is fine.
NTSTATUS ensure_directory(const std::u16string& path) {
  detail::ObjectHeader* h = detail::new_object(detail::ObjType::Directory, sizeof(detail::DirBody),
                                               POOL_TAG("ObDi"), detail::kSystem);
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  new (detail::body_of(h)) detail::DirBody;
  h->destruct = dir_destruct;
  NTSTATUS st = detail::ns_insert(path, h, true);
  detail::deref(h);
  return st == STATUS_OBJECT_NAME_COLLISION ? STATUS_SUCCESS : st;
}

NTSTATUS create_device(PDRIVER_OBJECT driver, const std::u16string& name, ULONG characteristics,
                       PDEVICE_OBJECT* out) {
  UNICODE_STRING n = ustr(name);
  NTSTATUS st =
      IoCreateDevice(driver, sizeof(Ext), &n, FILE_DEVICE_DISK, characteristics, FALSE, out);
  if (!NT_SUCCESS(st)) return st;
  (*out)->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  (*out)->AlignmentRequirement = FILE_WORD_ALIGNMENT;
  return st;
}

std::vector<std::u16string> upper_filters(Runtime& rt) {
  std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
  key += kVolumeClassKey;
  int64_t id = 0;
  if (!NT_SUCCESS(rt.registry().open_key(key, false, nullptr, &id))) return {};
  RegistryBackend::Value v;
  if (!NT_SUCCESS(rt.registry().query_value(id, u"UpperFilters", &v))) return {};
  std::vector<std::u16string> out;
  std::u16string cur;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
    if (c)
      cur += c;
    else if (!cur.empty())
      out.push_back(std::move(cur)), cur.clear();
    else
      break;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

PDRIVER_OBJECT reference_driver(std::u16string_view name) {
  detail::ObjectHeader* h = nullptr;
  std::u16string rest;
  if (!NT_SUCCESS(detail::ns_resolve(u"\\Driver\\" + std::u16string(name), false, &h, &rest)))
    return nullptr;
  if (h->type != detail::ObjType::Driver || !rest.empty()) {
    detail::deref(h);
    return nullptr;
  }
  return &detail::body_as<detail::DriverBody>(h)->driver;
}

}  // namespace

// ---- Helpers ----

NTSTATUS send_and_wait(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR* information) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, wait_routine, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(device, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS st = irp->IoStatus.Status;
  if (information) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return st;
}

PDEVICE_OBJECT reference_device_by_name(std::u16string_view name) {
  detail::ObjectHeader* h = nullptr;
  std::u16string rest;
  if (!NT_SUCCESS(detail::ns_resolve(name, false, &h, &rest))) return nullptr;
  if (h->type != detail::ObjType::Device || !rest.empty()) {
    detail::deref(h);
    return nullptr;
  }
  return static_cast<PDEVICE_OBJECT>(detail::body_of(h));
}

PDEVICE_OBJECT reference_device_by_path(std::u16string_view name, std::u16string* rest) {
  detail::ObjectHeader* h = nullptr;
  rest->clear();
  if (!NT_SUCCESS(detail::ns_resolve(name, false, &h, rest))) return nullptr;
  if (h->type != detail::ObjType::Device) {
    detail::deref(h);
    return nullptr;
  }
  return static_cast<PDEVICE_OBJECT>(detail::body_of(h));
}

std::u16string object_name(PVOID object) {
  detail::ObjectHeader* h = detail::header_or_null(object);
  return h ? detail::full_name(h) : std::u16string();
}

// ---- StorageStack ----

StorageStack::StorageStack(Runtime& rt) : impl_(std::make_unique<Impl>(rt)) {
  status_ = rt.load_driver(u"Disk", driver_entry, &impl_->disk_driver);
  if (NT_SUCCESS(status_)) status_ = rt.load_driver(u"volmgr", driver_entry, &impl_->volume_driver);
}

StorageStack::~StorageStack() {
  for (auto& d : impl_->disks) d->image->drain();
  impl_->rt.completion_pool().drain();
  for (auto it = impl_->volume_links.rbegin(); it != impl_->volume_links.rend(); ++it)
    remove_link(*it);
  for (auto& v : impl_->vols)
    if (v->pdo && !v->removed) IoDeleteDevice(v->pdo);
  for (auto& d : impl_->disks) {
    for (auto& l : d->links) remove_link(l);
    for (PDEVICE_OBJECT p : d->info.partitions) IoDeleteDevice(p);
    if (d->info.device) IoDeleteDevice(d->info.device);
  }
}

NTSTATUS StorageStack::add_disk(const DiskOptions& options, int* number) {
  if (!NT_SUCCESS(status_)) return status_;
  auto d = std::make_unique<DiskEntry>();
  d->image = std::make_unique<DiskImage>(options.image, options.read_only);
  if (!NT_SUCCESS(d->image->status())) return d->image->status();
  if (!options.unreadable_sectors.empty()) {
    FaultPlan plan;
    for (uint64_t s : options.unreadable_sectors)
      plan.sectors.push_back({s, FaultPlan::Op::Read, STATUS_DEVICE_DATA_ERROR});
    d->image->set_faults(std::move(plan));
  }
  uint8_t s0[kSectorSize];
  uint32_t moved = 0;
  NTSTATUS st = d->image->transfer(false, 0, s0, kSectorSize, &moved);
  if (!NT_SUCCESS(st)) return st;
  auto table = parse_mbr(s0, d->image->size());
  if (!table) return STATUS_DISK_CORRUPT_ERROR;
  d->table = *table;
  std::lock_guard<std::mutex> lock(impl_->mu);
  const int n = static_cast<int>(impl_->disks.size());
  d->info.number = n;
  d->info.image = options.image;
  d->info.size = d->image->size();
  d->info.signature = table->signature;
  d->info.removable = options.removable;
  ULONG ch = FILE_DEVICE_SECURE_OPEN | (options.removable ? FILE_REMOVABLE_MEDIA : 0) |
             (options.read_only ? FILE_READ_ONLY_DEVICE : 0);
  const std::u16string dir = u"\\Device\\Harddisk" + vyk::u16(std::to_string(n));
  const std::u16string dr = dir + u"\\DR" + vyk::u16(std::to_string(n));
  auto fail = [&](NTSTATUS s) {
    for (auto& l : d->links) remove_link(l);
    for (PDEVICE_OBJECT p : d->info.partitions) IoDeleteDevice(p);
    if (d->info.device) IoDeleteDevice(d->info.device);
    return s;
  };
  st = ensure_directory(dir);
  if (!NT_SUCCESS(st)) return fail(st);
  st = create_device(impl_->disk_driver, dr, ch, &d->info.device);
  if (!NT_SUCCESS(st)) return fail(st);
  *static_cast<Ext*>(d->info.device->DeviceExtension) = {
      kExtMagic, Kind::Disk, impl_.get(), d.get(), nullptr, 0, 0, d->info.size};
  d->info.device->Flags &= ~DO_DEVICE_INITIALIZING;
  for (const auto& [link, target] :
       {std::pair{dir + u"\\Partition0", dr},
        std::pair{u"\\??\\PhysicalDrive" + vyk::u16(std::to_string(n)), dr}}) {
    st = make_link(link, target);
    if (!NT_SUCCESS(st)) return fail(st);
    d->links.push_back(link);
  }
  for (const MbrPartition& p : table->partitions) {
    if (p.type == 0x05 || p.type == 0x0F) continue;  // extended containers are not volumes
    auto v = std::make_unique<VolumeInfo>();
    v->disk = n;
    v->partition = p.number;
    v->number = static_cast<uint32_t>(impl_->vols.size()) + 1;
    v->device_name = u"\\Device\\HarddiskVolume" + vyk::u16(std::to_string(v->number));
    v->offset = p.offset();
    v->length = p.length();
    v->type = p.type;
    v->boot = p.boot;
    v->unique_id.resize(12);
    le32(v->unique_id.data(), table->signature);
    le64(v->unique_id.data() + 4, p.offset());
    const std::u16string pnum = vyk::u16(std::to_string(p.number));
    PDEVICE_OBJECT part = nullptr;
    st = create_device(impl_->disk_driver, dir + u"\\DP(" + pnum + u")", ch, &part);
    if (!NT_SUCCESS(st)) return fail(st);
    d->info.partitions.push_back(part);
    *static_cast<Ext*>(part->DeviceExtension) = {
        kExtMagic, Kind::Partition, impl_.get(), d.get(), v.get(), p.number, v->offset, v->length};
    part->Flags &= ~DO_DEVICE_INITIALIZING;
    st = create_device(impl_->volume_driver, v->device_name, ch, &v->pdo);
    if (!NT_SUCCESS(st)) return fail(st);
    *static_cast<Ext*>(v->pdo->DeviceExtension) = {kExtMagic, Kind::Volume, impl_.get(), d.get(),
                                                   v.get(),   p.number,     v->offset,   v->length};
    v->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    st = make_link(dir + u"\\Partition" + pnum, v->device_name);
    if (!NT_SUCCESS(st)) return fail(st);
    d->links.push_back(dir + u"\\Partition" + pnum);
    impl_->vols.push_back(std::move(v));
  }
  impl_->disks.push_back(std::move(d));
  if (number) *number = n;
  return STATUS_SUCCESS;
}

NTSTATUS StorageStack::start_volumes(const std::function<void(const VolumeInfo&)>& arrival) {
  std::vector<VolumeInfo*> todo;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& v : impl_->vols)
      if (!v->started && !v->removed) todo.push_back(v.get());
  }
  const std::vector<std::u16string> filters = upper_filters(impl_->rt);
  NTSTATUS first_error = STATUS_SUCCESS;
  for (VolumeInfo* v : todo) {
    for (const auto& name : filters) {
      PDRIVER_OBJECT driver = reference_driver(name);
      if (!driver) {
        trace("upper filter " + vyk::u8(name) + " of " + vyk::u8(v->device_name) +
              " is not loaded");
        continue;
      }
      if (driver->DriverExtension && driver->DriverExtension->AddDevice) {
        NTSTATUS st = driver->DriverExtension->AddDevice(driver, v->pdo);
        if (!NT_SUCCESS(st))
          trace("AddDevice of " + vyk::u8(name) + " for " + vyk::u8(v->device_name) +
                " failed: " + nt_status_text(st));
      }
      ObDereferenceObject(driver);
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(v->pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
      irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
      PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
      s->MajorFunction = IRP_MJ_PNP;
      s->MinorFunction = IRP_MN_START_DEVICE;
      st = send_and_wait(top, irp);
    }
    if (!NT_SUCCESS(st)) {
      trace("start of " + vyk::u8(v->device_name) + " failed: " + nt_status_text(st));
      ObDereferenceObject(top);
      if (NT_SUCCESS(first_error)) first_error = st;
      continue;
    }
    if (arrival) arrival(*v);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    irp = IoBuildDeviceIoControlRequest(IOCTL_VOLUME_ONLINE, top, nullptr, 0, nullptr, 0, FALSE,
                                        &event, &iosb);
    st = irp ? detail::call_and_wait(top, irp, &event, &iosb) : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(st))
      trace("online of " + vyk::u8(v->device_name) + " failed: " + nt_status_text(st));
    ObDereferenceObject(top);
  }
  return first_error;
}

namespace {

NTSTATUS send_to_top(VolumeInfo* v, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& fill) {
  if (!v || !v->pdo) return STATUS_NO_SUCH_DEVICE;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(v->pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = major;
  s->MinorFunction = minor;
  if (fill) fill(s);
  NTSTATUS st = send_and_wait(top, irp);
  ObDereferenceObject(top);
  return st;
}

}  // namespace

NTSTATUS StorageStack::remove_volume(uint32_t number) {
  VolumeInfo* v = const_cast<VolumeInfo*>(volume(number));
  if (!v || v->removed) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS st = send_to_top(v, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, {});
  if (!NT_SUCCESS(st)) {
    send_to_top(v, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, {});
    return st;
  }
  st = send_to_top(v, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {});
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    v->removed = true;
  }
  // The filters above have detached and deleted themselves; the volume goes.
  IoDeleteDevice(v->pdo);
  return st;
}

NTSTATUS StorageStack::usage_notification(uint32_t number, DEVICE_USAGE_NOTIFICATION_TYPE type,
                                          bool in_path) {
  return send_to_top(const_cast<VolumeInfo*>(volume(number)), IRP_MJ_PNP,
                     IRP_MN_DEVICE_USAGE_NOTIFICATION, [&](PIO_STACK_LOCATION s) {
                       s->Parameters.UsageNotification.InPath = in_path;
                       s->Parameters.UsageNotification.Type = type;
                     });
}

NTSTATUS StorageStack::set_power(uint32_t number, DEVICE_POWER_STATE state) {
  return send_to_top(const_cast<VolumeInfo*>(volume(number)), IRP_MJ_POWER, IRP_MN_SET_POWER,
                     [&](PIO_STACK_LOCATION s) {
                       s->Parameters.Power.Type = DevicePowerState;
                       s->Parameters.Power.State.DeviceState = state;
                     });
}

NTSTATUS StorageStack::set_system_power(uint32_t number, SYSTEM_POWER_STATE state,
                                        POWER_ACTION action) {
  return send_to_top(const_cast<VolumeInfo*>(volume(number)), IRP_MJ_POWER, IRP_MN_SET_POWER,
                     [&](PIO_STACK_LOCATION s) {
                       s->Parameters.Power.Type = SystemPowerState;
                       s->Parameters.Power.State.SystemState = state;
                       s->Parameters.Power.ShutdownType = action;
                     });
}

NTSTATUS StorageStack::flush_all() {
  NTSTATUS first = STATUS_SUCCESS;
  for (const VolumeInfo& v : volumes()) {
    if (!v.started || v.removed) continue;
    NTSTATUS st =
        send_to_top(const_cast<VolumeInfo*>(volume(v.number)), IRP_MJ_FLUSH_BUFFERS, 0, {});
    if (!NT_SUCCESS(st) && NT_SUCCESS(first)) first = st;
  }
  for (auto& d : impl_->disks) {
    NTSTATUS st = d->image->flush();
    if (!NT_SUCCESS(st) && NT_SUCCESS(first)) first = st;
  }
  return first;
}

DiskImage* StorageStack::image(int disk) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (disk < 0 || static_cast<size_t>(disk) >= impl_->disks.size()) return nullptr;
  return impl_->disks[static_cast<size_t>(disk)]->image.get();
}

std::vector<DiskInfo> StorageStack::disks() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<DiskInfo> out;
  for (auto& d : impl_->disks) out.push_back(d->info);
  return out;
}

std::vector<VolumeInfo> StorageStack::volumes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<VolumeInfo> out;
  for (auto& v : impl_->vols) out.push_back(*v);
  return out;
}

const VolumeInfo* StorageStack::volume(uint32_t number) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (number == 0 || number > impl_->vols.size()) return nullptr;
  return impl_->vols[number - 1].get();
}

const VolumeInfo* StorageStack::find_volume(PDEVICE_OBJECT device) const {
  // Walk down to the bottom of the stack.
  std::lock_guard<std::recursive_mutex> io(impl_->rt.impl().io_mu);
  PDEVICE_OBJECT d = device;
  while (d && d->DeviceObjectExtension && d->DeviceObjectExtension->AttachedTo)
    d = d->DeviceObjectExtension->AttachedTo;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& v : impl_->vols)
    if (v->pdo == d && !v->removed) return v.get();
  return nullptr;
}

}  // namespace vyk::kernel::storage
