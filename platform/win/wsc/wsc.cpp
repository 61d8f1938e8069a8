#include "platform/win/wsc/wsc.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/win/registry/registry.h"
#include "platform/win/registry/regstore.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sync/sync.h"

namespace vyk::wsc {
namespace {

constexpr char16_t kRoot[] = u"HKLM\\SOFTWARE\\Vyk\\SecurityCenter";
constexpr char16_t kRootSubkey[] = u"SOFTWARE\\Vyk\\SecurityCenter";

std::u16string kind_text(Kind kind) {
  return std::u16string(1, static_cast<char16_t>(u'0' + static_cast<int>(kind)));
}

std::shared_ptr<reg::Store> store() { return reg::Store::machine(); }

uint32_t open_or_create(reg::Store& s, std::u16string_view path, reg::KeyId* id) {
  return s.create_key(path, reg::View::k64, id);
}

std::optional<uint32_t> read_dword(reg::Store& s, reg::KeyId key, std::u16string_view name) {
  reg::Value v;
  if (s.get_value(key, name, &v) != ERROR_SUCCESS || v.type != REG_DWORD || v.data.size() != 4)
    return std::nullopt;
  return static_cast<uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                               static_cast<uint32_t>(v.data[3]) << 24);
}

std::u16string read_sz(reg::Store& s, reg::KeyId key, std::u16string_view name) {
  reg::Value v;
  if (s.get_value(key, name, &v) != ERROR_SUCCESS) return {};
  return reg::sz_from_data(v.data);
}

HRESULT hr_from_win32(uint32_t err) {
  return err == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000u | (err & 0xFFFF));
}

}  // namespace

bool service_running() {
  auto s = store();
  if (!s) return false;
  reg::KeyId key;
  if (s->open_key(kRoot, reg::View::k64, &key) != ERROR_SUCCESS) return true;
  return read_dword(*s, key, u"ServiceState").value_or(SERVICE_RUNNING) == SERVICE_RUNNING;
}

DWORD set_service_running(bool running) {
  uint32_t err = ERROR_SUCCESS;
  auto s = reg::Store::machine(&err);
  if (!s) return err ? err : ERROR_REGISTRY_IO_FAILED;
  reg::KeyId key;
  if ((err = open_or_create(*s, kRoot, &key)) != ERROR_SUCCESS) return err;
  return s->set_value(key, u"ServiceState", REG_DWORD,
                      reg::dword_data(running ? SERVICE_RUNNING : SERVICE_STOPPED));
}

// ---- status watch ----
namespace {

// Shared by the watch and the APCs it queued, so that an APC that runs after
// the watch was destroyed finds it dead instead of touching freed memory.
struct WatchShared {
  std::mutex mu;
  bool alive = true;  // guarded by mu
  StatusWatch::Callback callback;
};

struct ApcPacket {
  std::shared_ptr<WatchShared> shared;
  bool running;
};

void CALLBACK deliver(ULONG_PTR data) {
  std::unique_ptr<ApcPacket> p(reinterpret_cast<ApcPacket*>(data));
  StatusWatch::Callback cb;
  {
    std::lock_guard<std::mutex> g(p->shared->mu);
    if (!p->shared->alive) return;
    cb = p->shared->callback;
  }
  cb(p->running);
}

class StatusWatchImpl final : public StatusWatch {
 public:
  StatusWatchImpl(StatusWatch::Callback cb, HANDLE owner, HKEY key, HANDLE stop, HANDLE changed)
      : shared_(std::make_shared<WatchShared>()),
        owner_(owner),
        key_(key),
        stop_(stop),
        changed_(changed) {
    shared_->callback = std::move(cb);
    last_ = service_running();
    thread_ = std::thread([this] { run(); });
  }
  ~StatusWatchImpl() override {
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      shared_->alive = false;
    }
    SetEvent(stop_);
    thread_.join();
    RegCloseKey(key_);
    CloseHandle(changed_);
    CloseHandle(stop_);
    CloseHandle(owner_);
  }

 private:
  void run() {
    for (;;) {
      if (RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
                                  changed_, TRUE) != ERROR_SUCCESS)
        return;
      HANDLE waits[2] = {stop_, changed_};
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) return;
      ResetEvent(changed_);
      bool now = service_running();
      if (now == last_) continue;
      last_ = now;
      auto* p = new ApcPacket{shared_, now};
      if (!QueueUserAPC(deliver, owner_, reinterpret_cast<ULONG_PTR>(p))) {
        delete p;
        return;  // the owner thread is gone
      }
    }
  }

  std::shared_ptr<WatchShared> shared_;
  HANDLE owner_;
  HKEY key_;
  HANDLE stop_;
  HANDLE changed_;
  bool last_ = true;  // watch thread only
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StatusWatch> StatusWatch::create(Callback callback) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRootSubkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_NOTIFY, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  HANDLE owner = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &owner, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    RegCloseKey(key);
    return nullptr;
  }
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop || !changed) {
    if (stop) CloseHandle(stop);
    if (changed) CloseHandle(changed);
    CloseHandle(owner);
    RegCloseKey(key);
    return nullptr;
  }
  return std::make_unique<StatusWatchImpl>(std::move(callback), owner, key, stop, changed);
}

// ---- WMI face ----

HRESULT wmi_put_instance(std::u16string_view class_name, const WmiInstance& instance) {
  auto guid = instance.strings.find(u"instanceGuid");
  if (class_name.empty() || guid == instance.strings.end() || guid->second.empty() ||
      guid->second.find(u'\\') != std::u16string::npos)
    return E_INVALIDARG;
  auto s = store();
  if (!s) return E_FAIL;
  std::u16string path =
      std::u16string(kRoot) + u"\\WMI\\" + std::u16string(class_name) + u"\\" + guid->second;
  reg::KeyId key;
  uint32_t err = open_or_create(*s, path, &key);
  if (err == ERROR_SUCCESS) err = s->delete_tree(key, false);
  for (const auto& [name, value] : instance.strings)
    if (err == ERROR_SUCCESS) err = s->set_value(key, name, REG_SZ, reg::sz_data(value));
  for (const auto& [name, value] : instance.booleans)
    if (err == ERROR_SUCCESS)
      err = s->set_value(key, name, REG_DWORD, reg::dword_data(value ? 1 : 0));
  return hr_from_win32(err);
}

HRESULT wmi_delete_instance(std::u16string_view object_path) {
  constexpr std::u16string_view kKey = u".instanceGuid=\"";
  size_t dot = object_path.find(kKey);
  if (dot == 0 || dot == std::u16string_view::npos || object_path.size() < dot + kKey.size() + 2 ||
      object_path.back() != u'"')
    return WBEM_E_INVALID_OBJECT_PATH;
  std::u16string_view cls = object_path.substr(0, dot);
  std::u16string_view guid =
      object_path.substr(dot + kKey.size(), object_path.size() - dot - kKey.size() - 1);
  if (guid.find(u'\\') != std::u16string_view::npos || cls.find(u'\\') != std::u16string_view::npos)
    return WBEM_E_INVALID_OBJECT_PATH;
  auto s = store();
  if (!s) return E_FAIL;
  reg::KeyId key;
  std::u16string path =
      std::u16string(kRoot) + u"\\WMI\\" + std::u16string(cls) + u"\\" + std::u16string(guid);
  if (s->open_key(path, reg::View::k64, &key) != ERROR_SUCCESS) return WBEM_E_NOT_FOUND;
  return hr_from_win32(s->delete_tree(key, true));
}

std::optional<WmiInstance> wmi_get_instance(std::u16string_view class_name,
                                            std::u16string_view instance_guid) {
  auto s = store();
  if (!s) return std::nullopt;
  reg::KeyId key;
  std::u16string path = std::u16string(kRoot) + u"\\WMI\\" + std::u16string(class_name) + u"\\" +
                        std::u16string(instance_guid);
  if (s->open_key(path, reg::View::k64, &key) != ERROR_SUCCESS) return std::nullopt;
  WmiInstance out;
  reg::Value v;
  for (uint32_t i = 0; s->enum_value(key, i, &v) == ERROR_SUCCESS; ++i) {
    if (v.type == REG_DWORD && v.data.size() == 4)
      out.booleans[v.name] = v.data[0] != 0;
    else
      out.strings[v.name] = reg::sz_from_data(v.data);
  }
  return out;
}

// ---- registration face ----

HRESULT register_product(Kind kind, std::u16string_view path, std::u16string_view name) {
  if (!service_running()) return WSC_E_SERVICE_NOT_RUNNING;
  auto s = store();
  if (!s) return E_FAIL;
  reg::KeyId key;
  uint32_t err =
      open_or_create(*s, std::u16string(kRoot) + u"\\Registered\\" + kind_text(kind), &key);
  if (err == ERROR_SUCCESS) err = s->set_value(key, u"Path", REG_SZ, reg::sz_data(path));
  if (err == ERROR_SUCCESS) err = s->set_value(key, u"Name", REG_SZ, reg::sz_data(name));
  return hr_from_win32(err);
}

HRESULT unregister_product(Kind kind) {
  if (!service_running()) return WSC_E_SERVICE_NOT_RUNNING;
  auto s = store();
  if (!s) return E_FAIL;
  reg::KeyId key;
  if (s->open_key(std::u16string(kRoot) + u"\\Registered\\" + kind_text(kind), reg::View::k64,
                  &key) != ERROR_SUCCESS)
    return S_FALSE;
  return hr_from_win32(s->delete_tree(key, true));
}

HRESULT update_status(Kind kind, uint32_t state, uint32_t up_to_date) {
  if (!service_running()) return WSC_E_SERVICE_NOT_RUNNING;
  auto s = store();
  if (!s) return E_FAIL;
  reg::KeyId key;
  if (s->open_key(std::u16string(kRoot) + u"\\Registered\\" + kind_text(kind), reg::View::k64,
                  &key) != ERROR_SUCCESS)
    return E_FAIL;
  uint32_t updates = read_dword(*s, key, u"Updates").value_or(0) + 1;
  uint32_t err = s->set_value(key, u"State", REG_DWORD, reg::dword_data(state));
  if (err == ERROR_SUCCESS)
    err = s->set_value(key, u"UpToDate", REG_DWORD, reg::dword_data(up_to_date));
  if (err == ERROR_SUCCESS)
    err = s->set_value(key, u"Updates", REG_DWORD, reg::dword_data(updates));
  return hr_from_win32(err);
}

std::optional<Registration> get_registration(Kind kind) {
  auto s = store();
  if (!s) return std::nullopt;
  reg::KeyId key;
  if (s->open_key(std::u16string(kRoot) + u"\\Registered\\" + kind_text(kind), reg::View::k64,
                  &key) != ERROR_SUCCESS)
    return std::nullopt;
  Registration r;
  r.path = read_sz(*s, key, u"Path");
  r.name = read_sz(*s, key, u"Name");
  r.state = read_dword(*s, key, u"State").value_or(0);
  r.up_to_date = read_dword(*s, key, u"UpToDate").value_or(0);
  r.updates = read_dword(*s, key, u"Updates").value_or(0);
  return r;
}

}  // namespace vyk::wsc
