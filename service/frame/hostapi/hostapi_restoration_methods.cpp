// The snapshot questions run on the calling thread through the restore
// providers; the asynchronous list and the pending count go through the
// restoration handler's queue.
#include "service/frame/hostapi/hostapi_restoration_methods.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/com/server.h"
#include "platform/win/sync/sync.h"
#include "service/comm/comm_codec.h"
#include "service/comm/comm_records.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/hostapi/product_state.h"
#include "service/frame/hostapi/variant_arrays.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/queue_store.h"
#include "service/protection/quarantine/restoration.h"

using vyk::hostapi::MakeArray;
using vyk::hostapi::MakeBstrArray;
using vyk::hostapi::SetArray;

namespace {

constexpr int32_t kTrustedHostsList = 24;
constexpr int32_t kExclusionMessage = 700;
constexpr int32_t kExclusionPriority = 10001;
constexpr uint32_t kUpdatesTimestamp = 0xFFFF001A;

bool IsArrayOf(const VARIANT& v, VARTYPE elt) {
  return v.vt == (VT_ARRAY | elt) && v.parray && v.parray->cDims == 1;
}

std::string Utf8(BSTR b) {
  return b ? vyk::u8(std::u16string_view(b, SysStringLen(b))) : std::string();
}

std::vector<std::u16string> Wide(const std::vector<std::string>& v) {
  std::vector<std::u16string> out;
  out.reserve(v.size());
  for (const std::string& s : v) out.push_back(vyk::u16(s));
  return out;
}

void ClearAll(std::span<VARIANT> p) {
  for (VARIANT& v : p) VariantClear(&v);
}

// The server learns of an exclusion by reason 1.
void TellServer(DBHandlerGeneric& db, ServiceQueue* queue, const std::u16string& item,
                const std::u16string& comment) {
  std::string timestamp;
  if (auto blob = db.GetParameter("UpdatesTimestamp"))
    timestamp = ParameterTextForm(kUpdatesTimestamp, *blob);
  std::string item8 = vyk::u8(item), comment8 = vyk::u8(comment);
  report_texts body{item8.data(), timestamp.data(), comment8.data()};
  if (!EncodeAndAddMessage(db, "outgoing", kExclusionMessage, CommCodec(xdr_report_texts), nullptr,
                           kExclusionPriority, GetUnixTimeMs() + kDayMs, &body, 0, 0))
    throw std::runtime_error("the exclusion could not be queued for the server");
  if (queue) queue->PostCommand(QCMD_SEND_OUTGOING_MESSAGES, nullptr);
}

}  // namespace

bool ExcludeMessage(DBHandlerGeneric& db, ServiceQueue* queue, int64_t id, int32_t reason,
                    const std::u16string& comment) {
  const std::string content = MsgGetContent(db, id);
  if (content.empty()) return false;
  const std::u16string text = vyk::u16(content);
  std::u16string item;
  bool found = false;
  AVDetectReport detection;
  NetworkReport network;
  if (LoadDetectionReport(text, &detection) && !detection.file.empty()) {
    AddFileToExcludedList(db, queue, detection.file);
    MessageFieldValues v;
    v.analysis_state = 0;
    v.critical = false;
    v.exclusion_reason = reason;
    v.exclusion_comment = comment;
    RestorationImpl::UpdateMessageFieldsLocked(id, db, v);
    item = detection.fid;
    found = true;
  } else if (network.load_xml(text) && !network.remote_ip.empty()) {
    FileList list;
    if (!GetFileList(db, kTrustedHostsList, false, &list))
      throw std::runtime_error("the trusted hosts cannot be read");
    list.values.push_back(network.remote_ip);
    list.enabled.push_back(1);
    if (!SetFileList(db, kTrustedHostsList, list.values, list.enabled, false, false, false))
      throw std::runtime_error("the trusted hosts cannot be stored");
    if (queue)
      queue->PostCommand(QCMD_FILE_LIST_SET, CreateByteCommandData(uint8_t(kTrustedHostsList)));
    item = network.fid;
    found = true;
  }
  if (found && reason == 1) TellServer(db, queue, item, comment);
  return found;
}

namespace {

HRESULT QueryFilePresence(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  bool found = false;
  try {
    found = RestorationImpl::QueryFilePresence(Utf8(p[0].bstrVal), Utf8(p[1].bstrVal),
                                               Utf8(p[2].bstrVal));
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerImpl::QueryFilePresence", "%s", e.what());
  }
  VariantClear(&p[3]);
  p[3].vt = VT_I4;
  p[3].lVal = found ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT QuerySnapshots(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  std::vector<std::string> providers, ids, names;
  std::vector<int64_t> created;
  try {
    RestorationImpl::QuerySnapshots(p[0].lVal, &providers, &ids, &created, &names);
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerImpl::QuerySnapshots", "%s", e.what());
    ids.clear();
  }
  std::vector<LONGLONG> dates;
  for (int64_t ft : created) dates.push_back(vyk::xml_report::MsFromFiletime(ft));
  auto outs = p.subspan(1, 4);
  const bool ok = !ids.empty() && SetArray(&outs[0], MakeBstrArray(Wide(providers))) &&
                  SetArray(&outs[1], MakeBstrArray(Wide(ids))) &&
                  SetArray(&outs[2], MakeArray<LONGLONG>(VT_I8, dates)) &&
                  SetArray(&outs[3], MakeBstrArray(Wide(names)));
  if (ok) return S_OK;
  ClearAll(outs);
  return E_FAIL;
}

HRESULT QuerySnapshotsAsync(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  CommandData* r = CreateCommandData(sizeof(int32_t));
  if (!r) return E_FAIL;
  const int32_t kind = p[0].lVal;
  std::memcpy(r->payload(), &kind, sizeof kind);
  return queue->PostCommand(QCMD_QUERY_SNAPSHOTS, r) ? S_OK : E_FAIL;
}

HRESULT GetSecurityAnalysisStatus(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (!IsArrayOf(p[0], VT_I8)) return E_INVALIDARG;
  if (h.stopping()) return E_FAIL;
  // The record points at the ids; should the answer never come
  // (the service stops first), they are left to the record.
  auto ids = std::make_unique<std::vector<int64_t>>();
  SafeArrayToInt64List(p[0], *ids);
  ResultCell* cell = CreateResultCell();
  if (!cell) return E_FAIL;
  HANDLE event = nullptr;
  CommandData* r = CreateAnalysisStatusRequest(ids.get(), &event, cell);
  if (!r || !queue->PostCommand(QCMD_GET_ANALYSIS_STATUS, r)) {
    ReleaseResultCell(cell);
    if (event) CloseHandle(event);
    return E_FAIL;
  }
  // No time limit while the service runs; once it stops, a
  // dropped request is not waited for long.
  int waited_after_stop_ms = 0;
  while (WaitForSingleObject(event, 1000) != WAIT_OBJECT_0) {
    if (!h.stopping()) continue;
    if ((waited_after_stop_ms += 1000) >= 10000) {
      ids.release();
      ReleaseResultCell(cell);
      return E_FAIL;
    }
  }
  CloseHandle(event);
  const int32_t pending = cell->result.load();
  ReleaseResultCell(cell);
  VariantClear(&p[1]);
  p[1].vt = VT_UI4;
  p[1].ulVal = uint32_t(pending);
  return S_OK;
}

// Excludes each message on its own: one that fails is logged as who and the
// rest go on.
void ExcludeEach(COMApiHandlerImplGeneric& h, const std::vector<int64_t>& ids, int32_t reason,
                 const std::u16string& comment, const char* who) {
  for (int64_t id : ids) {
    try {
      ServiceThreadScope scope;
      DBHandlerGeneric db(h.database_path());
      if (!h.OpenDatabase(db)) throw std::runtime_error("the database cannot be opened");
      ExcludeMessage(db, h.context().queue, id, reason, comment);
    } catch (const std::exception& e) {
      applog_write(2, who, "%s", e.what());
    }
  }
}

HRESULT AddToExcludedList(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (!IsArrayOf(p[0], VT_I8)) return E_INVALIDARG;
  std::vector<int64_t> ids;
  SafeArrayToInt64List(p[0], ids);
  ExcludeEach(h, ids, -1, u"", "COMApiHandlerImpl::AddToExcludedList");
  return S_OK;
}

HRESULT AddToExcludedListWithComment(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (!IsArrayOf(p[0], VT_I8) || p[1].vt != VT_I4 || p[2].vt != VT_BSTR) return E_INVALIDARG;
  std::vector<int64_t> ids;
  SafeArrayToInt64List(p[0], ids);
  const std::u16string comment =
      p[2].bstrVal ? std::u16string(p[2].bstrVal, SysStringLen(p[2].bstrVal)) : std::u16string();
  ExcludeEach(h, ids, p[1].lVal, comment, "COMApiHandlerImpl::AddToExcludedListWithComment");
  return S_OK;
}

constexpr HostMethod kRestorationMethods[] = {
    {"QueryFilePresence", QueryFilePresence},
    {"QuerySnapshots", QuerySnapshots},
    {"QuerySnapshotsAsync", QuerySnapshotsAsync},
    {"GetSecurityAnalysisStatus", GetSecurityAnalysisStatus},
    {"AddToExcludedList", AddToExcludedList},
    {"AddToExcludedListWithComment", AddToExcludedListWithComment},
};

}  // namespace

std::span<const HostMethod> RestorationMethods() { return kRestorationMethods; }
