// The machine's shadow copies, made the way the system's copy service
// leaves them for its readers (a stand-in: these are copies of files, not
// block-level copy-on-write snapshots):
//
// - the volume's files (or named folders of it) copied into a read-only
//   folder, VYK_ROOT/shadow/<n>, closed to every user but root;
// - the store file "System Volume Information\{GUID}{GUID}" on the live
//   volume, whose first GUID is the copy's id;
// - in the drive table: the folder of "\Device\HarddiskVolumeShadowCopy<n>",
//   the DOS name "HarddiskVolumeShadowCopy<n>" and the object link
//   "\Device\HarddiskVolumeShadowCopy{GUID}" to that device;
// - for a copy that belongs to a System Restore point, the point's record
//   "System Volume Information\SPP\snapshot-<n>" inside the copy (an NDR
//   type-serialized record, version 1) and the point in the System Restore
//   stand-in (platform/win/wmi.h). A point spanning several volumes has one
//   copy per volume and one sequence number.
//
// What each copy is lives in VYK_ROOT/shadow/<n>.copy (written whole and
// renamed into place). Root only: the calls fail with ERROR_ACCESS_DENIED
// for other users.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace vyk::shadow {

struct RestorePointRecord {
  uint32_t sequence = 0;
  uint64_t created = 0;  // FILETIME
  uint32_t type = 0;
  std::u16string description;
  std::u16string volume_name;  // "\\?\Volume{GUID}\"
};

// The record as the copy service writes it: the NDR common and private
// headers, the fields and the conformant varying strings (description,
// three more, the volume name). leading: bytes of zeros before it.
std::vector<uint8_t> encode_restore_point(const RestorePointRecord& r, size_t leading = 0);

struct Copy {
  int number = 0;
  char16_t letter = 0;
  std::u16string volume_device;  // "\Device\HarddiskVolume1"
  std::string id;                // "{GUID}"
  std::string store_file;        // "{GUID}{GUID}"
  uint64_t store_created = 0;    // the store file's creation time, as listings give it
  std::string folder;            // VYK_ROOT/shadow/<n>
  std::optional<RestorePointRecord> point;
  bool volume_name_valid = false;  // the point's volume name names a link of the system
};

struct CreateOptions {
  std::vector<char16_t> letters;                // one copy each
  std::vector<std::u16string> folders;          // below the root; empty: all of it
  std::optional<std::u16string> restore_point;  // its description
  uint32_t type = 0;
  std::optional<uint32_t> sequence;  // default: the next free number
  bool volume_name = false;          // write the volume's GUID name (and its link)
  std::optional<uint64_t> created;   // the point's time; default: now
};

// Win32 codes; *error says what failed.
DWORD create_copies(const CreateOptions& options, std::vector<Copy>* made, std::string* error);
DWORD delete_copy(int number, std::string* error);
std::vector<Copy> list_copies();
// One JSON object a line, for scripts.
std::string list_json(const std::vector<Copy>& copies);

}  // namespace vyk::shadow
