#include "platform/kernel/storage/boot.h"

#include <algorithm>
#include <sstream>

#include "platform/base/casefold.h"
#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/kernel/internal.h"
#include "platform/win/registry/regstore.h"

namespace vyk::kernel::storage {

namespace {

void trace(const std::string& s) { detail::trace_write("boot: " + s + "\n"); }

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

UNICODE_STRING ustr(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

std::u16string link_target(const std::u16string& name) {
  UNICODE_STRING n = ustr(name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h = nullptr;
  if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &oa))) return {};
  std::u16string buf(512, u'\0');
  UNICODE_STRING t{0, static_cast<USHORT>(buf.size() * 2), buf.data()};
  ULONG len = 0;
  std::u16string out;
  if (NT_SUCCESS(ZwQuerySymbolicLinkObject(h, &t, &len))) out.assign(t.Buffer, t.Length / 2);
  ZwClose(h);
  return out;
}

std::string driver_of(PDEVICE_OBJECT d) {
  return d && d->DriverObject ? vyk::u8(object_name(d->DriverObject)) : "?";
}

std::string device_label(PDEVICE_OBJECT d) {
  std::u16string n = object_name(d);
  return (n.empty() ? std::string("(unnamed)") : vyk::u8(n)) + " [" + driver_of(d) + "]";
}

// The devices attached above d, bottom first.
std::vector<PDEVICE_OBJECT> attached_above(PDEVICE_OBJECT d) {
  std::vector<PDEVICE_OBJECT> out;
  std::lock_guard<std::recursive_mutex> lock(Runtime::current().impl().io_mu);
  for (PDEVICE_OBJECT a = d->AttachedDevice; a; a = a->AttachedDevice) out.push_back(a);
  return out;
}

}  // namespace

std::vector<ServiceEntry> boot_services(vyk::reg::Store& store) {
  using vyk::reg::View;
  std::vector<ServiceEntry> out;
  vyk::reg::KeyId services = 0;
  if (store.open_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Services", View::k64, &services) != 0)
    return out;
  auto dword = [&](vyk::reg::KeyId k, std::u16string_view name, uint32_t dflt) {
    vyk::reg::Value v;
    if (store.get_value(k, name, &v) != 0 || v.data.size() < 4) return dflt;
    return vyk::le32(v.data.data());
  };
  auto text = [&](vyk::reg::KeyId k, std::u16string_view name) {
    vyk::reg::Value v;
    if (store.get_value(k, name, &v) != 0) return std::u16string();
    return vyk::reg::sz_from_data(v.data);
  };
  std::u16string name;
  for (uint32_t i = 0; store.enum_subkey(services, i, &name) == 0; ++i) {
    vyk::reg::KeyId k = 0;
    if (store.open_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name, View::k64, &k) != 0)
      continue;
    ServiceEntry e;
    e.name = name;
    e.type = dword(k, u"Type", 0);
    e.start = dword(k, u"Start", 4);
    if ((e.type != 1 && e.type != 2) || e.start > 1) continue;
    e.group = text(k, u"Group");
    e.image_path = text(k, u"ImagePath");
    e.module = text(k, u"VykModule");
    out.push_back(std::move(e));
  }
  std::vector<std::u16string> order;
  vyk::reg::KeyId go = 0;
  if (store.open_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder", View::k64,
                     &go) == 0) {
    vyk::reg::Value v;
    if (store.get_value(go, u"List", &v) == 0)
      for (auto& g : vyk::reg::multi_sz_from_data(v.data)) order.push_back(vyk::u16_upcase(g));
  }
  auto rank = [&](const ServiceEntry& e) {
    auto it = std::find(order.begin(), order.end(), vyk::u16_upcase(e.group));
    return it == order.end() ? order.size() : static_cast<size_t>(it - order.begin());
  };
  std::stable_sort(out.begin(), out.end(), [&](const ServiceEntry& a, const ServiceEntry& b) {
    if (a.start != b.start) return a.start < b.start;
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return vyk::u16_upcase(a.name) < vyk::u16_upcase(b.name);
  });
  return out;
}

Machine::Machine(Runtime& rt, BootOptions options) : rt_(rt), options_(std::move(options)) {
  mount_ = std::make_unique<MountManager>(rt, options_.link_hook);
  storage_ = std::make_unique<StorageStack>(rt);
}

Machine::~Machine() {
  if (system_root_) {
    UNICODE_STRING l = RTL_CONSTANT_STRING(u"\\SystemRoot");
    IoDeleteSymbolicLink(&l);
  }
  for (const VolumeInfo& v : storage_->volumes()) mount_->volume_removed(v.device_name);
  storage_.reset();
  mount_.reset();
}

NTSTATUS Machine::boot() {
  NTSTATUS first = STATUS_SUCCESS;
  auto note = [&](NTSTATUS st) {
    if (!NT_SUCCESS(st) && NT_SUCCESS(first)) first = st;
  };
  rt_.set_safe_boot_mode(options_.safe_mode);
  // "\SystemRoot" is reachable only once the system volume is.
  UNICODE_STRING sr = RTL_CONSTANT_STRING(u"\\SystemRoot");
  IoDeleteSymbolicLink(&sr);
  note(mount_->status());
  note(storage_->status());
  for (const DiskOptions& d : options_.disks) {
    NTSTATUS st = storage_->add_disk(d);
    if (!NT_SUCCESS(st)) trace("disk " + d.image.string() + ": " + nt_status_text(st));
    note(st);
  }
  for (const ServiceEntry& s : options_.drivers) {
    if (!s.entry && s.module_file.empty()) continue;
    NTSTATUS st =
        s.entry ? rt_.load_driver(s.name, s.entry) : rt_.load_driver_module(s.name, s.module_file);
    trace("driver " + vyk::u8(s.name) + ": " + nt_status_text(st));
    driver_results_.push_back({s.name, st});
    note(st);
  }
  note(storage_->start_volumes([this](const VolumeInfo& v) {
    NTSTATUS st = mount_->volume_arrived(v.device_name, true);
    if (!NT_SUCCESS(st)) trace("arrival of " + vyk::u8(v.device_name) + ": " + nt_status_text(st));
  }));
  if (options_.system_root_round < 0) return first;
  for (unsigned round = 0; round < options_.max_reinit_rounds; ++round) {
    if (static_cast<int>(round) >= options_.system_root_round) make_system_root_available();
    if (rt_.pending_reinitializations() == 0) break;
    run_reinit_round();
  }
  if (rt_.pending_reinitializations())
    trace("reinitialisation routines still waiting after the last round");
  make_system_root_available();
  return first;
}

size_t Machine::run_reinit_round() { return rt_.run_reinitialization(); }

bool Machine::make_system_root_available() {
  if (system_root_) return true;
  for (const VolumeInfo& v : storage_->volumes()) {
    if (v.removed || !v.started) continue;
    auto letter = mount_->letter_of(v.device_name);
    if (!letter || *letter != options_.system_drive) continue;
    UNICODE_STRING l = RTL_CONSTANT_STRING(u"\\SystemRoot");
    const std::u16string target = v.device_name + options_.system_dir;
    UNICODE_STRING t = ustr(target);
    NTSTATUS st = IoCreateSymbolicLink(&l, &t);
    system_root_ = NT_SUCCESS(st);
    if (!system_root_) trace("\\SystemRoot: " + nt_status_text(st));
    return system_root_;
  }
  return false;
}

void Machine::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  trace("shutdown: notifications");
  rt_.send_shutdown_notifications();
  trace("shutdown: flush");
  NTSTATUS st = storage_->flush_all();
  if (!NT_SUCCESS(st)) trace("shutdown: flush failed: " + nt_status_text(st));
  if (options_.unmount_file_systems) options_.unmount_file_systems();
  trace("shutdown: last-chance notifications");
  rt_.send_last_chance_shutdown_notifications();
  for (const DiskInfo& d : storage_->disks())
    if (DiskImage* img = storage_->image(d.number)) img->drain();
  rt_.completion_pool().drain();
  trace("shutdown: done");
}

std::string Machine::status_text() const {
  std::ostringstream o;
  auto stack_of = [&](PDEVICE_OBJECT d) {
    for (PDEVICE_OBJECT a : attached_above(d))
      o << "  filter " << device_label(a) << " on " << vyk::u8(object_name(d)) << "\n";
  };
  for (const DiskInfo& d : storage_->disks()) {
    o << "disk " << d.number << " " << vyk::u8(object_name(d.device)) << " image "
      << d.image.string() << " size " << d.size << " signature " << hex(d.signature)
      << (d.removable ? " removable" : "") << "\n";
    stack_of(d.device);
    for (PDEVICE_OBJECT p : d.partitions) o << "partition " << vyk::u8(object_name(p)) << "\n";
    for (const auto& name :
         list_directory(u"\\Device\\Harddisk" + vyk::u16(std::to_string(d.number)))) {
      std::u16string target = link_target(name);
      if (!target.empty()) o << "link " << vyk::u8(name) << " -> " << vyk::u8(target) << "\n";
    }
  }
  for (const VolumeInfo& v : storage_->volumes()) {
    if (v.removed) continue;
    o << "volume " << vyk::u8(v.device_name) << " disk " << v.disk << " partition " << v.partition
      << " offset " << v.offset << " length " << v.length << " type " << hex(v.type)
      << (v.boot ? " boot" : "") << (v.online ? " online" : " offline") << "\n";
    stack_of(v.pdo);
  }
  for (const auto& name : list_directory(u"\\??")) {
    std::u16string target = link_target(name);
    if (!target.empty()) o << "link " << vyk::u8(name) << " -> " << vyk::u8(target) << "\n";
  }
  if (system_root_) o << "link \\SystemRoot -> " << vyk::u8(link_target(u"\\SystemRoot")) << "\n";
  for (const auto& name : list_directory(u"\\Device")) {
    std::u16string target = link_target(name);
    if (!target.empty()) {
      o << "link " << vyk::u8(name) << " -> " << vyk::u8(target) << "\n";
    } else if (PDEVICE_OBJECT d = reference_device_by_name(name)) {
      o << "device " << device_label(d) << "\n";
      ObDereferenceObject(d);
    }
  }
  for (const auto& name : list_directory(u"\\Driver")) o << "driver " << vyk::u8(name) << "\n";
  for (const auto& r : driver_results_)
    if (!NT_SUCCESS(r.status))
      o << "driver-failed " << vyk::u8(r.name) << " " << nt_status_text(r.status) << "\n";
  return o.str();
}

}  // namespace vyk::kernel::storage
