// A WMI client for the System Restore class of "ROOT\DEFAULT", over the
// machine's System Restore stand-in: the locator, the connection, the query
// "SELECT * FROM SystemRestore", its instances' properties, and the class
// method "Restore" (class object, method definition, a new in-parameter
// instance, the call). Objects are reference counted as COM objects are:
// every out pointer holds one reference, released with Release().
//
// The stand-in keeps its restore points in the registry store, one key each:
//   HKLM\SOFTWARE\Vyk\SystemRestore\<seq>   "SequenceNumber" (DWORD),
//       "Description" (SZ), "CreationTime" (SZ, "yyyymmddHHMMSS.000000-000",
//       UTC), "RestorePointType" (DWORD)
//   HKLM\SOFTWARE\Vyk\SystemRestore         "RestorePending" (DWORD): the
//       point a Restore asked for; rolling the system back at the restart
//       belongs to the operating system and is not done here.
//   Faults for tests, on the same key: "FaultReturnValue" (DWORD, a signed
//       ReturnValue that Restore answers instead of 0, recording nothing)
//       and "FaultExecMethod" (DWORD, an HRESULT the call fails with).
// Restore writes the store: callers that may not (every user but root)
// get WBEM_E_ACCESS_DENIED.
//
// Thread safety: an object belongs to one thread at a time; the store
// functions may be called from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/com/inproc.h"
#include "platform/com/variant.h"

using CIMTYPE = LONG;
constexpr CIMTYPE CIM_SINT32 = 3;
constexpr CIMTYPE CIM_UINT32 = 19;
constexpr CIMTYPE CIM_STRING = 8;
constexpr CIMTYPE CIM_DATETIME = 101;

constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr LONG WBEM_INFINITE = -1;

constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003u);
constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);
constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);

// COM initialisation of a thread (counted per thread; S_FALSE when it was
// initialised already); the process's security is CoInitializeSecurity's
// (platform/com/inproc.h).
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

class WbemObject {
 public:
  WbemObject() = default;
  WbemObject(const WbemObject&) = delete;
  WbemObject& operator=(const WbemObject&) = delete;
  ULONG AddRef();
  ULONG Release();

 protected:
  virtual ~WbemObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// A class, an instance, or a method's parameter set.
class IWbemClassObject : public WbemObject {
 public:
  // The value's copy in *value (VariantClear frees it); VT_NULL for a
  // property that has none; WBEM_E_NOT_FOUND for a name the object lacks.
  HRESULT Get(PCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor);
  // Only names of the object's class (WBEM_E_NOT_FOUND), with a value that
  // fits the property's type (WBEM_E_TYPE_MISMATCH).
  HRESULT Put(PCWSTR name, LONG flags, const VARIANT* value, CIMTYPE type);
  // A new instance of a class or parameter definition, its values null.
  HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance);
  // The in- and out-parameter definitions of a method of a class (either
  // pointer may be null). WBEM_E_INVALID_METHOD for another name.
  HRESULT GetMethod(PCWSTR name, LONG flags, IWbemClassObject** in_signature,
                    IWbemClassObject** out_signature);

  struct Property {
    CIMTYPE type;
    std::optional<std::u16string> text;  // CIM_STRING, CIM_DATETIME
    std::optional<int64_t> number;       // the integers
  };
  IWbemClassObject(std::u16string class_name, std::map<std::u16string, Property> properties,
                   bool is_class);

 private:
  const std::u16string class_name_;
  std::map<std::u16string, Property> properties_;  // by upper-cased name
  const bool is_class_;
};

class IEnumWbemClassObject : public WbemObject {
 public:
  // Up to count objects; WBEM_S_FALSE when fewer were left.
  HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned);

  explicit IEnumWbemClassObject(std::vector<IWbemClassObject*> objects);

 protected:
  ~IEnumWbemClassObject() override;

 private:
  std::vector<IWbemClassObject*> objects_;
  size_t next_ = 0;
};

class IWbemServices : public WbemObject {
 public:
  // language "WQL" (WBEM_E_INVALID_QUERY_TYPE otherwise) and the one query
  // of the class (without regard to case and blanks; WBEM_E_INVALID_QUERY
  // or WBEM_E_INVALID_CLASS otherwise). Instances by sequence number.
  HRESULT ExecQuery(PCWSTR language, PCWSTR query, LONG flags, void* context,
                    IEnumWbemClassObject** result);
  // The class object of "SystemRestore".
  HRESULT GetObject(PCWSTR path, LONG flags, void* context, IWbemClassObject** object,
                    void** call_result);
  // "Restore" of "SystemRestore" with an instance of its in-parameters.
  HRESULT ExecMethod(PCWSTR object_path, PCWSTR method, LONG flags, void* context,
                     IWbemClassObject* in_params, IWbemClassObject** out_params,
                     void** call_result);
};

class IWbemLocator : public WbemObject {
 public:
  // Only "ROOT\DEFAULT" (without regard to case; WBEM_E_INVALID_NAMESPACE)
  // as the current user (user and password null).
  HRESULT ConnectServer(PCWSTR name_space, PCWSTR user, PCWSTR password, PCWSTR locale, LONG flags,
                        PCWSTR authority, void* context, IWbemServices** services);
};

// CoCreateInstance of the in-process WMI locator.
HRESULT CreateWbemLocator(IWbemLocator** locator);
// Accepted and ignored: the connection has no security of its own here.
HRESULT CoSetProxyBlanket(WbemObject* proxy, DWORD authn_service, DWORD authz_service,
                          PCWSTR principal, DWORD authn_level, DWORD imp_level, void* auth_info,
                          DWORD capabilities);

namespace vyk::wmi {

inline constexpr char16_t kSystemRestoreKey[] = u"SOFTWARE\\Vyk\\SystemRestore";

struct RestorePoint {
  uint32_t sequence = 0;
  std::u16string description;
  std::u16string creation_time;  // "yyyymmddHHMMSS.000000-000"
  uint32_t type = 0;
};

// The stand-in's store, for the tools that make restore points. Win32 codes.
DWORD add_restore_point(const RestorePoint& point);
DWORD remove_restore_point(uint32_t sequence);
std::vector<RestorePoint> restore_points();  // by sequence number
std::optional<uint32_t> restore_pending();
// The WMI date-time text of a FILETIME (UTC).
std::u16string wmi_time_from_filetime(uint64_t filetime);

}  // namespace vyk::wmi
