// The host methods of IHostAPIVYK: the upload queue, files handed to the
// upload manager, commands injected as if the server sent them, the user
// policy paths, a setting reloaded from a file, the metric, the suspicious
// files, the update check and the elevated run of a restore provider.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/applog.h"
#include "common/restore_provider.h"
#include "common/strutil.h"
#include "platform/base/utf.h"
#include "platform/hosts/peer.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/sqlite_db.h"
#include "service/frame/hostapi/caller_share.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/hostapi/hostapi_host_methods.h"
#include "service/frame/hostapi/variant_arrays.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/queue_store.h"
#include "service/protection/quarantine/content_retrievers.h"

using vyk::com::Variant;
using vyk::hostapi::AllocBstr;
using vyk::hostapi::MakeArray;
using vyk::hostapi::MakeBstrArray;
using vyk::hostapi::SetArray;

// ---- seams ----

namespace {

std::mutex g_seam_mu;
BuildPathAreasFn g_build_path_areas;  // guarded by g_seam_mu
std::function<void()> g_grab_proxy;   // guarded by g_seam_mu
UploadFactory g_upload_factory;       // guarded by g_seam_mu

constexpr uint32_t kFeatureUploadSizeLimit = 20218;
constexpr char kProcessingWindow[] = "SBMessagesProcessingWindow";

}  // namespace

void SetBuildPathAreas(BuildPathAreasFn fn) {
  std::lock_guard<std::mutex> g(g_seam_mu);
  g_build_path_areas = std::move(fn);
}
void SetGrabProxySettings(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(g_seam_mu);
  g_grab_proxy = std::move(fn);
}
void BuildPathAreas(std::vector<std::u16string>* paths, std::vector<uint16_t>* ids, uid_t user,
                    int32_t flag) {
  BuildPathAreasFn fn;
  {
    std::lock_guard<std::mutex> g(g_seam_mu);
    fn = g_build_path_areas;
  }
  paths->clear();
  ids->clear();
  if (fn) fn(paths, ids, user, flag);
}
void GrabProxySettings() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(g_seam_mu);
    fn = g_grab_proxy;
  }
  if (fn) fn();
}
void SetUploadFactory(UploadFactory factory) {
  std::lock_guard<std::mutex> g(g_seam_mu);
  g_upload_factory = std::move(factory);
}

UploadLimits ReadUploadLimits(DBHandlerGeneric& db) {
  UploadLimits limits;
  if (auto window = db.GetParameter(kProcessingWindow)) {
    std::string text(window->begin(), window->end());
    limits.processing_window = std::strtoll(text.c_str(), nullptr, 10);
  }
  int64_t mb = GetFeatureInt(&db, kFeatureUploadSizeLimit);
  limits.size_limit = mb < 0 ? -1 : mb * 1048576;
  return limits;
}

std::unique_ptr<IUploadCalls> MakeUploadImpl(DBHandlerGeneric& db) {
  UploadFactory factory;
  {
    std::lock_guard<std::mutex> g(g_seam_mu);
    factory = g_upload_factory;
  }
  std::unique_ptr<IUploadCalls> upload = factory ? factory(db, ReadUploadLimits(db)) : nullptr;
  if (!upload) throw std::runtime_error("no upload manager");
  return upload;
}

// ---- the methods ----

namespace {

std::string Utf8(BSTR b) {
  return b ? vyk::u8(std::u16string_view(b, SysStringLen(b))) : std::string();
}
std::u16string Wide(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

void ClearAll(std::span<VARIANT> p, size_t from) {
  for (size_t i = from; i < p.size(); ++i) VariantClear(&p[i]);
}

// The bytes of a one-dimensional VT_UI1 array.
bool ByteArray(const VARIANT& v, std::vector<uint8_t>* out) {
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray || v.parray->cDims != 1) return false;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  out->clear();
  if (hi < lo) return true;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(v.parray, &data))) return false;
  out->assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + (hi - lo + 1));
  SafeArrayUnaccessData(v.parray);
  return true;
}

// The caller's identity for the file opens of a call. Impersonation here
// is the call thread's file-system identity (CoImpersonateClient): a file
// is opened with the caller's rights or not at all.
class AsCaller {
 public:
  AsCaller() : ok_(SUCCEEDED(CoImpersonateClient())) {}
  ~AsCaller() {
    if (ok_) CoRevertToSelf();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Opens a file as the caller, never through a link at its name.
HANDLE OpenAsCaller(const std::u16string& path, DWORD access, DWORD disposition, DWORD* error) {
  AsCaller as;
  if (!as.ok()) {
    *error = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  *error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return h;
}

std::string Base64Slot(const unsigned char* blob, int size, size_t slot) {
  std::vector<uint8_t> bytes(slot, 0);
  if (blob && size > 0)
    std::memcpy(bytes.data(), blob, std::min<size_t>(slot, static_cast<size_t>(size)));
  return Base64Encode(bytes.data(), bytes.size());
}

constexpr int32_t UPI_BASIC = 0;
constexpr int32_t UPI_VOLUME_ARRIVAL = 1;
constexpr int32_t METR_LOG_POL_REVISION = 0;
constexpr char kEvpWho[] = "COMApiHandlerGeneric::ExecuteRestoreProviderElevated";

HRESULT DownloadUpdates(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  ServiceQueue* queue = h.context().queue;
  applog_write(7, "COMApiHandlerGeneric::DownloadUpdates", "CheckForUpdates command posted");
  queue->PostCommand(QCMD_CHECK_FOR_UPDATES, 0, nullptr);
  return S_OK;
}

HRESULT GetUploadQueue(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  constexpr char kWho[] = "COMApiHandlerGeneric::GetUploadQueue";
  if (h.stopping()) {
    ClearAll(p, 2);
    return E_OUTOFMEMORY;
  }
  try {
    ServiceThreadScope scope;
    DBHandlerGeneric db(h.database_path());
    std::vector<UploadSource> sources;
    if (!h.OpenDatabase(db)) {
      ClearAll(p, 2);
      return E_OUTOFMEMORY;
    }
    auto upload = MakeUploadImpl(db);
    if (!upload->ListSources(p[0].lVal == VARIANT_TRUE, p[1].lVal == VARIANT_TRUE, &sources)) {
      ClearAll(p, 2);
      return E_OUTOFMEMORY;
    }
    std::vector<LONGLONG> ids;
    std::vector<LONG> purposes, required, sent;
    std::vector<VARIANT_BOOL> approved;
    std::vector<std::u16string> names, metadata;
    for (const auto& s : sources) {
      ids.push_back(s.id);
      purposes.push_back(s.purpose);
      names.push_back(vyk::u16(s.name));
      metadata.push_back(vyk::u16(s.metadata));
      approved.push_back(s.approved ? VARIANT_TRUE : VARIANT_FALSE);
      required.push_back(s.required);
      sent.push_back(s.sent);
    }
    bool ok = SetArray(&p[2], MakeArray<LONGLONG>(VT_I8, ids)) &&
              SetArray(&p[3], MakeArray<LONG>(VT_I4, purposes)) &&
              SetArray(&p[4], MakeBstrArray(names)) && SetArray(&p[5], MakeBstrArray(metadata)) &&
              SetArray(&p[6], MakeArray<VARIANT_BOOL>(VT_BOOL, approved)) &&
              SetArray(&p[7], MakeArray<LONG>(VT_I4, required)) &&
              SetArray(&p[8], MakeArray<LONG>(VT_I4, sent));
    if (!ok) {
      ClearAll(p, 2);
      return E_OUTOFMEMORY;
    }
    return S_OK;
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  ClearAll(p, 2);
  return E_FAIL;
}

HRESULT SetUploadStatus(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  const VARIANT& ids = p[0];
  if (ids.vt != (VT_ARRAY | VT_I8) || !ids.parray) return E_FAIL;
  if (h.stopping()) return E_FAIL;
  std::vector<int64_t> list;
  SafeArrayToInt64List(ids, list);
  CommandData* record = CreateCommandData(static_cast<uint32_t>(8 + 8 * list.size()));
  if (!record) return E_FAIL;
  int32_t head[2] = {p[1].lVal != 0 ? 1 : 0, static_cast<int32_t>(list.size())};
  std::memcpy(record->payload(), head, sizeof head);
  if (!list.empty()) std::memcpy(record->payload() + 8, list.data(), 8 * list.size());
  return queue->PostCommand(QCMD_SET_UPLOAD_STATUS, record) ? S_OK : E_FAIL;
}

HRESULT UploadFile(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  constexpr char kWho[] = "COMApiHandlerGeneric::UploadFile";
  if (h.stopping()) return E_FAIL;
  const std::u16string file = Wide(p[1].bstrVal);
  const std::string meta = Utf8(p[6].bstrVal);
  if (hostapi::BadPathArgument(file)) return E_INVALIDARG;
  if (meta.size() > hostapi::kMaxUploadMetadataBytes) {
    applog_write(3, kWho, "metadata of %zu bytes is past the limit of %zu", meta.size(),
                 hostapi::kMaxUploadMetadataBytes);
    return E_INVALIDARG;
  }
  try {
    ServiceThreadScope scope;
    DBHandlerGeneric db(h.database_path());
    if (!h.OpenDatabase(db)) return E_FAIL;
    hostapi::CallerShare::Grant grant;
    if (HRESULT hr =
            hostapi::CallerShare::Instance().Admit(db, kWho, meta.size() + 3 * file.size(), &grant);
        FAILED(hr))
      return hr;
    // The service would read any file; the caller may hand over
    // only what it can read itself. A quarantined item's path is
    // gone: only an administrator may name it, while its backup
    // is there.
    DWORD error = 0;
    HANDLE probe = OpenAsCaller(file, GENERIC_READ, OPEN_EXISTING, &error);
    if (probe != INVALID_HANDLE_VALUE) {
      CloseHandle(probe);
    } else if (!hostapi::CallerIsAdministrator() ||
               !quarantine_data_content_retriever(file).IsAvailable()) {
      throw std::runtime_error("the caller cannot read the file: " + vyk::win32_error_text(error));
    }
    UploadSourceAttributes attributes{p[2].lVal != 0, p[3].lVal, p[4].llVal, p[5].llVal,
                                      p[7].llVal};
    MakeUploadImpl(db)->Submit(p[0].llVal, file, attributes, meta);
    SQLiteStatement st = db.db()->compileStatement(
        "select id from ul_source where purpose = ? and filename = ? and metadata = "
        "?;");
    st.bind(1, static_cast<int32_t>(p[0].llVal));
    st.bind(2, vyk::u8(file));
    st.bind(3, meta);
    SQLiteQuery q = st.execQuery();
    if (!q.eof()) grant.Keep(hostapi::StoredKind::Upload, q.getInt64Field(0));
    return S_OK;
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s (file `%s`, meta `%s`, purpose %lld)", e.what(),
                 vyk::u8(file).c_str(), meta.c_str(), static_cast<long long>(p[0].llVal));
  }
  return E_FAIL;
}

HRESULT GetUploadContent(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  constexpr char kWho[] = "COMApiHandlerGeneric::GetUploadContent";
  if (h.stopping()) return E_FAIL;
  const std::u16string file = Wide(p[1].bstrVal);
  HANDLE out = INVALID_HANDLE_VALUE;
  HRESULT hr = E_FAIL;
  try {
    ServiceThreadScope scope;
    DBHandlerGeneric db(h.database_path());
    if (!h.OpenDatabase(db)) return E_FAIL;
    auto upload = MakeUploadImpl(db);
    DWORD error = 0;
    out = OpenAsCaller(file, GENERIC_WRITE, CREATE_ALWAYS, &error);
    if (out == INVALID_HANDLE_VALUE)
      throw std::runtime_error("the file cannot be written: " + vyk::win32_error_text(error));
    hr = upload->ExportContent(p[0].llVal, out) ? S_OK : E_FAIL;
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s (file `%s`, upload_item_id %lld)", e.what(), vyk::u8(file).c_str(),
                 static_cast<long long>(p[0].llVal));
    hr = E_FAIL;
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  return hr;
}

HRESULT AddIncomingCommand(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  constexpr char kWho[] = "COMApiHandlerGeneric::AddIncomingCommand";
  if (p[3].vt != VT_EMPTY && p[3].vt != (VT_ARRAY | VT_UI1)) return E_FAIL;
  if (p[3].vt != VT_EMPTY && p[3].parray && p[3].parray->cDims == 1 &&
      p[3].parray->rgsabound[0].cElements > hostapi::kMaxCommandBytes) {
    applog_write(3, kWho, "a command body of %u bytes is past the limit of %zu",
                 static_cast<unsigned>(p[3].parray->rgsabound[0].cElements),
                 hostapi::kMaxCommandBytes);
    return E_INVALIDARG;
  }
  std::vector<uint8_t> body;
  if (p[3].vt != VT_EMPTY && !ByteArray(p[3], &body)) return E_FAIL;
  if (h.stopping()) return E_FAIL;
  ServiceThreadScope scope;
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  hostapi::CallerShare::Grant grant;
  if (HRESULT hr = hostapi::CallerShare::Instance().Admit(db, kWho, body.size(), &grant);
      FAILED(hr))
    return hr;
  // As a server's command: no message id, the body as given.
  if (!EncodeAndAddMessage(db, "incoming", p[0].lVal, nullptr, nullptr, p[1].lVal, p[2].llVal,
                           body.data(), static_cast<uint32_t>(body.size()), 0))
    return E_FAIL;
  grant.Keep(hostapi::StoredKind::Incoming, db.db()->lastRowId());
  return S_OK;
}

HRESULT SetupUserPolicyParameters(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  constexpr char kWho[] = "COMApiHandlerGeneric::SetupUserPolicyParameters";
  const int32_t id = p[0].lVal;
  if (id == UPI_VOLUME_ARRIVAL) {
    // It rewrites the machine's protection list.
    if (!hostapi::CallerIsAdministrator()) return hostapi::RefuseNonAdministrator(kWho);
    std::vector<std::u16string> drives;
    if (p[1].vt == (VT_ARRAY | VT_BSTR)) SafeArrayToStringList(p[1], drives);
    std::vector<std::u16string> roots;
    for (const auto& d : drives) {
      if (d.empty()) continue;  // no letter to take
      std::u16string root = u"c:\\";
      root[0] = d[0];
      roots.push_back(root);
    }
    if (IMonitoringCalls* mon = GetMonitoringCalls()) {
      DBHandlerGeneric db(h.database_path());
      if (h.OpenDatabase(db)) mon->CorrectProtectionList(db, roots, 0);
    }
    return S_OK;
  }
  if (id != UPI_BASIC) return E_INVALIDARG;
  if (h.stopping()) return E_FAIL;
  const vyk::com::CallContext* caller = vyk::com::current_call();
  try {
    ServiceThreadScope scope;
    DBHandlerGeneric db(h.database_path());
    if (!caller || !h.OpenDatabase(db)) return E_FAIL;
    std::vector<std::u16string> paths;
    std::vector<uint16_t> list_ids;
    BuildPathAreas(&paths, &list_ids, caller->uid, 1);
    bool stored = false;
    if (paths.size() == list_ids.size()) {
      std::vector<uint16_t> order;
      std::unordered_map<uint16_t, std::vector<std::u16string>> groups;
      for (size_t i = 0; i < paths.size(); ++i) {
        if (!groups.count(list_ids[i])) order.push_back(list_ids[i]);
        groups[list_ids[i]].push_back(paths[i]);
      }
      for (uint16_t list : order) {
        const auto& entries = groups[list];
        stored = SetFileList(db, list, entries, std::vector<int32_t>(entries.size(), 1), false,
                             false, true);
      }
      if (stored && !order.empty())
        queue->PostCommand(QCMD_FILE_LIST_SET,
                           CreateByteCommandData(static_cast<uint8_t>(order[0])));
    }
    {
      AsCaller as;
      if (IMonitoringCalls* mon = GetMonitoringCalls()) mon->ReloadExclusions(db, 1);
      GrabProxySettings();
    }
    return stored ? S_OK : E_FAIL;
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  return E_FAIL;
}

HRESULT ReloadSetting(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CommandData* record = event ? CreateCommandData(sizeof(ReloadSettingPayload)) : nullptr;
  if (!record) {
    if (event) CloseHandle(event);
    return E_FAIL;
  }
  std::vector<uint8_t> bytes;
  DWORD error = 0;
  HANDLE file = OpenAsCaller(Wide(p[1].bstrVal), GENERIC_READ, OPEN_EXISTING, &error);
  LARGE_INTEGER size{};
  bool read = file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
              size.QuadPart < 0x7FFFFFFF;
  uint8_t* data = nullptr;
  if (read) {
    data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size.QuadPart) + 1));
    DWORD got = 0;
    read = data && ReadFile(file, data, static_cast<DWORD>(size.QuadPart), &got, nullptr) &&
           got == static_cast<DWORD>(size.QuadPart);
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!read) {
    std::free(data);
    FreeCommandData(record);
    CloseHandle(event);
    return E_FAIL;
  }
  auto* payload = reinterpret_cast<ReloadSettingPayload*>(record->payload());
  *payload =
      ReloadSettingPayload{p[0].lVal, -1, data, static_cast<int32_t>(size.QuadPart), event, {}, 0};
  // Held, so the answer can be read after the loop freed it.
  HoldCommandData(record);
  bool answered = false;
  if (queue->PostCommand(QCMD_RELOAD_SETTING, record)) {
    // The handler answers every record it gets; a record the
    // queue dropped unanswered ends the wait too.
    for (;;) {
      if (WaitForSingleObject(event, 200) == WAIT_OBJECT_0) {
        answered = true;
        break;
      }
      if (CommandDataOnlyHeld(record)) {
        answered = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        break;
      }
    }
  }
  const bool ok = answered && payload->result == 1;
  FreeCommandData(record);
  std::free(data);
  CloseHandle(event);
  return ok ? S_OK : E_FAIL;
}

HRESULT GetMetricValue(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  IMonitoringCalls* mon = GetMonitoringCalls();
  if (p[0].lVal != METR_LOG_POL_REVISION || !mon) return E_FAIL;
  char text[100];
  int n = std::snprintf(text, sizeof text, "%i", static_cast<int>(mon->IsSignatureTableLoaded()));
  if (n < 0 || n >= static_cast<int>(sizeof text)) return S_OK;
  VariantClear(&p[1]);
  p[1] = Variant::bstr(vyk::u16(text)).release();
  return S_OK;
}

HRESULT GetSuspiciousFiles(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceThreadScope scope;
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db) || !db.db()) return E_FAIL;
  std::vector<LONGLONG> ids;
  std::vector<std::u16string> names;
  std::vector<std::u16string> sigs[7];
  try {
    SQLiteQuery q = db.db()->execQuery(
        "select id, filename, sig0, sig1, sig2, sig3, sig4, sig5, sig6 from sb_file "
        "order by id;");
    for (; !q.eof(); q.nextRow()) {
      ids.push_back(q.getInt64Field(0));
      names.push_back(vyk::u16(q.getStringField(1)));
      for (int k = 0; k < 7; ++k) {
        int size = 0;
        const unsigned char* blob = q.getBlobField(2 + k, size);
        sigs[k].push_back(vyk::u16(Base64Slot(blob, size, k < 4 ? 16 : 4)));
      }
    }
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerGeneric::GetSuspiciousFiles", "%s", e.what());
    return E_FAIL;
  }
  bool ok =
      SetArray(&p[0], MakeArray<LONGLONG>(VT_I8, ids)) && SetArray(&p[1], MakeBstrArray(names));
  for (int k = 0; k < 7 && ok; ++k) ok = SetArray(&p[2 + k], MakeBstrArray(sigs[k]));
  if (!ok) ClearAll(p, 0);
  return S_OK;
}

HRESULT ExecuteRestoreProviderElevated(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  const std::u16string id = Wide(p[0].bstrVal);
  const std::string name = Utf8(p[1].bstrVal);
  const std::string param = Utf8(p[2].bstrVal);
  std::string output;
  // Elevated runs serve the snapshot operations of registered
  // providers, nothing else.
  if (name.rfind("SVC.", 0) != 0 || id.empty() || id.find(u'\\') != std::u16string::npos) {
    applog_write(3, kEvpWho, "Refused operation %s of provider %s", name.c_str(),
                 vyk::u8(id).c_str());
  } else {
    std::vector<std::string> args{param};
    output = restore_provider_wrapper::execute_cmd_and_get_output(
        id, name, param.empty() ? nullptr : &args, static_cast<DWORD>(p[3].lVal));
  }
  p[4].bstrVal = AllocBstr(vyk::u16(output));
  return p[4].bstrVal ? S_OK : E_OUTOFMEMORY;
}

constexpr HostMethod kHostMethods[] = {
    {"DownloadUpdates", DownloadUpdates},
    {"GetUploadQueue", GetUploadQueue},
    {"SetUploadStatus", SetUploadStatus},
    {"UploadFile", UploadFile},
    {"GetUploadContent", GetUploadContent},
    {"AddIncomingCommand", AddIncomingCommand},
    {"SetupUserPolicyParameters", SetupUserPolicyParameters},
    {"ReloadSetting", ReloadSetting},
    {"GetMetricValue", GetMetricValue},
    {"GetSuspiciousFiles", GetSuspiciousFiles},
    {"ExecuteRestoreProviderElevated", ExecuteRestoreProviderElevated},
};

}  // namespace

std::span<const HostMethod> HostMethods() { return kHostMethods; }
