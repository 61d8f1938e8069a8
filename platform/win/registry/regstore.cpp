// Schema of registry.db:
//   keys(id, parent, name, fold, last_write, own_seq, tree_seq)
//     name: UTF-16LE as first created; fold: the upcased name in UTF-16BE, so
//     that byte order is unit order (subkeys enumerate sorted by it).
//     id 1 is "\Registry"; its children are "Machine" and "User".
//     AUTOINCREMENT: an id is never reused, so a handle to a deleted key
//     cannot silently reach a newer one.
//   vals(id, key, name, fold, type, data): id gives the enumeration order.
//
// Saved-tree file (RegSaveKeyW / Store::save), all integers little-endian:
//   "VYKREGT1"  u32 version (1)  u32 record count
//   records in pre-order, values of a key right after it:
//     u8 1 (key)   u32 depth (0 = the saved key)  u16 n  n UTF-16 units  i64 last write
//     u8 2 (value) u16 n  n UTF-16 units  u32 type  u32 size  size bytes
//   u32 CRC-32 (zlib) of all bytes before it.
#include "platform/win/registry/regstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_map>

#include "platform/base/casefold.h"
#include "platform/base/filetime.h"
#include "platform/base/le.h"
#include "platform/base/machine.h"

namespace vyk::reg {
namespace {

constexpr KeyId kRootId = 1;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr int kBusyTimeoutMs = 30000;
constexpr char kMagic[8] = {'V', 'Y', 'K', 'R', 'E', 'G', 'T', '1'};

struct DbError {
  uint32_t err;
};

uint32_t err_from_sqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

std::string le_bytes(std::u16string_view s) {
  std::string b(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) le16(&b[2 * i], s[i]);
  return b;
}

std::string fold_bytes(std::u16string_view s) {
  std::string b(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = u16_upcase(s[i]);
    b[2 * i] = static_cast<char>(c >> 8);
    b[2 * i + 1] = static_cast<char>(c & 0xFF);
  }
  return b;
}

std::u16string from_le(const void* p, int bytes) {
  std::u16string s(static_cast<size_t>(bytes) / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = le16(static_cast<const uint8_t*>(p) + 2 * i);
  return s;
}

bool valid_key_name(std::u16string_view n) {
  return !n.empty() && n.size() <= kMaxKeyName && n.find(u'\\') == std::u16string_view::npos;
}

// The keys below HKLM\\SOFTWARE that both views share, as on a 64-bit
// Windows: a 32-bit program sees the 64-bit programs' profiles, debugger
// settings, fonts and policies there.
bool shared_by_views(const std::vector<std::u16string>& path) {
  static const std::vector<std::vector<std::u16string_view>> kShared = {
      {u"Microsoft", u"COM3"},
      {u"Microsoft", u"EventSystem"},
      {u"Microsoft", u"Ole"},
      {u"Microsoft", u"Rpc"},
      {u"Microsoft", u"Windows", u"CurrentVersion", u"Group Policy"},
      {u"Microsoft", u"Windows", u"CurrentVersion", u"Setup", u"OC Manager"},
      {u"Microsoft", u"Windows", u"CurrentVersion", u"Telephony", u"Locations"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Console"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"FontDpi"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"FontLink"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"FontMapper"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Fonts"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"FontSubstitutes"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Gre_Initialize"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Image File Execution Options"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"LanguagePack"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"NetworkCards"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Perflib"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Ports"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Print"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"ProfileList"},
      {u"Microsoft", u"Windows NT", u"CurrentVersion", u"Time Zones"},
      {u"Policies"},
      {u"RegisteredApplications"},
  };
  for (const auto& shared : kShared) {
    if (path.size() < 2 + shared.size()) continue;
    bool match = true;
    for (size_t i = 0; i < shared.size() && match; ++i) match = u16_iequal(path[2 + i], shared[i]);
    if (match) return true;
  }
  return false;
}

// Splits a full path into components below "\Registry", applying aliases and
// the view. Empty result with *err on a malformed path.
std::vector<std::u16string> split_path(std::u16string_view path, View view, uint32_t* err) {
  *err = ERROR_SUCCESS;
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  // A trailing '\' is tolerated; so is the kernel's leading one.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::vector<std::u16string> out;
  size_t first = 0;
  if (parts.size() >= 2 && parts[0].empty() && u16_iequal(parts[1], u"Registry")) {
    first = 2;
  } else if (!parts.empty()) {
    const std::u16string& h = parts[0];
    if (u16_iequal(h, u"HKLM") || u16_iequal(h, u"HKEY_LOCAL_MACHINE")) {
      out = {u"Machine"};
    } else if (u16_iequal(h, u"HKU") || u16_iequal(h, u"HKEY_USERS")) {
      out = {u"User"};
    } else if (u16_iequal(h, u"HKCU") || u16_iequal(h, u"HKEY_CURRENT_USER")) {
      out = {u"User", current_user_sid()};
    } else if (u16_iequal(h, u"HKCR") || u16_iequal(h, u"HKEY_CLASSES_ROOT")) {
      out = {u"Machine", u"SOFTWARE", u"Classes"};
    } else {
      *err = ERROR_INVALID_PARAMETER;
      return {};
    }
    first = 1;
  } else {
    *err = ERROR_INVALID_PARAMETER;
    return {};
  }
  for (size_t k = first; k < parts.size(); ++k) {
    if (!valid_key_name(parts[k])) {
      *err = ERROR_INVALID_PARAMETER;
      return {};
    }
    out.push_back(std::move(parts[k]));
  }
  if (view == View::k32 && out.size() >= 2 && u16_iequal(out[0], u"Machine") &&
      u16_iequal(out[1], u"SOFTWARE")) {
    if (out.size() == 2)
      out.push_back(u"Wow6432Node");
    else if (!u16_iequal(out[2], u"Wow6432Node") && !u16_iequal(out[2], u"Classes") &&
             !shared_by_views(out))
      out.insert(out.begin() + 2, u"Wow6432Node");
  }
  return out;
}

uint32_t crc_of(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// A parsed saved tree.
struct TreeNode {
  std::u16string name;
  int64_t last_write = 0;
  std::vector<Value> values;
  std::vector<TreeNode> children;
};

uint32_t parse_tree(std::span<const uint8_t> file, TreeNode* root) {
  if (file.size() < 20 || std::memcmp(file.data(), kMagic, 8) != 0) return ERROR_REGISTRY_CORRUPT;
  const auto body = file.first(file.size() - 4);
  if (crc_of(body) != le32(file.data() + file.size() - 4)) return ERROR_REGISTRY_CORRUPT;
  RecordReader r(body);
  r.skip(8);
  if (r.u32() != 1) return ERROR_REGISTRY_CORRUPT;
  const uint32_t count = r.u32();
  std::vector<TreeNode*> stack;  // stack[d] = the open key at depth d
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t kind = r.u8();
    if (kind == 1) {
      const uint32_t depth = r.u32();
      TreeNode node;
      node.name = r.u16str(r.u16());
      node.last_write = r.i64();
      if (!r.ok() || depth > stack.size() || (depth == 0) != (n == 0))
        return ERROR_REGISTRY_CORRUPT;
      if (depth == 0) {
        *root = std::move(node);
        stack.push_back(root);
        continue;
      }
      if (!valid_key_name(node.name)) return ERROR_REGISTRY_CORRUPT;
      stack.resize(depth);
      auto& siblings = stack.back()->children;
      for (const auto& s : siblings)
        if (u16_iequal(s.name, node.name)) return ERROR_REGISTRY_CORRUPT;
      siblings.push_back(std::move(node));
      stack.push_back(&siblings.back());
    } else if (kind == 2 && !stack.empty()) {
      Value v;
      v.name = r.u16str(r.u16());
      v.type = r.u32();
      const auto data = r.bytes(r.u32());
      if (!r.ok() || v.name.size() > kMaxValueName) return ERROR_REGISTRY_CORRUPT;
      v.data.assign(data.begin(), data.end());
      auto& values = stack.back()->values;
      for (const auto& o : values)
        if (u16_iequal(o.name, v.name)) return ERROR_REGISTRY_CORRUPT;
      values.push_back(std::move(v));
    } else {
      return ERROR_REGISTRY_CORRUPT;
    }
  }
  if (!r.ok() || r.remaining() != 0 || stack.empty()) return ERROR_REGISTRY_CORRUPT;
  return ERROR_SUCCESS;
}

}  // namespace

// ---- statements ----

struct Store::Impl {
  sqlite3* db;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;
  bool in_txn = false;

  ~Impl() {
    for (auto& [sql, s] : stmts) sqlite3_finalize(s);
  }

  sqlite3_stmt* get(const char* sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) throw DbError{err_from_sqlite(rc)};
    stmts.emplace(sql, s);
    return s;
  }

  void exec(const char* sql) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw DbError{err_from_sqlite(rc)};
  }
};

namespace {

// One use of a cached statement; resets it when done.
class Q {
 public:
  Q(Store::Impl* impl, const char* sql) : s_(impl->get(sql)) {}
  ~Q() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Q(const Q&) = delete;
  Q& operator=(const Q&) = delete;

  Q& i64(int idx, int64_t v) {
    sqlite3_bind_int64(s_, idx, v);
    return *this;
  }
  Q& blob(int idx, const void* p, size_t n) {
    // A zero-length blob must still be non-NULL.
    sqlite3_bind_blob64(s_, idx, n ? p : "", n, SQLITE_TRANSIENT);
    return *this;
  }
  Q& blob(int idx, const std::string& b) { return blob(idx, b.data(), b.size()); }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError{err_from_sqlite(rc)};
  }
  void run() {
    while (step()) {
    }
  }
  int64_t col_i64(int c) { return sqlite3_column_int64(s_, c); }
  std::u16string col_u16(int c) {
    return from_le(sqlite3_column_blob(s_, c), sqlite3_column_bytes(s_, c));
  }
  std::vector<uint8_t> col_bytes(int c) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
    return std::vector<uint8_t>(p, p + sqlite3_column_bytes(s_, c));
  }

 private:
  sqlite3_stmt* s_;
};

// A transaction; rolls back unless committed. Write transactions take the
// write lock at the start (BEGIN IMMEDIATE), so they wait in the busy handler
// instead of failing when they would upgrade a read lock.
class Txn {
 public:
  Txn(Store::Impl* impl, bool write) : impl_(impl) {
    impl_->exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    impl_->in_txn = true;
  }
  ~Txn() {
    if (impl_->in_txn) {
      sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
      impl_->in_txn = false;
    }
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void commit() {
    impl_->exec("COMMIT");
    impl_->in_txn = false;
  }

 private:
  Store::Impl* impl_;
};

bool key_exists(Store::Impl* m, KeyId key) {
  Q q(m, "SELECT 1 FROM keys WHERE id=?1");
  return q.i64(1, key).step();
}

void require_key(Store::Impl* m, KeyId key) {
  if (!key_exists(m, key)) throw DbError{ERROR_KEY_DELETED};
}

// Records a change: to key's own values or subkey list, and to the subtree
// of key and of every ancestor.
void touch(Store::Impl* m, KeyId key) {
  Q(m, "UPDATE keys SET own_seq=own_seq+1, last_write=?2 WHERE id=?1")
      .i64(1, key)
      .i64(2, now_ticks())
      .run();
  Q(m,
    "WITH RECURSIVE up(id) AS (SELECT ?1 UNION ALL "
    "SELECT k.parent FROM keys k JOIN up ON k.id=up.id WHERE k.parent IS NOT NULL) "
    "UPDATE keys SET tree_seq=tree_seq+1 WHERE id IN up")
      .i64(1, key)
      .run();
}

std::optional<KeyId> find_child(Store::Impl* m, KeyId parent, std::u16string_view name) {
  Q q(m, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
  q.i64(1, parent).blob(2, fold_bytes(name));
  if (q.step()) return q.col_i64(0);
  return std::nullopt;
}

KeyId insert_child(Store::Impl* m, KeyId parent, std::u16string_view name, int64_t last_write) {
  Q(m, "INSERT INTO keys(parent,name,fold,last_write,own_seq,tree_seq) VALUES(?1,?2,?3,?4,0,0)")
      .i64(1, parent)
      .blob(2, le_bytes(name))
      .blob(3, fold_bytes(name))
      .i64(4, last_write)
      .run();
  const KeyId id = sqlite3_last_insert_rowid(m->db);
  touch(m, parent);
  return id;
}

void put_value(Store::Impl* m, KeyId key, std::u16string_view name, uint32_t type,
               std::span<const uint8_t> data) {
  // UPSERT keeps the row id, so a rewritten value keeps its place in the
  // enumeration; the first-set name case stays.
  Q(m,
    "INSERT INTO vals(key,name,fold,type,data) VALUES(?1,?2,?3,?4,?5) "
    "ON CONFLICT(key,fold) DO UPDATE SET type=excluded.type, data=excluded.data")
      .i64(1, key)
      .blob(2, le_bytes(name))
      .blob(3, fold_bytes(name))
      .i64(4, type)
      .blob(5, data.data(), data.size())
      .run();
}

// Every key strictly below key.
std::vector<KeyId> descendants(Store::Impl* m, KeyId key) {
  Q q(m,
      "WITH RECURSIVE down(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL "
      "SELECT k.id FROM keys k JOIN down ON k.parent=down.id) SELECT id FROM down");
  q.i64(1, key);
  std::vector<KeyId> out;
  while (q.step()) out.push_back(q.col_i64(0));
  return out;
}

void clear_below(Store::Impl* m, KeyId key) {
  for (KeyId d : descendants(m, key)) {
    Q(m, "DELETE FROM vals WHERE key=?1").i64(1, d).run();
    Q(m, "DELETE FROM keys WHERE id=?1").i64(1, d).run();
  }
  Q(m, "DELETE FROM vals WHERE key=?1").i64(1, key).run();
}

std::optional<KeyId> parent_of(Store::Impl* m, KeyId key) {
  Q q(m, "SELECT parent FROM keys WHERE id=?1");
  if (!q.i64(1, key).step()) throw DbError{ERROR_KEY_DELETED};
  const int64_t p = q.col_i64(0);
  if (p == 0) return std::nullopt;
  return p;
}

// Hive roots (\Registry, \Registry\Machine, \Registry\User) stay.
bool is_root(Store::Impl* m, KeyId key) {
  if (key == kRootId) return true;
  const auto p = parent_of(m, key);
  return !p || *p == kRootId;
}

void save_node(Store::Impl* m, KeyId key, uint32_t depth, RecordWriter& w, uint32_t* count) {
  {
    Q q(m, "SELECT name,last_write FROM keys WHERE id=?1");
    if (!q.i64(1, key).step()) throw DbError{ERROR_KEY_DELETED};
    const std::u16string name = depth == 0 ? std::u16string() : q.col_u16(0);
    w.u8(1).u32(depth).u16(static_cast<uint16_t>(name.size())).u16str(name).i64(q.col_i64(1));
    ++*count;
  }
  {
    Q q(m, "SELECT name,type,data FROM vals WHERE key=?1 ORDER BY id");
    q.i64(1, key);
    while (q.step()) {
      const std::u16string name = q.col_u16(0);
      const auto data = q.col_bytes(2);
      w.u8(2).u16(static_cast<uint16_t>(name.size())).u16str(name);
      w.u32(static_cast<uint32_t>(q.col_i64(1)))
          .u32(static_cast<uint32_t>(data.size()))
          .bytes(data);
      ++*count;
    }
  }
  std::vector<KeyId> children;
  {
    Q q(m, "SELECT id FROM keys WHERE parent=?1 ORDER BY fold");
    q.i64(1, key);
    while (q.step()) children.push_back(q.col_i64(0));
  }
  for (KeyId c : children) save_node(m, c, depth + 1, w, count);
}

void restore_node(Store::Impl* m, KeyId key, const TreeNode& node) {
  for (const auto& v : node.values) put_value(m, key, v.name, v.type, v.data);
  for (const auto& c : node.children) {
    Q(m, "INSERT INTO keys(parent,name,fold,last_write,own_seq,tree_seq) VALUES(?1,?2,?3,?4,0,0)")
        .i64(1, key)
        .blob(2, le_bytes(c.name))
        .blob(3, fold_bytes(c.name))
        .i64(4, c.last_write)
        .run();
    restore_node(m, sqlite3_last_insert_rowid(m->db), c);
  }
}

// Runs f under mu, turning a store failure into its Win32 code.
template <typename F>
uint32_t guarded(std::mutex& mu, F&& f) {
  std::lock_guard lock(mu);
  try {
    return f();
  } catch (const DbError& e) {
    return e.err;
  }
}

std::mutex g_machine_mu;
std::shared_ptr<Store> g_machine;      // guarded by g_machine_mu
std::filesystem::path g_machine_file;  // guarded by g_machine_mu
pid_t g_machine_pid = 0;               // guarded by g_machine_mu

}  // namespace

// ---- value data helpers ----

std::vector<uint8_t> sz_data(std::u16string_view s) {
  std::vector<uint8_t> out;
  RecordWriter(out).u16str(s).u16(0);
  return out;
}

std::vector<uint8_t> multi_sz_data(const std::vector<std::u16string>& items) {
  std::vector<uint8_t> out;
  RecordWriter w(out);
  for (const auto& s : items) w.u16str(s).u16(0);
  w.u16(0);
  return out;
}

std::vector<uint8_t> dword_data(uint32_t v) {
  std::vector<uint8_t> out;
  RecordWriter(out).u32(v);
  return out;
}

std::vector<uint8_t> qword_data(uint64_t v) {
  std::vector<uint8_t> out;
  RecordWriter(out).u64(v);
  return out;
}

std::u16string sz_from_data(std::span<const uint8_t> data) {
  std::u16string s = from_le(data.data(), static_cast<int>(data.size() & ~size_t{1}));
  const size_t nul = s.find(u'\0');
  if (nul != std::u16string::npos) s.resize(nul);
  return s;
}

std::vector<std::u16string> multi_sz_from_data(std::span<const uint8_t> data) {
  const std::u16string all = from_le(data.data(), static_cast<int>(data.size() & ~size_t{1}));
  std::vector<std::u16string> out;
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find(u'\0', i);
    if (j == std::u16string::npos) j = all.size();
    if (j == i) break;
    out.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::u16string canonical_path(std::u16string_view path, View view, uint32_t* err) {
  uint32_t e = ERROR_SUCCESS;
  const auto parts = split_path(path, view, &e);
  if (err) *err = e;
  if (e != ERROR_SUCCESS) return {};
  std::u16string out = u"\\Registry";
  for (const auto& p : parts) out += u"\\" + p;
  return out;
}

std::u16string current_user_sid() {
  const std::string s = "S-1-22-1-" + std::to_string(getuid());
  return std::u16string(s.begin(), s.end());
}

NTSTATUS ntstatus_from_reg(uint32_t err) {
  switch (err) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    case ERROR_MORE_DATA:
      return STATUS_BUFFER_OVERFLOW;
    case ERROR_NO_MORE_ITEMS:
      return STATUS_NO_MORE_ENTRIES;
    case ERROR_KEY_DELETED:
      return STATUS_KEY_DELETED;
    case ERROR_NOT_ENOUGH_MEMORY:
      return STATUS_NO_MEMORY;
    case ERROR_DISK_FULL:
      return STATUS_DISK_FULL;
    case ERROR_ALREADY_EXISTS:
      return STATUS_OBJECT_NAME_COLLISION;
    case ERROR_REGISTRY_CORRUPT:
      return STATUS_REGISTRY_CORRUPT;
    case ERROR_REGISTRY_IO_FAILED:
      return STATUS_REGISTRY_IO_FAILED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// ---- Store ----

Store::Store(std::filesystem::path file) : file_(std::move(file)) {}

Store::~Store() {
  impl_.reset();
  if (db_) sqlite3_close_v2(db_);
}

std::shared_ptr<Store> Store::open(const std::filesystem::path& db, uint32_t* err) {
  uint32_t dummy;
  if (!err) err = &dummy;
  std::error_code ec;
  if (db.has_parent_path()) std::filesystem::create_directories(db.parent_path(), ec);
  // Create the file ourselves: SQLite would create it with the umask's mode.
  const int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = win32_from_errno(errno);
    return nullptr;
  }
  ::close(fd);
  std::shared_ptr<Store> s(new Store(db));
  int rc = sqlite3_open_v2(db.c_str(), &s->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           "unix");  // plain, even where a process made another layer the default
  if (rc != SQLITE_OK) {
    *err = err_from_sqlite(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(s->db_, kBusyTimeoutMs);
  s->impl_ = std::make_unique<Impl>();
  s->impl_->db = s->db_;
  try {
    Impl* m = s->impl_.get();
    // journal_mode needs no transaction and sticks to the file.
    m->exec("PRAGMA journal_mode=WAL");
    m->exec("PRAGMA synchronous=NORMAL");
    Txn t(m, true);
    m->exec(
        "CREATE TABLE IF NOT EXISTS keys("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name BLOB NOT NULL,"
        " fold BLOB NOT NULL, last_write INTEGER NOT NULL, own_seq INTEGER NOT NULL,"
        " tree_seq INTEGER NOT NULL, UNIQUE(parent, fold));"
        "CREATE TABLE IF NOT EXISTS vals("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name BLOB NOT NULL,"
        " fold BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));");
    if (!key_exists(m, kRootId)) {
      Q(m,
        "INSERT INTO keys(id,parent,name,fold,last_write,own_seq,tree_seq) "
        "VALUES(1,NULL,?1,?2,?3,0,0)")
          .blob(1, le_bytes(u"Registry"))
          .blob(2, fold_bytes(u"Registry"))
          .i64(3, now_ticks())
          .run();
    }
    // The keys the predefined handles stand for must exist.
    const std::vector<std::vector<std::u16string>> base = {
        {u"Machine", u"SOFTWARE", u"Classes"},
        {u"Machine", u"SOFTWARE", u"Wow6432Node"},
        {u"Machine", u"SYSTEM"},
        {u"User", current_user_sid()},
    };
    for (const auto& path : base) {
      KeyId k = kRootId;
      for (const auto& name : path) {
        if (auto c = find_child(m, k, name)) {
          k = *c;
        } else {
          k = insert_child(m, k, name, now_ticks());
        }
      }
    }
    t.commit();
  } catch (const DbError& e) {
    *err = e.err;
    return nullptr;
  }
  *err = ERROR_SUCCESS;
  return s;
}

std::shared_ptr<Store> Store::open_read_only(const std::filesystem::path& db, uint32_t* err) {
  uint32_t dummy;
  if (!err) err = &dummy;
  std::shared_ptr<Store> s(new Store(db));
  const int rc =
      sqlite3_open_v2(db.c_str(), &s->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, "unix");
  if (rc != SQLITE_OK) {
    *err = err_from_sqlite(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(s->db_, kBusyTimeoutMs);
  s->impl_ = std::make_unique<Impl>();
  s->impl_->db = s->db_;
  try {
    if (!key_exists(s->impl_.get(), kRootId)) {
      *err = ERROR_BADDB;
      return nullptr;
    }
  } catch (const DbError& e) {
    *err = e.err;
    return nullptr;
  }
  *err = ERROR_SUCCESS;
  return s;
}

std::shared_ptr<Store> Store::machine(uint32_t* err) {
  const std::filesystem::path file = machine_root() / "registry.db";
  std::lock_guard lock(g_machine_mu);
  if (g_machine && g_machine_file == file && g_machine_pid == getpid()) {
    if (err) *err = ERROR_SUCCESS;
    return g_machine;
  }
  if (g_machine && g_machine_pid != getpid()) {
    // A connection must not cross fork(); the child leaves the parent's alone.
    new std::shared_ptr<Store>(std::move(g_machine));
  }
  g_machine = open(file, err);
  g_machine_file = file;
  g_machine_pid = getpid();
  return g_machine;
}

void Store::reset_machine() {
  std::lock_guard lock(g_machine_mu);
  g_machine.reset();
  g_machine_file.clear();
}

uint32_t Store::open_key(std::u16string_view path, View view, KeyId* out) {
  uint32_t err;
  const auto parts = split_path(path, view, &err);
  if (err) return err;
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, false);
    KeyId k = kRootId;
    for (const auto& name : parts) {
      const auto c = find_child(m, k, name);
      if (!c) return ERROR_FILE_NOT_FOUND;
      k = *c;
    }
    t.commit();
    *out = k;
    return ERROR_SUCCESS;
  });
}

uint32_t Store::create_key(std::u16string_view path, View view, KeyId* out, bool* created) {
  uint32_t err;
  const auto parts = split_path(path, view, &err);
  if (err) return err;
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    // Most creates find the key already there: look without the write lock.
    {
      Txn t(m, false);
      KeyId k = kRootId;
      bool all = true;
      for (const auto& name : parts) {
        const auto c = find_child(m, k, name);
        if (!c) {
          all = false;
          break;
        }
        k = *c;
      }
      t.commit();
      if (all) {
        *out = k;
        if (created) *created = false;
        return ERROR_SUCCESS;
      }
    }
    // New keys go under \Registry\Machine and \Registry\User only.
    if (!u16_iequal(parts[0], u"Machine") && !u16_iequal(parts[0], u"User"))
      return ERROR_ACCESS_DENIED;
    Txn t(m, true);
    KeyId k = kRootId;
    bool made = false;
    for (const auto& name : parts) {
      if (const auto c = find_child(m, k, name)) {
        k = *c;
      } else {
        k = insert_child(m, k, name, now_ticks());
        made = true;
      }
    }
    t.commit();
    *out = k;
    if (created) *created = made;
    return ERROR_SUCCESS;
  });
}

uint32_t Store::key_path(KeyId key, std::u16string* out) {
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, false);
    std::vector<std::u16string> names;
    for (KeyId k = key; k != 0;) {
      Q q(m, "SELECT name, parent FROM keys WHERE id=?1");
      if (!q.i64(1, k).step()) return ERROR_KEY_DELETED;
      names.push_back(q.col_u16(0));
      k = q.col_i64(1);
    }
    t.commit();
    out->clear();
    for (auto it = names.rbegin(); it != names.rend(); ++it) *out += u"\\" + *it;
    return ERROR_SUCCESS;
  });
}

uint32_t Store::get_value(KeyId key, std::u16string_view name, Value* out) {
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, false);
    Q q(m, "SELECT name,type,data FROM vals WHERE key=?1 AND fold=?2");
    if (!q.i64(1, key).blob(2, fold_bytes(name)).step()) {
      return key_exists(m, key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    }
    out->name = q.col_u16(0);
    out->type = static_cast<uint32_t>(q.col_i64(1));
    out->data = q.col_bytes(2);
    return ERROR_SUCCESS;
  });
}

uint32_t Store::set_value(KeyId key, std::u16string_view name, uint32_t type,
                          std::span<const uint8_t> data) {
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, true);
    require_key(m, key);
    put_value(m, key, name, type, data);
    touch(m, key);
    t.commit();
    return ERROR_SUCCESS;
  });
}

uint32_t Store::delete_value(KeyId key, std::u16string_view name) {
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, true);
    require_key(m, key);
    Q(m, "DELETE FROM vals WHERE key=?1 AND fold=?2").i64(1, key).blob(2, fold_bytes(name)).run();
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
    touch(m, key);
    t.commit();
    return ERROR_SUCCESS;
  });
}

uint32_t Store::enum_subkey(KeyId key, uint32_t index, std::u16string* name, int64_t* last_write) {
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, false);
    require_key(m, key);
    Q q(m, "SELECT name,last_write FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    if (!q.i64(1, key).i64(2, index).step()) return ERROR_NO_MORE_ITEMS;
    *name = q.col_u16(0);
    if (last_write) *last_write = q.col_i64(1);
    return ERROR_SUCCESS;
  });
}

uint32_t Store::enum_value(KeyId key, uint32_t index, Value* out) {
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, false);
    require_key(m, key);
    Q q(m, "SELECT name,type,data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
    if (!q.i64(1, key).i64(2, index).step()) return ERROR_NO_MORE_ITEMS;
    out->name = q.col_u16(0);
    out->type = static_cast<uint32_t>(q.col_i64(1));
    out->data = q.col_bytes(2);
    return ERROR_SUCCESS;
  });
}

uint32_t Store::query_info(KeyId key, KeyInfo* out) {
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, false);
    KeyInfo info;
    {
      Q q(m, "SELECT last_write FROM keys WHERE id=?1");
      if (!q.i64(1, key).step()) return ERROR_KEY_DELETED;
      info.last_write = q.col_i64(0);
    }
    {
      Q q(m, "SELECT count(*), coalesce(max(length(name)),0) FROM keys WHERE parent=?1");
      q.i64(1, key).step();
      info.subkeys = static_cast<uint32_t>(q.col_i64(0));
      info.max_subkey_len = static_cast<uint32_t>(q.col_i64(1) / 2);
    }
    {
      Q q(m,
          "SELECT count(*), coalesce(max(length(name)),0), coalesce(max(length(data)),0) "
          "FROM vals WHERE key=?1");
      q.i64(1, key).step();
      info.values = static_cast<uint32_t>(q.col_i64(0));
      info.max_value_name_len = static_cast<uint32_t>(q.col_i64(1) / 2);
      info.max_value_len = static_cast<uint32_t>(q.col_i64(2));
    }
    t.commit();
    *out = info;
    return ERROR_SUCCESS;
  });
}

uint32_t Store::delete_key(KeyId key) {
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, true);
    require_key(m, key);
    if (is_root(m, key)) return ERROR_ACCESS_DENIED;
    if (Q(m, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1").i64(1, key).step())
      return ERROR_ACCESS_DENIED;
    const auto parent = parent_of(m, key);
    Q(m, "DELETE FROM vals WHERE key=?1").i64(1, key).run();
    Q(m, "DELETE FROM keys WHERE id=?1").i64(1, key).run();
    touch(m, *parent);
    t.commit();
    return ERROR_SUCCESS;
  });
}

uint32_t Store::delete_tree(KeyId key, bool include_self) {
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, true);
    require_key(m, key);
    if (include_self && is_root(m, key)) return ERROR_ACCESS_DENIED;
    const auto parent = parent_of(m, key);
    clear_below(m, key);
    if (include_self) {
      Q(m, "DELETE FROM keys WHERE id=?1").i64(1, key).run();
      touch(m, *parent);
    } else {
      touch(m, key);
    }
    t.commit();
    return ERROR_SUCCESS;
  });
}

uint32_t Store::save(KeyId key, const std::filesystem::path& file) {
  std::vector<uint8_t> out;
  const uint32_t read_err = guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, false);
    RecordWriter w(out);
    w.bytes(std::span(reinterpret_cast<const uint8_t*>(kMagic), 8)).u32(1).u32(0);
    uint32_t count = 0;
    save_node(m, key, 0, w, &count);
    t.commit();
    le32(out.data() + 12, count);
    return ERROR_SUCCESS;
  });
  if (read_err) return read_err;
  RecordWriter(out).u32(crc_of(out));
  // Write aside, then link into place: the file appears whole or not at all,
  // and an existing file is never replaced.
  if (std::filesystem::exists(file)) return ERROR_ALREADY_EXISTS;
  std::string tmp = file.string() + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return win32_from_errno(errno);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return win32_from_errno(e);
    }
    done += static_cast<size_t>(n);
  }
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc == 0) {
    rc = ::link(tmp.c_str(), file.c_str());
    e = errno;
  }
  ::unlink(tmp.c_str());
  if (rc != 0) return win32_from_errno(e);
  return ERROR_SUCCESS;
}

uint32_t Store::restore(KeyId key, const std::filesystem::path& file) {
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::filesystem::exists(file) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return ERROR_CANTREAD;
  }
  TreeNode root;
  if (const uint32_t e = parse_tree(bytes, &root)) return e;
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Txn t(m, true);
    require_key(m, key);
    clear_below(m, key);
    restore_node(m, key, root);
    touch(m, key);
    t.commit();
    return ERROR_SUCCESS;
  });
}

uint32_t Store::change_counter(KeyId key, bool subtree, uint64_t* out) {
  return guarded(mu_, [&]() -> uint32_t {
    Impl* m = impl_.get();
    Q q(m, "SELECT own_seq, tree_seq FROM keys WHERE id=?1");
    if (!q.i64(1, key).step()) return ERROR_KEY_DELETED;
    *out = static_cast<uint64_t>(q.col_i64(subtree ? 1 : 0));
    return ERROR_SUCCESS;
  });
}

uint32_t Store::flush() {
  return guarded(mu_, [&]() -> uint32_t {
    const int rc =
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    // BUSY: another process holds the checkpoint; its own will sync.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return err_from_sqlite(rc);
    return ERROR_SUCCESS;
  });
}

}  // namespace vyk::reg
