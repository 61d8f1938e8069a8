#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/kernel/fs/fsctl.h"
#include "platform/kernel/fs/tests/fixtures.h"
#include "tests/support/tools.h"

namespace vyk::kfs::test {
namespace {

// The runlist of the unnamed $DATA attribute as ntfsinfo prints it.
std::vector<Extent> ntfsinfo_runlist(const std::string& image, const std::string& file) {
  std::string out;
  EXPECT_TRUE(run("ntfsinfo -v -F '" + file + "' " + image, &out));
  std::vector<Extent> runs;
  std::istringstream lines(out.substr(out.find("Dumping attribute $DATA")));
  std::string line;
  std::regex row(R"(^\s*(0x[0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>)\s+(0x[0-9a-f]+)\s*$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.find("Dumping attribute") != std::string::npos && !runs.empty()) break;
    if (!std::regex_match(line, m, row)) continue;
    int64_t lcn = m[2] == "<HOLE>" ? -1 : static_cast<int64_t>(std::stoull(m[2], nullptr, 16));
    append_extent(runs, {std::stoull(m[1], nullptr, 16), lcn, std::stoull(m[3], nullptr, 16)});
  }
  return runs;
}

uint64_t ntfsinfo_number(const std::string& image, const std::string& label) {
  std::string out;
  EXPECT_TRUE(run("ntfsinfo -m " + image, &out));
  size_t at = out.find(label);
  EXPECT_NE(at, std::string::npos) << label;
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + label.size()));
}

std::string inode_of(const std::string& image, const std::string& name) {
  std::string out;
  EXPECT_TRUE(run("ntfsls -i " + image, &out));
  std::istringstream lines(out);
  std::string num, n;
  while (lines >> num >> n)
    if (n == name) return num;
  return {};
}

class NtfsImage : public ::testing::Test {
 protected:
  void SetUp() override {
    VYK_REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfsinfo", "ntfsls", "ntfstruncate");
    img_ = dir_.file("ntfs.img");
    ASSERT_TRUE(vyk::test::make_ntfs_image(img_, 24 << 20, "-c 4096"));
    write_random(dir_.file("a"), 300000, 1);
    write_random(dir_.file("b"), 50000, 2);
    write_random(dir_.file("big"), 700000, 3);
    write_random(dir_.file("tiny"), 100, 4);
    // Copying over a file with more data appends clusters after the
    // files written since: a file in two fragments.
    ASSERT_TRUE(run("ntfscp -q " + img_ + " " + dir_.file("a") + " /Frag.bin"));
    ASSERT_TRUE(run("ntfscp -q " + img_ + " " + dir_.file("b") + " /b1"));
    ASSERT_TRUE(run("ntfscp -q " + img_ + " " + dir_.file("big") + " /Frag.bin"));
    ASSERT_TRUE(run("ntfscp -q " + img_ + " " + dir_.file("tiny") + " /tiny"));
    // Growing a file past its data leaves a hole.
    ASSERT_TRUE(run("ntfscp -q " + img_ + " " + dir_.file("b") + " /sparse"));
    ASSERT_TRUE(run("ntfstruncate -q " + img_ + " " + inode_of(img_, "sparse") + " 1000000"));
    dev_ = std::make_unique<FileBlockDevice>(img_);
    ASSERT_EQ(dev_->status(), STATUS_SUCCESS);
    ASSERT_EQ(open_volume(*dev_, &vol_), STATUS_SUCCESS);
  }

  TempDir dir_;
  std::string img_;
  std::unique_ptr<FileBlockDevice> dev_;
  std::unique_ptr<FsVolume> vol_;
};

// Reads that end inside the data, cross a fragment, fall into a hole or
// start past the end, of resident and non-resident files.
TEST_F(NtfsImage, ReadsFileDataAsWritten) {
  auto local = [&](const char* name) {
    std::ifstream in(dir_.file(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string big = local("big"), tiny = local("tiny"), b = local("b");
  std::string sparse = b + std::string(1000000 - b.size(), '\0');
  struct Case {
    const char16_t* path;
    uint64_t offset;
    size_t length;
    std::string want;
    uint64_t size;
  } cases[] = {
      {u"\\tiny", 0, 512, tiny, 100},  // resident: no clusters
      {u"\\TINY", 40, 10, tiny.substr(40, 10), 100},
      {u"\\Frag.bin", 0, big.size(), big, big.size()},  // across both fragments
      {u"\\Frag.bin", 299000, 5000, big.substr(299000, 5000), big.size()},
      {u"\\sparse", 0, sparse.size(), sparse, 1000000},  // the hole reads as zeros
      {u"\\sparse", 1000000, 512, "", 1000000},          // at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vyk::u8(c.path) + " @" + std::to_string(c.offset));
    std::vector<uint8_t> buf(c.length, 0xEE);
    size_t got = 99;
    uint64_t size = 0;
    ASSERT_EQ(vol_->read_file(c.path, c.offset, buf, &got, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, c.size);
    ASSERT_EQ(got, c.want.size());
    EXPECT_TRUE(std::memcmp(c.want.data(), buf.data(), got) == 0);
  }
  std::vector<uint8_t> buf(16);
  size_t got = 0;
  uint64_t size = 0;
  EXPECT_EQ(vol_->read_file(u"\\nope", 0, buf, &got, &size), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(vol_->read_file(u"\\", 0, buf, &got, &size), STATUS_FILE_IS_A_DIRECTORY);
}

TEST_F(NtfsImage, ExtentsEqualTheRunlistNtfsinfoReports) {
  for (const char* file : {"/Frag.bin", "/sparse", "/b1"}) {
    SCOPED_TRACE(file);
    std::vector<Extent> expected = ntfsinfo_runlist(img_, file);
    ASSERT_FALSE(expected.empty());
    std::u16string path;
    for (const char* p = file; *p; ++p) path += *p == '/' ? u'\\' : static_cast<char16_t>(*p);
    std::vector<Extent> runs;
    ASSERT_EQ(vol_->file_extents(path, &runs), STATUS_SUCCESS);
    EXPECT_EQ(runs, expected);
    // The driver's way: one extent per answer, continuing at the last
    // NextVcn, must give the same runs.
    NTSTATUS s;
    EXPECT_EQ(runs_by_request(*vol_, path, kRetrievalPointersMin, &s), expected);
    EXPECT_EQ(s, STATUS_SUCCESS);
  }
  std::vector<Extent> frag, sparse;
  ASSERT_EQ(vol_->file_extents(u"\\Frag.bin", &frag), STATUS_SUCCESS);
  EXPECT_GE(frag.size(), 2u) << "the fixture should be fragmented";
  ASSERT_EQ(vol_->file_extents(u"sparse", &sparse), STATUS_SUCCESS);
  ASSERT_EQ(sparse.size(), 2u);
  EXPECT_EQ(sparse[1].lcn, -1);
}

TEST_F(NtfsImage, LooksNamesUpWithoutCaseAndReportsMissingOnes) {
  std::vector<Extent> exact, other;
  ASSERT_EQ(vol_->file_extents(u"\\Frag.bin", &exact), STATUS_SUCCESS);
  EXPECT_EQ(vol_->file_extents(u"\\fRAG.BIN", &other), STATUS_SUCCESS);
  EXPECT_EQ(other, exact);

  struct Case {
    const char16_t* path;
    NTSTATUS status;
  } cases[] = {
      {u"\\nothere", STATUS_OBJECT_NAME_NOT_FOUND}, {u"\\nodir\\x", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\b1\\x", STATUS_OBJECT_PATH_NOT_FOUND},  // a file used as a folder
      {u"\\..\\b1", STATUS_OBJECT_NAME_INVALID},    {u"\\a\\\\b", STATUS_OBJECT_NAME_INVALID},
  };
  for (const auto& c : cases) {
    std::vector<Extent> runs;
    EXPECT_EQ(vol_->file_extents(c.path, &runs), c.status) << vyk::u8(c.path);
  }
  // Data kept inside the file record has no clusters: end of file at once.
  uint8_t in[8] = {}, out[64];
  size_t info = 99;
  EXPECT_EQ(query_retrieval_pointers(*vol_, u"\\tiny", in, out, &info), STATUS_END_OF_FILE);
  EXPECT_EQ(info, 0u);
  // The root folder's index has clusters.
  std::vector<Extent> root;
  EXPECT_EQ(vol_->file_extents(u"\\", &root), STATUS_SUCCESS);
}

TEST_F(NtfsImage, FreeClustersEqualNtfsinfo) {
  uint64_t free = ntfsinfo_number(img_, "Free Clusters: ");
  uint64_t total = ntfsinfo_number(img_, "Volume Size in Clusters: ");
  SizeInfo size;
  ASSERT_EQ(vol_->size_info(&size), STATUS_SUCCESS);
  EXPECT_EQ(size.total_clusters, total);
  EXPECT_EQ(size.free_clusters, free);
  EXPECT_EQ(size.bytes_per_sector, 512u);
  EXPECT_EQ(size.sectors_per_cluster, 8u);
  // Counted from bitmap answers of several sizes, as the driver scans it.
  for (size_t out : {kVolumeBitmapMin, size_t{16 + 100}, size_t{4112}}) {
    NTSTATUS s;
    EXPECT_EQ(free_by_request(*vol_, out, &s), free) << out;
    EXPECT_EQ(s, STATUS_SUCCESS);
  }
  EXPECT_EQ(vol_->identity().file_system, u"NTFS");
}

TEST_F(NtfsImage, RefreshSeesWhatWasWrittenSince) {
  SizeInfo before;
  ASSERT_EQ(vol_->size_info(&before), STATUS_SUCCESS);
  ASSERT_TRUE(run("ntfscp -q " + img_ + " " + dir_.file("big") + " /later"));
  ASSERT_EQ(vol_->refresh(), STATUS_SUCCESS);
  SizeInfo after;
  ASSERT_EQ(vol_->size_info(&after), STATUS_SUCCESS);
  EXPECT_EQ(after.free_clusters, ntfsinfo_number(img_, "Free Clusters: "));
  EXPECT_LT(after.free_clusters, before.free_clusters);
  std::vector<Extent> runs;
  ASSERT_EQ(vol_->file_extents(u"\\later", &runs), STATUS_SUCCESS);
  EXPECT_EQ(runs, ntfsinfo_runlist(img_, "/later"));
}

TEST_F(NtfsImage, DeviceErrorsBecomeStatuses) {
  FailingDevice failing(*dev_);
  std::unique_ptr<FsVolume> vol;
  ASSERT_EQ(open_volume(failing, &vol), STATUS_SUCCESS);
  failing.arm();
  std::vector<Extent> runs;
  EXPECT_FALSE(NT_SUCCESS(vol->file_extents(u"\\Frag.bin", &runs)));
  EXPECT_TRUE(runs.empty());
  SizeInfo size;
  EXPECT_FALSE(NT_SUCCESS(vol->size_info(&size)));
  // A refresh that cannot read leaves the volume failing, not half open.
  EXPECT_FALSE(NT_SUCCESS(vol->refresh()));
  EXPECT_EQ(vol->total_clusters(), 0u);
  EXPECT_FALSE(NT_SUCCESS(vol->file_extents(u"\\b1", &runs)));
}

TEST(NtfsOpen, RefusesWhatIsNoFileSystem) {
  TempDir dir;
  std::string img = dir.file("zero.img");
  ASSERT_TRUE(run("truncate -s 4M " + img));
  FileBlockDevice dev(img);
  std::unique_ptr<FsVolume> vol;
  EXPECT_EQ(open_volume(dev, &vol), STATUS_UNRECOGNIZED_VOLUME);
  EXPECT_EQ(vol, nullptr);
}

}  // namespace
}  // namespace vyk::kfs::test
