#include "service/frame/hostapi/caller_share.h"

#include <algorithm>

#include "common/applog.h"
#include "platform/com/server.h"
#include "platform/win/paths/drives.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/sqlite_db.h"
#include "service/frame/hostapi/com_server.h"

namespace hostapi {

namespace {

// Whether the stored item is still there, and its size now (file lists are
// replaced whole, by anyone).
bool StillThere(SQLiteDB& db, StoredKind kind, int64_t key, int64_t key2, size_t* bytes) {
  const char* sql = nullptr;
  switch (kind) {
    case StoredKind::Message:
      sql = "select length(CAST(Content AS BLOB)) from messaging where MsgId = ?;";
      break;
    case StoredKind::Property:
      sql =
          "select length(CAST(PropVal AS BLOB)) from messaging_props where MsgId = ? and PropId = "
          "?;";
      break;
    case StoredKind::Incoming:
      sql = "select length(body) from incoming where id = ?;";
      break;
    case StoredKind::Outgoing:
      sql = "select length(body) from outgoing where id = ?;";
      break;
    case StoredKind::FileList:
      sql =
          "select total(length(CAST(Value AS BLOB)) + length(CAST(Native AS BLOB))), count(*) from "
          "filelist "
          "where ListId = ?;";
      break;
    case StoredKind::Upload:
      sql =
          "select length(CAST(metadata AS BLOB)) + length(CAST(filename AS BLOB)) from "
          "ul_source where id = ?;";
      break;
  }
  SQLiteStatement st = db.compileStatement(sql);
  st.bind(1, key);
  if (kind == StoredKind::Property) st.bind(2, key2);
  SQLiteQuery q = st.execQuery();
  if (q.eof()) return false;
  if (kind == StoredKind::FileList) {
    const int64_t rows = q.getInt64Field(1);
    if (rows == 0) return false;
    *bytes = static_cast<size_t>(q.getInt64Field(0)) + static_cast<size_t>(rows) * kRowBytes;
    return true;
  }
  *bytes = static_cast<size_t>(q.getInt64Field(0)) + kRowBytes;
  return true;
}

}  // namespace

CallerShare& CallerShare::Instance() {
  static CallerShare* share = new CallerShare;
  return *share;
}

size_t CallerShare::User::used() const {
  size_t n = pending;
  for (const Item& i : items) n += i.bytes;
  return n;
}

uint64_t CallerShare::Reserve(uint64_t volume_bytes) {
  return std::min<uint64_t>(256u << 20, (16u << 20) + volume_bytes / 20);
}

HRESULT CallerShare::Admit(DBHandlerGeneric& db, const char* who, size_t bytes, Grant* grant) {
  const vyk::com::CallContext* call = vyk::com::current_call();
  if (!call || CallerIsAdministrator()) return S_OK;
  const uid_t uid = call->uid;
  bytes += kRowBytes;
  auto refuse = [&](size_t used) {
    applog_write(
        3, who,
        "refused: uid %d's share of the database is used (%zu of %llu bytes, %zu more asked)",
        static_cast<int>(uid), used, static_cast<unsigned long long>(kUserShareBytes), bytes);
    return HRESULT_FROM_WIN32(ERROR_DISK_QUOTA_EXCEEDED);
  };
  bool prune = false;
  {
    std::lock_guard lock(mu_);
    User& u = users_[uid];
    const size_t used = u.used();
    if (used + bytes > kUserShareBytes) {
      const auto now = std::chrono::steady_clock::now();
      if (now - u.pruned < std::chrono::seconds(1)) return refuse(used);
      u.pruned = now;
      prune = true;
    }
  }
  if (prune) {
    Prune(db, uid);
    std::lock_guard lock(mu_);
    const size_t used = users_[uid].used();
    if (used + bytes > kUserShareBytes) return refuse(used);
  }
  const std::u16string path = db.path();
  uint64_t free_bytes = 0, total = 0, total_free = 0;
  if (GetDiskFreeSpaceExW(path.c_str(), &free_bytes, &total, &total_free) &&
      total_free < Reserve(total) + bytes) {
    applog_write(
        3, who,
        "refused: uid %d would take the space kept free on the database's volume (%llu free)",
        static_cast<int>(uid), static_cast<unsigned long long>(total_free));
    return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  }
  std::lock_guard lock(mu_);
  users_[uid].pending += bytes;
  grant->share_ = this;
  grant->uid_ = uid;
  grant->bytes_ = bytes;
  return S_OK;
}

void CallerShare::Prune(DBHandlerGeneric& db, uid_t uid) {
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    items = users_[uid].items;
  }
  std::vector<Item> kept;
  try {
    for (Item i : items)
      if (StillThere(*db.db(), i.kind, i.key, i.key2, &i.bytes)) kept.push_back(i);
  } catch (const std::exception& e) {
    applog_write(2, "CallerShare::Prune", "%s", e.what());
    return;  // counted as before
  }
  std::lock_guard lock(mu_);
  // Items recorded meanwhile stay.
  User& u = users_[uid];
  std::vector<Item> now(u.items.begin() + static_cast<long>(std::min(items.size(), u.items.size())),
                        u.items.end());
  kept.insert(kept.end(), now.begin(), now.end());
  u.items.swap(kept);
}

void CallerShare::Release(uid_t uid, size_t bytes) {
  std::lock_guard lock(mu_);
  users_[uid].pending -= bytes;
}

void CallerShare::Record(uid_t uid, size_t bytes, const Item& item) {
  std::lock_guard lock(mu_);
  User& u = users_[uid];
  u.pending -= bytes;
  // One list is one item, whoever replaced it last.
  if (item.kind == StoredKind::FileList)
    u.items.erase(
        std::remove_if(u.items.begin(), u.items.end(),
                       [&](const Item& i) { return i.kind == item.kind && i.key == item.key; }),
        u.items.end());
  u.items.push_back(item);
}

void CallerShare::Reset() {
  std::lock_guard lock(mu_);
  users_.clear();
}

CallerShare::Grant::Grant(Grant&& o) noexcept : share_(o.share_), uid_(o.uid_), bytes_(o.bytes_) {
  o.share_ = nullptr;
}

CallerShare::Grant::~Grant() {
  if (share_) share_->Release(uid_, bytes_);
}

void CallerShare::Grant::Keep(StoredKind kind, int64_t key, int64_t key2) {
  if (!share_) return;
  share_->Record(uid_, bytes_, Item{kind, key, key2, bytes_});
  share_ = nullptr;
}

}  // namespace hostapi
