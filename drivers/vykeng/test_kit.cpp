#include "drivers/vykeng/test_kit.h"

#include <cstring>
#include <stdexcept>

#include "drivers/vykeng/set_folder.h"

namespace vyk::vykeng {

using namespace vyk::drivers;

namespace {
struct TestSet {
  SetDescription description;
};
constexpr ULONG kTestTypeCode = 7;
}  // namespace

void TestKit::Initialise(const EngineRuntime& rt, const MemoryObjectTable& objects) {
  initialised = true;
  memory_table_size = objects.size;
  runtime = &rt;
}

void TestKit::CleanUp() { initialised = false; }

int TestKit::Describe(const DefinitionLocation& where, uint8_t description[kDescriptionSize]) {
  SetFolder folder;
  SetDescription d;
  if (!NT_SUCCESS(folder.Open(where)) || !ReadDescription(folder.host_path(), &d)) return 1;
  std::memcpy(description, &d.version, 8);
  std::memcpy(description + 8, &d.date, 4);
  return 0;
}

void* TestKit::Load(const DefinitionLocation& where, int, int* status) {
  SetFolder folder;
  auto* set = new TestSet;
  if (!NT_SUCCESS(folder.Open(where)) || !ReadDescription(folder.host_path(), &set->description)) {
    delete set;
    *status = 1;
    return nullptr;
  }
  ++loads;
  *status = 0;
  return set;
}

int TestKit::Check(void*) { return fail_check ? 1 : 0; }
void TestKit::Unload(void*) {}
void TestKit::Release(void* set) {
  ++releases;
  delete static_cast<TestSet*>(set);
}

int TestKit::Scan(ScanRequest* request, const char16_t*, const EngineHelpers* helpers, void*,
                  const ScanOptions*) {
  ++scans;
  std::vector<void*> blocks;
  for (int i = 0; i < blocks_per_scan; ++i)
    if (void* b = runtime->Allocate(64 + static_cast<size_t>(i))) blocks.push_back(b);
  for (size_t i = static_cast<size_t>(blocks_kept); i < blocks.size(); ++i)
    runtime->Release(blocks[i]);
  if (in_scan) in_scan();
  if (throw_in_scan) throw std::runtime_error("test engine fault");
  if (names_type && !helpers->ShouldScanObject(request, nullptr, kTestTypeCode)) return answer;
  ULONG64 size = 0;
  if (helpers->GetSize(request, &size) != 0) return ENGINE_FAILED;
  std::string content(size, '\0');
  if (size && helpers->ReadBuffer(request, 0, content.data(), static_cast<ULONG>(size)) != 0)
    return ENGINE_FAILED;
  for (const Rule& r : rules) {
    if (content.find(r.pattern) == std::string::npos) continue;
    helpers->ReportDetection(request, r.object.empty() ? nullptr : r.object.c_str(), r.kind,
                             r.name.c_str(), 0, r.accuracy);
    break;
  }
  return answer;
}

}  // namespace vyk::vykeng
