// What automation callers other than administrators may keep in the
// service database. Each stored item has a size limit (below), each such
// user a share of the database, and none of their calls grows the
// database while its volume is down to the reserve kept for the service
// and administrators (so a user can never fill the system drive and stop
// the service's own writes). Administrators' calls are not counted.
//
// A user's share counts the rows their calls stored that are still there:
// when a new item would pass the share, rows that were processed, expired
// or replaced meanwhile are looked up and no longer counted. The count
// starts anew with the service.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/status.h"

class DBHandlerGeneric;

namespace hostapi {

inline constexpr uint32_t ERROR_DISK_QUOTA_EXCEEDED = 1295;

// Limits of one item stored by an automation call (bytes as stored: UTF-8
// texts, raw bodies). The service's own producers stay far below them.
inline constexpr size_t kMaxMessageBytes = 1u << 20;    // a local message's content
inline constexpr size_t kMaxPropertyBytes = 64u << 10;  // a message property's value
inline constexpr size_t kMaxCommandBytes = 4u << 20;    // an incoming command's body
inline constexpr size_t kMaxResultBytes = 64u << 10;    // an execution result's status and details
inline constexpr size_t kMaxFileListEntries = 10000;    // entries of one file list
inline constexpr size_t kMaxFileListBytes = 4u << 20;   // one file list's entries (UTF-8)
inline constexpr size_t kMaxUploadMetadataBytes = 64u << 10;  // an upload entry's metadata
// One user's share of the database.
inline constexpr uint64_t kUserShareBytes = 16u << 20;
// What a row costs besides its texts.
inline constexpr size_t kRowBytes = 256;

// Where an item was stored, so that its presence can be checked later.
enum class StoredKind { Message, Property, Incoming, Outgoing, FileList, Upload };

class CallerShare {
 public:
  static CallerShare& Instance();

  // An admission for `bytes` more of the calling user; given back unless kept.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& o) noexcept;
    Grant& operator=(Grant&&) = delete;
    ~Grant();
    // The item was stored where kind and keys say.
    void Keep(StoredKind kind, int64_t key, int64_t key2 = 0);

   private:
    friend class CallerShare;
    CallerShare* share_ = nullptr;
    uid_t uid_ = 0;
    size_t bytes_ = 0;
  };

  // For the user of the current call (administrators and the service
  // itself always pass, uncounted): S_OK when `bytes` more fit the user's
  // share and the volume's reserve; else the refusal, logged under `who`:
  // HRESULT_FROM_WIN32(ERROR_DISK_QUOTA_EXCEEDED) past the share,
  // HRESULT_FROM_WIN32(ERROR_DISK_FULL) at the reserve.
  HRESULT Admit(DBHandlerGeneric& db, const char* who, size_t bytes, Grant* grant);

  // The free space that the volume of the database keeps for the service
  // and administrators: 16 MiB and a twentieth of the volume, at most 256 MiB.
  static uint64_t Reserve(uint64_t volume_bytes);

  // Forgets every count (tests).
  void Reset();

 private:
  struct Item {
    StoredKind kind;
    int64_t key, key2;
    size_t bytes;
  };
  struct User {
    std::vector<Item> items;
    size_t pending = 0;
    // A refused user's next calls look the rows up at most once a second.
    std::chrono::steady_clock::time_point pruned{};
    size_t used() const;
  };
  // Drops the items of the user that are gone from the database.
  void Prune(DBHandlerGeneric& db, uid_t uid);
  void Release(uid_t uid, size_t bytes);
  void Record(uid_t uid, size_t bytes, const Item& item);

  std::mutex mu_;
  std::map<uid_t, User> users_;  // guarded by mu_
};

}  // namespace hostapi
