// Input: one byte choosing the target, then its bytes.
//   0: a record of the core monitoring driver's event channel, through the
//      whole event handling: decoding, the rule walk and the documents of
//      the messages it would post, the behaviour event queue.
//   1: a policy blob, read for its revision metadata.
// The input is copied into a block of its exact size, so that any read
// past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/applog.h"
#include "service/frame/core/command_data.h"
#include "service/monitoring/monitoring_events.h"
#include "service/monitoring/policy_metadata.h"

namespace {

class Host : public EventHost {
 public:
  void OnDriverRequestAnswer(uint64_t) override {}
  void CallThreadCallback(uint32_t tid, AVDetectReport* report) override {
    if (tid % 3 == 0) report->quick_scan = true;
  }

  bool GetScanContext(uint32_t tid, ScanDescriptor* out) override {
    if (tid % 2) return false;
    *out = ScanDescriptor{3, 2, 1, 0, false};
    return true;
  }
  int32_t GetProtectionLevel() override { return 2; }
  int64_t StartTime() override { return 1; }
  bool PostCommand(int32_t, CommandData* record) override {
    if (record) FreeCommandData(record);
    return true;
  }
  std::pair<std::u16string, std::u16string> FindMountedSnapshot(
      const std::u16string& path) override {
    if (!path.empty() && path[0] == u'S') return {u"p", u"s"};
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (applog_set_level(-1), true);
  (void)quiet;
  if (size < 1) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1 ? size - 1 : 1]);
  std::memcpy(copy.get(), data + 1, size - 1);
  if (data[0] % 2 == 0) {
    static Host host;
    static MonitoringEvents events(host);
    events.OnRecord(copy.get(), static_cast<uint32_t>(size - 1));
    events.queue().Take(EventQueue::kLimit);
  } else {
    int32_t revision = 0;
    std::vector<int32_t> delayed;
    GetRevisionMetadata(copy.get(), size - 1, &revision, &delayed);
  }
  return 0;
}
