// The scan engine in this test program's kernel runtime: the core
// monitoring stand-in loaded beside it (its allocator, its thread
// settings), the file monitor's helpers, files scanned from memory, and
// definition sets made at test time (a random 32-byte content signature,
// the MD5 of a generated sample as a hash signature, the description).
#pragma once
#include <map>
#include <string>

#include "drivers/common/engine.h"
#include "drivers/vykeng/kit.h"
#include "tests/drivers/modules_fixture.h"

namespace vyk::vykeng::test {

// A file the scan reads from memory; its reads fail when told.
struct MemoryFile {
  std::string data;
  bool reads_fail = false;
  uint64_t size = 0;  // nonzero: the size answered (reads past the data give zeros)
  int reads = 0;
};
extern const drivers::FileAccessOps kMemoryFileOps;

drivers::ScanOptions OptionsOfWord(ULONG word);

class EngineTest : public vyk::test::ModulesTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  drivers::EngineInterface* engine();
  // Init with this kit (null: libclamav); false when Init failed.
  bool Init(EngineKit* kit = nullptr);
  void Shutdown();

  // A set folder "NAME" with these files; the description unless version is 0.
  std::string MakeSet(const std::string& name, const std::map<std::string, std::string>& files,
                      uint64_t version, uint32_t date = 20261216);
  // Our own set: the content signature and the hash signature.
  std::string StandardSet(const std::string& name, uint64_t version);
  NTSTATUS Load(const std::string& folder);

  struct Result {
    LONG status;  // what the scan step answered
    drivers::VerdictRecord verdict;
    LONG type_code;
    std::string name() const;
    std::string object() const;
  };
  // The scan step over the file, with the options of word.
  Result Scan(MemoryFile& file, ULONG word = drivers::kDefaultOptionWord, bool type_only = false);
  Result Scan(const std::string& content, ULONG word = drivers::kDefaultOptionWord);
  // make_samples.py's samples, by file name.
  std::string Sample(const std::string& name);

  // Blocks of a pool tag still allocated.
  size_t Blocks(ULONG tag);

  std::string pattern_;      // the content signature's bytes
  std::string hash_sample_;  // the file the hash signature names
  std::string samples_;      // folder of make_samples.py's output
  drivers::EngineHelpers helpers_{};
  bool initialised_ = false;
};

}  // namespace vyk::vykeng::test
