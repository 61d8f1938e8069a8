// Account, file, process, signer, COM array and formatter helpers.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"
#include "service/frame/core/utility.h"

NTSTATUS OpenLsaPolicy(const char16_t* system_name, ACCESS_MASK access, LSA_HANDLE* policy) {
  LSA_OBJECT_ATTRIBUTES attributes;
  std::memset(&attributes, 0, sizeof attributes);
  LSA_UNICODE_STRING system;
  InitLsaString(&system, system_name);
  return LsaOpenPolicy(system_name ? &system : nullptr, &attributes, access, policy);
}

NTSTATUS SetAccountRight(LSA_HANDLE policy, PSID sid, const char16_t* right, bool add) {
  LSA_UNICODE_STRING text;
  InitLsaString(&text, right);
  if (add) return LsaAddAccountRights(policy, sid, &text, 1);
  return LsaRemoveAccountRights(policy, sid, FALSE, &text, 1);
}

bool GetAccountSid(const char16_t* system_name, const char16_t* account, PSID* sid) {
  if (!sid) return false;
  *sid = nullptr;
  DWORD sid_size = 128;
  DWORD domain_chars = 16;
  void* sid_block = std::malloc(sid_size);
  auto* domain = static_cast<char16_t*>(std::malloc(domain_chars * sizeof(char16_t)));
  SID_NAME_USE use;
  bool ok = false;
  while (sid_block && domain) {
    DWORD s = sid_size, d = domain_chars;
    if (LookupAccountNameW(system_name, account, sid_block, &s, domain, &d, &use)) {
      ok = true;
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    // Grow to what the call reported; a report that does not grow would loop.
    if (s <= sid_size && d <= domain_chars) break;
    if (s > sid_size) {
      void* grown = std::realloc(sid_block, s);
      if (!grown) break;
      sid_block = grown;
      sid_size = s;
    }
    if (d > domain_chars) {
      void* grown = std::realloc(domain, d * sizeof(char16_t));
      if (!grown) break;
      domain = static_cast<char16_t*>(grown);
      domain_chars = d;
    }
  }
  std::free(domain);
  if (!ok) {
    std::free(sid_block);
    return false;
  }
  *sid = sid_block;
  return true;
}

void FreeAccountSid(PSID sid) { std::free(sid); }

std::u16string GetAccountSidString(const char16_t* account) {
  HLOCAL sid = LocalAlloc(LMEM_ZEROINIT, SECURITY_MAX_SID_SIZE);
  if (!sid) return {};
  ScopedResource sid_holder(sid, LocalFree);
  DWORD sid_size = SECURITY_MAX_SID_SIZE;
  char16_t domain[260];
  DWORD domain_chars = 260;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, account, sid, &sid_size, domain, &domain_chars, &use)) return {};
  PWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  ScopedResource text_holder(static_cast<HLOCAL>(text), LocalFree);
  return std::u16string(text);
}

ULONG CountInteractiveSessions() {
  ULONG count = 0;
  PLUID sessions = nullptr;
  if (!NT_SUCCESS(LsaEnumerateLogonSessions(&count, &sessions))) return 0;
  ULONG interactive = 0;
  for (ULONG i = 0; i < count; ++i) {
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    if (NT_SUCCESS(LsaGetLogonSessionData(&sessions[i], &data)) && data) {
      if (data->LogonType == Interactive) ++interactive;
      LsaFreeReturnBuffer(data);
    }
  }
  LsaFreeReturnBuffer(sessions);
  return interactive;
}

namespace {

// Only Windows-form paths of a drive ("C:\x", "\\?\C:\x", "\??\C:\x"),
// and none that names ".." (the mapper would keep it on the drive; these
// operations refuse it outright).
bool OnADrive(const char16_t* path) {
  if (!path) return false;
  std::u16string_view p(path);
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find_first_of(u"\\/", i);
    if (j == std::u16string_view::npos) j = p.size();
    if (p.substr(i, j - i) == u"..") return false;
    i = j + 1;
  }
  auto v = vyk::win::resolve_path(path, vyk::win::kMapAnyLetter);
  return v && !v->device;
}

}  // namespace

bool ShellFileOperation(const char16_t* source, const char16_t* destination, UINT operation) {
  if (!OnADrive(source)) return false;
  if (operation == FO_DELETE) return vyk::win::remove_tree(source) == ERROR_SUCCESS;
  if (operation != FO_COPY || !OnADrive(destination)) return false;
  if (GetFileAttributesW(source) == INVALID_FILE_ATTRIBUTES) return false;
  auto from_host = vyk::win::to_host_path(source, vyk::win::kMapAnyLetter);
  if (!from_host) return false;
  // Into an existing folder the source keeps its name (as it is on disk);
  // otherwise the destination names the copy.
  std::u16string target = destination;
  DWORD a = GetFileAttributesW(destination);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
    std::string_view host(*from_host);
    while (host.size() > 1 && host.back() == '/') host.remove_suffix(1);
    if (!target.empty() && target.back() != u'\\' && target.back() != u'/') target += u'\\';
    target += vyk::u16(host.substr(host.find_last_of('/') + 1));
  }
  auto to_host = vyk::win::to_host_path(target, vyk::win::kMapAnyLetter);
  if (!to_host || *from_host == *to_host) return false;
  return vyk::win::copy_tree(source, target) == ERROR_SUCCESS;
}

DWORD GetThreadProcessId(DWORD thread_id) {
  // Thread ids are the host's; /proc/<tid> answers for every thread, also
  // those that do not lead their process.
  std::ifstream status("/proc/" + std::to_string(thread_id) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      long pid = std::strtol(line.c_str() + 5, nullptr, 10);
      return pid > 0 ? static_cast<DWORD>(pid) : static_cast<DWORD>(-1);
    }
  }
  return static_cast<DWORD>(-1);
}

std::u16string GetFileSignerName(const char16_t* path) {
  if (!path) return {};
  auto name = vyk::win::file_signer_name(path);
  return name ? *name : std::u16string();
}

DWORD GetPathVolumeSerial(const char16_t* path) {
  if (!path || !std::isalpha(static_cast<unsigned char>(path[0] < 128 ? path[0] : 0))) return 0;
  const char16_t root[] = {path[0], u':', u'\\', 0};
  // The number the volume was formatted with: it goes with the volume to
  // whatever letter it gets next. The host folder's file-system id would
  // be the same for every FUSE mount.
  DWORD serial = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return 0;
  return serial;
}

// ---- SAFEARRAY readers ----

namespace {

// Data access held for one reader; released on every path.
class ArrayData {
 public:
  explicit ArrayData(SAFEARRAY* psa) : psa_(psa) {
    if (psa_ && FAILED(SafeArrayAccessData(psa_, &data_))) data_ = nullptr;
  }
  ArrayData(const ArrayData&) = delete;
  ArrayData& operator=(const ArrayData&) = delete;
  ~ArrayData() {
    if (data_) SafeArrayUnaccessData(psa_);
  }
  template <class T>
  const T* as() const {
    return static_cast<const T*>(data_);
  }
  ULONG count() const { return data_ ? psa_->rgsabound[0].cElements : 0; }

 private:
  SAFEARRAY* psa_;
  void* data_ = nullptr;
};

std::optional<int64_t> IntegerOf(const VARIANT& e) {
  switch (e.vt) {
    case VT_I2:
      return e.iVal;
    case VT_I4:
      return e.lVal;
    case VT_UI1:
      return e.bVal;
    case VT_UI4:
      return e.ulVal;
    case VT_I8:
      return e.llVal;
    case VT_UI8:
      return static_cast<int64_t>(e.ullVal);
    case VT_BOOL:
      return e.boolVal;
    default:
      return std::nullopt;
  }
}

}  // namespace

void SafeArrayToInt32List(const VARIANT& v, std::vector<int32_t>& out) {
  out.clear();
  if (v.vt == (VT_ARRAY | VT_I4)) {
    ArrayData d(v.parray);
    out.assign(d.as<LONG>(), d.as<LONG>() + d.count());
  } else if (v.vt == (VT_ARRAY | VT_VARIANT)) {
    ArrayData d(v.parray);
    out.reserve(d.count());
    for (ULONG i = 0; i < d.count(); ++i)
      out.push_back(static_cast<int32_t>(IntegerOf(d.as<VARIANT>()[i]).value_or(0)));
  }
}

void SafeArrayToInt64List(const VARIANT& v, std::vector<int64_t>& out) {
  out.clear();
  if (v.vt == (VT_ARRAY | VT_I8)) {
    ArrayData d(v.parray);
    out.assign(d.as<LONGLONG>(), d.as<LONGLONG>() + d.count());
  } else if (v.vt == (VT_ARRAY | VT_I4)) {
    ArrayData d(v.parray);
    out.assign(d.as<LONG>(), d.as<LONG>() + d.count());
  } else if (v.vt == (VT_ARRAY | VT_VARIANT)) {
    ArrayData d(v.parray);
    out.reserve(d.count());
    for (ULONG i = 0; i < d.count(); ++i) out.push_back(IntegerOf(d.as<VARIANT>()[i]).value_or(0));
  }
}

void SafeArrayToStringList(const VARIANT& v, std::vector<std::u16string>& out) {
  out.clear();
  auto text = [](BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); };
  if (v.vt == (VT_ARRAY | VT_BSTR)) {
    ArrayData d(v.parray);
    out.reserve(d.count());
    for (ULONG i = 0; i < d.count(); ++i) out.push_back(text(d.as<BSTR>()[i]));
  } else if (v.vt == (VT_ARRAY | VT_VARIANT)) {
    ArrayData d(v.parray);
    out.reserve(d.count());
    for (ULONG i = 0; i < d.count(); ++i) {
      const VARIANT& e = d.as<VARIANT>()[i];
      out.push_back(e.vt == VT_BSTR ? text(e.bstrVal) : std::u16string());
    }
  }
}

// ---- volume formatting ----

namespace {

std::atomic<VolumeFormatter*> g_formatter{nullptr};

// The formatter's callback carries no context: the caller's procedure and
// context live here for the duration of one call, guarded by g_format_mutex.
std::mutex g_format_mutex;
FormatProgressProc g_progress = nullptr;
PVOID g_progress_context = nullptr;

BOOLEAN RelayCallback(DWORD command, DWORD sub_action, PVOID action_info) {
  return g_progress ? g_progress(command, sub_action, action_info, g_progress_context) : TRUE;
}

}  // namespace

void SetVolumeFormatter(VolumeFormatter* formatter) { g_formatter.store(formatter); }

DWORD FormatVolume(const char16_t* root, const char16_t* file_system, const char16_t* label,
                   DWORD cluster_size, BOOL quick, FormatProgressProc progress, PVOID context) {
  std::lock_guard<std::mutex> one_at_a_time(g_format_mutex);
  std::string root8 = root ? vyk::u8(root) : std::string();
  DWORD error = ERROR_SUCCESS;
  VolumeFormatter* formatter = g_formatter.load();
  DWORD media = 0;
  if (!formatter) {
    error = ERROR_MOD_NOT_FOUND;
    applog_write(3, "FormatVolume", "Cannot format %s: no volume formatter is available",
                 root8.c_str());
  } else if (!root) {
    error = ERROR_INVALID_PARAMETER;
    applog_write(3, "FormatVolume", "Cannot format: no root path");
  } else {
    UINT type = formatter->GetDriveType(root);
    if (type == DRIVE_FIXED) {
      media = FMIFS_HARDDISK;
    } else if (type == DRIVE_REMOVABLE) {
      media = FMIFS_REMOVABLE;
    } else {
      error = ERROR_INVALID_DRIVE;
      applog_write(3, "FormatVolume",
                   "Cannot format %s: drive type %u is neither fixed nor removable", root8.c_str(),
                   type);
    }
  }
  if (error != ERROR_SUCCESS) {
    // Tell a caller that waits for the done notice that nothing happened.
    if (progress) {
      BOOLEAN success = FALSE;
      progress(FMIFS_DONE, 0, &success, context);
    }
    return error;
  }
  g_progress = progress;
  g_progress_context = context;
  formatter->FormatEx(root, media, file_system ? file_system : u"", label ? label : u"", quick,
                      cluster_size, RelayCallback);
  g_progress = nullptr;
  g_progress_context = nullptr;
  return ERROR_SUCCESS;
}
