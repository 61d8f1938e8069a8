// The mediator's call wrappers: each turns texts, numbers and lists into
// the automation types of its method, calls once, converts the answers and
// hands a failed HRESULT to the error reporter (unless it maps the code
// itself). An unconnected mediator answers the wrapper's fallback at once
// and reports nothing.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gui/frame/error_handler.h"
#include "gui/frame/hostapi_mediator.h"

namespace gui {
namespace {

using vyk::com::Variant;

Variant Flag(bool on) { return Variant::i4(on ? -1 : 0); }  // a BOOL
// The two BOOLs that travel as 0xFFFF for true.
Variant WideFlag(bool on) { return Variant::i4(on ? 0xFFFF : 0); }

Variant Texts(const std::vector<std::u16string>& items, bool* ok) {
  Variant v;
  *ok = makeTextArray(items, v.get());
  return v;
}
Variant Int64s(const std::vector<int64_t>& items, bool* ok) {
  Variant v;
  *ok = makeInt64Array(items, v.get());
  return v;
}

std::u16string Bstr(const VARIANT& v) {
  if (v.vt != VT_BSTR || !v.bstrVal) return {};
  return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

int64_t I8(const Variant& v) { return v.vt() == VT_I8 ? v->llVal : 0; }
int32_t I4(const Variant& v) { return v.vt() == VT_I4 ? v->lVal : 0; }

template <class T, class F>
std::vector<T> ReadArray(const VARIANT& v, F&& element) {
  std::vector<T> out;
  if (!(v.vt & VT_ARRAY) || !v.parray) return out;
  SAFEARRAY* psa = v.parray;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(psa, &data))) return out;
  VARTYPE vt = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
  ULONG n = psa->rgsabound[0].cElements;
  out.reserve(n);
  for (ULONG i = 0; i < n; ++i) {
    VARIANT item;
    VariantInit(&item);
    if (vt == VT_VARIANT) {
      item = static_cast<VARIANT*>(data)[i];  // borrowed, not cleared
    } else {
      item.vt = vt;
      const char* base = static_cast<const char*>(data) + static_cast<size_t>(i) * psa->cbElements;
      std::memcpy(&item.llVal, base, std::min<size_t>(psa->cbElements, sizeof item.llVal));
    }
    out.push_back(element(item));
  }
  SafeArrayUnaccessData(psa);
  return out;
}

int64_t AsInt64(const VARIANT& v) {
  switch (v.vt) {
    case VT_I8:
      return v.llVal;
    case VT_UI8:
      return static_cast<int64_t>(v.ullVal);
    case VT_I4:
      return v.lVal;
    case VT_UI4:
      return v.ulVal;
    case VT_I2:
      return v.iVal;
    default:
      return 0;
  }
}

// The decimal value of the text's leading digits; 0 without any.
int64_t LeadingNumber(const std::u16string& text) {
  std::string ascii;
  for (char16_t c : text) ascii += c < 0x80 ? static_cast<char>(c) : '?';
  return std::strtoll(ascii.c_str(), nullptr, 10);
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int MapUserStatus(int32_t service) {
  switch (service) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return -1;
  }
}

}  // namespace

bool makeBoolArray(const std::vector<bool>& items, VARIANT* out) {
  VariantClear(out);
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BOOL, 0, static_cast<ULONG>(items.size()));
  if (!psa) return false;
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    VARIANT_BOOL b = items[static_cast<size_t>(i)] ? VARIANT_TRUE : VARIANT_FALSE;
    if (FAILED(SafeArrayPutElement(psa, &i, &b))) {
      SafeArrayDestroy(psa);
      return false;
    }
  }
  out->vt = VT_ARRAY | VT_BOOL;
  out->parray = psa;
  return true;
}

std::vector<std::u16string> arrayTexts(const VARIANT& v) {
  return ReadArray<std::u16string>(v, [](const VARIANT& e) { return Bstr(e); });
}
std::vector<int64_t> arrayInt64(const VARIANT& v) { return ReadArray<int64_t>(v, AsInt64); }
std::vector<int32_t> arrayInt32(const VARIANT& v) {
  return ReadArray<int32_t>(v, [](const VARIANT& e) { return static_cast<int32_t>(AsInt64(e)); });
}
std::vector<bool> arrayTrue(const VARIANT& v) {
  return ReadArray<bool>(
      v, [](const VARIANT& e) { return e.vt == VT_BOOL && e.boolVal == VARIANT_TRUE; });
}

HRESULT HostApiMediator::callUnreported(const char* method, std::vector<Variant> args,
                                        std::vector<Variant>* outs) {
  if (!client_) return E_FAIL;
  std::span<const VARIANT> span(reinterpret_cast<const VARIANT*>(args.data()), args.size());
  return client_->call(method, span, outs);
}

void HostApiMediator::report(HRESULT hr) {
  if (FAILED(hr) && error_) error_->onHResult(hr);
}

// ---- protection, partitions, scans, saving, snapshots, client ----

bool HostApiMediator::setProtectionStatus(int status, bool rebootIfNeeded) {
  if (!client_) return false;
  return SUCCEEDED(invoke("SetProtectionStatus", {Variant::i4(status), Flag(rebootIfNeeded),
                                                  Variant::null_bstr(), Variant::i4(0)}));
}

bool HostApiMediator::mountVirtualPartition() {
  return client_ && SUCCEEDED(invoke("MountVirtualPartition", {}));
}

bool HostApiMediator::dismountVirtualPartition(bool forced) {
  return client_ && SUCCEEDED(invoke("DismountVirtualPartition", {Flag(forced)}));
}

bool HostApiMediator::createVirtualPartition(const std::u16string& fileName, int64_t size) {
  return client_ &&
         SUCCEEDED(invoke("CreateVirtualPartition", {Variant::bstr(fileName), Variant::i8(size)}));
}

bool HostApiMediator::formatDrive(const std::u16string& rootPath, const std::u16string& fileSystem,
                                  const std::u16string& label, uint32_t clusterSize, bool quick) {
  return client_ &&
         SUCCEEDED(
             invoke("FormatDrive", {Variant::bstr(rootPath), Variant::bstr(fileSystem),
                                    Variant::bstr(label), Variant::ui4(clusterSize), Flag(quick)}));
}

bool HostApiMediator::mountRealPartition(char16_t* letter, bool raw) {
  if (!client_) return false;
  std::vector<Variant> outs;
  if (FAILED(invoke("MountRealPartition", {Variant::ui1(0), Variant::boolean(raw)}, &outs)))
    return false;
  // One character of the system code page (Latin-1 here).
  if (!raw && letter && !outs.empty() && outs[0].vt() == VT_UI1)
    *letter = static_cast<char16_t>(outs[0]->bVal);
  return true;
}

bool HostApiMediator::dismountRealPartition() {
  return client_ && SUCCEEDED(invoke("DismountRealPartition", {}));
}

bool HostApiMediator::additionalPartitionSessionLock(const std::u16string& drivePath, bool enable) {
  return client_ && SUCCEEDED(invoke("AdditionalPartitionSessionLock",
                                     {Variant::bstr(drivePath), Variant::boolean(enable)}));
}

bool HostApiMediator::additionalPartitionProtectOnReboot(const std::u16string& drivePath,
                                                         bool enable) {
  return client_ && SUCCEEDED(invoke("AdditionalPartitionProtectOnReboot",
                                     {Variant::bstr(drivePath), Variant::boolean(enable)}));
}

bool HostApiMediator::additionalPartitionEnum(std::vector<AdditionalPartitionEntry>& out) {
  out.clear();
  if (!client_) return false;
  std::vector<Variant> outs;
  if (FAILED(invoke("AdditionalPartitionEnum", {}, &outs)) || outs.size() < 2) return false;
  std::vector<std::u16string> drives = arrayTexts(*outs[0].get());
  std::vector<int32_t> flags = arrayInt32(*outs[1].get());
  out.resize(drives.size());
  for (size_t i = 0; i < drives.size(); ++i) {
    out[i].drive = drives[i];
    int32_t f = i < flags.size() ? flags[i] : 0;
    out[i].protectedNow = (f & 2) != 0;
    out[i].protectOnReboot = (f & 1) != 0;
  }
  return true;
}

namespace {
// S_OK and other successes 0, E_FAIL 1, E_ABORT 2 (both unreported),
// anything else reported and 3.
int StartCode(HostApiMediator* m, HRESULT hr, bool fullScan) {
  if (SUCCEEDED(hr)) return kStarted;
  if (hr == E_ABORT) return kStartAborted;
  if (hr == E_FAIL) return fullScan ? kStartAborted : kStartFailed;
  m->report(hr);
  return kStartError;
}
void TakeTime(const std::vector<Variant>& outs, int64_t& startTime) {
  startTime = 0;
  if (!outs.empty() && outs[0].vt() == VT_I8) startTime = outs[0]->llVal;
}
}  // namespace

int HostApiMediator::startQuickScan(int64_t& startTime) {
  startTime = 0;
  if (!client_) return kStartError;
  std::vector<Variant> outs;
  HRESULT hr = callUnreported("StartQuickScan", {}, &outs);
  if (SUCCEEDED(hr)) TakeTime(outs, startTime);
  return StartCode(this, hr, false);
}

void HostApiMediator::cancelQuickScan() {
  if (client_) invoke("CancelQuickScan", {});
}

int HostApiMediator::startFullScan(uint32_t threadId, uint32_t level, int64_t& startTime) {
  startTime = 0;
  if (!client_) return kStartError;
  std::vector<Variant> outs;
  HRESULT hr =
      callUnreported("StartFullScan", {Variant::ui4(threadId), Variant::ui4(level)}, &outs);
  if (SUCCEEDED(hr)) TakeTime(outs, startTime);
  return StartCode(this, hr, true);
}

void HostApiMediator::stopFullScan(uint32_t threadId) {
  if (client_) invoke("StopFullScan", {Variant::ui4(threadId)});
}

int HostApiMediator::startQuickScanOnSnapshot(const SnapshotInfo& snapshot, int64_t& startTime) {
  if (!client_) return kStartError;
  std::vector<Variant> outs;
  HRESULT hr = callUnreported(
      "StartQuickScanOnSnaphot",
      {Variant::bstr(snapshot.providerId), Variant::bstr(snapshot.snapshotId)}, &outs);
  if (SUCCEEDED(hr)) TakeTime(outs, startTime);
  return StartCode(this, hr, false);
}

void HostApiMediator::cancelQuickScanOnSnapshot() {
  if (client_) invoke("CancelQuickScanOnSnapshot", {});
}

std::vector<SnapshotInfo> HostApiMediator::querySnapshots(int type) {
  std::vector<SnapshotInfo> list;
  if (!client_) return list;
  std::vector<Variant> outs;
  if (FAILED(invoke("QuerySnapshots", {Variant::i4(type)}, &outs)) || outs.size() < 4) return list;
  std::vector<std::u16string> providers = arrayTexts(*outs[0].get()),
                              snapshots = arrayTexts(*outs[1].get()),
                              names = arrayTexts(*outs[3].get());
  std::vector<int64_t> dates = arrayInt64(*outs[2].get());
  for (size_t i = 0; i < providers.size(); ++i) {
    SnapshotInfo s;
    s.providerId = providers[i];
    s.snapshotId = i < snapshots.size() ? snapshots[i] : u"";
    s.date = i < dates.size() ? dates[i] : 0;
    s.name = i < names.size() ? names[i] : u"";
    s.providerKey = s.providerId;
    list.push_back(std::move(s));
  }
  std::sort(list.begin(), list.end(),
            [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.date > b.date; });
  return list;
}

int HostApiMediator::startFmSaveOperation() {
  if (!client_) return kStartError;
  return StartCode(this, callUnreported("StartFMSaveOperation", {}), false);
}

bool HostApiMediator::cancelFmSaveOperation() {
  return client_ && SUCCEEDED(invoke("CancelFMSaveOperation", {}));
}

bool HostApiMediator::isFmSaveOperationInProgress() {
  if (!client_) return false;
  std::vector<Variant> outs;
  if (FAILED(invoke("IsFMSaveOperationInProgress", {}, &outs)) || outs.empty()) return false;
  return outs[0]->boolVal == VARIANT_TRUE;
}

bool HostApiMediator::getFmQueueStatus(std::vector<int64_t>& items) {
  if (!client_) return false;
  std::vector<Variant> outs;
  if (FAILED(invoke("GetFMQueueStatus", {}, &outs)) || outs.empty()) return false;
  std::vector<int64_t> answer = arrayInt64(*outs[0].get());
  if (!answer.empty()) items = std::move(answer);
  return true;
}

bool HostApiMediator::prepareForFullRestore() {
  return client_ && SUCCEEDED(invoke("PrepareForFullRestore", {}));
}

void HostApiMediator::downloadUpdates() {
  if (client_) invoke("DownloadUpdates", {});
}

void HostApiMediator::postMarker(int context) {
  if (client_) invoke("PostMarker", {Variant::i4(context)});
}

bool HostApiMediator::setupUserPolicyParameters(int id, const std::vector<std::u16string>& values) {
  if (!client_) return false;
  bool ok = false;
  Variant array = Texts(values, &ok);
  if (!ok) return false;
  int mapped = id == 1 ? 0 : id == 2 ? 1 : id;  // UPI_BASIC, UPI_VOLUME_ARRIVAL
  return SUCCEEDED(invoke("SetupUserPolicyParameters", {Variant::i4(mapped), array}));
}

std::u16string HostApiMediator::getClientId() {
  if (!client_) return {};
  std::vector<Variant> outs;
  if (FAILED(invoke("GetClientID", {}, &outs)) || outs.empty()) return {};
  return Bstr(*outs[0].get());
}

bool HostApiMediator::getClientConfig(ClientConfig& out) {
  out = ClientConfig{};
  if (!client_) return false;
  std::vector<Variant> outs;
  HRESULT hr = invoke("GetClientConfig",
                      {Variant::ui4(0), Variant::ui4(0), Variant::ui4(0), Variant::i4(0),
                       Variant::ui4(0), Variant::i4(0)},
                      &outs);
  if (FAILED(hr) || outs.size() < 12) return false;
  auto u4 = [](const Variant& v) { return static_cast<uint32_t>(AsInt64(*v.get())); };
  out.osMajor = u4(outs[0]);
  out.osMinor = u4(outs[1]);
  out.osBuild = u4(outs[2]);
  out.servicePack = Bstr(*outs[3].get());
  out.osLanguage = Bstr(*outs[4].get());
  out.productName = Bstr(*outs[5].get());
  out.productVersion = Bstr(*outs[6].get());
  out.hostName = Bstr(*outs[7].get());
  out.processorArchitecture = static_cast<int32_t>(AsInt64(*outs[8].get()));
  out.numberOfProcessors = u4(outs[9]);
  out.productType = static_cast<int32_t>(AsInt64(*outs[10].get()));
  out.hostIp = Bstr(*outs[11].get());
  return true;
}

void HostApiMediator::sendAndReceive() {
  if (client_) invoke("SendAndReceive", {});
}

// Every process reads the machine's drive table, so there is nobody to
// tell of a volume change.
bool HostApiMediator::broadcastVirtualDiskChange(bool) { return true; }

// ---- file lists, quarantine, exclusions, uploads ----

bool HostApiMediator::getFileList(int listId, std::vector<FileListEntry>& out) {
  if (!client_) return false;
  std::vector<Variant> outs;
  HRESULT hr = callUnreported("GetFileList", {Variant::i4(listId)}, &outs);
  if (FAILED(hr)) {
    if (hr != E_OUTOFMEMORY) report(hr);
    return false;
  }
  if (outs.size() < 2) return false;
  std::vector<bool> enabled = arrayTrue(*outs[0].get());
  std::vector<std::u16string> names = arrayTexts(*outs[1].get());
  for (size_t i = 0; i < names.size(); ++i)
    out.push_back({names[i], i < enabled.size() && enabled[i], 0});
  return true;
}

void HostApiMediator::setFileList(int listId, const std::vector<FileListEntry>& entries) {
  if (!client_) return;
  std::vector<std::u16string> paths;
  std::vector<bool> flags;
  for (const FileListEntry& e : entries) {
    paths.push_back(e.path);
    flags.push_back(e.enabled);
  }
  bool ok = false;
  Variant names = Texts(paths, &ok);
  Variant enabled;
  if (!ok || !makeBoolArray(flags, enabled.get())) return;
  invoke("SetFileList", {Variant::i4(listId), names, enabled});
}

bool HostApiMediator::fileListItemExists(int listId, const std::u16string& item) {
  if (!client_) return false;
  std::vector<Variant> outs;
  if (FAILED(invoke("FileListItemExists", {Variant::i4(listId), Variant::bstr(item)}, &outs)) ||
      outs.empty())
    return false;
  return outs[0].vt() == VT_BOOL && outs[0]->boolVal == VARIANT_TRUE;
}

std::vector<QuarantineItem> HostApiMediator::getQuarantine() {
  std::vector<QuarantineItem> items;
  if (!client_) return items;
  std::vector<Variant> outs;
  if (FAILED(invoke("GetQuarantine", {}, &outs)) || outs.size() < 5) return items;
  std::vector<std::u16string> guids = arrayTexts(*outs[0].get()),
                              names = arrayTexts(*outs[2].get()),
                              purposes = arrayTexts(*outs[3].get());
  std::vector<int64_t> dates = arrayInt64(*outs[1].get()), sizes = arrayInt64(*outs[4].get());
  for (size_t i = 0; i < guids.size(); ++i)
    items.push_back({guids[i], i < dates.size() ? dates[i] : 0, i < names.size() ? names[i] : u"",
                     u"", i < purposes.size() ? purposes[i] : u"",
                     i < sizes.size() ? sizes[i] : 0});
  return items;
}

void HostApiMediator::cleanQuarantine(const std::vector<std::u16string>& guids) {
  if (!client_) return;
  bool ok = false;
  Variant array = Texts(guids, &ok);
  if (ok) invoke("CleanQuarantine", {array});
}

void HostApiMediator::restoreQuarantine(const std::vector<std::u16string>& guids, bool exclude,
                                        const std::u16string& restorePath,
                                        std::vector<int>& results) {
  if (!client_) return;
  bool ok = false;
  Variant array = Texts(guids, &ok);
  if (!ok) return;
  std::vector<Variant> outs;
  Variant path = restorePath.empty() ? Variant::null_bstr() : Variant::bstr(restorePath);
  if (FAILED(invoke("RestoreQuarantine", {array, WideFlag(exclude), path}, &outs)) || outs.empty())
    return;
  for (int32_t r : arrayInt32(*outs[0].get())) results.push_back(r);
}

void HostApiMediator::moveToQuarantine(const std::vector<int64_t>& messageIds) {
  if (!client_) return;
  bool ok = false;
  Variant ids = Int64s(messageIds, &ok);
  if (ok) invoke("MoveToQuarantine", {ids, Flag(false)});
}

void HostApiMediator::moveToQuarantineAndRestore(const std::vector<int64_t>& messageIds) {
  if (!client_) return;
  bool ok = false;
  Variant ids = Int64s(messageIds, &ok);
  if (ok) invoke("MoveToQuarantine", {ids, Flag(true)});
}

void HostApiMediator::addToExcludedListWithComment(const std::vector<int64_t>& messageIds,
                                                   int reason, const std::u16string& comment) {
  if (!client_) return;
  bool ok = false;
  Variant ids = Int64s(messageIds, &ok);
  if (ok)
    invoke("AddToExcludedListWithComment", {ids, Variant::i4(reason), Variant::bstr(comment)});
}

int HostApiMediator::getSecurityAnalysisStatus(const std::vector<int64_t>& messageIds) {
  if (!client_) return -1;
  bool ok = false;
  Variant ids = Int64s(messageIds, &ok);
  if (!ok) return -1;
  std::vector<Variant> outs;
  if (FAILED(invoke("GetSecurityAnalysisStatus", {ids}, &outs)) || outs.empty()) return -1;
  return static_cast<int>(AsInt64(*outs[0].get()));
}

std::vector<UploadQueueItem> HostApiMediator::getUploadQueue() {
  std::vector<UploadQueueItem> items;
  if (!client_) return items;
  std::vector<Variant> outs;
  if (FAILED(invoke("GetUploadQueue", {Flag(true), Flag(true)}, &outs)) || outs.size() < 7)
    return items;
  // Purposes (1) and Metadata (3) are not read.
  std::vector<int64_t> ids = arrayInt64(*outs[0].get());
  std::vector<std::u16string> names = arrayTexts(*outs[2].get());
  std::vector<bool> approved = arrayTrue(*outs[4].get());
  std::vector<int32_t> required = arrayInt32(*outs[5].get()), sent = arrayInt32(*outs[6].get());
  for (size_t i = 0; i < ids.size(); ++i)
    items.push_back({ids[i], i < names.size() ? names[i] : u"", i < approved.size() && approved[i],
                     i < required.size() ? required[i] : 0, i < sent.size() ? sent[i] : 0});
  return items;
}

void HostApiMediator::setUploadStatus(const std::vector<int64_t>& ids, bool approved) {
  if (!client_) return;
  bool ok = false;
  Variant array = Int64s(ids, &ok);
  if (ok) invoke("SetUploadStatus", {array, WideFlag(approved)});
}

// ---- messages ----

std::vector<int64_t> HostApiMediator::getMessageList(const std::vector<int>& places,
                                                     int64_t timestamp) {
  std::vector<int64_t> ids;
  listMessages(places, timestamp, &ids);
  return ids;
}

bool HostApiMediator::listMessages(const std::vector<int>& places, int64_t timestamp,
                                   std::vector<int64_t>* ids) {
  ids->clear();
  if (!client_) return false;
  Variant array;
  if (!makeInt32Array(std::vector<int32_t>(places.begin(), places.end()), array.get()))
    return false;
  std::vector<Variant> outs;
  if (FAILED(callUnreported("GetMessageList", {array, Variant::i8(timestamp)}, &outs)) ||
      outs.empty())
    return false;
  *ids = arrayInt64(*outs[0].get());
  return true;
}

MessageRecord HostApiMediator::getMessageDetails(int64_t id) {
  MessageRecord r;
  if (!client_) return r;
  std::vector<Variant> outs;
  HRESULT hr =
      invoke("GetMessageDetails",
             {Variant::i8(id), Variant::i4(0), Variant::i8(0), Variant::i8(0), Variant::i8(0),
              Variant::i4(0), Variant::i8(0), Variant::i4(0), Variant::i4(0)},
             &outs);
  r.id = id;
  if (FAILED(hr) || outs.size() < 10) return r;
  r.valid = true;
  r.content = Bstr(*outs[0].get());
  r.priority = I4(outs[1]);
  r.duration = I8(outs[2]);
  r.status = Bstr(*outs[3].get());
  r.activated = I8(outs[4]);
  r.inactivated = I8(outs[5]);
  r.category = I4(outs[6]);
  r.arrival = I8(outs[7]);
  r.count = I4(outs[8]);
  r.userStatus = MapUserStatus(I4(outs[9]));
  return r;
}

std::vector<MessageRecord> HostApiMediator::getMessagesDetails(const std::vector<int64_t>& ids,
                                                               bool* succeeded) {
  std::vector<MessageRecord> records;
  if (succeeded) *succeeded = true;
  if (ids.empty()) return records;
  records.resize(ids.size());
  if (succeeded) *succeeded = false;
  if (!client_) return records;
  bool ok = false;
  Variant array = Int64s(ids, &ok);
  if (!ok) return records;
  std::vector<Variant> outs;
  if (FAILED(invoke("GetMessagesDetails", {array}, &outs)) || outs.size() < 11) return records;
  if (succeeded) *succeeded = true;
  std::vector<int64_t> got = arrayInt64(*outs[0].get());
  std::vector<std::u16string> contents = arrayTexts(*outs[1].get()),
                              statuses = arrayTexts(*outs[4].get());
  std::vector<int32_t> priorities = arrayInt32(*outs[2].get()),
                       categories = arrayInt32(*outs[7].get()), counts = arrayInt32(*outs[9].get()),
                       users = arrayInt32(*outs[10].get());
  std::vector<int64_t> durations = arrayInt64(*outs[3].get()),
                       activated = arrayInt64(*outs[5].get()),
                       inactivated = arrayInt64(*outs[6].get()),
                       arrivals = arrayInt64(*outs[8].get());
  auto at = [](const auto& v, size_t i) {
    return i < v.size() ? v[i] : typename std::decay_t<decltype(v)>::value_type{};
  };
  size_t n = std::min(got.size(), records.size());
  for (size_t i = 0; i < n; ++i) {
    MessageRecord& r = records[i];
    r.id = got[i];
    r.valid = true;
    r.content = at(contents, i);
    r.priority = at(priorities, i);
    r.duration = at(durations, i);
    r.status = at(statuses, i);
    r.activated = at(activated, i);
    r.inactivated = at(inactivated, i);
    r.category = at(categories, i);
    r.arrival = at(arrivals, i);
    r.count = at(counts, i);
    r.userStatus = MapUserStatus(at(users, i));
  }
  // The asked-for ids the service did not return follow, invalid.
  size_t next = n;
  for (int64_t id : ids) {
    if (next >= records.size()) break;
    if (std::find(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), id) !=
        got.begin() + static_cast<std::ptrdiff_t>(n))
      continue;
    records[next++].id = id;
  }
  return records;
}

void HostApiMediator::setMessagesStatus(const std::vector<int64_t>& ids, int userStatus) {
  if (!client_) return;
  bool ok = false;
  Variant array = Int64s(ids, &ok);
  if (!ok) return;
  int status = userStatus == 2   ? 1
               : userStatus == 3 ? 2
                                 : 0;  // MSG_UNREAD, MSG_DELETED, else MSG_READ
  invoke("SetMessagesStatus", {array, Variant::i4(status)});
}

void HostApiMediator::changeMessageProperty(int64_t id, int property, const std::u16string& value) {
  if (client_)
    invoke("ChangeMessageProperty", {Variant::i8(id), Variant::i4(property), Variant::bstr(value)});
}

bool HostApiMediator::getMessageProperty(int64_t id, int property, std::u16string& value) {
  if (!client_) return true;
  std::vector<Variant> outs;
  HRESULT hr =
      callUnreported("GetMessageProperty", {Variant::i8(id), Variant::i4(property)}, &outs);
  if (hr == E_POINTER) return false;
  if (FAILED(hr)) {
    report(hr);
    return true;
  }
  if (!outs.empty() && outs[0].vt() == VT_BSTR) value = Bstr(*outs[0].get());
  return true;
}

// ---- product features ----

bool HostApiMediator::getFeature(int id, std::u16string& value) {
  if (!client_) return false;
  Variant ids;
  if (!makeInt32Array({id}, ids.get())) return false;
  std::vector<Variant> outs;
  if (FAILED(invoke("GetProductState", {ids}, &outs)) || outs.size() < 2) return false;
  std::vector<std::u16string> values = arrayTexts(*outs[1].get());
  if (values.empty()) return false;
  value = values[0];
  return true;
}

bool HostApiMediator::getProductState(std::vector<int>& ids, std::vector<std::u16string>& values) {
  if (!client_) return false;
  Variant array;
  if (!makeInt32Array(std::vector<int32_t>(ids.begin(), ids.end()), array.get())) return false;
  std::vector<Variant> outs;
  if (FAILED(invoke("GetProductState", {array}, &outs)) || outs.size() < 2) return false;
  std::vector<int32_t> got = arrayInt32(*outs[0].get());
  std::vector<std::u16string> texts = arrayTexts(*outs[1].get());
  if (got.size() == texts.size()) {
    ids.assign(got.begin(), got.end());
    values = std::move(texts);
  }
  return true;
}

bool HostApiMediator::changeProductState(int id, const std::u16string& value) {
  if (!client_) return false;
  Variant ids, values;
  if (!makeInt32Array({id}, ids.get()) || !makeTextArray({value}, values.get())) return false;
  return SUCCEEDED(invoke("ChangeProductState", {ids, values}));
}

namespace {
constexpr int Id(uint32_t id) { return static_cast<int>(id); }
std::u16string Switch(bool on) { return on ? u"1" : u"0"; }
std::u16string Number(long long v) { return Ascii(std::to_string(v)); }
}  // namespace

#define VYK_SWITCH_WRITER(name, id) \
  void HostApiMediator::name(bool on) { changeProductState(id, Switch(on)); }
#define VYK_SWITCH_READER(name, id)        \
  bool HostApiMediator::name() {           \
    std::u16string v;                      \
    return getFeature(id, v) && v == u"1"; \
  }
#define VYK_TRI_READER(name, id)       \
  int HostApiMediator::name() {        \
    std::u16string v;                  \
    if (!getFeature(id, v)) return -1; \
    return v == u"1" ? 1 : 0;          \
  }
#define VYK_TEXT_READER(name, id)                    \
  std::u16string HostApiMediator::name() {           \
    std::u16string v;                                \
    return getFeature(id, v) ? v : std::u16string(); \
  }

void HostApiMediator::setProxyServer(const std::u16string& host, int port) {
  std::u16string value;
  if (!host.empty() && port >= 1 && port <= 65535) value = host + u":" + Number(port);
  changeProductState(2, value.substr(0, 255));
}

void HostApiMediator::setProxyCredentials(const std::u16string& user,
                                          const std::u16string& password) {
  std::u16string value;
  if (!user.empty()) value = user + u"/" + password;
  changeProductState(3, value.substr(0, 255));
}

void HostApiMediator::setAutoUpdateInterval(int64_t ms) { changeProductState(4, Number(ms)); }
VYK_SWITCH_WRITER(setRemoteControlAllowed, 5)
VYK_TEXT_READER(versionText, 6)
int32_t HostApiMediator::updateRevision() {
  std::u16string v;
  if (!getFeature(7, v) || v.empty()) return -1;
  return static_cast<int32_t>(LeadingNumber(v));
}
void HostApiMediator::setBandwidthLimit(int value) { changeProductState(12, Number(value)); }
VYK_SWITCH_WRITER(setAutoDetectProxy, 15)
VYK_SWITCH_READER(isPasswordProtectionOn, 20001)
VYK_SWITCH_WRITER(setPasswordProtection, 20001)
VYK_SWITCH_WRITER(setVirtualModeWithoutPassword, 20002)
VYK_SWITCH_WRITER(setFileManagerWithoutPassword, 20003)
VYK_TEXT_READER(webLinkBase, 20004)
VYK_SWITCH_WRITER(setNotifyVirtualMode, 20006)
VYK_TRI_READER(isProtectionOn, 20100)
VYK_TRI_READER(isSessionLock, 20102)
VYK_TEXT_READER(protectedDriveLetter, 20104)
void HostApiMediator::setShutdownAction(int action) {
  if (action >= 0 && action <= 2) changeProductState(20106, Number(action));
}
VYK_SWITCH_WRITER(setNoVirtualModeInSafeMode, 20107)
VYK_TEXT_READER(virtualDiskImagePath, 20108)
VYK_TEXT_READER(virtualDiskMountedLetter, 20109)
VYK_TEXT_READER(virtualDiskDriveLetter, 20110)
bool HostApiMediator::setVirtualDiskDriveLetter(const std::u16string& letter) {
  return changeProductState(20110, letter);
}
VYK_SWITCH_WRITER(setVirtualDiskAutoMount, 20111)
VYK_TRI_READER(isVirtualDiskReadOnly, 20112)
VYK_SWITCH_WRITER(setVirtualDiskReadOnly, 20112)
VYK_SWITCH_WRITER(setWipeChangesAtStartup, 20113)
void HostApiMediator::setFreeDiskPercent(int percent) {
  changeProductState(20114, Number(percent).substr(0, 15));
}
void HostApiMediator::setAutoSaveInterval(long ms) { changeProductState(20115, Number(ms)); }
VYK_SWITCH_WRITER(setSaveFilesOnLogoff, 20116)
VYK_SWITCH_WRITER(setTrustProgramsFromRealDiskOnly, 20200)
VYK_SWITCH_WRITER(setVirusGuard, 20201)
VYK_SWITCH_WRITER(setFileProtection, 20202)
void HostApiMediator::setScanSensitivityLevel(int level) {
  changeProductState(20203, Number(level));
}
VYK_SWITCH_READER(isInformationCollectionOn, 20205)
VYK_SWITCH_WRITER(setInformationCollection, 20205)
VYK_SWITCH_READER(isAnalysisCollectionOn, 20206)
VYK_SWITCH_WRITER(setAnalysisCollection, 20206)
VYK_SWITCH_READER(isRescanAfterUpdateOn, 20212)
VYK_SWITCH_WRITER(setRescanAfterUpdate, 20212)
VYK_SWITCH_WRITER(setSelfProtection, 20213)
VYK_SWITCH_READER(isRecoveryMonitorOn, 20214)
VYK_SWITCH_WRITER(setRecoveryMonitor, 20214)
VYK_SWITCH_WRITER(setTrustServicesFromRealDiskOnly, 20215)
VYK_SWITCH_WRITER(setNetworkProtection, 20216)
VYK_SWITCH_WRITER(setAvdIntegration, 20219)
VYK_SWITCH_WRITER(setAdvancedBehaviorAnalysis, 20220)
VYK_TEXT_READER(interfacePassword, Id(0xFFFF0004))
bool HostApiMediator::setInterfacePassword(const std::u16string& value) {
  return changeProductState(Id(0xFFFF0004), value);
}
int64_t HostApiMediator::lastSuccessfulUpdate() {
  std::u16string v;
  if (!getFeature(Id(0xFFFF0009), v)) return -1;
  return LeadingNumber(v);
}
VYK_TRI_READER(isWizardCompleted, Id(0xFFFF000F))
VYK_SWITCH_WRITER(setWizardCompleted, Id(0xFFFF000F))
void HostApiMediator::setLastFullScanStart(int64_t ms) {
  changeProductState(Id(0xFFFF0016), Number(ms));
}
void HostApiMediator::setLastFullScanFinish(int64_t ms) {
  changeProductState(Id(0xFFFF0017), Number(ms));
}
int64_t HostApiMediator::manualUpdateStart() {
  std::u16string v;
  return getFeature(Id(0xFFFF0019), v) ? LeadingNumber(v) : 0;
}
void HostApiMediator::setManualUpdateStart(int64_t ms) {
  changeProductState(Id(0xFFFF0019), Number(ms));
}
int32_t HostApiMediator::avBaseRevision() {
  std::u16string v;
  if (!getFeature(Id(0xFFFF001E), v) || v.empty()) return -1;
  return static_cast<int32_t>(LeadingNumber(v));
}

RevisionTriple HostApiMediator::listsRevision() {
  std::u16string v;
  if (!getFeature(Id(0xFFFF001F), v)) return {};
  return parseRevisionTriple(v);
}
VYK_SWITCH_WRITER(setUndoSnapshotsAvailable, Id(0xFFFF0021))

RevisionTriple parseRevisionTriple(const std::u16string& text) {
  if (text.empty()) return {};
  std::vector<std::u16string> parts{{}};
  for (char16_t c : text) {
    if (c == u';')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  if (parts.size() != 3) return {};
  auto number = [](const std::u16string& p) -> int32_t {
    if (p.empty()) return 0;
    int64_t v = 0;
    size_t i = 0;
    bool negative = p[0] == u'-';
    if (negative || p[0] == u'+') i = 1;
    if (i == p.size()) return 0;
    for (; i < p.size(); ++i) {
      if (p[i] < u'0' || p[i] > u'9') return 0;
      v = v * 10 + (p[i] - u'0');
      if (v > INT32_MAX + 1LL) return 0;
    }
    v = negative ? -v : v;
    return v > INT32_MAX || v < INT32_MIN ? 0 : static_cast<int32_t>(v);
  };
  return {number(parts[0]), number(parts[1]), number(parts[2])};
}

}  // namespace gui
