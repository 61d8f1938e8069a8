// The methods of IHostAPI and IHostAPIVYK, in interface order (their
// dispids count from 1 in that order). Each runs on the calling RPC thread
// with its own database connection; every error is caught here and becomes
// the method's failure HRESULT.
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/comm/comm_records.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_table.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/db/sqlite_db.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/store/machine_identity.h"
#include "service/frame/store/product_paths.h"

using vyk::com::CallContext;
using vyk::com::Method;
using vyk::com::Param;
using vyk::com::ParamDir;
using vyk::com::Variant;

namespace {

// Parameters from their declaration: "[in] BSTR Name, [out] VARIANT* X".
// Enumerations and BOOL are 32-bit integers; a pointer without [out] is
// [in,out].
std::vector<Param> ParseParams(std::string_view decl) {
  std::vector<Param> out;
  size_t pos = 0;
  while (pos < decl.size()) {
    // Commas inside an attribute list ("[in,out]") do not end a parameter.
    size_t end = pos;
    for (int depth = 0; end < decl.size() && (depth > 0 || decl[end] != ','); ++end) {
      if (decl[end] == '[') ++depth;
      if (decl[end] == ']') --depth;
    }
    std::string_view item = decl.substr(pos, end - pos);
    pos = end + 1;
    ParamDir dir = ParamDir::In;
    if (item.find("[in,out]") != std::string_view::npos) dir = ParamDir::InOut;
    else if (item.find("[out") != std::string_view::npos) dir = ParamDir::Out;
    VARTYPE vt = VT_I4;
    auto has = [&](const char* t) {
      size_t p = item.find(t);
      if (p == std::string_view::npos) return false;
      size_t e = p + std::strlen(t);
      return (p == 0 || item[p - 1] == ' ') && (e == item.size() || item[e] == ' ' || item[e] == '*');
    };
    if (has("BSTR")) vt = VT_BSTR;
    else if (has("VARIANT")) vt = VT_VARIANT;
    else if (has("I8")) vt = VT_I8;
    else if (has("UI4")) vt = VT_UI4;
    else if (has("UI1")) vt = VT_UI1;
    out.push_back({vt, dir});
  }
  return out;
}

std::string Utf8(BSTR b) {
  if (!b) return {};
  return strutil::to_utf8(b, b + SysStringLen(b));
}

BSTR AllocBstr(const std::u16string& s) {
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

BSTR AllocUtf8(const char* s) { return AllocBstr(strutil::from_utf8(s ? s : "")); }

bool IsArrayOf(const VARIANT& v, VARTYPE elt) {
  return v.vt == (VT_ARRAY | elt) && v.parray && v.parray->cDims == 1;
}

template <class T>
SAFEARRAY* MakeArray(VARTYPE vt, const std::vector<T>& items) {
  SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(items.size()));
  if (!psa) return nullptr;
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    T value = items[static_cast<size_t>(i)];
    if (FAILED(SafeArrayPutElement(psa, &i, &value))) {
      SafeArrayDestroy(psa);
      return nullptr;
    }
  }
  return psa;
}

SAFEARRAY* MakeBstrArray(const std::vector<std::u16string>& items) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  if (!psa) return nullptr;
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    BSTR b = AllocBstr(items[static_cast<size_t>(i)]);
    HRESULT hr = b ? SafeArrayPutElement(psa, &i, b) : E_OUTOFMEMORY;
    SysFreeString(b);
    if (FAILED(hr)) {
      SafeArrayDestroy(psa);
      return nullptr;
    }
  }
  return psa;
}

bool SetArray(VARIANT* out, SAFEARRAY* psa) {
  VariantClear(out);
  if (!psa) return false;
  *out = Variant::array(psa).release();
  return true;
}

void LogStarted(const std::string& who) {
  applog_write(1, who.c_str(), "STARTED THREAD - %i", static_cast<int>(GetCurrentThreadId()));
}

// Property ids travel as VT_I2 or VT_I4, read at their own width.
bool PropertyId(const VARIANT& v, int32_t* id) {
  if (v.vt == VT_I2) *id = v.iVal;
  else if (v.vt == VT_I4) *id = v.lVal;
  else return false;
  return true;
}

}  // namespace

void HostApiObject::AddMethods() {
  COMApiHandlerImplGeneric& h = handler_;
  const ComServerContext& ctx = h.context();
  int32_t next_id = 1;

  // Every method: its log line, E_FAIL on a disconnected object, and no
  // error leaves it.
  auto add = [&](const char* name, const char* decl, bool logs,
                 std::function<HRESULT(std::span<VARIANT>)> body) {
    std::string who = std::string("COMApiHandlerGeneric::") + name;
    Method m;
    m.name = name;
    m.id = next_id++;
    m.params = ParseParams(decl);
    m.fn = [this, who, logs, body = std::move(body)](const CallContext&, std::span<VARIANT> p) -> HRESULT {
      if (stopping()) return E_FAIL;
      if (logs) LogStarted(who);
      try {
        return body(p);
      } catch (const std::exception& e) {
        applog_write(2, who.c_str(), "%s", e.what());
      } catch (...) {
        applog_write(2, who.c_str(), "Unknown exception");
      }
      return E_FAIL;
    };
    server_.add_method(std::move(m));
  };
  auto open = [&h](DBHandlerGeneric& db) { return h.OpenDatabase(db); };

  // ---- product state ----
  add("ChangeProductState", "[in] VARIANT Features, [in] VARIANT Values", true, [&h](std::span<VARIANT> p) {
    std::vector<int32_t> ids;
    std::vector<std::u16string> texts;
    SafeArrayToInt32List(p[0], ids);
    SafeArrayToStringList(p[1], texts);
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
      bool fits = (id >= kFirstParameterId && id <= kLastParameterId) || utf8.size() < FeatureValue::kValueSize;
      if (!fits || !IsValidFeatureValue(texts[i], id)) {
        applog_write(4, "COMApiHandlerGeneric::ChangeProductState", "feature value `%s` is not valid for type %d",
                     utf8.c_str(), static_cast<int>(id));
        continue;
      }
      keep_ids.push_back(id);
      keep_values.push_back(id == hostapi::kParamGuiAdminPwd ? strutil::to_mbcs(texts[i]) : utf8);
    }
    if (!h.ChangeProductFeatures(keep_ids, keep_values)) return E_FAIL;
    h.NotifyConfigurationChanged();
    return S_OK;
  });

  add("GetProductState", "[in,out] VARIANT* Features, [out, retval] VARIANT* Values", true,
      [&h](std::span<VARIANT> p) {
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
            if (id == hostapi::kFeatureVirtualDiskImage) wide = win::from_pathname_cp(text.c_str());
            else if (id == hostapi::kParamGuiAdminPwd) wide = strutil::from_mbcs(text);
            else wide = strutil::from_utf8(text);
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
      });

  // ---- messages ----
  add("GetMessageList", "[in] VARIANT Places, [out] VARIANT* MsgIds, [in] I8 Timestamp", true,
      [open, &h](std::span<VARIANT> p) {
        if (!IsArrayOf(p[0], VT_I4)) return E_FAIL;
        std::vector<int32_t> places;
        SafeArrayToInt32List(p[0], places);
        DBHandlerGeneric db(h.database_path());
        if (!open(db)) return E_FAIL;
        std::vector<int64_t> ids = MsgListMessagesByCategories(db, GetUnixTimeMs(), p[2].llVal, places, false);
        std::vector<LONGLONG> out(ids.begin(), ids.end());
        return SetArray(&p[1], MakeArray<LONGLONG>(VT_I8, out)) ? S_OK : E_FAIL;
      });

  add("GetMessageDetails",
      "[in] I8 MsgId, [out] BSTR* MsgContent, [in,out] I4* MsgPriority, [in,out] I8* MsgDuration, "
      "[out] BSTR* MsgStatus, [in,out] I8* Activated, [in,out] I8* Inactivated, [in,out] I4* Category, "
      "[in,out] I8* Arrival, [in,out] I4* Count, [in,out] I4* UserStatus",
      true, [open, &h](std::span<VARIANT> p) {
        DBHandlerGeneric db(h.database_path());
        if (!open(db)) return E_FAIL;
        MsgRecord* m = MsgFetchMessage(db, p[0].llVal, "approved");
        if (!m) return E_FAIL;
        HRESULT hr = S_OK;
        try {
          if (m->PlacesCount != 1) throw std::runtime_error("There should be at least and only one place");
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
      });

  add("GetMessagesDetails",
      "[in,out] VARIANT* MsgIds, [out] VARIANT* MsgContents, [out] VARIANT* MsgPriorities, "
      "[out] VARIANT* MsgDurations, [out] VARIANT* MsgStatuses, [out] VARIANT* ActivatedTimes, "
      "[out] VARIANT* InactivatedTimes, [out] VARIANT* Categories, [out] VARIANT* Arrivals, "
      "[out] VARIANT* Counts, [out] VARIANT* UserStatuses",
      true, [open, &h](std::span<VARIANT> p) {
        auto fail = [&p]() {
          for (auto& v : p) VariantClear(&v);
          return E_FAIL;
        };
        std::vector<int64_t> ids;
        SafeArrayToInt64List(p[0], ids);
        DBHandlerGeneric db(h.database_path());
        if (ids.empty() || !open(db)) return fail();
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
      });

  add("SetMessageStatus", "[in] I8 MsgId, [in] _UserMsgStatus Status", true, [open, &h](std::span<VARIANT> p) {
    DBHandlerGeneric db(h.database_path());
    if (open(db)) MsgSetMessageStatus(db, p[0].llVal, p[1].lVal);
    return S_OK;
  });

  add("SetMessagesStatus", "[in] VARIANT MsgIds, [in] _UserMsgStatus Status", true, [open, &h](std::span<VARIANT> p) {
    if (!IsArrayOf(p[0], VT_I8)) return E_INVALIDARG;
    std::vector<int64_t> ids;
    SafeArrayToInt64List(p[0], ids);
    DBHandlerGeneric db(h.database_path());
    if (!open(db)) return E_FAIL;
    MsgSetMessagesStatus(db, ids, p[1].lVal);
    return S_OK;
  });

  auto store_props = [open, &h](int64_t id, const std::vector<int32_t>& props,
                            const std::vector<std::u16string>& values) -> HRESULT {
    if (props.empty()) return S_OK;
    DBHandlerGeneric db(h.database_path());
    if (!open(db)) return E_FAIL;
    return SetMessageProps(db, id, props, values) ? S_OK : E_FAIL;
  };

  add("ChangeMessageProperties", "[in] I8 MsgId, [in] VARIANT Properties, [in] VARIANT Values", true,
      [store_props](std::span<VARIANT> p) {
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
        return store_props(p[0].llVal, props, values);
      });

  add("ChangeMessageProperty", "[in] I8 MsgId, [in] VARIANT Property, [in] VARIANT Value", true,
      [store_props](std::span<VARIANT> p) {
        int32_t prop = 0;
        if (!PropertyId(p[1], &prop)) return E_POINTER;
        // A value that is not a text cannot be stored as one.
        if (p[2].vt != VT_BSTR) return E_POINTER;
        std::u16string value(p[2].bstrVal ? p[2].bstrVal : u"", SysStringLen(p[2].bstrVal));
        return store_props(p[0].llVal, {prop}, {value});
      });

  add("GetMessageProperties", "[in] I8 MsgId, [in,out] VARIANT* Properties, [out] VARIANT* Values", true,
      [open, &h](std::span<VARIANT> p) {
        if (p[0].llVal < 0 || !IsArrayOf(p[1], VT_I4)) return E_FAIL;
        std::vector<int32_t> props;
        SafeArrayToInt32List(p[1], props);
        if (props.empty()) return E_FAIL;
        DBHandlerGeneric db(h.database_path());
        if (!open(db)) return E_FAIL;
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
      });

  add("GetMessageProperty", "[in] I8 MsgId, [in] VARIANT Propertiy, [out, retval] VARIANT* Value", true,
      [open, &h](std::span<VARIANT> p) {
        int32_t prop = 0;
        if (!PropertyId(p[1], &prop)) return E_POINTER;
        DBHandlerGeneric db(h.database_path());
        if (!open(db)) return E_FAIL;
        std::vector<int32_t> props{prop};
        std::vector<std::u16string> values;
        if (!GetMessageProps(db, p[0].llVal, props, &values)) return E_FAIL;
        if (values.empty()) return E_POINTER;
        VariantClear(&p[2]);
        p[2] = Variant::bstr(values[0]).release();
        return p[2].bstrVal ? S_OK : E_FAIL;
      });

  // ---- log and client ----
  add("LogEvent", "[in] I4 Priority, [in] BSTR Component, [in] BSTR Details", true, [](std::span<VARIANT> p) {
    if (p[0].lVal < 0 || !p[1].bstrVal || !p[2].bstrVal) {
      applog_write(3, "COMApiHandlerGeneric::LogEvent", "Invalid parameters - %i %p %p",
                   static_cast<int>(p[0].lVal), static_cast<void*>(p[1].bstrVal), static_cast<void*>(p[2].bstrVal));
      return E_POINTER;
    }
    if (!applog_enabled(p[0].lVal)) return S_OK;
    // A client's text must not forge further log lines.
    std::string component = hostapi::EscapeControlCharacters(Utf8(p[1].bstrVal));
    std::string details = hostapi::EscapeControlCharacters(Utf8(p[2].bstrVal));
    applog_write(p[0].lVal, component.c_str(), "%s", details.c_str());
    return S_OK;
  });

  add("GetClientID", "[out] BSTR* ClientID", true, [&ctx](std::span<VARIANT> p) {
    p[0].bstrVal = AllocUtf8(ctx.client_id.c_str());
    return p[0].bstrVal ? S_OK : E_FAIL;
  });

  add("SetClientSeed", "[in] BSTR ClientSeed", true, [this](std::span<VARIANT> p) {
    std::string seed = Utf8(p[0].bstrVal);
    if (!CreateSaltFile(seed.c_str())) return E_FAIL;
    return RenameDatabaseForNewId() ? S_OK : E_FAIL;
  });

  add("SendAndReceive", "", true, [&ctx](std::span<VARIANT>) {
    ctx.queue->PostCommand(QCMD_SEND_AND_RECEIVE, 0, nullptr);
    return S_OK;
  });

  add("GetClientConfig",
      "[in,out] UI4* Major, [in,out] UI4* Minor, [in,out] UI4* BuildNumber, [out] BSTR* CSDVersion, "
      "[out] BSTR* OsLanguage, [out] BSTR* ProductName, [out] BSTR* ProductVersion, [out] BSTR* HostName, "
      "[in,out] I4* ProcessorArchitecture, [in,out] UI4* NumProcessors, [in,out] I4* ProdType, "
      "[out] BSTR* HostIp",
      true, [&h](std::span<VARIANT> p) {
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
      });

  add("DropServerState", "", true, [&ctx](std::span<VARIANT>) {
    ctx.queue->PostCommand(QCMD_DROP_SERVER_STATE, 0, nullptr);
    return S_OK;
  });

  add("MsgExpireMessages", "", true, [open, &h](std::span<VARIANT>) {
    DBHandlerGeneric db(h.database_path());
    if (!open(db)) return E_FAIL;
    MsgExpireMessages(db, GetUnixTimeMs());
    return S_OK;
  });

  add("MsgAddLocalMessage", "[in] BSTR Content, [in] I8 Duration, [in] I4 Priority, [in] I4 Place", true,
      [open, &h](std::span<VARIANT> p) {
        DBHandlerGeneric db(h.database_path());
        if (!open(db)) return E_FAIL;
        if (SysStringLen(p[0].bstrVal) == 0) {
          applog_write(4, "COMApiHandlerGeneric::MsgAddLocalMessage", "Empty message added");
          return S_OK;
        }
        std::string content = Utf8(p[0].bstrVal);
        Messaging::Instance().sendLocalMessage(content.c_str(), p[1].llVal, p[2].lVal, p[3].lVal, &db);
        return S_OK;
      });

  add("NotifyExecutionResult", "[in] I8 MsgId, [in] I4 Succeeded, [in] BSTR text, [in] BSTR Details", true,
      [open, &h, &ctx](std::span<VARIANT> p) {
        constexpr const char* kWho = "COMApiHandlerImplGeneric::NotifyExecutionResult";
        if (!p[2].bstrVal || !p[3].bstrVal) return E_POINTER;
        try {
          std::string status = Utf8(p[2].bstrVal);
          std::string details = Utf8(p[3].bstrVal);
          DBHandlerGeneric db(h.database_path());
          if (!open(db)) return E_FAIL;
          execution_result body{p[0].llVal, p[1].lVal, status.data(), details.data()};
          if (!EncodeAndAddMessage(db, "outgoing", 206, reinterpret_cast<xdrproc_t>(xdr_execution_result),
                                   nullptr, 10001, GetUnixTimeMs() + 86400000, &body, 0, 0))
            throw std::runtime_error("the result could not be queued");
          ctx.queue->PostCommand(QCMD_SEND_OUTGOING_MESSAGES, 0, nullptr);
          return S_OK;
        } catch (const std::exception& e) {
          applog_write(2, kWho, "%s", e.what());
        }
        return E_FAIL;
      });

  // ---- IHostAPIVYK: served by the protection, scan and upload parts ----
  struct Later {
    const char* name;
    const char* decl;
    bool logs;
  };
  static const Later kLater[] = {
      {"PrepareForFullRestore", "", false},
      {"SetProtectionStatus", "[in] _ProtectionStatus Status, [in] BOOL RebootIfNeeded, [in] BSTR Reason, [in] I4 RebootTimeout", true},
      {"GetMetricValue", "[in] _MetricType Type, [out, retval] VARIANT* Value", true},
      {"RebootSystem", "[in] BSTR Reason, [in] I8 NotificationDuration", true},
      {"CancelReboot", "", true},
      {"CreateVirtualPartition", "[in] BSTR FileName, [in] I8 Size", true},
      {"MountVirtualPartition", "", true},
      {"DismountVirtualPartition", "[in] BOOL Forced", true},
      {"MountRealPartition", "[in,out] UI1* DriveLetter, [in] VARIANT MountAsRaw", true},
      {"DismountRealPartition", "", true},
      {"SetFileList", "[in] I4 ListId, [in] VARIANT FileNames, [in] VARIANT Enabled", true},
      {"GetFileList", "[in] I4 ListId, [out] VARIANT* Enabled, [out, retval] VARIANT* FileNames", true},
      {"DownloadUpdates", "", true},
      {"StartQuickScan", "[out, retval] VARIANT* StartTime", true},
      {"CancelQuickScan", "", true},
      {"StartFullScan", "UI4 tid, UI4 Level, [out, retval] VARIANT* StartTime", true},
      {"StopFullScan", "UI4 tid", true},
      {"SetupUserPolicyParameters", "[in] _UserParamsId Id, [in] VARIANT Values", true},
      {"FormatDrive", "[in] BSTR RootPath, [in] BSTR FileSystem, [in] BSTR Label, [in] UI4 ClusterSize, [in] BOOL Quick", true},
      {"StartQuickScanOnSnaphot", "[in] BSTR ProviderID, [in] BSTR SnapshotID, [out, retval] VARIANT* StartTime", true},
      {"CancelQuickScanOnSnapshot", "", true},
      {"StartQuickScanOnUpdate", "", true},
      {"CancelQuickScanOnUpdate", "", true},
      {"QueryFilePresence", "[in] BSTR ProviderID, [in] BSTR SnapshotID, [in] BSTR FilePath, [out] BOOL* result", true},
      {"QuerySnapshots", "[in] I4 Type, [out] VARIANT* ProviderIDs, [out] VARIANT* SnapshotIDs, [out] VARIANT* Dates, [out] VARIANT* Names", true},
      {"QuerySnapshotsAsync", "[in] I4 Type", true},
      {"GetQuarantine", "[out] VARIANT* Guids, [out] VARIANT* Dates, [out] VARIANT* Names, [out] VARIANT* Purposes, [out] VARIANT* Sizes", true},
      {"CleanQuarantine", "[in] VARIANT Guids", true},
      {"RestoreQuarantine", "[in] VARIANT Guids, [in] BOOL bExclude, [in] BSTR RestorePath, [out] VARIANT* Results", true},
      {"RestoreQuarantineAsync", "[in] VARIANT Guids, [in] BOOL bExclude, [in] BSTR RestorePath", true},
      {"MoveToQuarantine", "[in] VARIANT MsgIds, [in] BOOL Restore", true},
      {"MoveToQuarantineAsync", "[in] VARIANT MsgIds, [in] BOOL Restore", true},
      {"AddToExcludedList", "[in] VARIANT MsgIds", true},
      {"AddToExcludedListWithComment", "[in] VARIANT MsgIds, [in] VARIANT Reason, [in] VARIANT Comment", true},
      {"GetSecurityAnalysisStatus", "[in] VARIANT MsgIds, [out] UI4* PendingCount", true},
      {"GetUploadQueue", "[in] BOOL IncludeUploaded, [in] BOOL FilesOnly, [out] VARIANT* Ids, [out] VARIANT* Purposes, [out] VARIANT* Names, [out] VARIANT* Metadata, [out] VARIANT* Approved, [out] VARIANT* Required, [out] VARIANT* Sent", true},
      {"SetUploadStatus", "[in] VARIANT Ids, [in] BOOL Approved", true},
      {"PostMarker", "[in] I4 ctx", true},
      {"SetRebootMode", "[in] BOOL RealReboot", true},
      {"SetRemoteRebootReply", "[in] BOOL Succeeded", true},
      {"AddIncomingCommand", "[in] I4 Cmd, [in] I4 Priority, [in] I8 Expiration, [in] VARIANT Body", true},
      {"ExecuteRestoreProviderElevated", "[in] BSTR Id, [in] BSTR Name, [in] BSTR param, [in] I4 Timeout, [out] BSTR* output", true},
      {"UploadFile", "[in] I8 Purpose, [in] BSTR FileName, [in] BOOL Approved, [in] I4 Priority, [in] I8 Expiration, [in] I8 RequestId, [in] BSTR Metadata, [in] I8 Modification", true},
      {"GetUploadContent", "[in] I8 UploadItemId, [in] BSTR FileName", true},
      {"GetSuspiciousFiles", "[out] VARIANT* Ids, [out] VARIANT* FileNames, [out] VARIANT* sigs0, [out] VARIANT* sigs1, [out] VARIANT* sigs2, [out] VARIANT* sigs3, [out] VARIANT* sigs4, [out] VARIANT* sigs5, [out] VARIANT* sigs6", true},
      {"ReloadSetting", "[in] I4 Id, [in] BSTR FileName", true},
      {"GetFMQueueStatus", "[out, retval] VARIANT* Items", false},
      {"StartFMSaveOperation", "", false},
      {"CancelFMSaveOperation", "", false},
      {"IsFMSaveOperationInProgress", "[out, retval] VARIANT* ret", false},
      {"FileListItemExists", "[in] VARIANT Id, [in] VARIANT Item, [out, retval] VARIANT* ret", false},
      {"AdditionalPartitionSessionLock", "[in] VARIANT DrivePath, [in] VARIANT Enable", false},
      {"AdditionalPartitionProtectOnReboot", "[in] VARIANT DrivePath, [in] VARIANT Enable", false},
      {"AdditionalPartitionEnum", "[out] VARIANT* Drives, [out] VARIANT* Statuses", false},
  };
  for (const Later& m : kLater) add(m.name, m.decl, m.logs, [](std::span<VARIANT>) { return E_NOTIMPL; });
}

bool HostApiObject::RenameDatabaseForNewId() {
  constexpr const char* kWho = "COMApiHandlerGeneric::SetClientSeed";
  char id[64] = {};
  if (!CalculateClientIdString(id, sizeof id)) return false;
  std::u16string old_path = handler_.database_path();
  size_t slash = old_path.find_last_of(u"\\/");
  std::u16string folder = slash == std::u16string::npos ? std::u16string() : old_path.substr(0, slash + 1);
  std::u16string new_path = folder + vyk::u16(id) + u".rdb";
  if (new_path == old_path) return true;
  auto from = win::host_path(old_path);
  auto to = win::host_path(new_path);
  if (!from || !to) return false;
  std::error_code ec;
  if (!std::filesystem::exists(*from, ec)) return true;  // nothing stored yet
  // Open connections keep working on the renamed file (no journal on disk);
  // new ones open it under its new name.
  std::filesystem::rename(*from, *to, ec);
  if (ec) {
    applog_write(2, kWho, "%s", ec.message().c_str());
    return false;
  }
  if (SQLitePool* pool = GetConnectionPool(); pool && pool->path() == old_path) pool->set_path(new_path);
  SetServiceDatabasePath(new_path);
  SetServiceDatabaseForFeatures(new_path);
  handler_.set_database_path(new_path);
  return true;
}
