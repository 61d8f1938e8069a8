#include "service/frame/messages/frame_helpers.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "common/applog.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_table.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/db/file_layer.h"

// ---- result cells ----

ResultCell* CreateResultCell() {
  auto* cell = static_cast<ResultCell*>(std::calloc(1, sizeof(ResultCell)));
  if (!cell) return nullptr;
  new (cell) ResultCell{};
  cell->refs.store(1);
  return cell;
}

void AddRefResultCell(ResultCell* cell) {
  if (cell) cell->refs.fetch_add(1);
}

void ReleaseResultCell(ResultCell* cell) {
  if (cell && cell->refs.fetch_sub(1) == 1) std::free(cell);
}

// ---- command records ----

CommandData* CreateUploadStatusData(int32_t status, int32_t count, const int64_t* items) {
  if (count < 0 || (count > 0 && !items) ||
      static_cast<uint64_t>(count) > (kMaxCommandPayload - 8) / 8)
    return nullptr;
  CommandData* record = CreateCommandData(8 + static_cast<uint32_t>(count) * 8);
  if (!record) return nullptr;
  std::memcpy(record->payload(), &status, 4);
  std::memcpy(record->payload() + 4, &count, 4);
  if (count) std::memcpy(record->payload() + 8, items, static_cast<size_t>(count) * 8);
  return record;
}

namespace {

// A second handle on a new auto-reset event: one for the poster, one for
// the record.
bool MakeSharedEvent(HANDLE* poster, HANDLE* record) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!e) return false;
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    CloseHandle(e);
    return false;
  }
  *poster = e;
  *record = dup;
  return true;
}

template <class T>
T* PayloadAs(CommandData* record) {
  return record && record->payload_size >= sizeof(T) ? reinterpret_cast<T*>(record->payload())
                                                     : nullptr;
}

void SignalAndClose(HANDLE& event) {
  if (!event) return;
  SetEvent(event);
  CloseHandle(event);
  event = nullptr;
}

}  // namespace

CommandData* CreateRealPartitionRequest(ResultCell* cell, bool event_wanted, HANDLE* event_out,
                                        uint8_t mount, uint8_t second, int32_t value) {
  if (event_out) *event_out = nullptr;
  if (event_wanted && !event_out) return nullptr;
  CommandData* record = CreateCommandData(sizeof(RealPartitionRequest));
  if (!record) return nullptr;
  auto* req = PayloadAs<RealPartitionRequest>(record);
  if (event_wanted && !MakeSharedEvent(event_out, &req->event)) {
    FreeCommandData(record);
    return nullptr;
  }
  AddRefResultCell(cell);
  req->cell = cell;
  req->mount = mount;
  req->second = second;
  req->value = value;
  return record;
}

CommandData* CreateAnalysisStatusRequest(const std::vector<int64_t>* ids, HANDLE* event_out,
                                         ResultCell* cell) {
  if (!event_out || !cell) return nullptr;
  *event_out = nullptr;
  CommandData* record = CreateCommandData(sizeof(AnalysisStatusRequest));
  if (!record) return nullptr;
  auto* req = PayloadAs<AnalysisStatusRequest>(record);
  if (!MakeSharedEvent(event_out, &req->event)) {
    FreeCommandData(record);
    return nullptr;
  }
  AddRefResultCell(cell);
  req->ids = ids;
  req->cell = cell;
  return record;
}

void CompleteRealPartitionRequest(CommandData* record, int32_t result) {
  auto* req = PayloadAs<RealPartitionRequest>(record);
  if (!req) return;
  if (req->cell) {
    req->cell->result.exchange(result);
    ReleaseResultCell(req->cell);
    req->cell = nullptr;
  }
  SignalAndClose(req->event);
}

void CompleteAnalysisStatusRequest(CommandData* record, int32_t pending) {
  auto* req = PayloadAs<AnalysisStatusRequest>(record);
  if (!req) return;
  if (req->cell) {
    req->cell->result.exchange(pending);
    ReleaseResultCell(req->cell);
    req->cell = nullptr;
  }
  SignalAndClose(req->event);
}

// ---- features ----

namespace {

std::mutex g_features_mu;
std::u16string g_features_db;  // guarded by g_features_mu

bool ReadFeature(DBHandlerGeneric* db, uint32_t id, FeatureValue* out) {
  out->id = id;
  if (db) return db->GetFeatures(out, 1);
  std::u16string path;
  {
    std::lock_guard<std::mutex> lock(g_features_mu);
    path = g_features_db;
  }
  if (path.empty()) return false;
  DBHandlerGeneric temp(path);
  if (!temp.OpenDB(true)) return false;
  return temp.GetFeatures(out, 1);
}

}  // namespace

void SetServiceDatabaseForFeatures(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(g_features_mu);
  g_features_db = path;
}

bool IsFeatureEnabled(DBHandlerGeneric* db, uint32_t id) {
  FeatureValue f;
  if (!ReadFeature(db, id, &f)) return false;
  return std::strncmp(f.value, "1", FeatureValue::kValueSize) == 0;
}

int64_t GetFeatureInt(DBHandlerGeneric* db, uint32_t id) {
  FeatureValue f;
  if (!ReadFeature(db, id, &f)) return -1;
  const char* p = f.value;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint32_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) v = 0u - v;
  return static_cast<int64_t>(v);
}

// ---- paths ----

namespace {

std::mutex g_driver_mu;
CoreDriverNativePathFn g_native_path = nullptr;  // guarded by g_driver_mu
CoreDriverCalls g_driver_calls;                  // guarded by g_driver_mu

}  // namespace

bool IsDirectory(const char16_t* path) {
  if (!path) return false;
  DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void SetCoreDriverNativePath(CoreDriverNativePathFn fn) {
  std::lock_guard<std::mutex> lock(g_driver_mu);
  g_native_path = fn;
}

bool GetNativePath_impl(std::u16string& path) {
  if (path.size() >= 1 && path[0] == u'\\' && !(path.size() >= 2 && path[1] == u'\\')) {
    for (char16_t& c : path)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return true;
  }
  HANDLE h = vyk::win::open_for_query(path.c_str());
  if (h == INVALID_HANDLE_VALUE) {
    applog_write(7, "GetNativePath_impl", "Inaccessible path %s: %d", vyk::u8(path).c_str(),
                 static_cast<int>(::GetLastError()));
    path.clear();
    return false;
  }
  CoreDriverNativePathFn fn;
  {
    std::lock_guard<std::mutex> lock(g_driver_mu);
    fn = g_native_path;
  }
  char16_t answer[4096 / sizeof(char16_t)] = {};
  bool ok = fn && fn(vyk::win::file_descriptor(h), answer, sizeof answer);
  CloseHandle(h);
  if (!ok) {
    path.clear();
    return false;
  }
  answer[std::size(answer) - 1] = 0;
  path = answer;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  return !path.empty();
}

bool GetNativePath(std::u16string& path) {
  if (GetNativePath_impl(path)) return true;
  path.clear();
  return false;
}

bool ToNativeRegistryPath(std::u16string& path) {
  static constexpr std::u16string_view kMachine = u"HKEY_LOCAL_MACHINE";
  static constexpr std::u16string_view kUsers = u"HKEY_USERS";
  if (path.starts_with(kMachine))
    path.replace(0, kMachine.size(), u"\\Registry\\Machine");
  else if (path.starts_with(kUsers))
    path.replace(0, kUsers.size(), u"\\Registry\\User");
  return true;
}

// ---- identity and text ----

void CLSIDtoString(const GUID& clsid, char16_t out[39]) {
  std::u16string text = vyk::guid_format16(clsid);
  if (text.size() == 36) text = u"{" + text + u"}";
  if (text.size() != 38) {
    applog_write(3, "CLSIDtoString", "failed: %x", static_cast<unsigned>(E_FAIL));
    return;
  }
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
  std::memcpy(out, text.c_str(), 39 * sizeof(char16_t));
}

void Sha1Digest(const void* bytes, size_t length, uint8_t out[20]) {
  SHA1(static_cast<const unsigned char*>(bytes), length, out);
}

void TrimBlanks(std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) {
    text.clear();
    return;
  }
  size_t e = text.find_last_not_of(" \t");
  text = text.substr(b, e - b + 1);
}

// ---- database ----

bool CheckDatabaseIntegrity(const std::u16string& database_path) {
  if (!RegisterEncryptingFileLayer()) return false;
  try {
    SQLiteDB db;
    db.open(vyk::u8(database_path).c_str(), kServiceOpenFlags);
    return db.integrityCheck();
  } catch (const std::exception& e) {
    applog_write(2, "CheckDatabaseIntegrity", "%s", e.what());
    return false;
  }
}

// ---- refused COM caller ----

void SetCoreDriverCalls(const CoreDriverCalls& calls) {
  std::lock_guard<std::mutex> lock(g_driver_mu);
  g_driver_calls = calls;
}

void ReportRefusedComCaller(const std::u16string& program_path) {
  static constexpr char16_t kGroup[] = u"self_protection_hostapi";
  constexpr uint32_t kPathGroupData = 2;
  CoreDriverCalls calls;
  {
    std::lock_guard<std::mutex> lock(g_driver_mu);
    calls = g_driver_calls;
  }
  if (!calls.compile_group || !calls.set_data) return;
  std::u16string pattern =
      u"\\...\\" + (program_path.size() > 3 ? program_path.substr(3) : std::u16string());
  std::vector<uint8_t> group;
  if (!calls.compile_group(kGroup, {pattern}, {1}, &group)) return;
  if (calls.set_data(kPathGroupData, group.data(), group.size())) {
    if (calls.register_service_thread) calls.register_service_thread(false);
    // The access itself is the report: the driver matches it against the group.
    HANDLE h = vyk::win::create_file(program_path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                     OPEN_EXISTING, 0);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (calls.register_service_thread) calls.register_service_thread(true);
  }
  std::vector<uint8_t> empty;
  if (calls.compile_group(kGroup, {}, {}, &empty))
    calls.set_data(kPathGroupData, empty.data(), empty.size());
}

namespace {
bool (*RegisterServiceThreadCall())(bool) {
  std::lock_guard<std::mutex> lock(g_driver_mu);
  return g_driver_calls.register_service_thread;
}
}  // namespace

void RegisterServiceThread(bool on) {
  if (auto call = RegisterServiceThreadCall()) call(on);
}

ServiceThreadScope::ServiceThreadScope() {
  if (auto call = RegisterServiceThreadCall()) call(true);
}

ServiceThreadScope::~ServiceThreadScope() {
  if (auto call = RegisterServiceThreadCall()) call(false);
}
