// Driver modules: loading, binding imports by ordinal, ZwLoadDriver and the
// routines drivers look up by name.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/base/casefold.h"
#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/kernel/internal.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

namespace {

constexpr std::u16string_view kServices =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// "VYKMON" of "vykmon.sys", "VykMon" or a service key's path.
std::u16string module_key(std::u16string_view name) {
  if (auto slash = name.rfind(u'\\'); slash != std::u16string_view::npos)
    name = name.substr(slash + 1);
  std::u16string up = vyk::u16_upcase(name);
  if (up.size() > 4 && up.compare(up.size() - 4, 4, u".SYS") == 0) up.resize(up.size() - 4);
  return up;
}

std::u16string registry_text(RegistryBackend& reg, const std::u16string& key,
                             std::u16string_view value) {
  int64_t k = 0;
  bool created = false;
  RegistryBackend::Value v;
  if (!NT_SUCCESS(reg.open_key(key, false, &created, &k)) ||
      !NT_SUCCESS(reg.query_value(k, value, &v)))
    return {};
  std::u16string out;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(vyk::le16(v.data.data() + i));
    if (!c) break;
    out += c;
  }
  return out;
}

std::string default_resolver(std::u16string_view name) {
  RegistryBackend& reg = Runtime::current().registry();
  const std::u16string key = std::u16string(kServices) + std::u16string(name);
  namespace fs = std::filesystem;
  std::error_code ec;
  if (std::u16string m = registry_text(reg, key, u"VykModule"); !m.empty()) return vyk::u8(m);
  std::string image = vyk::u8(registry_text(reg, key, u"ImagePath"));
  if (!image.empty() && image[0] == '/' && fs::is_regular_file(image, ec)) return image;
  std::string lower = vyk::u8(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (const char* path = std::getenv("VYK_DRIVER_PATH")) {
    std::string p = path;
    for (size_t start = 0; start <= p.size();) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      fs::path dir = p.substr(start, end - start);
      for (const std::string& file : {lower + ".so", "lib" + lower + ".so"})
        if (!dir.empty() && fs::is_regular_file(dir / file, ec)) return (dir / file).string();
      start = end + 1;
    }
  }
  return {};
}

// Fills the importer's slots from the modules loaded so far (module_mu held).
NTSTATUS bind_imports(Runtime::Impl& rt, const std::u16string& importer, void* handle) {
  auto* table = static_cast<const VYK_IMPORT_TABLE*>(dlsym(handle, "VykImportTable"));
  if (!table) return STATUS_SUCCESS;
  for (ULONG i = 0; i < table->Count; ++i) {
    const VYK_IMPORT& imp = table->Entries[i];
    const std::u16string from = module_key(vyk::u16(imp.Module ? imp.Module : ""));
    auto m =
        std::find_if(rt.modules.begin(), rt.modules.end(),
                     [&](const Runtime::Impl::Module& x) { return x.name == from && x.driver; });
    if (m == rt.modules.end()) {
      kernel_log("loader: " + vyk::u8(importer) + " imports from " +
                 (imp.Module ? imp.Module : "?") +
                 ", which is not loaded: " + vyk::nt_status_text(STATUS_DLL_NOT_FOUND));
      return STATUS_DLL_NOT_FOUND;
    }
    auto* exports = static_cast<const VYK_EXPORT_TABLE*>(dlsym(m->handle, "VykExportTable"));
    PVOID address = nullptr;
    for (ULONG e = 0; exports && e < exports->Count; ++e)
      if (exports->Entries[e].Ordinal == imp.Ordinal) address = exports->Entries[e].Address;
    if (!address) {
      kernel_log("loader: " + vyk::u8(importer) + " imports ordinal " +
                 std::to_string(imp.Ordinal) + " of " + imp.Module +
                 ", which it does not export: STATUS_DRIVER_ORDINAL_NOT_FOUND (" +
                 vyk::nt_status_text(STATUS_DRIVER_ORDINAL_NOT_FOUND) + ")");
      return STATUS_DRIVER_ORDINAL_NOT_FOUND;
    }
    *imp.Slot = address;
  }
  return STATUS_SUCCESS;
}

}  // namespace

namespace vyk::kernel {

namespace detail {

void kernel_log(const std::string& line) {
  auto& rt = Runtime::current().impl();
  if (rt.options.log)
    rt.options.log(line);
  else
    trace_write(line + "\n");
}

void modules_release_all(Runtime::Impl& rt) {
  std::vector<Runtime::Impl::Module> modules;
  {
    std::lock_guard<std::mutex> lock(rt.module_mu);
    modules.swap(rt.modules);
  }
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    if (it->handle) dlclose(it->handle);
}

}  // namespace detail

NTSTATUS Runtime::load_driver_module(std::u16string_view name, const std::string& path,
                                     PDRIVER_OBJECT* out) {
  require_irql(PASSIVE_LEVEL, "load_driver_module");
  if (out) *out = nullptr;
  const std::u16string key = module_key(name);
  Impl& rt = *impl_;
  void* handle = nullptr;
  PDRIVER_INITIALIZE entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(rt.module_mu);
    for (const Impl::Module& m : rt.modules)
      if (m.name == key) return STATUS_IMAGE_ALREADY_LOADED;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      kernel_log("loader: " + path + ": " + (why ? why : "cannot be loaded"));
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    NTSTATUS st =
        entry ? bind_imports(rt, std::u16string(name), handle) : STATUS_DRIVER_ENTRYPOINT_NOT_FOUND;
    if (!entry) kernel_log("loader: " + path + " exports no DriverEntry");
    if (!NT_SUCCESS(st)) {
      dlclose(handle);
      return st;
    }
    // Listed before its entry runs, so that a second load of the same
    // driver meanwhile is refused; the driver object comes after.
    rt.modules.push_back({key, path, handle, nullptr});
  }
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS st = load_driver(name, entry, &driver);
  std::lock_guard<std::mutex> lock(rt.module_mu);
  auto it = std::find_if(rt.modules.begin(), rt.modules.end(),
                         [&](const Impl::Module& m) { return m.name == key; });
  if (!NT_SUCCESS(st)) {
    if (it != rt.modules.end()) rt.modules.erase(it);
    dlclose(handle);
    return st;
  }
  if (it != rt.modules.end()) it->driver = driver;
  if (out) *out = driver;
  return st;
}

void Runtime::unload_driver_modules() {
  require_irql(PASSIVE_LEVEL, "unload_driver_modules");
  Impl& rt = *impl_;
  for (;;) {
    // One at a time, the newest first: an unload routine may unload
    // another module (ZwUnloadDriver) meanwhile.
    PDRIVER_OBJECT driver = nullptr;
    std::u16string key;
    {
      std::lock_guard<std::mutex> lock(rt.module_mu);
      for (auto it = rt.modules.rbegin(); it != rt.modules.rend(); ++it) {
        if (!it->driver || !it->driver->DriverUnload) continue;
        driver = it->driver;
        key = it->name;
        it->driver = nullptr;
        break;
      }
    }
    if (!driver) return;
    unload_driver(driver);
    kernel_log("loader: driver " + vyk::u8(key) + " unloaded at the end");
  }
}

void Runtime::set_module_resolver(ModuleResolver resolver) {
  std::lock_guard<std::mutex> lock(impl_->module_mu);
  impl_->module_resolver = std::move(resolver);
}

void* Runtime::module_symbol(std::u16string_view name, const char* symbol) const {
  const std::u16string key = module_key(name);
  std::lock_guard<std::mutex> lock(impl_->module_mu);
  for (const Impl::Module& m : impl_->modules)
    if (m.name == key && m.handle) return dlsym(m.handle, symbol);
  return nullptr;
}

}  // namespace vyk::kernel

NTSTATUS ZwLoadDriver(PUNICODE_STRING service_key) {
  require_irql(PASSIVE_LEVEL, "ZwLoadDriver");
  if (!service_key || !service_key->Buffer) return STATUS_INVALID_PARAMETER;
  std::u16string key = to_u16(service_key);
  if (!vyk::u16_istarts_with(key, kServices) || key.size() == kServices.size())
    return STATUS_OBJECT_NAME_INVALID;
  const std::u16string name = key.substr(kServices.size());
  Runtime& runtime = Runtime::current();
  auto& rt = runtime.impl();
  std::function<std::string(std::u16string_view)> resolver;
  {
    std::lock_guard<std::mutex> lock(rt.module_mu);
    for (const auto& m : rt.modules)
      if (m.name == module_key(name)) return STATUS_IMAGE_ALREADY_LOADED;
    resolver = rt.module_resolver;
  }
  const std::string path = resolver ? resolver(name) : default_resolver(name);
  if (path.empty()) {
    kernel_log("loader: no module for the driver " + vyk::u8(name));
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  NTSTATUS st = runtime.load_driver_module(name, path);
  kernel_log("loader: driver " + vyk::u8(name) + " from " + path + ": " + vyk::nt_status_text(st));
  return st;
}

NTSTATUS ZwUnloadDriver(PUNICODE_STRING service_key) {
  require_irql(PASSIVE_LEVEL, "ZwUnloadDriver");
  if (!service_key || !service_key->Buffer) return STATUS_INVALID_PARAMETER;
  const std::u16string key = module_key(to_u16(service_key));
  Runtime& runtime = Runtime::current();
  auto& rt = runtime.impl();
  PDRIVER_OBJECT driver = nullptr;
  {
    std::lock_guard<std::mutex> lock(rt.module_mu);
    for (const auto& m : rt.modules)
      if (m.name == key) driver = m.driver;
  }
  if (!driver) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!driver->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS st = runtime.unload_driver(driver);
  if (!NT_SUCCESS(st)) return st;
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(rt.module_mu);
    auto it = std::find_if(rt.modules.begin(), rt.modules.end(),
                           [&](const Runtime::Impl::Module& m) { return m.name == key; });
    if (it != rt.modules.end()) {
      handle = it->handle;
      rt.modules.erase(it);
    }
  }
  if (handle) dlclose(handle);
  kernel_log("loader: driver " + vyk::u8(key) + " unloaded");
  return STATUS_SUCCESS;
}

BOOLEAN PsGetVersion(PULONG major, PULONG minor, PULONG build, PUNICODE_STRING csd_version) {
  if (major) *major = 6;
  if (minor) *minor = 1;
  if (build) *build = 7601;
  if (csd_version && csd_version->Buffer && csd_version->MaximumLength >= 2) {
    static constexpr char16_t kCsd[] = u"Service Pack 1";
    const USHORT bytes =
        static_cast<USHORT>(std::min<size_t>(sizeof kCsd - 2, csd_version->MaximumLength));
    std::memcpy(csd_version->Buffer, kCsd, bytes);
    csd_version->Length = bytes;
  }
  return FALSE;
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
  if (!name || !name->Buffer) return nullptr;
  const std::u16string n = to_u16(name);
  struct Routine {
    std::u16string_view name;
    PVOID address;
  };
  static const Routine kRoutines[] = {
      {u"PsGetVersion", reinterpret_cast<PVOID>(&PsGetVersion)},
      {u"KeExpandKernelStackAndCallout", reinterpret_cast<PVOID>(&KeExpandKernelStackAndCallout)},
      {u"WmiTraceMessage", reinterpret_cast<PVOID>(&WmiTraceMessage)},
      {u"WmiQueryTraceInformation", reinterpret_cast<PVOID>(&WmiQueryTraceInformation)},
      {u"EtwRegisterClassicProvider", reinterpret_cast<PVOID>(&EtwRegisterClassicProvider)},
      {u"EtwUnregister", reinterpret_cast<PVOID>(&EtwUnregister)},
      {u"IoWMIRegistrationControl", reinterpret_cast<PVOID>(&IoWMIRegistrationControl)},
      {u"IoWMIWriteEvent", reinterpret_cast<PVOID>(&IoWMIWriteEvent)},
      {u"ZwLoadDriver", reinterpret_cast<PVOID>(&ZwLoadDriver)},
      {u"ZwUnloadDriver", reinterpret_cast<PVOID>(&ZwUnloadDriver)},
      {u"PsLookupThreadByThreadId", reinterpret_cast<PVOID>(&PsLookupThreadByThreadId)},
  };
  for (const Routine& r : kRoutines)
    if (r.name == n) return r.address;
  return nullptr;
}

void VykWriteKernelLog(PCSTR line) {
  if (line) kernel_log(line);
}
