// The recovery utility's core, without a window: the snapshot list from the
// restore providers (through the service), the per-snapshot state that the
// service's restoration code reads, and the worker that copies a snapshot's
// files into a flat recovery folder or back in place.
//
// The worker reports every step through a synchronous callback on its own
// thread; the callback may block (a paused run waits inside it).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/path_patterns.h"
#include "common/restore_provider.h"

namespace rcvr {

enum RecoveryStatus : int32_t {
  kStatusNew = 0,
  kStatusInterrupted = 1,
  kStatusProcessed = 2,
  kStatusOld = 3,
  kStatusProcessing = 4,
  kStatusDeclined = 5,
};

struct ContentEntry {
  std::u16string live_path;      // device path
  std::u16string snapshot_path;  // device path
};

struct SnapshotEntry {
  std::vector<std::u16string> mount_sources;  // snapshot devices
  std::vector<std::u16string> mount_targets;  // the live volume of each
  std::vector<ContentEntry> content;
  int32_t status = kStatusNew;
  std::u16string recovery_folder;
  std::u16string provider_id;
  std::u16string provider_name;
  std::u16string snapshot_name;
  std::u16string snapshot_id;
  int64_t created = 0;  // FILETIME
};

// One provider operation run by the service for us: (provider id,
// operation, parameter) -> the provider's output; empty on any failure.
using ServiceCall = std::function<std::u16string(const std::u16string& id, const std::u16string& op,
                                                 const std::u16string& param)>;

// The service's ExecuteRestoreProviderElevated over its automation object,
// with no time limit. Null when the service cannot be reached.
ServiceCall ConnectServiceCall();

// The stored state of a snapshot (status 0 and no folder when missing).
void ReadRecoveryState(const std::u16string& snapshot_id, const std::u16string& provider_id,
                       int32_t* status, std::u16string* folder);
// Writes both values; false when the registry refuses.
bool WriteRecoveryState(const SnapshotEntry& e);

// Every provider's undo snapshots in provider and output order, each with
// its content or mount points and stored state; declined ones are left
// out and a stored "processing" reads as interrupted. Each provider's
// cleanup runs after its snapshots were listed.
std::vector<SnapshotEntry> BuildSnapshotList(const ServiceCall& call);

// "dd/mm/yyyy hh:mm:ss" of a FILETIME in local time.
std::u16string FormatCreated(int64_t filetime);

// A device path as a drive path, lower case: the device of the first
// letter c: .. z: found in the path (ending at a component) is replaced by
// the letter; empty when no letter matches. A drive path stays as it is.
std::u16string DeviceToDrivePath(const std::u16string& path);

// b missing, or both last-write times readable and b's earlier than a's.
bool Newer(const std::u16string& a, const std::u16string& b);

// The shortcut for a restored file in the folder: name.lnk, then with ".1",
// ".1.2" ... appended to the name while a file of that name exists.
std::u16string LinkNameFor(const std::u16string& folder, const std::u16string& restored_path);

// After an in-place run: a shortcut in the folder to each restored file,
// named by LinkNameFor. Failures are ignored.
void MakeInPlaceLinks(const std::u16string& folder, const std::vector<std::u16string>& restored);

// After another run: "Last Restored Folder.lnk" on the current user's
// desktop, and in the folder "<user>_Desktop.lnk" and "<user>_Personal.lnk"
// to the user's desktop and documents where the folder holds a copy of
// that folder's path (made by the copy). Failures are ignored.
void MakeRunLinks(const std::u16string& folder);

// The paths a recovery never writes back: the process's and the machine's
// TEMP, the backup and snapshot exclusion lists, System Volume Information.
class ExclusionSet {
 public:
  // Reads the environment and the registry.
  ExclusionSet();
  // The patterns as added (lower case).
  const std::vector<std::u16string>& patterns() const { return patterns_; }
  bool Match(const std::u16string& path) const;

  // The pattern of one exclusion list text (expanded and lower-cased), or
  // empty when it makes none.
  static std::u16string PatternOf(std::u16string text);

 private:
  void Add(const std::u16string& pattern);
  std::vector<std::u16string> patterns_;
  RegExpSet set_;
  bool compiled_ = false;
};

enum class WorkerEvent : int {
  kFileProcessed = 0,
  kFolderProcessed,
  kFileSkipped,
  kFileCopied,
  kDone,
  kNoSpace
};

struct RecoveryJob {
  SnapshotEntry* entry = nullptr;
  bool in_place = false;
  std::vector<std::u16string> restored;  // live paths restored in place
};

class RecoveryEngine {
 public:
  explicit RecoveryEngine(ServiceCall call = nullptr);

  const ServiceCall& service() const { return call_; }
  const ExclusionSet& exclusions() const { return exclusions_; }
  // Bytes kept free on the recovery volume beyond each file.
  uint64_t reserve() const { return reserve_; }
  void set_reserve(uint64_t bytes) { reserve_ = bytes; }

  // The whole run on the calling thread: every file step, the provider's
  // notice that the snapshot was processed, then kDone. `notify` is called
  // for every event, synchronously. A stop request ends the run at the next
  // file without the provider's notice (kDone is still sent).
  void Run(RecoveryJob& job, const std::function<void(WorkerEvent)>& notify);
  void RequestStop() { stop_.store(true); }
  // The drive letter a snapshot is mapped to, empty when none.
  std::u16string mapped_drive() const;
  // Removes a mapping a stopped run left.
  void RemoveMapping();

 private:
  void FileStep(RecoveryJob& job, const std::u16string& source, const std::u16string& live,
                const std::function<void(WorkerEvent)>& notify);
  void Walk(RecoveryJob& job, const std::u16string& folder, const std::u16string& live_root,
            const std::function<void(WorkerEvent)>& notify);

  ServiceCall call_;
  ExclusionSet exclusions_;
  uint64_t reserve_ = 0;
  std::atomic<bool> stop_{false};
  std::u16string made_folder_;  // the worker's: the last folder its copies made
  mutable std::atomic<char16_t> mapped_{0};
};

}  // namespace rcvr
