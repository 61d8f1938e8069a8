// The small path and drive functions of the full scan: the drive lists,
// the drive list text of the options, the extension pattern, splitting and
// replacing texts, and the files a scan skips as held by the system.
#pragma once
#include <string>
#include <vector>

// Fixed drives, and removable, remote, CD-ROM and RAM-disk drives, as "X:"
// texts in letter order; other drive types are in neither.
class DriveLists {
 public:
  DriveLists();
  const std::vector<std::u16string>& fixedDrives() const { return fixed_; }
  const std::vector<std::u16string>& otherDrives() const { return other_; }

 private:
  std::vector<std::u16string> fixed_, other_;
};

// "(C: "System", D:)"; empty for no drives.
std::u16string formatDriveList(const std::vector<std::u16string>& drives);
// (\.exe|\.dll)$ for .exe and .dll; entries not beginning with "." are left
// out; empty for an empty list.
std::u16string extensionsPattern(const std::vector<std::u16string>& extensions);
std::vector<std::u16string> splitString(const std::u16string& text, const std::u16string& separator, bool keepEmpty);
std::u16string replaceAll(const std::u16string& text, const std::u16string& from, const std::u16string& to);
// Paging and hibernation files, hives and their logs, event logs, the
// extra name, and paths inside the boot configuration or System Volume
// Information, all without regard to case.
bool isProtectedSystemFile(const std::u16string& path, const std::u16string& extraName);
