#include "platform/win/wmi.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/base/casefold.h"
#include "platform/base/filetime.h"
#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"

namespace {

constexpr char16_t kClass[] = u"SystemRestore";
constexpr char16_t kMethod[] = u"Restore";

thread_local int t_com_inits = 0;

struct Key {
  HKEY k = nullptr;
  ~Key() {
    if (k) RegCloseKey(k);
  }
};

std::optional<DWORD> ReadDword(HKEY key, const char16_t* name) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v)
    return std::nullopt;
  return v;
}

std::optional<std::u16string> ReadText(HKEY key, const char16_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  std::u16string v(size / 2 + 1, u'\0');
  size = static_cast<DWORD>(v.size() * 2);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  v.resize(size / 2);
  while (!v.empty() && v.back() == u'\0') v.pop_back();
  return v;
}

DWORD WriteDword(HKEY key, const char16_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

DWORD WriteText(HKEY key, const char16_t* name, const std::u16string& v) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * 2));
}

std::u16string Upper(std::u16string_view s) { return vyk::u16_upcase(s); }

// The query without case and runs of blanks.
std::u16string Normalised(std::u16string_view s) {
  std::u16string out;
  for (char16_t c : s) {
    const bool blank = c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
    if (blank) {
      if (!out.empty() && out.back() != u' ') out += u' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == u' ') out.pop_back();
  return Upper(out);
}

using Props = std::map<std::u16string, IWbemClassObject::Property>;

Props ClassProperties() {
  return {{u"SEQUENCENUMBER", {CIM_UINT32, std::nullopt, std::nullopt}},
          {u"DESCRIPTION", {CIM_STRING, std::nullopt, std::nullopt}},
          {u"CREATIONTIME", {CIM_STRING, std::nullopt, std::nullopt}},
          {u"RESTOREPOINTTYPE", {CIM_UINT32, std::nullopt, std::nullopt}},
          {u"EVENTTYPE", {CIM_UINT32, std::nullopt, std::nullopt}}};
}

IWbemClassObject* NewParams(const char16_t* name, CIMTYPE type) {
  return new IWbemClassObject(u"__PARAMETERS", {{Upper(name), {type, std::nullopt, std::nullopt}}},
                              true);
}

bool Integer(CIMTYPE t) { return t != CIM_STRING && t != CIM_DATETIME; }

}  // namespace

HRESULT CoInitializeEx(void*, DWORD) { return t_com_inits++ ? S_FALSE : S_OK; }
void CoUninitialize() {
  if (t_com_inits > 0) --t_com_inits;
}
HRESULT CoSetProxyBlanket(WbemObject* proxy, DWORD, DWORD, PCWSTR, DWORD, DWORD, void*, DWORD) {
  return proxy ? S_OK : E_INVALIDARG;
}

ULONG WbemObject::AddRef() { return ++refs_; }
ULONG WbemObject::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// ---- objects ----

IWbemClassObject::IWbemClassObject(std::u16string class_name,
                                   std::map<std::u16string, Property> properties, bool is_class)
    : class_name_(std::move(class_name)), properties_(std::move(properties)), is_class_(is_class) {}

HRESULT IWbemClassObject::Get(PCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) {
  if (!name) return WBEM_E_INVALID_PARAMETER;
  auto it = properties_.find(Upper(name));
  if (it == properties_.end()) return WBEM_E_NOT_FOUND;
  if (type) *type = it->second.type;
  if (flavor) *flavor = 0;
  if (!value) return WBEM_S_NO_ERROR;
  VariantInit(value);
  const Property& p = it->second;
  if (p.text) {
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocStringLen(p.text->data(), static_cast<UINT>(p.text->size()));
  } else if (p.number) {
    value->vt = VT_I4;
    value->lVal = static_cast<LONG>(*p.number);
  } else {
    value->vt = VT_NULL;
  }
  return WBEM_S_NO_ERROR;
}

HRESULT IWbemClassObject::Put(PCWSTR name, LONG, const VARIANT* value, CIMTYPE) {
  if (!name || !value) return WBEM_E_INVALID_PARAMETER;
  auto it = properties_.find(Upper(name));
  if (it == properties_.end()) return WBEM_E_NOT_FOUND;
  Property& p = it->second;
  p.text.reset();
  p.number.reset();
  switch (value->vt) {
    case VT_NULL:
    case VT_EMPTY:
      return WBEM_S_NO_ERROR;
    case VT_BSTR:
      if (Integer(p.type)) return WBEM_E_TYPE_MISMATCH;
      p.text = value->bstrVal ? std::u16string(value->bstrVal, SysStringLen(value->bstrVal))
                              : std::u16string();
      return WBEM_S_NO_ERROR;
    case VT_I4:
      p.number = value->lVal;
      break;
    case VT_UI4:
      p.number = value->ulVal;
      break;
    case VT_I2:
      p.number = value->iVal;
      break;
    case VT_UI1:
      p.number = value->bVal;
      break;
    default:
      return WBEM_E_TYPE_MISMATCH;
  }
  if (!Integer(p.type)) {
    p.number.reset();
    return WBEM_E_TYPE_MISMATCH;
  }
  return WBEM_S_NO_ERROR;
}

HRESULT IWbemClassObject::SpawnInstance(LONG, IWbemClassObject** instance) {
  if (!instance) return WBEM_E_INVALID_PARAMETER;
  *instance = nullptr;
  if (!is_class_) return WBEM_E_INVALID_CLASS;
  Props fresh = properties_;
  for (auto& [n, p] : fresh) p.text.reset(), p.number.reset();
  *instance = new IWbemClassObject(class_name_, std::move(fresh), false);
  return WBEM_S_NO_ERROR;
}

HRESULT IWbemClassObject::GetMethod(PCWSTR name, LONG, IWbemClassObject** in_signature,
                                    IWbemClassObject** out_signature) {
  if (in_signature) *in_signature = nullptr;
  if (out_signature) *out_signature = nullptr;
  if (!name || !is_class_ || !vyk::u16_iequal(class_name_, kClass) ||
      !vyk::u16_iequal(name, kMethod))
    return WBEM_E_INVALID_METHOD;
  if (in_signature) *in_signature = NewParams(u"SequenceNumber", CIM_UINT32);
  if (out_signature) *out_signature = NewParams(u"ReturnValue", CIM_UINT32);
  return WBEM_S_NO_ERROR;
}

IEnumWbemClassObject::IEnumWbemClassObject(std::vector<IWbemClassObject*> objects)
    : objects_(std::move(objects)) {}

IEnumWbemClassObject::~IEnumWbemClassObject() {
  for (size_t i = next_; i < objects_.size(); ++i) objects_[i]->Release();
}

HRESULT IEnumWbemClassObject::Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) {
  if (!objects || !returned) return WBEM_E_INVALID_PARAMETER;
  ULONG n = 0;
  while (n < count && next_ < objects_.size()) objects[n++] = objects_[next_++];
  *returned = n;
  return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
}

// ---- the connection ----

HRESULT IWbemLocator::ConnectServer(PCWSTR name_space, PCWSTR user, PCWSTR password, PCWSTR, LONG,
                                    PCWSTR, void*, IWbemServices** services) {
  if (!services) return WBEM_E_INVALID_PARAMETER;
  *services = nullptr;
  if (!name_space || !vyk::u16_iequal(name_space, u"ROOT\\DEFAULT"))
    return WBEM_E_INVALID_NAMESPACE;
  if ((user && *user) || (password && *password))
    return WBEM_E_ACCESS_DENIED;  // only the current user
  *services = new IWbemServices();
  return WBEM_S_NO_ERROR;
}

HRESULT CreateWbemLocator(IWbemLocator** locator) {
  if (!locator) return E_POINTER;
  *locator = new IWbemLocator();
  return S_OK;
}

HRESULT IWbemServices::ExecQuery(PCWSTR language, PCWSTR query, LONG, void*,
                                 IEnumWbemClassObject** result) {
  if (!result) return WBEM_E_INVALID_PARAMETER;
  *result = nullptr;
  if (!language || !vyk::u16_iequal(language, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
  const std::u16string q = Normalised(query ? query : u"");
  const std::u16string head = u"SELECT * FROM ";
  if (q.rfind(head, 0) != 0) return WBEM_E_INVALID_QUERY;
  if (q.substr(head.size()) != Upper(kClass)) return WBEM_E_INVALID_CLASS;
  std::vector<IWbemClassObject*> objects;
  for (const auto& p : vyk::wmi::restore_points()) {
    Props props = ClassProperties();
    props[u"SEQUENCENUMBER"].number = p.sequence;
    props[u"DESCRIPTION"].text = p.description;
    props[u"CREATIONTIME"].text = p.creation_time;
    props[u"RESTOREPOINTTYPE"].number = p.type;
    objects.push_back(new IWbemClassObject(kClass, std::move(props), false));
  }
  *result = new IEnumWbemClassObject(std::move(objects));
  return WBEM_S_NO_ERROR;
}

HRESULT IWbemServices::GetObject(PCWSTR path, LONG, void*, IWbemClassObject** object, void**) {
  if (!object) return WBEM_E_INVALID_PARAMETER;
  *object = nullptr;
  if (!path || !vyk::u16_iequal(path, kClass)) return WBEM_E_NOT_FOUND;
  *object = new IWbemClassObject(kClass, ClassProperties(), true);
  return WBEM_S_NO_ERROR;
}

HRESULT IWbemServices::ExecMethod(PCWSTR object_path, PCWSTR method, LONG, void*,
                                  IWbemClassObject* in_params, IWbemClassObject** out_params,
                                  void**) {
  if (out_params) *out_params = nullptr;
  if (!object_path || !vyk::u16_iequal(object_path, kClass)) return WBEM_E_INVALID_CLASS;
  if (!method || !vyk::u16_iequal(method, kMethod)) return WBEM_E_INVALID_METHOD;
  if (!in_params) return WBEM_E_INVALID_PARAMETER;
  VARIANT seq;
  if (in_params->Get(u"SequenceNumber", 0, &seq, nullptr, nullptr) != WBEM_S_NO_ERROR ||
      seq.vt != VT_I4) {
    VariantClear(&seq);
    return WBEM_E_INVALID_PARAMETER;
  }
  Key key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, vyk::wmi::kSystemRestoreKey, 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key.k, nullptr) != ERROR_SUCCESS)
    return ::geteuid() == 0 ? WBEM_E_FAILED : WBEM_E_ACCESS_DENIED;
  if (auto fault = ReadDword(key.k, u"FaultExecMethod")) return static_cast<HRESULT>(*fault);
  LONG answer = 0;
  if (auto fault = ReadDword(key.k, u"FaultReturnValue")) {
    answer = static_cast<LONG>(*fault);
  } else {
    // The point must exist; its rolling back is the system's at the restart.
    if (::geteuid() != 0) return WBEM_E_ACCESS_DENIED;
    Key point;
    const std::u16string sub = vyk::u16(std::to_string(static_cast<uint32_t>(seq.lVal)));
    if (RegOpenKeyExW(key.k, sub.c_str(), 0, KEY_READ, &point.k) != ERROR_SUCCESS)
      return WBEM_E_NOT_FOUND;
    if (DWORD e = WriteDword(key.k, u"RestorePending", static_cast<DWORD>(seq.lVal));
        e != ERROR_SUCCESS) {
      return e == ERROR_ACCESS_DENIED ? WBEM_E_ACCESS_DENIED : WBEM_E_FAILED;
    }
  }
  if (out_params) {
    *out_params = new IWbemClassObject(
        u"__PARAMETERS", {{u"RETURNVALUE", {CIM_UINT32, std::nullopt, answer}}}, false);
  }
  return WBEM_S_NO_ERROR;
}

// ---- the store ----

namespace vyk::wmi {

DWORD add_restore_point(const RestorePoint& point) {
  const std::u16string path =
      std::u16string(kSystemRestoreKey) + u"\\" + vyk::u16(std::to_string(point.sequence));
  Key key;
  if (DWORD e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key.k, nullptr))
    return e;
  if (DWORD e = WriteDword(key.k, u"SequenceNumber", point.sequence)) return e;
  if (DWORD e = WriteText(key.k, u"Description", point.description)) return e;
  if (DWORD e = WriteText(key.k, u"CreationTime", point.creation_time)) return e;
  if (DWORD e = WriteDword(key.k, u"RestorePointType", point.type)) return e;
  return RegFlushKey(key.k);
}

DWORD remove_restore_point(uint32_t sequence) {
  Key key;
  if (DWORD e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSystemRestoreKey, 0, KEY_ALL_ACCESS, &key.k))
    return e;
  const std::u16string sub = vyk::u16(std::to_string(sequence));
  return RegDeleteTreeW(key.k, sub.c_str()) == ERROR_SUCCESS ? RegDeleteKeyW(key.k, sub.c_str())
                                                             : ERROR_FILE_NOT_FOUND;
}

std::vector<RestorePoint> restore_points() {
  std::vector<RestorePoint> out;
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSystemRestoreKey, 0, KEY_READ, &key.k) != ERROR_SUCCESS)
    return out;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(key.k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    Key point;
    if (RegOpenKeyExW(key.k, name, 0, KEY_READ, &point.k) != ERROR_SUCCESS) continue;
    auto seq = ReadDword(point.k, u"SequenceNumber");
    if (!seq) continue;
    out.push_back({*seq, ReadText(point.k, u"Description").value_or(u""),
                   ReadText(point.k, u"CreationTime").value_or(u""),
                   ReadDword(point.k, u"RestorePointType").value_or(0)});
  }
  std::sort(out.begin(), out.end(),
            [](const RestorePoint& a, const RestorePoint& b) { return a.sequence < b.sequence; });
  return out;
}

std::optional<uint32_t> restore_pending() {
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSystemRestoreKey, 0, KEY_READ, &key.k) != ERROR_SUCCESS)
    return std::nullopt;
  return ReadDword(key.k, u"RestorePending");
}

std::u16string wmi_time_from_filetime(uint64_t filetime) {
  const time_t s =
      static_cast<time_t>(vyk::unix_seconds_from_ticks(static_cast<int64_t>(filetime)));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06d-000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((static_cast<int64_t>(filetime) % vyk::kTicksPerSecond) / 10));
  return vyk::u16(buf);
}

}  // namespace vyk::wmi
