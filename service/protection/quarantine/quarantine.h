// The quarantine store: detected files, registry keys and registry values
// saved into scrambled journals with their backups, removed from their
// places, and put back in place or into a folder.
//
// One journal file per quarantined detection, "<folder>\{GUID}.Q": a
// 548-byte header and one 1056-byte record per item, every byte XORed with
// kQuarantineScramble. Each record's backup lies beside the journal, the
// journal's path followed by the record's index as two digits. A file's
// backup is a gzip file of its scrambled backup stream (BackupRead); a
// key's is the registry's saved tree; a value's is its scrambled name, type
// and data.
//
// A record is written, saved but not removed, before its item is removed,
// and written again after the removal: at every moment the item is either
// in its place or recorded with its backup. Results are Win32 codes.
//
// A journal object is used by one thread at a time; the folder is set once
// at start.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

constexpr uint8_t kQuarantineScramble = 0xA5;
void ScrambleBytes(void* data, size_t size);

constexpr DWORD QUARANTINE_RESTART_NEEDED = 350;  // saved; the removal needs a restart
constexpr DWORD QUARANTINE_READ_ONLY = 6009;      // saved; the item lies on a read-only volume
constexpr DWORD QUARANTINE_INTERNAL = 1359;       // too long, too many records, an unknown kind

// The folder (at most kMaxQuarantineFolder characters; created when
// missing). The limit keeps every backup path out of the record's last 32
// bytes, where a file's short name is kept.
constexpr size_t kMaxQuarantineFolder = 199;
DWORD SetQuarantineFolder(std::u16string_view path);
std::u16string QuarantineFolder();

// How the store acts under a user's identity: the retries of file
// operations and the create step of a restore. The platform's tokens
// (ImpersonateLoggedOnUser, RevertToSelf) serve until another is
// installed; with none the store acts as itself throughout.
class QuarantineIdentity {
 public:
  virtual ~QuarantineIdentity() = default;
  // True when the calling thread now acts as the token's user.
  virtual bool Impersonate(HANDLE token) = 0;
  virtual void Revert() = 0;
};
// "*identity" must outlive its use; null removes it.
void SetQuarantineIdentity(QuarantineIdentity* identity);
// The one installed at start.
QuarantineIdentity* TokenQuarantineIdentity();

enum QuarantineKind : uint32_t { kQuarantineFile = 0, kQuarantineKey = 1, kQuarantineValue = 2 };
// State bits.
constexpr uint32_t kQuarantineSaved = 1;
constexpr uint32_t kQuarantineRemoved = 2;
constexpr uint32_t kQuarantineUndoRecord = 4;
// File options.
constexpr uint32_t kQuarantineNativePath = 1;
constexpr uint32_t kQuarantineShortName = 2;
// Key and value roots: the predefined HKEY value, with this bit for the
// 64-bit view (else the 32-bit view).
constexpr uint32_t kQuarantineView64 = 0x100;

constexpr size_t kQuarantineHeaderSize = 548;
constexpr size_t kQuarantineRecordSize = 1056;
constexpr size_t kQuarantineMaxRecords = 100;

using QuarantineImage = std::array<uint8_t, kQuarantineRecordSize>;

class QuarantineRecord {
 public:
  virtual ~QuarantineRecord() = default;
  QuarantineRecord(const QuarantineRecord&) = delete;
  QuarantineRecord& operator=(const QuarantineRecord&) = delete;

  // Saves the item into its backup (unless saved) and removes it (unless
  // removed).
  virtual DWORD Apply(HANDLE token);
  // Puts a removed item back: at its place, or with a file into folder
  // under its own name. no_overwrite: an item there gives 80.
  virtual DWORD Undo(bool no_overwrite, HANDLE token, const char16_t* folder) = 0;
  virtual uint32_t GetState() const;
  virtual const QuarantineImage& GetImage() const { return image_; }
  virtual DWORD DeleteBackup();
  // The size of the record's backup file; false when it cannot be read.
  virtual bool GetBackupSize(uint64_t* size) const;

  // The two halves of Apply. verify (a reopened journal): the removal goes
  // ahead only while the item there is still the one saved; otherwise the
  // record is only marked removed.
  virtual DWORD Save(HANDLE token) = 0;
  virtual DWORD Remove(HANDLE token, bool verify) = 0;

  uint32_t kind() const;
  std::u16string path() const;  // file path or key path
  std::u16string backup_path() const;
  void set_backup_path(std::u16string_view path);
  uint32_t options() const;  // file options, or root and view
  virtual std::u16string value_name() const { return {}; }

 protected:
  explicit QuarantineRecord(const QuarantineImage& image) : image_(image) {}
  void set_state(uint32_t bits, bool on);
  size_t backup_offset() const;

  QuarantineImage image_;
};

class QuarantineJournal {
 public:
  ~QuarantineJournal();
  QuarantineJournal(const QuarantineJournal&) = delete;
  QuarantineJournal& operator=(const QuarantineJournal&) = delete;

  // Without a GUID: a new journal named name. With one: that journal,
  // whose records are reloaded (pending removals completed). 350 (or 6009)
  // answers a journal that opened with an item left in place.
  //
  // A new journal made with a token remembers the token's user beside it,
  // in "<journal>.user" (the SID text), so that its items can be given
  // back to that user only.
  static DWORD Open(const GUID* guid, std::u16string_view name, HANDLE token,
                    QuarantineJournal** out);
  static DWORD AddFileRecord(QuarantineJournal* j, std::u16string_view path, uint32_t options);
  static DWORD AddKeyRecord(QuarantineJournal* j, uint32_t root, std::u16string_view key);
  static DWORD AddValueRecord(QuarantineJournal* j, uint32_t root, std::u16string_view key,
                              std::u16string_view value);
  // reload: the image was just read from the journal at record index
  // reload_index and is written back there.
  static DWORD AddRecord(QuarantineJournal* j, const QuarantineImage& image, bool reload,
                         size_t reload_index = 0);
  // Puts the items back (only the first into a folder). On success the
  // journal is discarded; on a failure everything goes back as it was.
  static DWORD Undo(QuarantineJournal* j, const char16_t* folder);
  static void MarkDiscarded(QuarantineJournal* j);
  // Frees j: the backups and the journal file go when it is discarded, the
  // journal file also when it has no record.
  static void Close(QuarantineJournal* j);
  static DWORD GetInfo(QuarantineJournal* j, std::u16string* name, int64_t* created,
                       uint64_t* size);
  using RecordCallback = bool (*)(const QuarantineImage& image, void* context);
  static DWORD ForEachRecord(QuarantineJournal* j, RecordCallback callback, void* context);
  static DWORD GetGuid(QuarantineJournal* j, GUID* out);
  // The SID text of the user the journal was made for; ERROR_FILE_NOT_FOUND
  // when it remembers none.
  static DWORD GetUser(QuarantineJournal* j, std::u16string* sid);

  const std::u16string& journal_path() const { return path_; }
  size_t record_count() const { return records_.size(); }
  QuarantineRecord* record(size_t i) const { return records_[i].get(); }

 private:
  QuarantineJournal() = default;
  DWORD NewImage(uint32_t kind, uint32_t options, std::u16string_view path,
                 QuarantineImage* image) const;
  DWORD WriteImage(size_t index, const QuarantineImage& image);
  // Cuts the journal back to its first index records.
  DWORD DropTail(size_t index);
  DWORD UndoRecord(QuarantineRecord* r, QuarantineJournal* undo, const char16_t* folder);
  void Rollback(const std::vector<QuarantineRecord*>& undone, QuarantineJournal* undo,
                bool* undo_kept);

  GUID guid_{};
  std::u16string guid_text_;
  HANDLE token_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  int64_t created_ = 0;  // ms since 1970
  std::u16string name_;
  std::u16string path_;
  std::vector<std::unique_ptr<QuarantineRecord>> records_;
  bool undo_ = false;
  bool discarded_ = false;
};

// Every journal of the folder ("{*}.Q" with a GUID between the braces); a
// false answer ends the listing.
using JournalCallback = bool (*)(const GUID& guid, void* context);
DWORD EnumerateQuarantineJournals(JournalCallback callback, void* context);
