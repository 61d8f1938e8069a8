// What the monitoring engine loads into the core monitoring driver besides
// its own lists: the policy (with its revision check), the security data
// items and the path group blobs, the anti-virus parameters, and the
// staged update container that holds them all. Each load runs under the
// engine's driver data lock.
//
// Items (type, revision, data, size) come from command 42 (ReloadSetting
// and the updater, whose version pair {revision, time stamp in seconds} is
// the update header; a pair of zeros is none) and from the container.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DBHandlerGeneric;
class Monitoring;

namespace security_data {

// Item types.
constexpr int32_t kPolicy = 2009;
constexpr int32_t kSignatureTable = 4010;
constexpr int32_t kAvProcessList = 9100;
// Item 4010: bytes 512-1023 hold the key layout (UTF-16, at most
// 256 units), the compiled signature table follows from byte 1024.
constexpr size_t kTableSpecOffset = 512;
constexpr size_t kTableOffset = 1024;

// The update header: null for none, or {revision, time stamp in seconds}.
using Header = const int32_t*;

// The new policy over the old one, unless its metadata delays it from the
// loaded revision (then nothing is loaded and the answer is true). A policy
// the driver refuses leaves the old one in force, with its revision.
bool LoadPolicyGroup(Monitoring& engine, const uint8_t* data, size_t size, DBHandlerGeneric& db);
// Items 4000-4999 (4020-4024 are settings); 4010 also installs its
// signature table, and is refused whole when that table is short or not
// coherent for its key layout.
bool LoadSecurityData(Monitoring& engine, int32_t type, const uint8_t* data, size_t size);
// The anti-virus parameters; load false only waits for a running load.
bool LoadAVParameters(Monitoring& engine, bool load, const uint8_t* data, size_t size,
                      int32_t revision, Header header, DBHandlerGeneric& db);
// One item by its type; true when processed (unknown types count as done).
bool ProcessSecurityDataItem(Monitoring& engine, int32_t type, int32_t revision,
                             const uint8_t* data, size_t size, Header header, DBHandlerGeneric& db);
// The staged update container of the data folder: verified, its items in
// type order, the policy last; then command 24.
bool LoadSingleSourceData(Monitoring& engine, DBHandlerGeneric& db, const std::u16string& folder);

// Item 9100's text split at ';' (an empty name between two stays, a ';' at
// the end adds none).
std::vector<std::u16string> SplitProcessList(const uint8_t* data, size_t size);

}  // namespace security_data
