// Service-wide helpers of the frame: command records that carry results
// back to a waiting poster, feature accessors, native path forms, text and
// identity helpers, the database integrity check and the record the service
// leaves when it refuses a COM caller.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/win/sync/handle.h"

struct CommandData;
class DBHandlerGeneric;

// ---- result cells ----

// Shared by a waiting poster and the answering handler: each side holds one
// reference and drops it when done; whoever drops the last frees the cell,
// so an answer that comes after the poster gave up writes into live memory.
struct ResultCell {
  std::atomic<int32_t> result;
  std::atomic<int32_t> refs;
};
static_assert(sizeof(ResultCell) == 8);

// Result 0, one reference (the poster's). Null when memory runs out.
ResultCell* CreateResultCell();
void AddRefResultCell(ResultCell* cell);
// Null does nothing.
void ReleaseResultCell(ResultCell* cell);

// ---- command records ----

// QCMD_SET_UPLOAD_STATUS: int32 status; int32 count; count 8-byte items.
CommandData* CreateUploadStatusData(int32_t status, int32_t count, const int64_t* items);

struct RealPartitionRequest {
  ResultCell* cell;  // the record's reference, or null
  HANDLE event;      // the record's own handle on the poster's event, or null
  uint8_t mount;
  uint8_t second;
  int32_t value;
};
// QCMD_MOUNT_REAL_PARTITION. With a cell the record takes a reference of
// its own. With event_wanted an auto-reset, unsignalled event is created;
// the caller gets a handle in *event_out and the record another, so either
// side may close its handle first. Null (nothing leaked) on failure.
CommandData* CreateRealPartitionRequest(ResultCell* cell, bool event_wanted, HANDLE* event_out,
                                        uint8_t mount, uint8_t second, int32_t value);

struct AnalysisStatusRequest {
  const std::vector<int64_t>* ids;  // the poster's; it waits without limit
  HANDLE event;                     // the record's handle
  ResultCell* cell;                 // the record's reference: the pending count
};
// QCMD_GET_ANALYSIS_STATUS; the event is always created, the cell required.
CommandData* CreateAnalysisStatusRequest(const std::vector<int64_t>* ids, HANDLE* event_out,
                                         ResultCell* cell);

// The answering side of both requests: stores the result in the cell (when
// there is one), drops the record's reference, signals and closes the
// record's event handle. Once per record; later calls do nothing.
void CompleteRealPartitionRequest(CommandData* record, int32_t result);
void CompleteAnalysisStatusRequest(CommandData* record, int32_t pending);

// ---- features ----

// The stored value, else the table's default, is "1". Null handler: a
// private connection on the service database for the call (see
// SetServiceDatabaseForFeatures); any failure gives false.
bool IsFeatureEnabled(DBHandlerGeneric* db, uint32_t id);
// The value as an unsigned decimal number (white space skipped, a minus sign
// negates it modulo 2^32, stops at the first non-digit, 0 without digits);
// -1 when it cannot be read.
int64_t GetFeatureInt(DBHandlerGeneric* db, uint32_t id);
// The file a null handler opens. Set once at start.
void SetServiceDatabaseForFeatures(const std::u16string& path);

// ---- paths ----

bool IsDirectory(const char16_t* path);

// The core monitoring driver's answer for an open file or folder (a host
// descriptor): its native path as UTF-16 into `buffer` (bytes),
// NUL-terminated. The driver client installs it (the driver seams of
// service/protection/channel); a process without it resolves nothing.
using CoreDriverNativePathFn = bool (*)(int fd, char16_t* buffer, size_t bytes);
void SetCoreDriverNativePath(CoreDriverNativePathFn fn);

bool GetNativePath_impl(std::u16string& path);
// The path is empty whenever the result is false.
bool GetNativePath(std::u16string& path);
// "HKEY_LOCAL_MACHINE" and "HKEY_USERS" prefixes (case-sensitive) become
// "\Registry\Machine" and "\Registry\User". Always true.
bool ToNativeRegistryPath(std::u16string& path);

// ---- identity and text ----

// Braced upper-case form into 39 characters with the NUL.
void CLSIDtoString(const GUID& clsid, char16_t out[39]);
void Sha1Digest(const void* bytes, size_t length, uint8_t out[20]);
void TrimBlanks(std::string& text);
inline bool IsSpaceOrExclamationMark(char c) { return c == ' ' || c == '!'; }

// ---- database ----

bool CheckDatabaseIntegrity(const std::u16string& database_path);

// ---- refused COM caller ----

// What ReportRefusedComCaller needs of the core monitoring driver and the
// path pattern compiler; installed by the driver client. Without them the
// report does nothing.
struct CoreDriverCalls {
  // (group name, patterns, ids) -> the compiled group bytes; false on failure.
  bool (*compile_group)(const std::u16string& name, const std::vector<std::u16string>& patterns,
                        const std::vector<uint16_t>& ids, std::vector<uint8_t>* out) = nullptr;
  bool (*set_data)(uint32_t kind, const void* data, size_t size) = nullptr;
  bool (*register_service_thread)(bool on) = nullptr;
};
void SetCoreDriverCalls(const CoreDriverCalls& calls);

void ReportRefusedComCaller(const std::u16string& program_path);

// Tells the core monitoring driver that the calling thread starts (true) or
// ends (false) service work; nothing without the driver's calls.
void RegisterServiceThread(bool on);

// Marks the calling thread as doing service work for the core monitoring
// driver while it lives (nothing without the driver's calls).
class ServiceThreadScope {
 public:
  ServiceThreadScope();
  ~ServiceThreadScope();
  ServiceThreadScope(const ServiceThreadScope&) = delete;
  ServiceThreadScope& operator=(const ServiceThreadScope&) = delete;
};
