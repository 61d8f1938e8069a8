// Digests as event attributes over the replayer, against the Python
// reference (digests.py) and images its PE writer makes: content MD5s,
// piece records and single pieces, section group MD5s, and reads that fail.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drivers/vykmonf/tests/fixture.h"

namespace vyk::test {
namespace {

namespace fs = std::filesystem;

using S = flt::ReplayStep;

std::string python(const std::string& args) {
  const std::string cmd = "python3 " + std::string(VYK_SOURCE_DIR_PATH) +
                          "/drivers/vykmonf/tests/digests.py " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The value of an answer in dump asked ("id N type T value V").
std::string answer(const std::string& asked, const std::string& key) {
  const size_t at = asked.rfind(key + " ");
  if (at == std::string::npos) return "(none)";
  const size_t v = asked.find(" value ", at) + 7;
  return asked.substr(v, asked.find('\n', v) - v);
}

class DigestTest : public FileMonitorTest {
 protected:
  void SetUp() override {
    FileMonitorTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  }
  // A file of n bytes, not all alike.
  std::string sized(const std::string& name, uint64_t n) {
    std::ofstream out(folder_ / name, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    for (uint64_t done = 0; done < n;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), n - done));
      block[0] = static_cast<char>(done >> 16);
      out.write(block.data(), static_cast<std::streamsize>(k));
      done += k;
    }
    return (folder_ / name).string();
  }
  // Opens name for reading with the ids asked at its post-create; dump asked.
  std::string ask_open(const std::u16string& name, const std::vector<std::string>& ids) {
    std::vector<std::string> args = {"ask", "0x10", "*"};
    args.insert(args.end(), ids.begin(), ids.end());
    ctl(args);
    EXPECT_EQ(replayer().run({open_step("o", name), step(S::Cleanup, "o"), step(S::Close, "o")})[0],
              STATUS_SUCCESS);
    return ctl({"dump", "asked"});
  }
};

TEST_F(DigestTest, ContentMd5AndPieceRecordsMatchTheReference) {
  struct Case {
    const char* name;
    uint64_t size;
  };
  const Case cases[] = {{"empty", 0},
                        {"one", 1},
                        {"whole", 0x18000},
                        {"parts", 0x18001},
                        {"piece", 0x10000},
                        {"two-pieces", 0x10001},
                        {"mib", 0x100000},
                        {"mib-and-one", 0x100001},
                        {"mib-and-7", 0x100007},
                        {"large", (64u << 20) + 12345}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sized(c.name, c.size);
    const std::string asked =
        ask_open(u"\\" + std::u16string(c.name, c.name + std::strlen(c.name)), {"36", "37"});
    EXPECT_EQ(answer(asked, "id 36"), python("content " + path));
    const std::string reference = python("pieces " + path);
    EXPECT_EQ(answer(asked, "id 37"), reference.substr(0, 640));
  }
}

TEST_F(DigestTest, ASelectorComputesOnePieceAndSeventeenIsRefused) {
  const std::string path = sized("sel", (64u << 20) + 12345);
  const std::string asked =
      ask_open(u"\\sel", {"record:17", "record:1", "record:2", "record:16", "37"});
  const std::string all = python("pieces " + path).substr(0, 640);
  EXPECT_NE(asked.find("record 17 status 0xc0000001 value -"), std::string::npos) << asked;
  auto piece = [](const std::string& record, int i) { return record.substr(i * 40, 40); };
  auto recorded = [&](int selector) {
    const std::string key = "record " + std::to_string(selector) + " status 0x0 value ";
    const size_t at = asked.find(key);
    return at == std::string::npos ? std::string() : asked.substr(at + key.size(), 640);
  };
  EXPECT_EQ(piece(recorded(1), 0), piece(all, 0));
  EXPECT_EQ(piece(recorded(2), 1), piece(all, 1));
  EXPECT_EQ(piece(recorded(16), 15), piece(all, 15));
  EXPECT_EQ(piece(recorded(16), 2), std::string(40, '0'));  // not asked yet
  // Attribute 37 itself (selector 16 still in the body) completes nothing
  // it was not asked for; an open with selector 0 completes the record.
  const std::string full = ask_open(u"\\sel", {"37"});
  EXPECT_EQ(answer(full, "id 37"), all);
}

TEST_F(DigestTest, SectionGroupsOfImagesFromThePythonWriter) {
  struct Case {
    const char* what;
    std::string specs;
    bool image;
  };
  const Case cases[] = {
      {"code, data, read-only data, resources", "code:0x1200 data:0x800 rdata:0x400 rsrc:0x600",
       true},
      {"a 40 KiB section over its first 32 KiB", "code:0xA000 data:0x300", true},
      {"code and resources only", "code:0x900 rsrc:0x200", true},
      {"a section without memory flags", "code:0x300 other:0x300 rdata:0x100", true},
      {"overlapping sections", "code:0x400 overlap:0x100", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (int bits : {32, 64}) {
      SCOPED_TRACE(std::string(c.what) + (bits == 32 ? " PE32" : " PE32+"));
      const std::string name = "img" + std::to_string(n++) + ".exe";
      const std::string want =
          python("pe " + (folder_ / name).string() + " " + std::to_string(bits) + " " + c.specs);
      const std::string asked =
          ask_open(u"\\" + std::u16string(name.begin(), name.end()), {"49", "50", "51", "36"});
      const std::string got =
          answer(asked, "id 49") + " " + answer(asked, "id 50") + " " + answer(asked, "id 51");
      if (c.image) {
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(got, "- - -") << asked;
      }
      EXPECT_EQ(answer(asked, "id 36"), python("content " + (folder_ / name).string()));
    }
  }
  // A truncated image: no section digests, a good content digest.
  python("pe " + (folder_ / "cut.exe").string() + " 32 code:0x2000 data:0x2000");
  std::filesystem::resize_file(folder_ / "cut.exe", 0x1800);
  const std::string asked = ask_open(u"\\cut.exe", {"49", "36"});
  EXPECT_EQ(answer(asked, "id 49"), "-");
  EXPECT_EQ(answer(asked, "id 36"), python("content " + (folder_ / "cut.exe").string()));
}

// 8 GiB under the label long (a minute's reading), 1 GiB otherwise.
TEST_F(DigestTest, AnEightGigabyteSparseFileIsReadInPartsOfAMebibyteAtMost) {
  const uint64_t size = (std::getenv("VYK_FULL_ROUNDS") ? uint64_t{8} : uint64_t{1}) << 30;
  const fs::path path = folder_ / "sparse.bin";
  {
    std::ofstream out(path, std::ios::binary);
    for (uint64_t at : {uint64_t{0}, size / 3, size - 5}) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "mark";
    }
  }
  std::filesystem::resize_file(path, size);
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  const std::string asked = ask_open(u"\\sparse.bin", {"36", "37"});
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);  // KiB
  EXPECT_EQ(answer(asked, "id 36"), python("content " + path.string()));
  EXPECT_EQ(answer(asked, "id 37"), python("pieces " + path.string()).substr(0, 640));
}

TEST_F(DigestTest, FailingReadsGiveNoDigestAndLeaveTheFlagsUnset) {
  flt::VolumeSpec v = volume_spec();
  v.device = u"\\Device\\HarddiskVolume8";
  v.folder = dir_->path() / "bad";
  v.reads_fail = true;
  std::filesystem::create_directories(v.folder);
  std::ofstream(v.folder / "bad.bin") << std::string(5000, 'b');
  ASSERT_TRUE(manager_->mount(v));
  flt::Replayer bad(*manager_, v.device, v.folder);
  ctl({"ask", "0x10", "*", "36", "37", "49"});
  EXPECT_EQ(bad.run(open_step("o", u"\\bad.bin")), STATUS_SUCCESS);  // the open goes on
  const std::string asked = ctl({"dump", "asked"});
  EXPECT_EQ(answer(asked, "id 36"), "-");
  EXPECT_EQ(answer(asked, "id 37"), "-");
  EXPECT_EQ(answer(asked, "id 49"), "-");
  const Record r = record(u"\\DEVICE\\HARDDISKVOLUME8\\BAD.BIN");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.mask, 0u);
}

TEST_F(DigestTest, AWriteClearsTheDigestsAndTheNextAskComputesAgain) {
  write_file("w.bin", "first");
  ctl({"ask", "0x10", "*", "36"});
  const ACCESS_MASK rw = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  ASSERT_EQ(replayer().run(open_step("w", u"\\w.bin", FILE_OPEN, rw)), STATUS_SUCCESS);
  EXPECT_EQ(record(u"\\DEVICE\\HARDDISKVOLUME7\\W.BIN").flags, 0x2u);
  S write = step(S::Write, "w");
  write.data = {'s', 'e', 'c', 'o', 'n', 'd'};
  ASSERT_EQ(replayer().run(write), STATUS_SUCCESS);
  const Record r = record(u"\\DEVICE\\HARDDISKVOLUME7\\W.BIN");
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.modified, 1);
  const std::string asked = ask_open(u"\\w.bin", {"36"});
  EXPECT_EQ(answer(asked, "id 36"), python("content " + (folder_ / "w.bin").string()));
}

}  // namespace
}  // namespace vyk::test
