// The operation replayer of in-process tests: scripts of file operations on
// a mounted volume of the filter manager (its files in a host folder), each
// run through the filters in a chosen thread, process and IRQL and then
// carried out on the host file, with the status each ended with.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/flt/frame.h"

namespace vyk::flt {

struct ReplayStep {
  enum Kind {
    Create,
    Write,
    SetInformation,
    FileSystemControl,
    DeviceControl,
    Cleanup,
    Close,
    SectionSync
  };
  Kind kind = Create;
  std::string open;  // the script's name of the open the step works on

  // Create
  std::u16string name;  // below the volume: "\dir\a.txt"
  ACCESS_MASK access = FILE_GENERIC_READ;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool filter_contexts = true;  // the file's header says it supports filter contexts

  // Write
  int64_t offset = 0;
  std::vector<uint8_t> data;

  // SetInformation: the class and its buffer as a caller passes it
  // (rename_information() makes a rename's or a link's)
  FILE_INFORMATION_CLASS info_class = FileBasicInformation;
  std::vector<uint8_t> info;

  // FileSystemControl, DeviceControl
  ULONG code = 0;
  UCHAR minor = IRP_MN_USER_FS_REQUEST;

  // SectionSync
  FS_FILTER_SECTION_SYNC_TYPE sync_type = SyncTypeCreateSection;
  ULONG page_protection = PAGE_EXECUTE;

  // Who makes it; a pid of 0 takes the replayer's caller.
  Caller caller;
};

class Replayer {
 public:
  Replayer(FilterManager& manager, std::u16string device, std::filesystem::path folder);
  // Closes the opens a script left.
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // The steps in order; the status each ended with. A step on an open
  // that is not there ends with STATUS_INVALID_HANDLE.
  std::vector<NTSTATUS> run(const std::vector<ReplayStep>& steps);
  NTSTATUS run(const ReplayStep& step) { return run(std::vector<ReplayStep>{step})[0]; }

  // The file object of an open, or null.
  PFILE_OBJECT file(const std::string& open) const;

  // FILE_RENAME_INFORMATION (and FILE_LINK_INFORMATION) for target: an
  // absolute name or one in the file's folder.
  static std::vector<uint8_t> rename_information(const std::u16string& target, bool replace);

  Caller caller;  // the default: this process, tid 0, PASSIVE_LEVEL, user mode

 private:
  NTSTATUS step(const ReplayStep& s);
  std::string host_of(std::u16string_view rest) const;

  FilterManager& manager_;
  std::u16string device_;
  std::filesystem::path folder_;
  std::map<std::string, PFILE_OBJECT> opens_;
};

}  // namespace vyk::flt
