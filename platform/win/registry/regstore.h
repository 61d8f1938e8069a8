// The machine's registry: one SQLite file (VYK_ROOT/registry.db) shared by
// every process of the machine. This is the layer under both the Win32-shaped
// API (registry.h) and the kernel runtime's Zw*Key routines.
//
// Paths. A full path names a hive and the keys below it, separated by '\':
//   "\Registry\Machine\SYSTEM\..."  (the kernel's form)
//   "\Registry\User\<sid>\..."
//   "HKLM\...", "HKEY_LOCAL_MACHINE\...", "HKU\...", "HKEY_USERS\...",
//   "HKCU\..." / "HKEY_CURRENT_USER\..."  = \Registry\User\<current user sid>
//   "HKCR\..." / "HKEY_CLASSES_ROOT\..."  = \Registry\Machine\SOFTWARE\Classes
// Key and value names compare case-insensitively (casefold.h upcase); a name
// keeps the case it was first created with. Key names are 1..255 UTF-16
// units and hold no '\'; value names are up to 16383 units ("" is the
// key's default value).
//
// Views. View::k32 redirects HKLM\\SOFTWARE\\X to HKLM\\SOFTWARE\\Wow6432Node\\X
// (HKLM\\SOFTWARE itself to Wow6432Node); SOFTWARE\\Classes, the keys a 64-bit
// Windows shares (ProfileList, Image File Execution Options, Policies ...,
// listed in regstore.cpp) and everything outside HKLM\\SOFTWARE are shared by
// both views. View::k64 is the default.
//
// Errors are Win32 codes: ERROR_FILE_NOT_FOUND (missing key or value),
// ERROR_KEY_DELETED (the key was deleted since it was opened),
// ERROR_ACCESS_DENIED (deleting a key that has subkeys, or a hive root),
// ERROR_INVALID_PARAMETER (malformed path or name), ERROR_NO_MORE_ITEMS
// (enumeration past the end), ERROR_REGISTRY_IO_FAILED (the file failed),
// ERROR_REGISTRY_CORRUPT (a saved-tree file that does not check out).
//
// Durability: every change is one SQLite transaction (WAL). A committed change
// survives the death of any process; flush() also makes it survive a host
// crash.
//
// Thread safety: a Store may be used by many threads at once; other processes
// may use the same file at the same time (waits on their locks up to 30 s).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_DWORD_LITTLE_ENDIAN = 4;
constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
constexpr uint32_t REG_LINK = 6;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;
constexpr uint32_t REG_QWORD_LITTLE_ENDIAN = 11;

struct sqlite3;

namespace vyk::reg {

enum class View : uint8_t { k64, k32 };

// Row id of a key in the store; stays valid until the key is deleted.
using KeyId = int64_t;

struct Value {
  std::u16string name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;  // exactly as stored; strings are UTF-16LE with NUL
};

struct KeyInfo {
  uint32_t subkeys = 0;
  uint32_t max_subkey_len = 0;  // UTF-16 units, no terminator
  uint32_t values = 0;
  uint32_t max_value_name_len = 0;  // UTF-16 units, no terminator
  uint32_t max_value_len = 0;       // bytes
  int64_t last_write = 0;           // FILETIME ticks
};

// Builders for value data in the stored form.
std::vector<uint8_t> sz_data(std::u16string_view s);  // UTF-16LE + NUL
std::vector<uint8_t> multi_sz_data(const std::vector<std::u16string>& items);
std::vector<uint8_t> dword_data(uint32_t v);
std::vector<uint8_t> qword_data(uint64_t v);
// Reads REG_SZ/REG_EXPAND_SZ data: stops at the first NUL, tolerates a missing
// terminator and an odd trailing byte.
std::u16string sz_from_data(std::span<const uint8_t> data);
// Items of REG_MULTI_SZ data (empty items end the list, as Windows reads it).
std::vector<std::u16string> multi_sz_from_data(std::span<const uint8_t> data);

// Canonical full path ("\Registry\Machine\SOFTWARE\Wow6432Node\X") of a path
// in any accepted form, with the view's redirection applied; the case of the
// components is the caller's. Empty on a malformed path (err set).
std::u16string canonical_path(std::u16string_view path, View view, uint32_t* err = nullptr);

// "S-1-22-1-<uid>" for the calling process's uid: the name of HKCU's key
// under \Registry\User.
std::u16string current_user_sid();

// Maps a Win32 code from this API to the NTSTATUS the kernel routines return.
NTSTATUS ntstatus_from_reg(uint32_t err);

class Store {
 public:
  // Opens the store file at db, creating it (mode 0600) and the hive roots
  // when missing. Null on failure, with err set.
  static std::shared_ptr<Store> open(const std::filesystem::path& db, uint32_t* err = nullptr);
  // Opens an existing store for reading only: every user reads the
  // registry, only root writes it. Writes through it fail.
  static std::shared_ptr<Store> open_read_only(const std::filesystem::path& db,
                                               uint32_t* err = nullptr);

  // The store of the current machine (machine_root()/"registry.db"), opened on
  // first use and reopened when VYK_ROOT names another folder. Null on
  // failure, with err set. Holders of an older store keep it working.
  static std::shared_ptr<Store> machine(uint32_t* err = nullptr);
  // Forgets the cached machine store (tests that remove the machine folder).
  static void reset_machine();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Keys by full path (any accepted form; the view redirects HKLM\SOFTWARE).
  uint32_t open_key(std::u16string_view path, View view, KeyId* out);
  // Creates the key and any missing parents; *created tells whether the last
  // component was new.
  uint32_t create_key(std::u16string_view path, View view, KeyId* out, bool* created = nullptr);
  // The canonical path of an open key, as its components are stored.
  uint32_t key_path(KeyId key, std::u16string* out);

  uint32_t get_value(KeyId key, std::u16string_view name, Value* out);
  uint32_t set_value(KeyId key, std::u16string_view name, uint32_t type,
                     std::span<const uint8_t> data);
  uint32_t delete_value(KeyId key, std::u16string_view name);

  // Enumeration by index: subkeys in case-insensitive name order, values in
  // the order they were first set. ERROR_NO_MORE_ITEMS past the end.
  uint32_t enum_subkey(KeyId key, uint32_t index, std::u16string* name,
                       int64_t* last_write = nullptr);
  uint32_t enum_value(KeyId key, uint32_t index, Value* out);
  uint32_t query_info(KeyId key, KeyInfo* out);

  // Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some, or
  // when it is a hive root).
  uint32_t delete_key(KeyId key);
  // Deletes every subkey and value below key; the key itself too when
  // include_self (then it must not be a hive root).
  uint32_t delete_tree(KeyId key, bool include_self);

  // Writes the subtree under key (its values and all subkeys) to file, which
  // must not exist yet (ERROR_ALREADY_EXISTS). Format: see regstore.cpp.
  uint32_t save(KeyId key, const std::filesystem::path& file);
  // Replaces the values and subkeys of key by those of a saved file, in one
  // transaction: on any error the key is left as it was.
  uint32_t restore(KeyId key, const std::filesystem::path& file);

  // A number that grows with every change: with subtree, to anything in key's
  // subtree; without, to key's own values and its list of subkeys. Waiters
  // poll it. ERROR_KEY_DELETED once the key is gone.
  uint32_t change_counter(KeyId key, bool subtree, uint64_t* out);

  // Makes committed changes durable against a host crash (WAL checkpoint).
  uint32_t flush();

  struct Impl;  // statement cache; internal to regstore.cpp

 private:
  explicit Store(std::filesystem::path file);

  std::filesystem::path file_;
  std::mutex mu_;               // guards db_ and every statement on it
  sqlite3* db_ = nullptr;       // guarded by mu_
  std::unique_ptr<Impl> impl_;  // prepared statements; guarded by mu_
};

}  // namespace vyk::reg
