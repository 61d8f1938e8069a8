// Small service-wide helpers: Base64, the 32-bit hash, bit packing, number
// and UUID text, account and logon-session helpers, shell file operations,
// thread and signer look-ups, SAFEARRAY readers and the volume formatter.
//
// Every function is reentrant except FormatVolume (one format at a time).
// Failures are answered by results (empty text, false, -1, 0 or an
// NTSTATUS); only the text builders throw, and only std::bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/com/variant.h"
#include "platform/win/identity/identity.h"
#include "platform/win/sync/handle.h"

// ---- scoped resource ----

// Releases one resource value with its own routine (CloseHandle, LocalFree,
// an interface's Release). The releaser lives on the heap so that holders of
// different value types share one shape.
class ResourceReleaser {
 public:
  virtual void Invoke() = 0;
  virtual ~ResourceReleaser();
};

template <class T, class R>
class ResourceReleaserOf final : public ResourceReleaser {
 public:
  ResourceReleaserOf(T value, R routine) : value_(value), routine_(routine) {}
  void Invoke() override { routine_(value_); }

 private:
  T value_;
  R routine_;
};

// Owns one releaser: destroying the holder invokes it, then deletes it.
// Move-only.
class ScopedResource {
 public:
  ScopedResource() = default;
  template <class T, class R>
  ScopedResource(T value, R routine) : releaser_(new ResourceReleaserOf<T, R>(value, routine)) {}
  ScopedResource(const ScopedResource&) = delete;
  ScopedResource& operator=(const ScopedResource&) = delete;
  ScopedResource(ScopedResource&& o) noexcept : releaser_(o.releaser_) { o.releaser_ = nullptr; }
  ScopedResource& operator=(ScopedResource&& o) noexcept;
  ~ScopedResource() { reset(); }

  // Releases now (once).
  void reset();

 private:
  ResourceReleaser* releaser_ = nullptr;
};

// ---- encoding and numbers ----

// One group of `count` (1..3) bytes as 4 characters, '=' for the missing ones.
void Base64EncodeGroup(const uint8_t* bytes, size_t count, char out[4]);
std::string Base64Encode(const uint8_t* bytes, size_t length);
// Stops at the first '=' or character outside the alphabet; a final partial
// group of n characters (2 or 3) gives n - 1 bytes.
std::vector<uint8_t> Base64Decode(std::string_view text);

// Paul Hsieh's hash; 0 for null or length 0.
uint32_t SuperFastHash(const void* data, size_t length);

// word | (value << index of the mask's lowest set bit); bit 31 for mask 0.
// The value is not masked.
uint32_t InsertBits(uint32_t word, uint32_t mask, uint32_t value);

// Decimal with leading white space and a sign; stops at the first non-digit;
// 0 without digits. Saturates at the int64 limits.
int64_t StringToInt64(std::string_view text);

using UUID = GUID;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex in any case, no braces).
// Null text gives the nil UUID. False leaves `out` zeroed.
bool StringToUuid(const char16_t* text, UUID* out);
// Lower-case form without braces.
std::u16string UuidToText(const UUID& uuid);

// ---- accounts and sessions ----

// Length = 2 x characters, MaximumLength = Length + 2; null gives an empty
// string. Texts too long for the 16-bit lengths are cut at the largest even
// length.
void InitLsaString(LSA_UNICODE_STRING* s, const char16_t* text);
NTSTATUS OpenLsaPolicy(const char16_t* system_name, ACCESS_MASK access, LSA_HANDLE* policy);
NTSTATUS SetAccountRight(LSA_HANDLE policy, PSID sid, const char16_t* right, bool add);
// On success *sid is a block the caller frees with FreeAccountSid; on
// failure it is null.
bool GetAccountSid(const char16_t* system_name, const char16_t* account, PSID* sid);
void FreeAccountSid(PSID sid);
// "S-1-..." of a local account; empty on failure.
std::u16string GetAccountSidString(const char16_t* account);
// Logon sessions of type interactive (2); 0 when they cannot be listed.
ULONG CountInteractiveSessions();

// ---- files, processes and signatures ----

constexpr UINT FO_COPY = 2;
constexpr UINT FO_DELETE = 3;

// Copies (FO_COPY) or deletes (FO_DELETE) a file or a folder tree, without
// any user interface. Paths are Windows paths ("C:\dir\file").
bool ShellFileOperation(const char16_t* source, const char16_t* destination, UINT operation);
// Owning process of a thread; -1 when the thread does not exist.
DWORD GetThreadProcessId(DWORD thread_id);
// Friendly name of the file's first signer; empty when not validly signed.
std::u16string GetFileSignerName(const char16_t* path);
// Serial number of the volume of the path's drive letter; 0 when unknown.
DWORD GetPathVolumeSerial(const char16_t* path);

// ---- COM values ----

// Each clears `out`, then reads the VARIANT's one-dimensional array. An
// element of a VT_VARIANT array that is not of a matching type gives 0 (or
// an empty text), so the list keeps the array's length. A VARIANT that is
// not an array of an accepted type gives an empty list.
void SafeArrayToInt32List(const VARIANT& v, std::vector<int32_t>& out);
void SafeArrayToInt64List(const VARIANT& v, std::vector<int64_t>& out);
void SafeArrayToStringList(const VARIANT& v, std::vector<std::u16string>& out);

// ---- volume formatting ----

// Callback commands of the formatter that the callers look at.
constexpr DWORD FMIFS_PROGRESS = 0;  // info: DWORD* percentage
constexpr DWORD FMIFS_DONE = 11;     // info: BOOLEAN* success

// Answers TRUE to continue, FALSE to abort.
using PFMIFSCALLBACK = BOOLEAN (*)(DWORD command, DWORD sub_action, PVOID action_info);
using FormatProgressProc = BOOLEAN (*)(DWORD command, DWORD sub_action, PVOID action_info,
                                       PVOID context);

// Media flags passed to the formatter.
constexpr DWORD FMIFS_REMOVABLE = 8;
constexpr DWORD FMIFS_HARDDISK = 12;

// Drive types as GetDriveTypeW answers them.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;

// The system's formatter, installed by the storage layer. Until one is
// installed FormatVolume formats nothing.
class VolumeFormatter {
 public:
  virtual ~VolumeFormatter() = default;
  virtual UINT GetDriveType(const char16_t* root) = 0;
  // Formats and reports through `callback`, ending with FMIFS_DONE.
  virtual void FormatEx(const char16_t* root, DWORD media, const char16_t* file_system,
                        const char16_t* label, BOOL quick, DWORD cluster_size,
                        PFMIFSCALLBACK callback) = 0;
};
// `formatter` must stay alive while installed; null uninstalls.
void SetVolumeFormatter(VolumeFormatter* formatter);

// Formats the volume of `root` ("X:\"), relaying each formatter callback to
// `progress` with `context`. One call at a time per process. Answers
// ERROR_SUCCESS when the formatter ran (its outcome comes through the done
// callback); otherwise nothing was formatted, the error is logged and
// `progress` gets one FMIFS_DONE with failure, so a waiting caller is told.
DWORD FormatVolume(const char16_t* root, const char16_t* file_system, const char16_t* label,
                   DWORD cluster_size, BOOL quick, FormatProgressProc progress, PVOID context);
