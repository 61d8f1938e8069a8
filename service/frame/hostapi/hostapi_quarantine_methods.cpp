// The quarantine methods. The synchronous ones run the operation on the
// calling thread; the asynchronous ones post it, with the caller's token,
// for the monitoring handler, which reports progress as events.
#include "service/frame/hostapi/hostapi_quarantine_methods.h"

#include <exception>
#include <string>

#include "common/applog.h"
#include "platform/com/server.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/hostapi/variant_arrays.h"
#include "service/frame/messages/queue_store.h"
#include "service/protection/quarantine/quarantine_ops.h"

using vyk::hostapi::MakeArray;
using vyk::hostapi::MakeBstrArray;
using vyk::hostapi::SetArray;

namespace {

bool IsArrayOf(const VARIANT& v, VARTYPE elt) {
  return v.vt == (VT_ARRAY | elt) && v.parray && v.parray->cDims == 1;
}

std::u16string Wide(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

void ClearAll(std::span<VARIANT> p) {
  for (VARIANT& v : p) VariantClear(&v);
}

HRESULT GetQuarantine(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  QuarantineListing l;
  QuarantineImpl(h.database_path()).GetQuarantine(&l);
  std::vector<LONGLONG> created(l.created.begin(), l.created.end());
  std::vector<LONGLONG> sizes(l.sizes.begin(), l.sizes.end());
  const bool ok = SetArray(&p[0], MakeBstrArray(l.guids)) &&
                  SetArray(&p[1], MakeArray<LONGLONG>(VT_I8, created)) &&
                  SetArray(&p[2], MakeBstrArray(l.paths)) &&
                  SetArray(&p[3], MakeBstrArray(l.names)) &&
                  SetArray(&p[4], MakeArray<LONGLONG>(VT_I8, sizes));
  if (ok) return S_OK;
  ClearAll(p);
  return E_FAIL;
}

HRESULT CleanQuarantine(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (!IsArrayOf(p[0], VT_BSTR)) return E_INVALIDARG;
  try {
    std::vector<std::u16string> guids;
    SafeArrayToStringList(p[0], guids);
    QuarantineImpl(h.database_path()).CleanQuarantine(guids);
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerGeneric::CleanQuarantine", "%s", e.what());
  }
  return S_OK;
}

HRESULT RestoreQuarantine(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (!IsArrayOf(p[0], VT_BSTR)) return E_INVALIDARG;
  std::vector<std::u16string> guids;
  SafeArrayToStringList(p[0], guids);
  const std::u16string folder = Wide(p[2].bstrVal);
  if (hostapi::BadPathArgument(folder)) return E_INVALIDARG;
  std::vector<int32_t> results;
  QuarantineImpl(h.database_path())
      .RestoreQuarantine(
          guids, p[1].lVal != 0,
          [&h, queue](const std::u16string& path, HANDLE token) {
            DBHandlerGeneric db(h.database_path());
            if (h.OpenDatabase(db)) AddFileToExcludedList(db, queue, path, token);
          },
          folder.empty() ? nullptr : folder.c_str(), &results, nullptr);
  std::vector<LONG> out(results.begin(), results.end());
  return SetArray(&p[3], MakeArray<LONG>(VT_I4, out)) ? S_OK : E_FAIL;
}

HRESULT RestoreQuarantineAsync(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  std::vector<std::u16string> guids;
  if (IsArrayOf(p[0], VT_BSTR)) SafeArrayToStringList(p[0], guids);
  if (guids.empty() || hostapi::BadPathArgument(Wide(p[2].bstrVal))) return E_INVALIDARG;
  // The restore runs later under the caller's identity.
  HANDLE token = OpenCallerToken();
  CommandData* record = CreateRestoreQuarantineData(std::move(guids), p[1].lVal == VARIANT_TRUE,
                                                    Wide(p[2].bstrVal), token);
  if (!record) {
    if (token) CloseHandle(token);
    return E_FAIL;
  }
  return queue->PostCommand(QCMD_RESTORE_QUARANTINE, record) ? S_OK : E_FAIL;
}

HRESULT MoveToQuarantine(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (!IsArrayOf(p[0], VT_I8)) return E_INVALIDARG;
  try {
    QuarantineMoveRequest rq;
    SafeArrayToInt64List(p[0], rq.message_ids);
    rq.restore = p[1].lVal == VARIANT_TRUE;
    QuarantineImpl(h.database_path()).MoveToQuarantine(rq);
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerGeneric::MoveToQuarantine", "%s", e.what());
  }
  return S_OK;
}

HRESULT MoveToQuarantineAsync(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  std::vector<int64_t> ids;
  if (IsArrayOf(p[0], VT_I8)) SafeArrayToInt64List(p[0], ids);
  if (ids.empty()) return E_INVALIDARG;
  HANDLE token = OpenCallerToken();
  CommandData* record =
      CreateMoveToQuarantineData(std::move(ids), p[1].lVal == VARIANT_TRUE, token);
  if (!record) {
    if (token) CloseHandle(token);
    return E_FAIL;
  }
  return queue->PostCommand(QCMD_MOVE_TO_QUARANTINE, record) ? S_OK : E_FAIL;
}

constexpr HostMethod kQuarantineMethods[] = {
    {"GetQuarantine", GetQuarantine},         {"CleanQuarantine", CleanQuarantine},
    {"RestoreQuarantine", RestoreQuarantine}, {"RestoreQuarantineAsync", RestoreQuarantineAsync},
    {"MoveToQuarantine", MoveToQuarantine},   {"MoveToQuarantineAsync", MoveToQuarantineAsync},
};

}  // namespace

std::span<const HostMethod> QuarantineMethods() { return kQuarantineMethods; }
