#include "platform/kernel/storage/mountmgr.h"

#include <atomic>
#include <cstring>

#include "platform/base/casefold.h"
#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/storage/storage.h"

namespace vyk::kernel::storage {

namespace {

constexpr char16_t kMountedDevices[] = u"\\Registry\\Machine\\SYSTEM\\MountedDevices";
constexpr char16_t kServiceKey[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\MountMgr";

std::atomic<MountManager*> g_manager{nullptr};

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
      if (MountManager* m = g_manager.load()) return m->dispatch_control(irp);
      return complete(irp, STATUS_NO_SUCH_DEVICE);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = dispatch;
  return STATUS_SUCCESS;
}

UNICODE_STRING ustr(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

std::u16string letter_link(char16_t letter) {
  return std::u16string(u"\\DosDevices\\") + letter + u":";
}

// "\DosDevices\X:" or "\??\X:" (any case) -> the upper-case letter.
std::optional<char16_t> parse_letter_link(std::u16string_view link) {
  std::u16string up = vyk::u16_upcase(link);
  std::u16string_view rest;
  if (up.starts_with(u"\\DOSDEVICES\\"))
    rest = std::u16string_view(up).substr(12);
  else if (up.starts_with(u"\\??\\"))
    rest = std::u16string_view(up).substr(4);
  else
    return std::nullopt;
  if (rest.size() != 2 || rest[1] != u':' || rest[0] < u'A' || rest[0] > u'Z') return std::nullopt;
  return rest[0];
}

// {USHORT length; bytes} from a mount-device query to the top of the stack.
NTSTATUS query_counted(PDEVICE_OBJECT device, ULONG code, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf(256);
  for (int attempt = 0; attempt < 2; ++attempt) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, buf.data(),
                                             static_cast<ULONG>(buf.size()), FALSE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st = detail::call_and_wait(device, irp, &event, &iosb);
    if (st == STATUS_BUFFER_OVERFLOW && iosb.Information >= 2) {
      buf.resize(le16(buf.data()) + 2u);
      continue;
    }
    if (!NT_SUCCESS(st)) return st;
    const size_t n = le16(buf.data());
    if (n + 2 > buf.size()) return STATUS_INVALID_DEVICE_REQUEST;
    out->assign(buf.begin() + 2, buf.begin() + 2 + static_cast<long>(n));
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

MountManager::MountManager(Runtime& rt, LinkHook hook) : rt_(rt), hook_(std::move(hook)) {
  status_ = rt.load_driver(u"MountMgr", entry, &driver_);
  if (!NT_SUCCESS(status_)) return;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");
  status_ = IoCreateDevice(driver_, 0, &name, MOUNTMGRCONTROLTYPE, FILE_DEVICE_SECURE_OPEN, FALSE,
                           &device_);
  if (!NT_SUCCESS(status_)) return;
  device_->Flags |= DO_BUFFERED_IO;
  device_->Flags &= ~DO_DEVICE_INITIALIZING;
  g_manager.store(this);
}

MountManager::~MountManager() {
  g_manager.store(nullptr);
  std::map<std::u16string, Point> points;
  {
    std::lock_guard<std::mutex> lock(mu_);
    points.swap(points_);
  }
  for (auto& [up, p] : points) {
    UNICODE_STRING l = ustr(p.link);
    IoDeleteSymbolicLink(&l);
  }
  if (device_) IoDeleteDevice(device_);
}

NTSTATUS MountManager::query_volume(const std::u16string& name, Volume* out) {
  PDEVICE_OBJECT device = reference_device_by_name(name);
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  std::vector<uint8_t> canonical;
  NTSTATUS st = query_counted(top, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, &canonical);
  if (NT_SUCCESS(st)) {
    out->device.assign(reinterpret_cast<const char16_t*>(canonical.data()), canonical.size() / 2);
  } else {
    out->device = object_name(device);
    if (out->device.empty()) out->device = name;
  }
  out->unique_id.clear();
  st = query_counted(top, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, &out->unique_id);
  ObDereferenceObject(top);
  ObDereferenceObject(device);
  return st;
}

std::optional<char16_t> MountManager::recorded_letter(const std::vector<uint8_t>& id) {
  if (id.empty()) return std::nullopt;
  int64_t key = 0;
  if (!NT_SUCCESS(rt_.registry().open_key(kMountedDevices, false, nullptr, &key)))
    return std::nullopt;
  for (char16_t c = u'A'; c <= u'Z'; ++c) {
    RegistryBackend::Value v;
    if (NT_SUCCESS(rt_.registry().query_value(key, letter_link(c), &v)) && v.data == id) return c;
  }
  return std::nullopt;
}

bool MountManager::letter_taken(char16_t letter) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (points_.count(vyk::u16_upcase(letter_link(letter)))) return true;
  }
  // A link another component made counts too.
  UNICODE_STRING l = ustr(std::u16string(u"\\??\\") + letter + u":");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &l, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h = nullptr;
  if (NT_SUCCESS(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &oa))) {
    ZwClose(h);
    return true;
  }
  return false;
}

NTSTATUS MountManager::create_point(char16_t letter, const Volume& v, bool record) {
  const std::u16string link = letter_link(letter);
  const std::u16string up = vyk::u16_upcase(link);
  if (letter_taken(letter)) return STATUS_OBJECT_NAME_COLLISION;
  UNICODE_STRING l = ustr(link), t = ustr(v.device);
  NTSTATUS st = IoCreateSymbolicLink(&l, &t);
  if (!NT_SUCCESS(st)) return st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    points_[up] = Point{link, v.device, v.unique_id};
  }
  if (record && !v.unique_id.empty()) {
    int64_t key = 0;
    if (NT_SUCCESS(rt_.registry().open_key(kMountedDevices, true, nullptr, &key)))
      rt_.registry().set_value(key, link, REG_BINARY, v.unique_id.data(), v.unique_id.size());
  }
  if (hook_) hook_(letter, v.device, true);
  return STATUS_SUCCESS;
}

NTSTATUS MountManager::delete_point(const std::u16string& up) {
  Point p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = points_.find(up);
    if (it == points_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    p = it->second;
    points_.erase(it);
  }
  UNICODE_STRING l = ustr(p.link);
  IoDeleteSymbolicLink(&l);
  if (auto letter = parse_letter_link(p.link)) {
    if (hook_) hook_(*letter, p.device, false);
  }
  return STATUS_SUCCESS;
}

NTSTATUS MountManager::volume_arrived(const std::u16string& name, bool pnp) {
  Volume v;
  NTSTATUS st = query_volume(name, &v);
  if (!NT_SUCCESS(st) && v.device.empty()) return st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    volumes_[vyk::u16_upcase(v.device)] = v;
    for (auto& [up, p] : points_)
      if (vyk::u16_upcase(p.device) == vyk::u16_upcase(v.device)) return STATUS_SUCCESS;
  }
  if (auto letter = recorded_letter(v.unique_id)) return create_point(*letter, v, false);
  if (!pnp || v.unique_id.empty()) return STATUS_SUCCESS;
  int64_t key = 0;
  RegistryBackend::Value no_auto;
  if (NT_SUCCESS(rt_.registry().open_key(kServiceKey, false, nullptr, &key)) &&
      NT_SUCCESS(rt_.registry().query_value(key, u"NoAutoMount", &no_auto)) &&
      no_auto.data.size() >= 4 && le32(no_auto.data.data()) != 0)
    return STATUS_SUCCESS;
  // A letter recorded for another volume stays reserved for it.
  int64_t md = 0;
  const bool have_records =
      NT_SUCCESS(rt_.registry().open_key(kMountedDevices, false, nullptr, &md));
  for (char16_t c = u'C'; c <= u'Z'; ++c) {
    RegistryBackend::Value rec;
    if (have_records && NT_SUCCESS(rt_.registry().query_value(md, letter_link(c), &rec))) continue;
    if (letter_taken(c)) continue;
    return create_point(c, v, true);
  }
  return STATUS_SUCCESS;
}

void MountManager::volume_removed(const std::u16string& name) {
  std::vector<std::u16string> links;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::u16string up = vyk::u16_upcase(name);
    for (auto& [l, p] : points_)
      if (vyk::u16_upcase(p.device) == up) links.push_back(l);
    volumes_.erase(up);
  }
  for (auto& l : links) delete_point(l);
}

std::vector<MountManager::Point> MountManager::points() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Point> out;
  for (auto& [up, p] : points_) out.push_back(p);
  return out;
}

std::optional<char16_t> MountManager::letter_of(const std::u16string& device) const {
  std::lock_guard<std::mutex> lock(mu_);
  const std::u16string up = vyk::u16_upcase(device);
  for (auto& [l, p] : points_)
    if (vyk::u16_upcase(p.device) == up)
      if (auto letter = parse_letter_link(p.link)) return letter;
  return std::nullopt;
}

// Criteria of a MOUNTMGR_MOUNT_POINT at the start of the input; empty
// fields match anything.
std::vector<MountManager::Point> MountManager::match(const uint8_t* in, ULONG in_len,
                                                     NTSTATUS* st) const {
  *st = STATUS_SUCCESS;
  if (in_len < sizeof(MOUNTMGR_MOUNT_POINT)) {
    *st = STATUS_INVALID_PARAMETER;
    return {};
  }
  MOUNTMGR_MOUNT_POINT mp;
  std::memcpy(&mp, in, sizeof mp);
  auto field = [&](ULONG off, USHORT len, std::vector<uint8_t>* out) {
    if (!len) return true;
    if (uint64_t{off} + len > in_len) return false;
    out->assign(in + off, in + off + len);
    return true;
  };
  std::vector<uint8_t> link, id, dev;
  if (!field(mp.SymbolicLinkNameOffset, mp.SymbolicLinkNameLength, &link) ||
      !field(mp.UniqueIdOffset, mp.UniqueIdLength, &id) ||
      !field(mp.DeviceNameOffset, mp.DeviceNameLength, &dev) || link.size() % 2 || dev.size() % 2) {
    *st = STATUS_INVALID_PARAMETER;
    return {};
  }
  auto text = [](const std::vector<uint8_t>& b) {
    return vyk::u16_upcase(
        std::u16string(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2));
  };
  std::u16string want_link;
  if (!link.empty()) {
    std::u16string l = text(link);
    auto letter = parse_letter_link(l);
    want_link = letter ? vyk::u16_upcase(letter_link(*letter)) : l;
  }
  const std::u16string want_dev = text(dev);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Point> out;
  for (auto& [up, p] : points_) {
    if (!want_link.empty() && up != want_link) continue;
    if (!id.empty() && p.unique_id != id) continue;
    if (!want_dev.empty() && vyk::u16_upcase(p.device) != want_dev) continue;
    out.push_back(p);
  }
  return out;
}

// MOUNTMGR_MOUNT_POINTS: the header, the entries, then the strings.
NTSTATUS MountManager::answer_points(PIRP irp, const std::vector<Point>& points) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
  size_t size = 8 + points.size() * sizeof(MOUNTMGR_MOUNT_POINT);
  for (auto& p : points)
    size += p.link.size() * 2 + ((p.unique_id.size() + 1) & ~size_t{1}) + p.device.size() * 2;
  auto* out = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  if (out_len < sizeof(MOUNTMGR_MOUNT_POINTS)) return complete(irp, STATUS_INVALID_PARAMETER);
  le32(out, static_cast<uint32_t>(size));
  le32(out + 4, static_cast<uint32_t>(points.size()));
  if (out_len < size) return complete(irp, STATUS_BUFFER_OVERFLOW, sizeof(MOUNTMGR_MOUNT_POINTS));
  size_t at = 8 + points.size() * sizeof(MOUNTMGR_MOUNT_POINT);
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    MOUNTMGR_MOUNT_POINT mp{};
    auto put = [&](const void* data, size_t n, ULONG* off, USHORT* len) {
      *off = static_cast<ULONG>(at);
      *len = static_cast<USHORT>(n);
      std::memcpy(out + at, data, n);
      at += (n + 1) & ~size_t{1};
    };
    put(p.link.data(), p.link.size() * 2, &mp.SymbolicLinkNameOffset, &mp.SymbolicLinkNameLength);
    put(p.unique_id.data(), p.unique_id.size(), &mp.UniqueIdOffset, &mp.UniqueIdLength);
    put(p.device.data(), p.device.size() * 2, &mp.DeviceNameOffset, &mp.DeviceNameLength);
    std::memcpy(out + 8 + i * sizeof mp, &mp, sizeof mp);
  }
  return complete(irp, STATUS_SUCCESS, size);
}

NTSTATUS MountManager::dispatch_control(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in_len = s->Parameters.DeviceIoControl.InputBufferLength;
  const auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  switch (code) {
    case IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION: {
      if (in_len < 2) return complete(irp, STATUS_INVALID_PARAMETER);
      const size_t n = le16(in);
      if (n == 0 || n % 2 || 2 + n > in_len) return complete(irp, STATUS_INVALID_PARAMETER);
      std::u16string name(reinterpret_cast<const char16_t*>(in + 2), n / 2);
      return complete(irp, volume_arrived(name, false));
    }
    case IOCTL_MOUNTMGR_CREATE_POINT: {
      if (in_len < sizeof(MOUNTMGR_CREATE_POINT_INPUT))
        return complete(irp, STATUS_INVALID_PARAMETER);
      MOUNTMGR_CREATE_POINT_INPUT cp;
      std::memcpy(&cp, in, sizeof cp);
      if (!cp.SymbolicLinkNameLength || !cp.DeviceNameLength || cp.SymbolicLinkNameLength % 2 ||
          cp.DeviceNameLength % 2 ||
          uint32_t{cp.SymbolicLinkNameOffset} + cp.SymbolicLinkNameLength > in_len ||
          uint32_t{cp.DeviceNameOffset} + cp.DeviceNameLength > in_len)
        return complete(irp, STATUS_INVALID_PARAMETER);
      std::u16string link(cp.SymbolicLinkNameLength / 2, u'\0'),
          dev(cp.DeviceNameLength / 2, u'\0');
      std::memcpy(link.data(), in + cp.SymbolicLinkNameOffset, cp.SymbolicLinkNameLength);
      std::memcpy(dev.data(), in + cp.DeviceNameOffset, cp.DeviceNameLength);
      auto letter = parse_letter_link(link);
      if (!letter) return complete(irp, STATUS_INVALID_PARAMETER);
      Volume v;
      NTSTATUS st = query_volume(dev, &v);
      if (!NT_SUCCESS(st) && v.device.empty()) return complete(irp, st);
      {
        std::lock_guard<std::mutex> lock(mu_);
        volumes_[vyk::u16_upcase(v.device)] = v;
      }
      return complete(irp, create_point(*letter, v, true));
    }
    case IOCTL_MOUNTMGR_DELETE_POINTS: {
      if (in_len >= sizeof(MOUNTMGR_MOUNT_POINT)) {
        MOUNTMGR_MOUNT_POINT mp;
        std::memcpy(&mp, in, sizeof mp);
        // Deleting every point of the machine is not what any caller means.
        if (!mp.SymbolicLinkNameLength && !mp.UniqueIdLength && !mp.DeviceNameLength)
          return complete(irp, STATUS_INVALID_PARAMETER);
      }
      NTSTATUS st;
      std::vector<Point> found = match(in, in_len, &st);
      if (!NT_SUCCESS(st)) return complete(irp, st);
      if (found.empty()) return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
      for (auto& p : found) {
        delete_point(vyk::u16_upcase(p.link));
        int64_t key = 0;
        if (NT_SUCCESS(rt_.registry().open_key(kMountedDevices, false, nullptr, &key)))
          rt_.registry().delete_value(key, p.link);
      }
      return answer_points(irp, found);
    }
    case IOCTL_MOUNTMGR_QUERY_POINTS: {
      NTSTATUS st;
      std::vector<Point> found = match(in, in_len, &st);
      if (!NT_SUCCESS(st)) return complete(irp, st);
      if (found.empty()) return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
      return answer_points(irp, found);
    }
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace vyk::kernel::storage
