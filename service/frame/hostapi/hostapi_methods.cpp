// The methods of IHostAPI and IHostAPIVYK (names, dispids and parameters
// in platform/com/hostapi_table.cpp). Each runs on the calling RPC thread
// with its own database connection; every error is caught here and becomes
// the method's failure HRESULT.
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/com/hostapi_table.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/comm/comm_records.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_table.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/db/sqlite_db.h"
#include "service/frame/hostapi/caller_share.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/hostapi/file_saver_methods.h"
#include "service/frame/hostapi/hostapi_host_methods.h"
#include "service/frame/hostapi/hostapi_protection_methods.h"
#include "service/frame/hostapi/hostapi_quarantine_methods.h"
#include "service/frame/hostapi/hostapi_restoration_methods.h"
#include "service/frame/hostapi/hostapi_scan_methods.h"
#include "service/frame/hostapi/variant_arrays.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/store/machine_identity.h"
#include "service/frame/store/product_paths.h"

using vyk::com::CallContext;
using vyk::com::Method;
using vyk::com::Variant;
using vyk::hostapi::AllocBstr;
using vyk::hostapi::MakeArray;
using vyk::hostapi::MakeBstrArray;
using vyk::hostapi::SetArray;

namespace {

std::string Utf8(BSTR b) {
  if (!b) return {};
  return strutil::to_utf8(b, b + SysStringLen(b));
}

BSTR AllocUtf8(const char* s) { return AllocBstr(strutil::from_utf8(s ? s : "")); }

bool IsArrayOf(const VARIANT& v, VARTYPE elt) {
  return v.vt == (VT_ARRAY | elt) && v.parray && v.parray->cDims == 1;
}

void LogStarted(const std::string& who) {
  applog_write(1, who.c_str(), "STARTED THREAD - %i", static_cast<int>(GetCurrentThreadId()));
}

// Property ids travel as VT_I2 or VT_I4, read at their own width.
bool PropertyId(const VARIANT& v, int32_t* id) {
  if (v.vt == VT_I2)
    *id = v.iVal;
  else if (v.vt == VT_I4)
    *id = v.lVal;
  else
    return false;
  return true;
}

// ChangeMessageProperties and ChangeMessageProperty: each value within its
// limit and the caller's share.
HRESULT StoreMessageProperties(COMApiHandlerImplGeneric& h, int64_t id,
                               const std::vector<int32_t>& props,
                               const std::vector<std::u16string>& values) {
  constexpr const char* kWho = "COMApiHandlerGeneric::ChangeMessageProperties";
  if (props.empty()) return S_OK;
  std::vector<size_t> sizes;
  for (const std::u16string& v : values) {
    sizes.push_back(strutil::to_utf8(v.data(), v.data() + v.size()).size());
    if (sizes.back() > hostapi::kMaxPropertyBytes) {
      applog_write(3, kWho, "a property value of %zu bytes is past the limit of %zu", sizes.back(),
                   hostapi::kMaxPropertyBytes);
      return E_INVALIDARG;
    }
  }
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  // Pair by pair, as the store writes them, each counted for its caller.
  for (size_t i = 0; i < props.size(); ++i) {
    hostapi::CallerShare::Grant grant;
    if (HRESULT hr = hostapi::CallerShare::Instance().Admit(db, kWho, sizes[i], &grant); FAILED(hr))
      return hr;
    if (!SetMessageProps(db, id, {props[i]}, {values[i]})) return E_FAIL;
    grant.Keep(hostapi::StoredKind::Property, id, props[i]);
  }
  return S_OK;
}

// Gives the database file the identifier of the new salt file.
bool RenameDatabaseForNewId(COMApiHandlerImplGeneric& h) {
  constexpr const char* kWho = "COMApiHandlerGeneric::SetClientSeed";
  char id[64] = {};
  if (!CalculateClientIdString(id, sizeof id)) return false;
  std::u16string old_path = h.database_path();
  size_t slash = old_path.find_last_of(u"\\/");
  std::u16string folder =
      slash == std::u16string::npos ? std::u16string() : old_path.substr(0, slash + 1);
  std::u16string new_path = folder + vyk::u16(id) + u".rdb";
  if (new_path == old_path) return true;
  if (GetFileAttributesW(old_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;  // nothing stored yet
  }
  // Open connections keep working on the renamed file (no journal on disk);
  // new ones open it under its new name.
  if (!MoveFileExW(old_path.c_str(), new_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    applog_write(2, kWho, "%s", vyk::win32_error_text(::GetLastError()).c_str());
    return false;
  }
  if (SQLitePool* pool = GetConnectionPool(); pool && pool->path() == old_path)
    pool->set_path(new_path);
  SetServiceDatabasePath(new_path);
  SetServiceDatabaseForFeatures(new_path);
  h.set_database_path(new_path);
  return true;
}

HRESULT ChangeProductState(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  std::vector<int32_t> ids;
  std::vector<std::u16string> texts;
  SafeArrayToInt32List(p[0], ids);
  SafeArrayToStringList(p[1], texts);
  if (!hostapi::CallerIsAdministrator())
    for (int32_t id : ids)
      if (hostapi::AdministratorFeature(static_cast<uint32_t>(id)))
        return hostapi::RefuseNonAdministrator("COMApiHandlerGeneric::ChangeProductState");
  if (ids.empty() || ids.size() != texts.size()) {
    applog_write(3, "COMApiHandlerGeneric::ChangeProductState", "Parameters count missmatch");
    return E_INVALIDARG;
  }
  std::vector<uint32_t> keep_ids;
  std::vector<std::string> keep_values;
  for (size_t i = 0; i < ids.size(); ++i) {
    uint32_t id = static_cast<uint32_t>(ids[i]);
    std::string utf8 = strutil::to_utf8(texts[i]);
    // A feature record holds 1023 bytes; a longer value would be stored cut.
    bool fits = (id >= kFirstParameterId && id <= kLastParameterId) ||
                utf8.size() < FeatureValue::kValueSize;
    if (!fits || !IsValidFeatureValue(texts[i], id)) {
      applog_write(4, "COMApiHandlerGeneric::ChangeProductState",
                   "feature value `%s` is not valid for type %d", utf8.c_str(),
                   static_cast<int>(id));
      continue;
    }
    keep_ids.push_back(id);
    keep_values.push_back(id == hostapi::kParamGuiAdminPwd ? strutil::to_mbcs(texts[i]) : utf8);
  }
  if (!h.ChangeProductFeatures(keep_ids, keep_values)) return E_FAIL;
  h.NotifyConfigurationChanged();
  return S_OK;
}

HRESULT GetProductState(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  VARIANT& features = p[0];
  if (!IsArrayOf(features, VT_I4) && !IsArrayOf(features, VT_VARIANT)) return E_FAIL;
  std::vector<int32_t> asked;
  SafeArrayToInt32List(features, asked);
  std::vector<uint32_t> ids(asked.begin(), asked.end());
  std::vector<std::string> values;
  if (!h.GetProductFeatures(ids, values)) return E_FAIL;

  SAFEARRAY* out_values = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(ids.size()));
  if (!out_values) {
    VariantClear(&features);
    return E_OUTOFMEMORY;
  }
  for (LONG i = 0; i < static_cast<LONG>(ids.size()); ++i) {
    uint32_t id = ids[static_cast<size_t>(i)];
    const std::string& text = values[static_cast<size_t>(i)];
    std::u16string wide;
    try {
      if (id == hostapi::kFeatureVirtualDiskImage)
        wide = win::from_pathname_cp(text.c_str());
      else if (id == hostapi::kParamGuiAdminPwd)
        wide = strutil::from_mbcs(text);
      else
        wide = strutil::from_utf8(text);
    } catch (const std::exception& e) {
      applog_write(1, "COMApiHandlerGeneric::GetProductState", "%i", static_cast<int>(id));
      applog_write(1, "COMApiHandlerGeneric::GetProductState", "%s", text.c_str());
      applog_write(2, "COMApiHandlerGeneric::GetProductState", "%s", e.what());
      wide.clear();
    }
    Variant v = Variant::bstr(wide);
    if (!v->bstrVal || FAILED(SafeArrayPutElement(out_values, &i, v.get()))) {
      SafeArrayDestroy(out_values);
      VariantClear(&features);
      return E_OUTOFMEMORY;
    }
  }
  std::vector<LONG> out_ids(ids.begin(), ids.end());
  if (!SetArray(&features, MakeArray<LONG>(VT_I4, out_ids))) {
    SafeArrayDestroy(out_values);
    return E_OUTOFMEMORY;
  }
  SetArray(&p[1], out_values);
  return S_OK;
}

HRESULT GetMessageList(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (!IsArrayOf(p[0], VT_I4)) return E_FAIL;
  std::vector<int32_t> places;
  SafeArrayToInt32List(p[0], places);
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  std::vector<int64_t> ids =
      MsgListMessagesByCategories(db, GetUnixTimeMs(), p[2].llVal, places, false);
  std::vector<LONGLONG> out(ids.begin(), ids.end());
  return SetArray(&p[1], MakeArray<LONGLONG>(VT_I8, out)) ? S_OK : E_FAIL;
}

HRESULT GetMessageDetails(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  MsgRecord* m = MsgFetchMessage(db, p[0].llVal, "approved");
  if (!m) return E_FAIL;
  HRESULT hr = S_OK;
  try {
    if (m->PlacesCount != 1)
      throw std::runtime_error("There should be at least and only one place");
    p[1].bstrVal = AllocUtf8(m->Content);
    p[4].bstrVal = AllocUtf8(m->Status);
    if (!p[1].bstrVal || !p[4].bstrVal) throw std::bad_alloc();
    p[2].lVal = m->Priority;
    p[3].llVal = m->Duration;
    p[5].llVal = m->Activated;
    p[6].llVal = m->Inactivated;
    p[7].lVal = m->Places[0];
    p[8].llVal = m->Arrival;
    p[9].lVal = m->Count;
    p[10].lVal = m->UserStatus;
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerGeneric::GetMessageDetails", "%s", e.what());
    SysFreeString(p[1].bstrVal);
    SysFreeString(p[4].bstrVal);
    p[1].bstrVal = nullptr;
    p[4].bstrVal = nullptr;
    hr = E_FAIL;
  }
  FreeMsgRecord(m);
  return hr;
}

HRESULT GetMessagesDetails(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  auto fail = [&p]() {
    for (auto& v : p) VariantClear(&v);
    return E_FAIL;
  };
  std::vector<int64_t> ids;
  SafeArrayToInt64List(p[0], ids);
  DBHandlerGeneric db(h.database_path());
  if (ids.empty() || !h.OpenDatabase(db)) return fail();
  MessageDetails d;
  if (!GetMessagesDetails(db, ids, &d) || ids.empty()) return fail();
  auto i4 = [](const std::vector<int32_t>& v) { return std::vector<LONG>(v.begin(), v.end()); };
  auto i8 = [](const std::vector<int64_t>& v) { return std::vector<LONGLONG>(v.begin(), v.end()); };
  bool ok = SetArray(&p[0], MakeArray<LONGLONG>(VT_I8, i8(ids))) &&
            SetArray(&p[1], MakeBstrArray(d.contents)) &&
            SetArray(&p[2], MakeArray<LONG>(VT_I4, i4(d.priorities))) &&
            SetArray(&p[3], MakeArray<LONGLONG>(VT_I8, i8(d.durations))) &&
            SetArray(&p[4], MakeBstrArray(d.statuses)) &&
            SetArray(&p[5], MakeArray<LONGLONG>(VT_I8, i8(d.activated))) &&
            SetArray(&p[6], MakeArray<LONGLONG>(VT_I8, i8(d.inactivated))) &&
            SetArray(&p[7], MakeArray<LONG>(VT_I4, i4(d.categories))) &&
            SetArray(&p[8], MakeArray<LONGLONG>(VT_I8, i8(d.arrivals))) &&
            SetArray(&p[9], MakeArray<LONG>(VT_I4, i4(d.counts))) &&
            SetArray(&p[10], MakeArray<LONG>(VT_I4, i4(d.user_statuses)));
  return ok ? S_OK : fail();
}

HRESULT SetMessageStatus(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  DBHandlerGeneric db(h.database_path());
  if (h.OpenDatabase(db)) MsgSetMessageStatus(db, p[0].llVal, p[1].lVal);
  return S_OK;
}

HRESULT SetMessagesStatus(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (!IsArrayOf(p[0], VT_I8)) return E_INVALIDARG;
  std::vector<int64_t> ids;
  SafeArrayToInt64List(p[0], ids);
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  MsgSetMessagesStatus(db, ids, p[1].lVal);
  return S_OK;
}

HRESULT ChangeMessageProperties(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (p[0].llVal < 0 || !IsArrayOf(p[1], VT_I4) || !IsArrayOf(p[2], VT_BSTR)) return E_POINTER;
  std::vector<int32_t> props;
  std::vector<std::u16string> values;
  try {
    SafeArrayToInt32List(p[1], props);
    SafeArrayToStringList(p[2], values);
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerGeneric::ChangeMessageProperties", "%s", e.what());
    return E_POINTER;
  }
  if (props.size() != values.size()) return E_POINTER;
  return StoreMessageProperties(h, p[0].llVal, props, values);
}

HRESULT ChangeMessageProperty(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  int32_t prop = 0;
  if (!PropertyId(p[1], &prop)) return E_POINTER;
  // A value that is not a text cannot be stored as one.
  if (p[2].vt != VT_BSTR) return E_POINTER;
  std::u16string value(p[2].bstrVal ? p[2].bstrVal : u"", SysStringLen(p[2].bstrVal));
  return StoreMessageProperties(h, p[0].llVal, {prop}, {value});
}

HRESULT GetMessageProperties(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (p[0].llVal < 0 || !IsArrayOf(p[1], VT_I4)) return E_FAIL;
  std::vector<int32_t> props;
  SafeArrayToInt32List(p[1], props);
  if (props.empty()) return E_FAIL;
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  std::vector<std::u16string> values;
  if (!GetMessageProps(db, p[0].llVal, props, &values)) return E_FAIL;
  std::vector<LONG> out(props.begin(), props.end());
  SAFEARRAY* names = MakeBstrArray(values);
  if (!names) return E_FAIL;
  if (!SetArray(&p[1], MakeArray<LONG>(VT_I4, out))) {
    SafeArrayDestroy(names);
    return E_FAIL;
  }
  SetArray(&p[2], names);
  return S_OK;
}

HRESULT GetMessageProperty(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  int32_t prop = 0;
  if (!PropertyId(p[1], &prop)) return E_POINTER;
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  std::vector<int32_t> props{prop};
  std::vector<std::u16string> values;
  if (!GetMessageProps(db, p[0].llVal, props, &values)) return E_FAIL;
  if (values.empty()) return E_POINTER;
  VariantClear(&p[2]);
  p[2] = Variant::bstr(values[0]).release();
  return p[2].bstrVal ? S_OK : E_FAIL;
}

HRESULT LogEvent(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  if (p[0].lVal < 0 || !p[1].bstrVal || !p[2].bstrVal) {
    applog_write(3, "COMApiHandlerGeneric::LogEvent", "Invalid parameters - %i %p %p",
                 static_cast<int>(p[0].lVal), static_cast<void*>(p[1].bstrVal),
                 static_cast<void*>(p[2].bstrVal));
    return E_POINTER;
  }
  if (!applog_enabled(p[0].lVal)) return S_OK;
  // A client's text must not forge further log lines.
  std::string component = hostapi::EscapeControlCharacters(Utf8(p[1].bstrVal));
  std::string details = hostapi::EscapeControlCharacters(Utf8(p[2].bstrVal));
  applog_write(p[0].lVal, component.c_str(), "%s", details.c_str());
  return S_OK;
}

HRESULT GetClientID(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  const ComServerContext& ctx = h.context();
  p[0].bstrVal = AllocUtf8(ctx.client_id.c_str());
  return p[0].bstrVal ? S_OK : E_FAIL;
}

HRESULT SetClientSeed(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  std::string seed = Utf8(p[0].bstrVal);
  if (!CreateSaltFile(seed.c_str())) return E_FAIL;
  return RenameDatabaseForNewId(h) ? S_OK : E_FAIL;
}

HRESULT SendAndReceive(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  const ComServerContext& ctx = h.context();
  ctx.queue->PostCommand(QCMD_SEND_AND_RECEIVE, 0, nullptr);
  return S_OK;
}

HRESULT GetClientConfig(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  std::vector<uint8_t> r;
  if (!h.GetClientConfigRecord(&r)) return E_FAIL;
  r.resize(std::max<size_t>(r.size(), 588), 0);
  r.push_back(0);  // the host address runs to the end
  auto u32 = [&r](size_t off) {
    uint32_t v;
    std::memcpy(&v, r.data() + off, 4);
    return v;
  };
  auto text = [&r](size_t off, size_t size) {
    const char* s = reinterpret_cast<const char*>(r.data() + off);
    return AllocUtf8(std::string(s, strnlen(s, size)).c_str());
  };
  p[0].ulVal = u32(0);
  p[1].ulVal = u32(4);
  p[2].ulVal = u32(8);
  p[3].bstrVal = text(12, 128);
  p[4].bstrVal = text(140, 100);
  p[5].bstrVal = text(240, 100);
  p[6].bstrVal = text(340, 100);
  p[7].bstrVal = text(440, 132);
  p[8].lVal = static_cast<LONG>(u32(572));
  p[9].ulVal = u32(576);
  p[10].lVal = static_cast<LONG>(u32(580));
  p[11].bstrVal = text(584, r.size() - 584);
  return S_OK;
}

HRESULT DropServerState(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  const ComServerContext& ctx = h.context();
  ctx.queue->PostCommand(QCMD_DROP_SERVER_STATE, 0, nullptr);
  return S_OK;
}

HRESULT MsgExpireMessages(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  MsgExpireMessages(db, GetUnixTimeMs());
  return S_OK;
}

HRESULT MsgAddLocalMessage(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  DBHandlerGeneric db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  if (SysStringLen(p[0].bstrVal) == 0) {
    applog_write(4, "COMApiHandlerGeneric::MsgAddLocalMessage", "Empty message added");
    return S_OK;
  }
  constexpr const char* kWho = "COMApiHandlerGeneric::MsgAddLocalMessage";
  std::string content = Utf8(p[0].bstrVal);
  if (content.size() > hostapi::kMaxMessageBytes) {
    applog_write(3, kWho, "a message of %zu bytes is past the limit of %zu", content.size(),
                 hostapi::kMaxMessageBytes);
    return E_INVALIDARG;
  }
  hostapi::CallerShare::Grant grant;
  if (HRESULT hr = hostapi::CallerShare::Instance().Admit(db, kWho, content.size(), &grant);
      FAILED(hr))
    return hr;
  // A message that was not stored is not acknowledged.
  const int64_t id = Messaging::Instance().sendLocalMessage(content.c_str(), p[1].llVal, p[2].lVal,
                                                            p[3].lVal, &db);
  if (id == 0) return E_FAIL;
  grant.Keep(hostapi::StoredKind::Message, id);
  return S_OK;
}

HRESULT NotifyExecutionResult(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  const ComServerContext& ctx = h.context();
  constexpr const char* kWho = "COMApiHandlerImplGeneric::NotifyExecutionResult";
  if (!p[2].bstrVal || !p[3].bstrVal) return E_POINTER;
  try {
    std::string status = Utf8(p[2].bstrVal);
    std::string details = Utf8(p[3].bstrVal);
    if (status.size() + details.size() > hostapi::kMaxResultBytes) {
      applog_write(3, kWho, "a result of %zu bytes is past the limit of %zu",
                   status.size() + details.size(), hostapi::kMaxResultBytes);
      return E_INVALIDARG;
    }
    DBHandlerGeneric db(h.database_path());
    if (!h.OpenDatabase(db)) return E_FAIL;
    hostapi::CallerShare::Grant grant;
    if (HRESULT hr = hostapi::CallerShare::Instance().Admit(db, kWho,
                                                            status.size() + details.size(), &grant);
        FAILED(hr))
      return hr;
    execution_result body{p[0].llVal, p[1].lVal, status.data(), details.data()};
    if (!EncodeAndAddMessage(db, "outgoing", 206, reinterpret_cast<xdrproc_t>(xdr_execution_result),
                             nullptr, 10001, GetUnixTimeMs() + 86400000, &body, 0, 0))
      throw std::runtime_error("the result could not be queued");
    grant.Keep(hostapi::StoredKind::Outgoing, db.db()->lastRowId());
    ctx.queue->PostCommand(QCMD_SEND_OUTGOING_MESSAGES, 0, nullptr);
    return S_OK;
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  return E_FAIL;
}

// The frame's own methods: product state, messages, the log and the client.
constexpr HostMethod kFrameMethods[] = {
    {"ChangeProductState", ChangeProductState},
    {"GetProductState", GetProductState},
    {"GetMessageList", GetMessageList},
    {"GetMessageDetails", GetMessageDetails},
    {"GetMessagesDetails", GetMessagesDetails},
    {"SetMessageStatus", SetMessageStatus},
    {"SetMessagesStatus", SetMessagesStatus},
    {"ChangeMessageProperties", ChangeMessageProperties},
    {"ChangeMessageProperty", ChangeMessageProperty},
    {"GetMessageProperties", GetMessageProperties},
    {"GetMessageProperty", GetMessageProperty},
    {"LogEvent", LogEvent},
    {"GetClientID", GetClientID},
    {"SetClientSeed", SetClientSeed},
    {"SendAndReceive", SendAndReceive},
    {"GetClientConfig", GetClientConfig},
    {"DropServerState", DropServerState},
    {"MsgExpireMessages", MsgExpireMessages},
    {"MsgAddLocalMessage", MsgAddLocalMessage},
    {"NotifyExecutionResult", NotifyExecutionResult},
};

std::span<const HostMethod> FrameMethods() { return kFrameMethods; }

// Every area's table, in the order they are registered.
constexpr std::span<const HostMethod> (*kAreas[])() = {
    FrameMethods,       HostMethods,      QuarantineMethods, ProtectionMethods,
    RestorationMethods, FileSaverMethods, ScanMethods,
};

// A method of the interface that no area serves.
HRESULT NotImplemented(COMApiHandlerImplGeneric&, std::span<VARIANT>) { return E_NOTIMPL; }

}  // namespace

void HostApiObject::AddMethods() {
  std::vector<bool> registered(hostapi::Methods().size() + 1);

  // Every method: its log line, E_FAIL on a disconnected object, and no
  // error leaves it. Name, dispid and parameters come from the table.
  auto add = [&](const char* name, MethodBody body) {
    const hostapi::MethodEntry* entry = hostapi::FindMethod(name);
    if (!entry) throw std::logic_error(std::string("no such method: ") + name);
    registered[static_cast<size_t>(entry->id)] = true;
    std::string who = std::string("COMApiHandlerGeneric::") + entry->name;
    Method m;
    m.name = entry->name;
    m.id = entry->id;
    m.params = hostapi::MethodParams(*entry);
    m.fn = [this, who, logs = entry->logs, admin = hostapi::ForAdministratorsOnly(entry->name),
            body](const CallContext&, std::span<VARIANT> p) -> HRESULT {
      if (stopping()) return E_FAIL;
      if (logs) LogStarted(who);
      if (admin && !hostapi::CallerIsAdministrator())
        return hostapi::RefuseNonAdministrator(who.c_str());
      try {
        return body(handler_, p);
      } catch (const std::exception& e) {
        applog_write(2, who.c_str(), "%s", e.what());
      } catch (...) {
        applog_write(2, who.c_str(), "Unknown exception");
      }
      return E_FAIL;
    };
    server_.add_method(std::move(m));
  };
  for (auto area : kAreas)
    for (const HostMethod& method : area()) add(method.name, method.body);
  for (const hostapi::MethodEntry& entry : hostapi::Methods())
    if (!registered[static_cast<size_t>(entry.id)]) add(entry.name, NotImplemented);
}
