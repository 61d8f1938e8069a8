// Restore providers: registered console programs that answer snapshot
// questions by printing comma-separated records. The runner lists them,
// runs one operation of one provider hidden with its standard output in an
// unnamed temporary file, checks the program first, and turns the output
// into records. Used by the service and the recovery utility.
//
// Registration (read only): HKLM "Software\Karvesto\Restore\<id>", default
// value the display name, one value per operation ("SVC.QueryFile", ...)
// holding a command template whose arguments are written "%1", "%2", ...
//
// Every function may be called from any thread at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/win/sync/sync.h"

inline constexpr char16_t kRestoreProvidersKey[] = u"Software\\Karvesto\\Restore\\";
inline constexpr char16_t kProviderLockName[] =
    u"VYKProviderLock{4DD55E62-F869-4e7b-8800-F6EDEA936708}";
// The recovery utility's state of one snapshot, read by the service's
// restoration: HKLM this key + snapshot id + provider id.
inline constexpr char16_t kRecoveryKey[] = u"SOFTWARE\\Karvesto\\VYK3\\Recovery\\";

// One registered provider.
struct RestoreProvider {
  RestoreProvider() = default;
  // The display name from the registration (empty when missing).
  explicit RestoreProvider(const std::u16string& id);

  std::u16string display_name;
  std::u16string provider_id;
  // When not empty, the query operations parse this text instead of running
  // the provider (the recovery utility stores what the service ran for it).
  std::string preset_output;
};

struct ProviderFileVersion {
  std::string snapshot_id;
  int64_t created = 0;  // FILETIME
  std::string snapshot_name;
  std::string path;  // empty: that snapshot has no copy
};

struct ProviderSnapshot {
  std::string id;
  int64_t created = 0;  // FILETIME
  std::string name;
};

struct SnapshotContentEntry {
  std::string live_path;  // "REG" for a registry hive
  std::string snapshot_path;
  int32_t value3 = 0;
  int64_t value4 = 0, value5 = 0, value6 = 0, value7 = 0;
};

struct SnapshotMountPoint {
  std::string live_prefix;
  std::string location;
};

// CRC-32 (zlib's) over the program path in UTF-8 and its last-write FILETIME.
uint32_t ProviderVerifierKey(const std::string& path_utf8, uint64_t last_write);

// Whether a provider program may run. Off when made: every program passes.
// When on, a program passes when its signer is known; a pass is remembered
// for the program's path, last-write time, device, inode and change time.
class ProviderVerifier {
 public:
  static ProviderVerifier& Instance();

  // `fd` is the open program that will run; `path` its registered name.
  bool Verify(const std::string& path_utf8, int fd);
  void SetEnabled(bool on) { enabled_.store(on ? 1 : 0); }
  bool enabled() const { return enabled_.load() != 0; }

  // The signer's name of an open program; empty when it is not trusted.
  // Default: the trust list. Tests replace it (null: the default).
  using SignerFunction = std::function<std::u16string(int fd)>;
  void SetSignerFunction(SignerFunction fn);
  // Drops the remembered passes (tests).
  void Forget();

 private:
  struct Key {
    uint32_t crc;
    uint64_t device, inode;
    int64_t change_ns;
    bool operator<(const Key& o) const;
  };
  ProviderVerifier();
  std::atomic<int32_t> enabled_{0};
  CRITICAL_SECTION cs_;
  std::vector<Key> verified_;  // sorted; guarded by cs_
  SignerFunction signer_;      // guarded by cs_
};

class restore_provider_wrapper {
 public:
  // The ids of the registered providers; empty when the key cannot be read.
  static std::vector<std::u16string> enum_restore_providers();

  // Runs one operation with the arguments (null: none) and gives what the
  // provider printed (UTF-8, carriage returns removed); empty on every
  // failure, each logged. `timeout_ms` INFINITE waits for the provider's end.
  static std::string execute_cmd_and_get_output(const std::u16string& provider_id,
                                                const std::string& operation,
                                                const std::vector<std::string>* args,
                                                DWORD timeout_ms);

  // The query operations clear the list and always give true.
  static bool query_snapshots(const RestoreProvider& p, std::vector<ProviderSnapshot>& out,
                              bool restore);
  static bool query_file(const RestoreProvider& p, const std::string& path,
                         std::vector<ProviderFileVersion>& out);
  static bool query_modified_files(const RestoreProvider& p, const std::string& snapshot_id,
                                   std::vector<SnapshotContentEntry>& out);
  static bool query_mount_point(const RestoreProvider& p, const std::string& snapshot_id,
                                std::vector<SnapshotMountPoint>& out);

  static void exclude(const RestoreProvider& p, const std::string& path);
  // Only while no query of any process holds the provider lock.
  static void cleanup(const RestoreProvider& p);
  static void notify_snapshot_processed(const RestoreProvider& p, const std::string& snapshot_id);

  // A handle that marks a query running (null when the lock cannot be made;
  // the query runs anyway). The caller closes it.
  static HANDLE AcquireProviderLock();
  static bool IsProviderLockFree();

  // The rows of one operation's output, for the parsers (tests).
  static std::vector<std::vector<std::string>> ReadRows(const std::string& text, size_t min_columns,
                                                        const std::u16string& provider_id,
                                                        const std::string& operation);

 private:
  static std::string QueryOutput(const RestoreProvider& p, const std::string& operation,
                                 const std::vector<std::string>* args);
};

// The command line of a template with the arguments put in: split into
// arguments by the Windows rules first, then, while "%1" ... "%i" all occur
// in the template, each "%j" (j <= i) is replaced inside its argument in one
// pass, so an argument stays one argument and is not read again.
std::vector<std::u16string> SubstituteProviderArguments(const std::u16string& command_template,
                                                        const std::vector<std::string>* args);
// The program of a template: its first argument when that is an absolute
// drive path ending in ".exe" (without regard to case); else empty.
std::u16string ExtractProviderExecutable(const std::vector<std::u16string>& argv);
