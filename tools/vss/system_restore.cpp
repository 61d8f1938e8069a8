#include "tools/vss/system_restore.h"

#include "common/tool_messages.h"
#include "platform/base/status.h"
#include "platform/win/svc/svc.h"
#include "platform/win/wmi.h"
#include "tools/vss/shadow_copies.h"

namespace vss {
namespace {

constexpr uint32_t kListing = 0xFFFFFFFFu;

// Releases what a step took, on every path.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

struct ComScope {
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

int Digits(const std::u16string& s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i)
    v = v * 10 + (s[i] >= u'0' && s[i] <= u'9' ? s[i] - u'0' : 0);
  return v;
}

// The class method "Restore" with the sequence number; its ReturnValue, or
// the COM result of the step that failed.
int32_t CallRestore(IWbemServices* services, uint32_t sequence) {
  Ref<IWbemClassObject> klass, in_def, in;
  HRESULT hr = services->GetObject(u"SystemRestore", 0, nullptr, klass.out(), nullptr);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = klass->GetMethod(u"Restore", 0, in_def.out(), nullptr))) return hr;
  if (FAILED(hr = in_def->SpawnInstance(0, in.out()))) return hr;
  Variant seq;
  seq.v.vt = VT_I4;
  seq.v.lVal = static_cast<LONG>(sequence);
  if (FAILED(hr = in->Put(u"SequenceNumber", 0, &seq.v, 0))) return hr;
  Ref<IWbemClassObject> out;
  if (FAILED(hr = services->ExecMethod(u"SystemRestore", u"Restore", 0, nullptr, in.p, out.out(),
                                       nullptr)))
    return hr;
  Variant result;
  if (!out.p || FAILED(hr = out->Get(u"ReturnValue", 0, &result.v, nullptr, nullptr)))
    return FAILED(hr) ? hr : E_FAIL;
  if (result.v.vt != VT_I4) return E_FAIL;
  return result.v.lVal;
}

}  // namespace

std::u16string ConfirmationText(const std::u16string& creation_time,
                                const std::u16string& description, uint32_t language,
                                RestoreDialogs& dialogs) {
  std::u16string date, time;
  if (creation_time.size() >= 14) {
    std::tie(date, time) =
        dialogs.DateTime(Digits(creation_time, 0, 4), Digits(creation_time, 4, 2),
                         Digits(creation_time, 6, 2), Digits(creation_time, 8, 2),
                         Digits(creation_time, 10, 2), Digits(creation_time, 12, 2), language);
  }
  return loadMessage(kMsgConfirm, language) + u"\n\n" + loadMessage(kMsgTime, language) + u" " +
         date + u" " + time + u"\n" + loadMessage(kMsgDescription, language) + u" " + description +
         u"\n\n" + loadMessage(kMsgRestartWarning, language);
}

int32_t runSystemRestore(uint32_t sequence, std::vector<uint32_t>* list, uint32_t language,
                         RestoreDialogs* dialogs) {
  ComScope com;
  if (FAILED(com.hr)) return com.hr;
  // Set once a process: an earlier call's security stays in force.
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) return hr;
  Ref<IWbemLocator> locator;
  if (FAILED(hr = CreateWbemLocator(locator.out()))) return hr;
  Ref<IWbemServices> services;
  if (FAILED(hr = locator->ConnectServer(u"ROOT\\DEFAULT", nullptr, nullptr, nullptr, 0, nullptr,
                                         nullptr, services.out())))
    return hr;
  if (FAILED(hr = CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                    EOAC_NONE)))
    return hr;
  Ref<IEnumWbemClassObject> instances;
  if (FAILED(hr = services->ExecQuery(u"WQL", u"SELECT * FROM SystemRestore",
                                      WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                      nullptr, instances.out())))
    return hr;
  const std::u16string caption = loadMessage(kMsgCaption, language);
  const std::u16string invalid = loadMessage(kMsgInvalidSnapshot, language);

  for (;;) {
    Ref<IWbemClassObject> point;
    ULONG got = 0;
    hr = instances->Next(WBEM_INFINITE, 1, point.out(), &got);
    if (FAILED(hr)) return hr;
    if (got == 0) {
      if (sequence == kListing) return hr;
      if (dialogs) dialogs->Error(caption, invalid);
      return kInvalidParameter;
    }
    Variant seq;
    if (FAILED(point->Get(u"SequenceNumber", 0, &seq.v, nullptr, nullptr)) || seq.v.vt != VT_I4)
      continue;
    const uint32_t number = static_cast<uint32_t>(seq.v.lVal);
    if (sequence == kListing) {
      if (list) list->push_back(number);
      continue;
    }
    if (number != sequence) continue;
    Variant description, created;
    if (FAILED(point->Get(u"Description", 0, &description.v, nullptr, nullptr)) ||
        description.v.vt != VT_BSTR ||
        FAILED(point->Get(u"CreationTime", 0, &created.v, nullptr, nullptr)) ||
        created.v.vt != VT_BSTR || !dialogs)
      return 0;
    auto text = [](BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); };
    if (!dialogs->Confirm(caption,
                          ConfirmationText(text(created.v.bstrVal), text(description.v.bstrVal),
                                           language, *dialogs)))
      return kCancelled;
    const int32_t result = CallRestore(services.p, sequence);
    uint32_t error = 0;
    if (result >= 0) {
      if (!ExitWindowsEx(EWX_REBOOT | EWX_FORCE | EWX_FORCEIFHUNG,
                         SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION))
        error = GetLastError();
    } else {
      error = static_cast<uint32_t>(result);
    }
    if (error) dialogs->Error(caption, loadSystemMessage(error, language));
    return result;
  }
}

}  // namespace vss
