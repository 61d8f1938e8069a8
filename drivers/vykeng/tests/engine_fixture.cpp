#include "drivers/vykeng/tests/engine_fixture.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>

#include "drivers/common/monitor.h"
#include "drivers/vykeng/engine.h"
#include "drivers/vykmonf/engine_host.h"
#include "platform/base/utf.h"
#include "tests/support/run.h"

namespace vyk::vykeng::test {

using namespace vyk::drivers;

namespace {

NTSTATUS read_memory(PVOID context, ULONG64 offset, PVOID buffer, ULONG length) {
  auto* f = static_cast<MemoryFile*>(context);
  ++f->reads;
  if (f->reads_fail) return STATUS_IO_DEVICE_ERROR;
  std::memset(buffer, 0, length);
  if (offset > f->data.size()) return STATUS_SUCCESS;
  const size_t n = std::min<size_t>(length, f->data.size() - offset);
  std::memcpy(buffer, f->data.data() + offset, n);
  return STATUS_SUCCESS;
}
NTSTATUS not_implemented(PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS size_of(PVOID context, ULONG64* size) {
  auto* f = static_cast<MemoryFile*>(context);
  *size = f->size ? f->size : f->data.size();
  return STATUS_SUCCESS;
}

std::string hex_of(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string md5_hex(const std::string& data) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return hex_of(std::string(reinterpret_cast<char*>(md), 16));
}

std::string narrow(const UNICODE_STRING& s) {
  std::string out;
  for (size_t i = 0; i < s.Length / 2u; ++i) out += static_cast<char>(s.Buffer[i]);
  return out;
}

}  // namespace

const FileAccessOps kMemoryFileOps = {read_memory, not_implemented, size_of, not_implemented,
                                      not_implemented};

ScanOptions OptionsOfWord(ULONG w) {
  ScanOptions o{};
  o.size = sizeof o;
  o.version = kScanOptionsVersion;
  o.one = 1;
  o.b = (w >> 1) & 7;
  o.c = (w >> 4) & 7;
  o.d = (w >> 7) & 7;
  o.e = (w >> 10) & 0x7F;
  return o;
}

void EngineTest::SetUp() {
  ModulesTest::SetUp();
  ASSERT_FALSE(HasFatalFailure());
  const auto* exports =
      static_cast<const VYK_EXPORT_TABLE*>(rt().module_symbol(u"vykmon", "VykExportTable"));
  ASSERT_NE(exports, nullptr);
  for (ULONG i = 0; i < exports->Count; ++i) {
    const VYK_EXPORT& e = exports->Entries[i];
    switch (e.Ordinal) {
      case MON_ORDINAL_REGISTER_PROVIDER:
        MON_RegisterProvider = reinterpret_cast<MON_RegisterProvider_t*>(e.Address);
        break;
      case MON_ORDINAL_REPORT_EVENT:
        MON_ReportEvent = reinterpret_cast<MON_ReportEvent_t*>(e.Address);
        break;
      case MON_ORDINAL_ALLOCATE:
        MON_Allocate = reinterpret_cast<MON_Allocate_t*>(e.Address);
        break;
      case MON_ORDINAL_RELEASE:
        MON_Release = reinterpret_cast<MON_Release_t*>(e.Address);
        break;
      case MON_ORDINAL_TEARDOWN:
        MON_Teardown = reinterpret_cast<MON_Teardown_t*>(e.Address);
        break;
      case MON_ORDINAL_GET_THREAD_SETTINGS:
        MON_GetThreadSettings = reinterpret_cast<MON_GetThreadSettings_t*>(e.Address);
        break;
    }
  }
  vykmonf::FillEngineHelpers(&helpers_);
  pattern_ = vyk::test::random_bytes(
      32, static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) + 7);
  hash_sample_ = "hash sample " + vyk::test::random_bytes(200, 11);
  samples_ = dir_->str("samples");
  std::string out;
  ASSERT_EQ(vyk::test::sh("python3 " VYK_SOURCE_DIR_PATH "/drivers/vykeng/tests/make_samples.py " +
                              samples_ + " " + hex_of(pattern_),
                          &out),
            0)
      << out;
}

void EngineTest::TearDown() {
  Shutdown();
  SetEngineKit(nullptr);
  ModulesTest::TearDown();
}

EngineInterface* EngineTest::engine() { return Interface(); }

bool EngineTest::Init(EngineKit* kit) {
  SetEngineKit(kit);
  initialised_ = engine()->Init(&helpers_);
  return initialised_;
}

void EngineTest::Shutdown() {
  if (initialised_) engine()->Shutdown();
  initialised_ = false;
}

std::string EngineTest::MakeSet(const std::string& name,
                                const std::map<std::string, std::string>& files, uint64_t version,
                                uint32_t date) {
  const std::filesystem::path folder = dir_->path() / "sets" / name;
  std::filesystem::create_directories(folder);
  for (const auto& [file, content] : files) vyk::test::write_all(folder / file, content);
  if (version)
    vyk::test::write_all(folder / "description.vyk", "version " + std::to_string(version) +
                                                         "\ndate " + std::to_string(date) + "\n");
  return folder.string();
}

std::string EngineTest::StandardSet(const std::string& name, uint64_t version) {
  return MakeSet(name,
                 {{"own.ndb", "Vyk.Trojan.OwnPattern-1:0:*:" + hex_of(pattern_) + "\n"},
                  {"own.hdb", md5_hex(hash_sample_) + ":" + std::to_string(hash_sample_.size()) +
                                  ":Vyk.Virus.HashSample-1\n"}},
                 version);
}

NTSTATUS EngineTest::Load(const std::string& folder) {
  const std::u16string path = vyk::u16(folder);
  return engine()->LoadDefinitions(const_cast<char16_t*>(path.c_str()), 0);
}

std::string EngineTest::Result::name() const { return narrow(verdict.detection_name); }
std::string EngineTest::Result::object() const { return narrow(verdict.detected_object); }

EngineTest::Result EngineTest::Scan(MemoryFile& file, ULONG word, bool type_only) {
  Result r{};
  ScanOptions o = OptionsOfWord(word);
  r.status = vykmonf::ScanStep(engine(), &kMemoryFileOps, &file, type_only ? nullptr : &r.verdict,
                               &r.type_code, u"SAMPLE.BIN", &o);
  vykmonf::RepointVerdict(&r.verdict);
  return r;
}

EngineTest::Result EngineTest::Scan(const std::string& content, ULONG word) {
  MemoryFile f{content};
  return Scan(f, word);
}

std::string EngineTest::Sample(const std::string& name) {
  return vyk::test::read_all(std::filesystem::path(samples_) / name);
}

size_t EngineTest::Blocks(ULONG tag) {
  size_t n = 0;
  for (const auto& b : rt().pool_blocks())
    if (b.tag == tag) ++n;
  return n;
}

}  // namespace vyk::vykeng::test
