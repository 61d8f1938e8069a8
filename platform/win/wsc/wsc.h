// The machine's Security Center: a registration store of security products
// and the state of its service. Everything lives in the registry store under
// HKLM\SOFTWARE\Vyk\SecurityCenter, so any process of the machine (the
// service that reports, a test or a tool that looks) sees the same state:
//
//   ServiceState (REG_DWORD)      SERVICE_RUNNING (4) or SERVICE_STOPPED (1);
//                                 absent means running, as on a fresh system
//   WMI\<class>\<instance guid>   one key per WMI instance, its properties as
//                                 values (strings REG_SZ, booleans REG_DWORD)
//   Registered\<kind>             the product registered through the
//                                 registration interface for that kind:
//                                 "Path", "Name", "State", "UpToDate",
//                                 "Updates" (how many status updates came)
//
// The two faces follow what their Windows counterparts answer: the WMI face
// works whatever the service state (instances are just stored), the
// registration face refuses with WSC_E_SERVICE_NOT_RUNNING while the service
// is stopped. All functions are thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

namespace vyk::wsc {

// What the registration face answers while the service is stopped (the RPC
// server of the Security Center is unavailable).
constexpr HRESULT WSC_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x800706BAu);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103Au);

// Product kinds, as the reporters number them.
enum class Kind : int { kAntivirus = 0, kAntispyware = 1, kFirewall = 2 };

// ---- the service ----
bool service_running();
// Start (true) or stop (false) the service; the change reaches every status
// watch. A Win32 code.
DWORD set_service_running(bool running);

// Delivers the service's state changes to a thread the way
// NotifyServiceStatusChange does: `callback(running)` is queued as an APC to
// the thread that created the watch and runs in its alertable waits. The
// watch itself runs a small thread of its own that sleeps on the store's
// change notification; destroying the watch stops and joins it and cancels
// what was not delivered yet.
class StatusWatch {
 public:
  using Callback = std::function<void(bool running)>;
  // Null when the watch cannot be set up (the store is unavailable).
  static std::unique_ptr<StatusWatch> create(Callback callback);
  virtual ~StatusWatch() = default;

 protected:
  StatusWatch() = default;
};

// ---- the WMI face (namespace root\SecurityCenter) ----
struct WmiInstance {
  std::map<std::u16string, std::u16string> strings;
  std::map<std::u16string, bool> booleans;
};
// Creates or replaces the instance of `class_name` keyed by its
// "instanceGuid" string property (E_INVALIDARG without one).
HRESULT wmi_put_instance(std::u16string_view class_name, const WmiInstance& instance);
// `object_path` is `<class>.instanceGuid="<guid>"`. WBEM_E_NOT_FOUND for an
// instance that is not there, WBEM_E_INVALID_OBJECT_PATH for a malformed one.
HRESULT wmi_delete_instance(std::u16string_view object_path);
std::optional<WmiInstance> wmi_get_instance(std::u16string_view class_name,
                                            std::u16string_view instance_guid);

// ---- the registration face ----
struct Registration {
  std::u16string path;
  std::u16string name;
  uint32_t state = 0;  // 0 on, 1 off (as UpdateStatus gives it)
  uint32_t up_to_date = 0;
  uint32_t updates = 0;
};
HRESULT register_product(Kind kind, std::u16string_view path, std::u16string_view name);
// S_FALSE when nothing of that kind was registered.
HRESULT unregister_product(Kind kind);
// E_FAIL when the kind is not registered.
HRESULT update_status(Kind kind, uint32_t state, uint32_t up_to_date);
std::optional<Registration> get_registration(Kind kind);

}  // namespace vyk::wsc
