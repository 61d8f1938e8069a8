// A test engine behind the kit's interface, for what libclamav cannot be
// made to do on purpose: answer 207, throw, leave its memory behind, be
// held inside a scan, or count its scans and loads exactly. Its sets are
// folders with the description file only; what it finds is set here.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/vykeng/kit.h"

namespace vyk::vykeng {

class TestKit final : public EngineKit {
 public:
  struct Rule {
    std::string pattern;  // bytes the file holds
    std::string name;     // detection name
    std::string object;   // detected object; empty: none
    unsigned kind = 2;
    int accuracy = 2;
  };

  // Set before the scans that use them.
  std::vector<Rule> rules;
  int answer = 0;  // what Scan answers after a scan that read the file
  bool throw_in_scan = false;
  int blocks_per_scan = 0;  // taken through the runtime during each scan...
  int blocks_kept = 0;      // ...and this many of them never given back
  bool fail_check = false;
  bool names_type = true;         // false: the kit never tells the file's type
  std::function<void()> in_scan;  // runs inside every scan (a test holds it there)

  std::atomic<int> scans{0};
  std::atomic<int> loads{0};
  std::atomic<int> releases{0};
  bool initialised = false;
  ULONG memory_table_size = 0;
  const EngineRuntime* runtime = nullptr;

  void Initialise(const EngineRuntime& runtime, const MemoryObjectTable& objects) override;
  void CleanUp() override;
  int Describe(const DefinitionLocation& where, uint8_t description[kDescriptionSize]) override;
  void* Load(const DefinitionLocation& where, int one, int* status) override;
  int Check(void* set) override;
  void Unload(void* set) override;
  void Release(void* set) override;
  int Scan(drivers::ScanRequest* request, const char16_t* base_name,
           const drivers::EngineHelpers* helpers, void* set,
           const drivers::ScanOptions* options) override;
};

}  // namespace vyk::vykeng
