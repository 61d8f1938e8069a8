// Virtual mode and the partitions through the automation interface. Most
// methods check their arguments and post a command for the virtualization
// or the configuration manager handler; some wait for its answer through a
// result cell. Formatting runs on a thread of its own.
#include "service/frame/hostapi/hostapi_protection_methods.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "platform/com/server.h"
#include "platform/hosts/peer.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/caller_share.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/hostapi/variant_arrays.h"
#include "service/frame/lifecycle/config_mgr.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/queue_store.h"
#include "service/frame/messages/virtualization_requests.h"

using vyk::com::Variant;
using vyk::hostapi::AllocBstr;
using vyk::hostapi::MakeArray;
using vyk::hostapi::MakeBstrArray;
using vyk::hostapi::SetArray;

namespace {

constexpr VARIANT_BOOL kTrue = -1;

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

std::u16string LocalText(int id) { return strutil::from_utf8(GetLocalMessageText(id)); }

// Waits for a handler's answer in the cell; false on a time-out (the cell
// stays the handler's to free).
bool WaitForCell(ResultCell* cell, HANDLE event, DWORD ms, int32_t* result) {
  const bool in_time = WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
  if (in_time) *result = cell->result.load();
  ReleaseResultCell(cell);
  return in_time;
}

// Posts a request that its handler answers through the cell and event, and
// waits for the answer. A late answer still signals the event, so after a
// time-out the event stays open. False when it could not be posted or was
// not answered in time.
bool PostAndWait(ServiceQueue* queue, int32_t id, CommandData* r, ResultCell* cell, HANDLE event,
                 DWORD ms, int32_t* result) {
  if (!r || !queue->PostCommand(id, r)) {
    ReleaseResultCell(cell);
    if (event) CloseHandle(event);
    return false;
  }
  if (!WaitForCell(cell, event, ms, result)) return false;
  CloseHandle(event);
  return true;
}

// The caller's token, taken while impersonating it; null when it cannot
// be impersonated.
HANDLE CallerToken() { return OpenCallerToken(); }

// ---- the format thread ----

struct FormatState {
  ~FormatState() {
    if (thread.joinable()) thread.join();
  }
  std::mutex mu;  // serialises FormatDrive
  std::thread thread;
  std::atomic<bool> done{true};
} g_format;

BOOLEAN FormatCallbackProc(DWORD command, DWORD, PVOID info, PVOID) {
  constexpr const char* kWho = "COMApiHandlerImpl::FormatCallbackProc";
  try {
    applog_write(7, kWho, "Command=%d", static_cast<int>(command));
    HostApiObject* o = GetHostApiObject();
    const std::u16string task = LocalText(24);
    if (command == FMIFS_PROGRESS && info) {
      const DWORD percent = *static_cast<DWORD*>(info);
      if (o && percent <= 99)
        o->Fire_Progress(3, 1, 1, task.c_str(), static_cast<int32_t>(percent), u"");
    } else if (command == FMIFS_DONE && info) {
      const bool ok = *static_cast<BOOLEAN*>(info) != 0;
      if (o) o->Fire_Progress(3, 1, 1, task.c_str(), 100, LocalText(ok ? 25 : 26).c_str());
    }
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  return 1;
}

}  // namespace

void WaitForFormatThread() {
  std::lock_guard<std::mutex> g(g_format.mu);
  if (!g_format.thread.joinable()) return;
  // No thread is ended by force: the stop waits for the format.
  applog_write(7, "COMApiHandlerImpl::Stop", "wait begin");
  g_format.thread.join();
  applog_write(7, "COMApiHandlerImpl::Stop", "wait end");
}

namespace {

HRESULT PrepareForFullRestore(COMApiHandlerImplGeneric&, std::span<VARIANT>) { return S_OK; }

HRESULT SetProtectionStatus(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  constexpr const char* kWho = "COMApiHandlerImpl::SetProtectionStatus";
  if (h.stopping()) return E_FAIL;
  applog_write(7, kWho, "SetProtectionStatus: stage 1");
  const CallbackSlots* slots = h.context().slots;
  int64_t now = 0, lock = 0;
  if (!slots || !slots->QueryFeature(0, 20100, &now) || !slots->QueryFeature(0, 20102, &lock)) {
    applog_write(3, kWho, "Error receiving current protection status");
    return E_FAIL;
  }
  const int32_t current = now ? PROTECTION_ON : lock ? SESSION_LOCK : PROTECTION_OFF;
  applog_write(7, kWho, "SetProtectionStatus: stage 2");
  const int32_t status = p[0].lVal;
  if (current == PROTECTION_ON && status == SESSION_LOCK) return E_FAIL;
  // Virtual Mode for this session is every user's; protection at
  // boot, on or off, is the machine's.
  int64_t at_boot = 0;
  if ((status == PROTECTION_ON || current == PROTECTION_ON ||
       !slots->QueryFeature(0, 20101, &at_boot) || at_boot) &&
      !hostapi::CallerIsAdministrator())
    return hostapi::RefuseNonAdministrator(kWho);
  const bool reboot = p[1].lVal == kTrue;
  std::string reason = reboot ? strutil::to_utf8(Text(p[2].bstrVal)) : std::string();
  if (reason.size() > 511) return E_INVALIDARG;
  CommandData* first = CreateCommandData(sizeof(ProtectionStatusRequest));
  if (!first) {
    applog_write(3, kWho, "No memory for `SetProtectionStatus` request");
    return E_FAIL;
  }
  applog_write(7, kWho, "SetProtectionStatus: stage 3");
  auto* r = reinterpret_cast<ProtectionStatusRequest*>(first->payload());
  r->status = status;
  r->reboot_allowed = reboot ? 1 : 0;
  r->reboot_timeout = p[3].lVal == 0 ? 30 : static_cast<int64_t>(p[3].lVal);
  std::memcpy(r->reason, reason.data(), reason.size());
  applog_write(7, kWho, "Status=%d", static_cast<int>(status));
  CommandData* copy = CreateCommandData(sizeof(ProtectionStatusRequest));
  if (!copy) {
    applog_write(3, kWho, "No memory for `PrepareProtectionStatusChange` request");
    FreeCommandData(first);
    return E_FAIL;
  }
  std::memcpy(copy->payload(), first->payload(), sizeof(ProtectionStatusRequest));
  applog_write(7, kWho, "SetProtectionStatus: stage 4");
  const bool ok4 = queue->PostCommand(QCMD_PROTECTION_STATUS_CHANGING, copy);
  const bool ok5 = queue->PostCommand(QCMD_SET_PROTECTION_STATUS, first);
  return ok4 && ok5 ? S_OK : E_FAIL;
}

HRESULT RebootSystem(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  std::string reason;
  try {
    reason = strutil::to_utf8(Text(p[0].bstrVal));
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerImpl::RebootSystem", "%s", e.what());
    return E_FAIL;
  }
  if (reason.size() > 511) return E_INVALIDARG;
  ResultCell* cell = CreateResultCell();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CommandData* r = cell && event ? CreateRebootRequest(reason.c_str(), p[1].llVal, false, cell,
                                                       event, nullptr, 0)
                                 : nullptr;
  int32_t result = 0;
  if (!PostAndWait(queue, QCMD_REBOOT_SYSTEM, r, cell, event, 300000, &result)) return E_FAIL;
  return result == 1 ? S_OK : E_FAIL;
}

HRESULT CancelReboot(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  ResultCell* cell = CreateResultCell();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CommandData* r = cell && event ? CreateCancelRebootRequest(cell, event) : nullptr;
  int32_t result = 0;
  if (!PostAndWait(queue, QCMD_CANCEL_REBOOT, r, cell, event, 60000, &result)) return E_FAIL;
  return result == 1 ? S_OK : E_FAIL;
}

HRESULT SetRebootMode(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  CommandData* r = CreateByteCommandData(p[0].lVal == kTrue ? 1 : 0);
  return r && queue->PostCommand(QCMD_SET_REBOOT_MODE, r) ? S_OK : E_FAIL;
}

HRESULT SetRemoteRebootReply(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  CommandData* r = CreateByteCommandData(p[0].lVal == kTrue ? 1 : 0);
  return r && queue->PostCommand(QCMD_SET_REMOTE_REBOOT_REPLY, r) ? S_OK : E_FAIL;
}

HRESULT CreateVirtualPartition(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (p[1].llVal < 0 || h.stopping()) return E_FAIL;
  const std::u16string name = Text(p[0].bstrVal);
  if (hostapi::BadPathArgument(name)) return E_INVALIDARG;
  const std::string path = win::to_pathname_cp(name.c_str());
  if (path.size() >= 260) return E_INVALIDARG;
  CommandData* r = CreateCommandData(sizeof(CreateVirtualPartitionRequest));
  if (!r) return E_FAIL;
  auto* req = reinterpret_cast<CreateVirtualPartitionRequest*>(r->payload());
  req->size = p[1].llVal;
  std::memcpy(req->image_path, path.data(), path.size());
  req->token = CallerToken();
  if (!queue->PostCommand(QCMD_CREATE_VIRTUAL_PARTITION, r)) return E_FAIL;
  return S_OK;
}

HRESULT MountVirtualPartition(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  if (HostApiObject* o = GetHostApiObject())
    o->Fire_Progress(4, 1, 1, LocalText(57).c_str(), 0, u"");
  CommandData* r = CreateCommandData(sizeof(VirtualMountRequest));
  if (!r) return E_FAIL;
  reinterpret_cast<VirtualMountRequest*>(r->payload())->token = CallerToken();
  return queue->PostCommand(QCMD_MOUNT_VIRTUAL_PARTITION, r) ? S_OK : E_FAIL;
}

HRESULT DismountVirtualPartition(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  if (HostApiObject* o = GetHostApiObject())
    o->Fire_Progress(4, 1, 1, LocalText(60).c_str(), 0, u"");
  CommandData* r =
      CreateRealPartitionRequest(nullptr, false, nullptr, p[0].lVal == kTrue ? 1 : 0, 0, 0);
  return r && queue->PostCommand(QCMD_DISMOUNT_VIRTUAL_PARTITION, r) ? S_OK : E_FAIL;
}

HRESULT MountRealPartition(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  // The answer comes through a cell, so a late one cannot
  // write into a finished call. Not forced: unprotected, the
  // real volume is C: itself, and a second mount of it would
  // write one file system from two sides.
  ResultCell* cell = CreateResultCell();
  HANDLE event = nullptr;
  CommandData* r = cell ? CreateRealPartitionRequest(cell, true, &event, 0, 0, 0) : nullptr;
  int32_t letter = 0;
  if (!PostAndWait(queue, QCMD_MOUNT_REAL_PARTITION, r, cell, event, 60000, &letter)) return E_FAIL;
  p[0].bVal = static_cast<BYTE>(letter);
  return letter != 0 ? S_OK : E_FAIL;
}

HRESULT DismountRealPartition(COMApiHandlerImplGeneric& h, std::span<VARIANT>) {
  ServiceQueue* queue = h.context().queue;
  if (h.stopping()) return E_FAIL;
  ResultCell* cell = CreateResultCell();
  HANDLE event = nullptr;
  CommandData* r = cell ? CreateRealPartitionRequest(cell, true, &event, 0, 0, 0) : nullptr;
  int32_t result = 0;
  if (!PostAndWait(queue, QCMD_DISMOUNT_REAL_PARTITION, r, cell, event, 60000, &result))
    return E_FAIL;
  return result == 1 ? S_OK : E_FAIL;
}

HRESULT SetFileList(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  ServiceQueue* queue = h.context().queue;
  constexpr const char* kWho = "COMApiHandlerImpl::SetFileList";
  const int32_t list = p[0].lVal;
  // The id travels in one byte of the list's command.
  if (list < 0 || list > 255) return E_INVALIDARG;
  const VARIANT& names = p[1];
  const VARIANT& enabled = p[2];
  auto is_array = [](const VARIANT& v, VARTYPE t) {
    return v.vt == (VT_ARRAY | t) && v.parray && v.parray->cDims == 1;
  };
  if (!is_array(names, VT_BSTR) && !is_array(names, VT_VARIANT)) return E_FAIL;
  if (!is_array(enabled, VT_BOOL) && !is_array(enabled, VT_I4) && !is_array(enabled, VT_VARIANT))
    return E_FAIL;
  if (names.parray->rgsabound[0].cElements != enabled.parray->rgsabound[0].cElements) return E_FAIL;
  try {
    std::vector<std::u16string> entries;
    SafeArrayToStringList(names, entries);
    size_t bytes = 0;
    for (const std::u16string& e : entries) {
      if (hostapi::BadPathArgument(e)) return E_INVALIDARG;
      bytes += strutil::to_utf8(e.data(), e.data() + e.size()).size();
    }
    if (entries.size() > hostapi::kMaxFileListEntries || bytes > hostapi::kMaxFileListBytes) {
      applog_write(3, kWho, "a list of %zu entries (%zu bytes) is past the limit of %zu (%zu)",
                   entries.size(), bytes, hostapi::kMaxFileListEntries, hostapi::kMaxFileListBytes);
      return E_INVALIDARG;
    }
    // The native form is stored beside each entry.
    bytes = 2 * bytes + entries.size() * hostapi::kRowBytes;
    std::vector<int32_t> flags;
    if (enabled.vt == (VT_ARRAY | VT_BOOL)) {
      void* data = nullptr;
      if (FAILED(SafeArrayAccessData(enabled.parray, &data))) return E_FAIL;
      const auto* b = static_cast<const VARIANT_BOOL*>(data);
      flags.assign(b, b + enabled.parray->rgsabound[0].cElements);
      SafeArrayUnaccessData(enabled.parray);
    } else {
      SafeArrayToInt32List(enabled, flags);
    }
    if (flags.size() != entries.size()) return E_FAIL;
    if (h.stopping()) return E_FAIL;
    bool stored = false;
    {
      ServiceThreadScope scope;
      DBHandler db(h.database_path());
      if (!h.OpenDatabase(db)) return E_FAIL;
      hostapi::CallerShare::Grant grant;
      if (HRESULT hr = hostapi::CallerShare::Instance().Admit(db, kWho, bytes, &grant); FAILED(hr))
        return hr;
      const bool plain = list == 3 || list == 24 || list == 50;
      stored = ::SetFileList(db, list, entries, flags, false, !plain, !plain);
      if (stored) grant.Keep(hostapi::StoredKind::FileList, list);
    }
    if (!stored) return E_FAIL;
    if (CommandData* r = CreateByteCommandData(static_cast<uint8_t>(list)))
      queue->PostCommand(QCMD_FILE_LIST_SET, r);
    return S_OK;
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  return E_FAIL;
}

HRESULT GetFileList(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  auto fail = [&p] {
    VariantClear(&p[1]);
    VariantClear(&p[2]);
    return E_OUTOFMEMORY;
  };
  if (h.stopping()) return fail();
  FileList list;
  {
    ServiceThreadScope scope;
    DBHandler db(h.database_path());
    if (!h.OpenDatabase(db) || !::GetFileList(db, p[0].lVal, false, &list)) return fail();
  }
  const ULONG n = static_cast<ULONG>(list.values.size());
  SAFEARRAY* names = SafeArrayCreateVector(VT_VARIANT, 0, n);
  SAFEARRAY* flags = SafeArrayCreateVector(VT_VARIANT, 0, n);
  if (!names || !flags) {
    if (names) SafeArrayDestroy(names);
    if (flags) SafeArrayDestroy(flags);
    return fail();
  }
  for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
    Variant name = Variant::bstr(list.values[static_cast<size_t>(i)]);
    Variant on = Variant::boolean(list.enabled[static_cast<size_t>(i)] != 0);
    if (!name->bstrVal || FAILED(SafeArrayPutElement(names, &i, name.get())) ||
        FAILED(SafeArrayPutElement(flags, &i, on.get()))) {
      SafeArrayDestroy(names);
      SafeArrayDestroy(flags);
      return fail();
    }
  }
  SetArray(&p[1], flags);
  SetArray(&p[2], names);
  return S_OK;
}

HRESULT FileListItemExists(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  if (p[0].vt != VT_I4 || p[1].vt != VT_BSTR) return E_INVALIDARG;
  DBHandler db(h.database_path());
  if (!h.OpenDatabase(db)) return E_FAIL;
  const bool found = IfListItemExists(db, p[0].lVal, Text(p[1].bstrVal));
  VariantClear(&p[2]);
  p[2].vt = VT_BOOL;
  p[2].boolVal = found ? kTrue : 0;
  return S_OK;
}

HRESULT FormatDrive(COMApiHandlerImplGeneric& h, std::span<VARIANT> p) {
  constexpr const char* kWho = "COMApiHandlerImpl::FormatDrive";
  const std::u16string root = Text(p[0].bstrVal);
  if (hostapi::BadPathArgument(root)) return E_INVALIDARG;
  // The service formats with its own rights: a caller that is
  // no administrator may format only the virtual partition.
  if (!hostapi::CallerIsAdministrator()) {
    char mounted[8] = {};
    const CallbackSlots* slots = h.context().slots;
    if (!slots || !slots->QueryText(0, 20109, mounted, sizeof mounted) || !mounted[0] ||
        root.empty() ||
        std::toupper(static_cast<unsigned char>(root[0] < 128 ? root[0] : 0)) !=
            std::toupper(static_cast<unsigned char>(mounted[0])))
      return E_ACCESSDENIED;
  }
  std::lock_guard<std::mutex> g(g_format.mu);
  if (g_format.thread.joinable()) {
    if (!g_format.done.load()) return E_FAIL;
    g_format.thread.join();
  }
  if (HostApiObject* o = GetHostApiObject())
    o->Fire_Progress(3, 1, 1, LocalText(24).c_str(), 0, u"");
  applog_write(7, kWho, "Creating formatting thread");
  g_format.done.store(false);
  try {
    g_format.thread = std::thread([root, fs = Text(p[1].bstrVal), label = Text(p[2].bstrVal),
                                   cluster = p[3].ulVal, quick = p[4].lVal == kTrue ? 1 : 0] {
      applog_write(1, "COMApiHandlerImpl::FormatThread", "STARTED THREAD - %i",
                   static_cast<int>(GetCurrentThreadId()));
      FormatVolume(root.c_str(), fs.c_str(), label.c_str(), cluster, quick, FormatCallbackProc,
                   nullptr);
      Sleep(100);
      g_format.done.store(true);
    });
  } catch (const std::system_error& e) {
    g_format.done.store(true);
    applog_write(3, kWho, "format thread creation failed: %d", e.code().value());
    return E_FAIL;
  }
  return S_OK;
}

// The two switches of an additional partition: for this session, or from
// the next start on.
HRESULT SwitchAdditionalPartition(std::span<VARIANT> p, bool after_reboot) {
  if (p[0].vt != VT_BSTR || p[1].vt != VT_BOOL) return E_INVALIDARG;
  IVirtualizationCalls* v = GetVirtualizationCalls();
  if (!v) return E_ABORT;
  const std::u16string path = Text(p[0].bstrVal);
  // A drive's root: "X:" or "X:\", a path on it at most.
  const char16_t c = path.empty() ? 0 : path[0];
  if (path.size() < 2 || path[1] != u':' ||
      !((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) || path.size() > 260 ||
      hostapi::BadPathArgument(path))
    return E_INVALIDARG;
  const bool enable = p[1].boolVal == kTrue;
  const bool ok = after_reboot ? v->VirtualizeAdditionalPartitionAfterReboot(path, enable)
                               : v->VirtualizeAdditionalPartition(path, enable);
  return ok ? S_OK : E_FAIL;
}

HRESULT AdditionalPartitionSessionLock(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  return SwitchAdditionalPartition(p, false);
}

HRESULT AdditionalPartitionProtectOnReboot(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  return SwitchAdditionalPartition(p, true);
}

HRESULT AdditionalPartitionEnum(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  IVirtualizationCalls* v = GetVirtualizationCalls();
  if (!v) return E_ABORT;
  std::vector<std::pair<char16_t, uint32_t>> list;
  if (!v->EnumAdditionalPartitions(&list)) return E_FAIL;
  std::vector<std::u16string> drives;
  std::vector<LONG> statuses;
  for (auto& [letter, flags] : list) {
    drives.push_back(std::u16string{letter, u':'});
    statuses.push_back(static_cast<LONG>(flags));
  }
  SAFEARRAY* d = MakeBstrArray(drives);
  SAFEARRAY* s = MakeArray<LONG>(VT_I4, statuses);
  if (!d || !s) {
    if (d) SafeArrayDestroy(d);
    if (s) SafeArrayDestroy(s);
    return E_FAIL;
  }
  SetArray(&p[0], d);
  SetArray(&p[1], s);
  return S_OK;
}

constexpr HostMethod kProtectionMethods[] = {
    {"PrepareForFullRestore", PrepareForFullRestore},
    {"SetProtectionStatus", SetProtectionStatus},
    {"RebootSystem", RebootSystem},
    {"CancelReboot", CancelReboot},
    {"SetRebootMode", SetRebootMode},
    {"SetRemoteRebootReply", SetRemoteRebootReply},
    {"CreateVirtualPartition", CreateVirtualPartition},
    {"MountVirtualPartition", MountVirtualPartition},
    {"DismountVirtualPartition", DismountVirtualPartition},
    {"MountRealPartition", MountRealPartition},
    {"DismountRealPartition", DismountRealPartition},
    {"SetFileList", SetFileList},
    {"GetFileList", GetFileList},
    {"FileListItemExists", FileListItemExists},
    {"FormatDrive", FormatDrive},
    {"AdditionalPartitionSessionLock", AdditionalPartitionSessionLock},
    {"AdditionalPartitionProtectOnReboot", AdditionalPartitionProtectOnReboot},
    {"AdditionalPartitionEnum", AdditionalPartitionEnum},
};

}  // namespace

std::span<const HostMethod> ProtectionMethods() { return kProtectionMethods; }
