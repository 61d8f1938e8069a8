#include "service/frame/hostapi/com_registration.h"

#include <exception>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/store/product_paths.h"

namespace {

constexpr char16_t kServiceName[] = u"VYKMONBL";

std::u16string Braced(const GUID& g) {
  char16_t text[39];
  CLSIDtoString(g, text);
  return text;
}

LSTATUS SetSz(const std::u16string& key, const char16_t* name, const std::u16string& value) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(k);
  return rc;
}

LSTATUS SetDword(const std::u16string& key, const char16_t* name, DWORD value) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
  return rc;
}

// The key and everything below it.
LSTATUS DeleteKey(const std::u16string& key) {
  return RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
}

void Check(LSTATUS rc) {
  if (rc != ERROR_SUCCESS) throw std::runtime_error("registry write failed: " + std::to_string(rc));
}

std::u16string ModulePath(const char16_t* module) {
  return module ? std::u16string(module) : GetModuleFilePath(nullptr, true);
}

}  // namespace

HRESULT ModifyAppId(const char16_t* module, bool do_register) {
  constexpr const char* kWho = "ModifyAppId";
  std::u16string path = ModulePath(module);
  if (path.empty() || path.size() > 260) {
    applog_write(3, kWho, "GetModuleFileName() failed: %d",
                 static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    return E_FAIL;
  }
  size_t slash = path.find_last_of(u"\\/");
  std::u16string file = slash == std::u16string::npos ? std::u16string() : path.substr(slash + 1);
  if (file.empty()) {
    applog_write(3, kWho, "couldn't fetch application executable name for `%s`",
                 vyk::u8(path).c_str());
    return E_FAIL;
  }
  std::u16string app_key = u"AppID\\" + vyk::u16(hostapi::kProgramAppId);
  std::u16string file_key = u"AppID\\" + file;
  if (do_register) {
    if (SetSz(app_key, nullptr, kServiceName) != ERROR_SUCCESS ||
        SetSz(app_key, u"LocalService", kServiceName) != ERROR_SUCCESS ||
        SetSz(file_key, nullptr, u"") != ERROR_SUCCESS ||
        SetSz(file_key, u"AppID", vyk::u16(hostapi::kProgramAppId)) != ERROR_SUCCESS)
      return E_FAIL;
  } else {
    for (const auto& key : {app_key, file_key}) {
      LSTATUS rc = DeleteKey(key);
      if (rc != ERROR_SUCCESS)
        applog_write(3, kWho, "SHDeleteKey(`%s`) failed: %d", vyk::u8(key).c_str(),
                     static_cast<int>(rc));
    }
  }
  return S_OK;
}

HRESULT RegisterServer(const char16_t* module, const CLSID& clsid, const char16_t* description,
                       const char* version_independent_progid, const char* progid,
                       const GUID& libid) {
  constexpr const char* kWho = "RegisterServer";
  std::u16string path = ModulePath(module);
  if (path.empty() || path.size() > 260) {
    applog_write(3, kWho, "GetModuleFileName() failed: %d",
                 static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    return E_FAIL;
  }
  try {
    std::u16string cls = Braced(clsid), lib = Braced(libid);
    std::u16string vip = vyk::u16(version_independent_progid), pid = vyk::u16(progid);
    std::u16string ck = u"CLSID\\" + cls;
    Check(SetSz(ck, nullptr, description));
    Check(SetSz(ck, u"AppID", cls));
    Check(SetSz(ck + u"\\LocalServer32", nullptr, path));
    Check(SetSz(ck + u"\\ProgID", nullptr, pid));
    Check(SetSz(ck + u"\\VersionIndependentProgID", nullptr, vip));
    Check(SetSz(ck + u"\\TypeLib", nullptr, lib));

    // The type library: its version key names the module that carries it,
    // and its interfaces point back at it.
    std::u16string tk = u"TypeLib\\" + lib + u"\\1.0";
    Check(SetSz(tk, nullptr, u"HostAPIVYKLib"));
    Check(SetSz(tk + u"\\0\\win32", nullptr, path));
    Check(SetSz(tk + u"\\FLAGS", nullptr, u"0"));
    const std::pair<const char*, const char16_t*> ifaces[] = {
        {hostapi::kIidHostApi, u"IHostAPI"},
        {hostapi::kIidHostApiVyk, u"IHostAPIVYK"},
        {hostapi::kDiidGuiEvents, u"_IGuiEvents"}};
    for (const auto& [iid, name] : ifaces) {
      std::u16string ik = u"Interface\\" + vyk::u16(iid);
      Check(SetSz(ik, nullptr, name));
      Check(SetSz(ik + u"\\TypeLib", nullptr, lib));
      Check(SetSz(ik + u"\\TypeLib", u"Version", u"1.0"));
    }

    Check(SetSz(vip, nullptr, description));
    Check(SetSz(vip + u"\\CLSID", nullptr, cls));
    Check(SetSz(vip + u"\\CurVer", nullptr, pid));
    Check(SetSz(pid, nullptr, description));
    Check(SetSz(pid + u"\\CLSID", nullptr, cls));

    std::u16string ak = u"AppID\\" + cls;
    Check(SetSz(ak, nullptr, description));
    Check(SetSz(ak, u"LocalService", kServiceName));
    Check(SetDword(ak, u"AuthenticationLevel", 1));
    return S_OK;
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  return E_FAIL;
}

HRESULT UnregisterServer(const CLSID& clsid) {
  constexpr const char* kWho = "UnregisterServer";
  std::u16string cls = Braced(clsid);
  for (const std::u16string& key : {u"CLSID\\" + cls, u"AppID\\" + cls}) {
    LSTATUS rc = DeleteKey(key);
    if (rc != ERROR_SUCCESS) {
      applog_write(3, kWho, "SHDeleteKey(`%s`) failed: %d", vyk::u8(key).c_str(),
                   static_cast<int>(rc));
      return E_FAIL;
    }
  }
  return S_OK;
}

HRESULT RegisterComServer(const char16_t* module) {
  HRESULT hr = ModifyAppId(module, true);
  if (FAILED(hr)) return hr;
  return RegisterServer(module, *vyk::guid_parse(hostapi::kClsid), hostapi::kDescription,
                        hostapi::kVersionIndependentProgId, hostapi::kProgId,
                        *vyk::guid_parse(hostapi::kLibId));
}

HRESULT UnregisterComServer(const char16_t* module) {
  ModifyAppId(module, false);
  UnregisterServer(*vyk::guid_parse(hostapi::kClsid));
  return S_OK;
}
