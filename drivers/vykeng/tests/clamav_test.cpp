// The libclamav kit: our sets, what it finds and how it names it, the
// options, and inputs that must neither crash nor hang it.
#include "drivers/vykeng/detection.h"
#include "drivers/vykeng/engine.h"
#include "drivers/vykeng/tests/engine_fixture.h"

namespace vyk::vykeng::test {
namespace {

using namespace vyk::drivers;

TEST(DetectionNames, KindAndAccuracyFromTheName) {
  struct Case {
    std::string name;
    bool hash;
    unsigned kind;
    int accuracy;
    std::string shown;
  };
  for (const Case& c :
       {Case{"Vyk.Trojan.OwnPattern-1.UNOFFICIAL", false, 2, 2, "Vyk.Trojan.OwnPattern-1"},
        Case{"Vyk.Virus.HashSample-1", true, 3, 3, "Vyk.Virus.HashSample-1"},
        Case{"Vyk.Risk.X", false, 10, 2, "Vyk.Risk.X"},
        Case{"Vyk.Packer.UPX-9", false, 26, 2, "Vyk.Packer.UPX-9"},
        Case{"Vyk.Adware.A", true, 16, 3, "Vyk.Adware.A"},
        Case{"Vyk.Nonsense.A", false, 2, 2, "Vyk.Nonsense.A"},
        Case{"Vyk.Trojan", false, 2, 2, "Vyk.Trojan"},
        Case{"Heuristics.Broken.Executable", false, 10, 0, "Heuristics.Broken.Executable"},
        Case{"Heuristics.Encrypted.Zip", true, 10, 0, "Heuristics.Encrypted.Zip"},
        Case{"Other.Name", false, 2, 2, "Other.Name"}}) {
    const Detection d = Classify(c.name, c.hash);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.accuracy, c.accuracy) << c.name;
    EXPECT_EQ(d.name, c.shown) << c.name;
  }
  EXPECT_EQ(CategoryOfKind(2), "Trojan");
  EXPECT_EQ(CategoryOfKind(26), "Packer");
  EXPECT_EQ(CategoryOfKind(27), "");
  for (unsigned k = 2; k <= 26; ++k)
    EXPECT_EQ(Classify("Vyk." + std::string(CategoryOfKind(k)) + ".N", false).kind, k);
}

class ClamavTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Init());
    ASSERT_EQ(Load(StandardSet("v1", 1)), STATUS_SUCCESS) << log();
  }
};

TEST_F(ClamavTest, WhatOurSetFinds) {
  struct Case {
    std::string sample;  // make_samples.py's, or the hash sample
    ULONG word;
    LONG status;
    ULONG kind;
    LONG accuracy;
    std::string name, object;
  };
  const std::string own = "Vyk.Trojan.OwnPattern-1";
  for (const Case& c : {Case{"pattern.bin", 294, VERDICT_DETECTED, 2, 2, own, ""},
                        Case{"clean.bin", 294, VERDICT_CLEAN, 1, -1, "", ""},
                        Case{"hash", 294, VERDICT_DETECTED, 3, 3, "Vyk.Virus.HashSample-1", ""},
                        Case{"zipzip.zip", 294, VERDICT_DETECTED_OBJECT, 2, 2, own, "evil.bin"},
                        Case{"stream.pdf", 440, VERDICT_DETECTED, 2, 2, own, ""},
                        Case{"stream.pdf", 294, VERDICT_CLEAN, 1, -1, "", ""},
                        // Archives are not opened below the middle level.
                        Case{"zipzip.zip", 164 & ~0x70u, VERDICT_CLEAN, 1, -1, "", ""}}) {
    const std::string content = c.sample == "hash" ? hash_sample_ : Sample(c.sample);
    ASSERT_FALSE(content.empty()) << c.sample;
    Result r = Scan(content, c.word);
    EXPECT_EQ(r.status, STATUS_SUCCESS) << c.sample;
    EXPECT_EQ(r.verdict.status, c.status) << c.sample << " " << c.word;
    EXPECT_EQ(r.verdict.kind, c.kind) << c.sample << " " << c.word;
    EXPECT_EQ(r.verdict.accuracy, c.accuracy) << c.sample << " " << c.word;
    EXPECT_EQ(r.name(), c.name) << c.sample;
    EXPECT_EQ(r.object(), c.object) << c.sample;
    EXPECT_NE(r.type_code, -1) << c.sample;
    EXPECT_EQ(r.verdict.generation, 1u);
  }
}

TEST_F(ClamavTest, TypeOnlyScansStopAtTheType) {
  MemoryFile zip{Sample("zipzip.zip")};
  Result r = Scan(zip, 294, true);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.type_code, 20);
  MemoryFile pdf{Sample("stream.pdf")};
  EXPECT_EQ(Scan(pdf, 294, true).type_code, 34);
}

TEST_F(ClamavTest, AFailedReadGivesStatus3) {
  MemoryFile f{Sample("pattern.bin")};
  f.reads_fail = true;
  Result r = Scan(f);
  EXPECT_EQ(r.verdict.status, VERDICT_READ_FAILED);
  EXPECT_EQ(r.type_code, -1);
  f.reads_fail = false;
  EXPECT_EQ(Scan(f).verdict.status, VERDICT_DETECTED);
}

TEST_F(ClamavTest, BadInputsNeitherCrashNorHang) {
  for (const char* sample : {"truncated.zip", "truncated.exe", "nested17.zip", "nested30.zip"})
    for (ULONG word : {294u, 440u, 5561u, 7753u}) {
      Result r = Scan(Sample(sample), word);
      EXPECT_EQ(r.status, STATUS_SUCCESS) << sample << " " << word;
      EXPECT_NE(r.verdict.status, VERDICT_READ_FAILED) << sample;
    }
  // The pattern 17 zips down is past the nesting limit: not found, no fault.
  EXPECT_EQ(Scan(Sample("nested30.zip"), 294).verdict.status, VERDICT_CLEAN);
}

TEST_F(ClamavTest, AFileAboveTheSizeLimitIsNotScanned) {
  MemoryFile huge{Sample("pattern.bin")};
  huge.size = 5ull << 30;
  Result r = Scan(huge);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.verdict.status, VERDICT_CLEAN);
  EXPECT_EQ(r.type_code, kTypeScanned);
  EXPECT_EQ(huge.reads, 0);
  EXPECT_NE(read_log("trace.txt").find("above the engine's size limit"), std::string::npos);
}

TEST_F(ClamavTest, SetsThatFailToLoad) {
  // A malformed signature file: no set, the log names the file and why.
  const std::string bad = MakeSet("bad", {{"bad.ndb", "this is no signature\n"}}, 2);
  EXPECT_EQ(Load(bad), STATUS_UNSUCCESSFUL);
  EXPECT_NE(log().find("bad.ndb"), std::string::npos) << log();
  EXPECT_NE(log().find("Malformed database"), std::string::npos) << log();
  EXPECT_EQ(Scan(Sample("pattern.bin")).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(engine()->GetGeneration(), 2u);
  // The next good set detects again.
  EXPECT_EQ(Load(StandardSet("v3", 3)), STATUS_SUCCESS);
  EXPECT_EQ(Scan(Sample("pattern.bin")).verdict.status, VERDICT_DETECTED);
  // Without a description: refused, and the loaded set keeps detecting.
  EXPECT_EQ(Load(MakeSet("nodesc", {{"x.ndb", "Vyk.Trojan.X-1:0:*:41424344454647\n"}}, 0)),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Scan(Sample("pattern.bin")).verdict.status, VERDICT_DETECTED);
  EXPECT_EQ(engine()->GetGeneration(), 3u);
}

TEST_F(ClamavTest, ANewVersionAddingThePatternDetectsWhatTheOldOneDidNot) {
  EXPECT_EQ(Load(MakeSet("empty",
                         {{"other.ndb", "Vyk.Virus.Other-1:0:*:0102030405060708090a0b0c\n"}}, 5)),
            STATUS_SUCCESS);
  EXPECT_EQ(Scan(Sample("pattern.bin")).verdict.status, VERDICT_CLEAN);
  EXPECT_EQ(Load(StandardSet("v6", 6)), STATUS_SUCCESS);
  Result r = Scan(Sample("pattern.bin"));
  EXPECT_EQ(r.verdict.status, VERDICT_DETECTED);
  EXPECT_EQ(r.verdict.generation, 3u);
}

}  // namespace
}  // namespace vyk::vykeng::test
