// The restore provider's view of the machine's shadow copies: the command
// line, the volumes and their copies found through the object namespace, the
// System Restore metadata inside each copy, and the records it prints.
//
// Records are comma-separated fields (a field holding a comma or a double
// quote is quoted, its quotes doubled; a line break inside a field is written
// as a blank, since readers take one record a line), a CR LF before every
// record but the first. All functions may be called from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vss {

// Exit codes (Win32 errors).
inline constexpr int kInvalidParameter = 87;
inline constexpr int kNotImplemented = 120;
inline constexpr int kCancelled = 1223;
inline constexpr int kInternalError = 1359;
inline constexpr int kBadCommandLine = 1639;

inline constexpr uint32_t kNoSequence = 0xFFFFFFFFu;
inline constexpr uint32_t kUndoPoint = 6;

// Message ids of the provider's table.
inline constexpr uint32_t kMsgCaption = 1, kMsgInvalidSnapshot = 2, kMsgConfirm = 4, kMsgTime = 7,
                          kMsgDescription = 11, kMsgRestartWarning = 16, kMsgInstall = 22,
                          kMsgUninstall = 29, kMsgUndo = 37, kMsgSystem = 46, kMsgManual = 56;

inline constexpr char kProgramName[] = "Karvesto Volume Shadow Copy Provider";
inline constexpr char kVersion[] = "3.0.74";
inline constexpr char kOwner[] = "Copyright (C) Karvesto Software Ltd";
inline constexpr char kInternalUse[] = "The tool is for internal use only.";

// One shadow copy of one volume.
struct ShadowCopyRecord {
  std::u16string volume_root;      // "\\?\C:\"
  std::u16string volume_device;    // "\DEVICE\HARDDISKVOLUME1"
  std::u16string snapshot_path;    // "\\?\HarddiskVolumeShadowCopy3"
  std::u16string snapshot_device;  // "\DEVICE\HARDDISKVOLUMESHADOWCOPY3"
  std::u16string display_id;       // the snapshot path when there is no metadata
  uint32_t sequence = kNoSequence;
  uint64_t created = 0;  // FILETIME
  uint32_t type = 0;
  std::u16string description;  // with its type text
  std::u16string volume_name;  // the metadata's volume, when it still exists
};

// The System Restore metadata file of a copy, as it reads.
struct RestorePointMetadata {
  uint32_t sequence = 0;
  uint64_t created = 0;
  uint32_t type = 0;
  std::u16string description;
  std::u16string volume_name;  // as stored ("\\?\Volume{...}\")
};

// nullopt when the file does not follow the layout (the common header, the
// object buffer's length, the four strings and the volume name).
std::optional<RestorePointMetadata> ParseRestorePointMetadata(std::span<const uint8_t> file);

// The type's text in the language (empty for types without one).
std::u16string TypeText(uint32_t type, uint32_t language);

// "/X" or "/X argument", one letter of QFRMLKS in either case.
struct CommandLine {
  char letter = 0;  // upper case
  std::u16string argument;
};
// nullopt for anything else (arguments without the program's name).
std::optional<CommandLine> ParseCommandLine(const std::vector<std::u16string>& args);

// Resolves a symbolic link of the object namespace: its target in upper
// case; nullopt when it is none.
using LinkResolver = std::function<std::optional<std::u16string>(const std::u16string& name)>;
std::optional<std::u16string> ResolveSymbolicLink(const std::u16string& name);

// The copies of the fixed volumes (with a query path, of its volume only),
// in discovery order; copies whose link, metadata folder or metadata file
// fails are left out.
std::vector<ShadowCopyRecord> DiscoverShadowCopies(
    const std::u16string* query_path, uint32_t language,
    const LinkResolver& resolve = ResolveSymbolicLink);

// One field as written (UTF-8, blanks for line breaks, quoted as needed).
std::string FormatField(const std::u16string& field);

// The records of a switch. query_path: the /Q argument in upper case;
// restore_points: the System Restore sequence numbers (/F); exists: whether
// a path can be read (/Q).
std::string QueryFileRecords(const std::vector<ShadowCopyRecord>& copies,
                             const std::u16string& query_path,
                             const std::function<bool(const std::u16string&)>& exists);
std::string RestorePointRecords(const std::vector<ShadowCopyRecord>& copies,
                                const std::vector<uint32_t>& restore_points);
std::string UndoPointRecords(const std::vector<ShadowCopyRecord>& copies);
std::string MountRecords(const std::vector<ShadowCopyRecord>& copies,
                         const std::u16string& snapshot_id);

}  // namespace vss
