// Definition set folders: where a location points, and the set's
// description file. A location names the folder by its NT path
// ("\??\C:\...", "\Device\HarddiskVolume1\..."), its DOS path ("C:\...") or,
// for the kernel host's own folders, a host path ("/...").
#pragma once
#include <cstdint>
#include <string>

#include "drivers/vykeng/kit.h"

namespace vyk::vykeng {

// The description file of a set: "version N" and "date YYYYMMDD", one a
// line. Its extension is none that libclamav reads.
inline constexpr const char* kDescriptionFile = "description.vyk";

struct SetDescription {
  uint64_t version = 0;
  uint32_t date = 0;
};
// False when the file is missing or has no valid version and date.
bool ReadDescription(const std::string& folder, SetDescription* out);

// An opened set folder: a host path for libraries that open files by path,
// valid while this lives (an NT path is held open through the kernel's file
// routines).
class SetFolder {
 public:
  SetFolder() = default;
  ~SetFolder();
  SetFolder(const SetFolder&) = delete;
  SetFolder& operator=(const SetFolder&) = delete;

  NTSTATUS Open(const DefinitionLocation& where);
  const std::string& host_path() const { return host_; }
  // The location as given, for messages.
  const std::string& shown() const { return shown_; }

 private:
  HANDLE handle_ = nullptr;
  std::string host_;
  std::string shown_;
};

// The kernel host's private folder for the engine's temporary files
// (VYK_KERNEL_TEMP, made at its boot on a memory-backed file system when
// there is one); without one, a private folder of our own (*own set).
std::string PrivateTempFolder(bool* own);

}  // namespace vyk::vykeng
