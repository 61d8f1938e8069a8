// The file monitor loaded into this test program's kernel runtime beside the
// core monitoring stand-in, over a replayed volume whose files are in a host
// folder; what the stand-in judged and what it asked of the provider.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drivers/common/monitor.h"
#include "platform/kernel/flt/replayer.h"
#include "tests/drivers/modules_fixture.h"

namespace vyk::test {

constexpr char16_t kVolume[] = u"\\Device\\HarddiskVolume7";

class FileMonitorTest : public ModulesTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads vykmonf.so (its status; the mask of every class is then on).
  NTSTATUS load_monitor();
  void unload_monitor();
  flt::Replayer& replayer() { return *replayer_; }
  flt::VolumeSpec volume_spec() const;

  // The judged reports since the last call: "class 0x10 name N answer A".
  std::vector<std::string> reports();
  // Writes a host file of the volume.
  void write_file(const std::string& name, const std::string& data);
  bool exists(const std::string& name) const;

  struct Record {
    bool found = false;
    ULONG flags = 0;
    ULONG64 mask = 0;
    UCHAR modified = 0;
  };
  Record record(const std::u16string& upcased_name);
  void counts(ULONG* files, ULONG* streams, ULONG* volumes);
  drivers::MonitorProvider* provider();

  static flt::ReplayStep open_step(const std::string& open, const std::u16string& name,
                                   ULONG disposition = FILE_OPEN,
                                   ACCESS_MASK access = FILE_GENERIC_READ, ULONG options = 0);
  static flt::ReplayStep step(flt::ReplayStep::Kind kind, const std::string& open);

  std::filesystem::path folder_;
  std::unique_ptr<flt::FilterManager> manager_;
  std::unique_ptr<flt::Replayer> replayer_;
  size_t judged_seen_ = 0;
  bool loaded_ = false;
  PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace vyk::test
