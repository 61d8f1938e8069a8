#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/kernel/fs/fat.h"
#include "platform/kernel/fs/fsctl.h"
#include "platform/kernel/fs/tests/fixtures.h"

namespace vyk::kfs::test {
namespace {

// mshowfat prints a file's chain as "<first-last> <first-last> ...".
std::vector<Extent> mshowfat_runs(const std::string& image, const std::string& file) {
  std::string out;
  EXPECT_TRUE(run("mshowfat -i " + image + " '::" + file + "'", &out));
  std::vector<Extent> runs;
  std::regex range(R"(<(\d+)(?:-(\d+))?>)");
  uint64_t vcn = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), range), end; it != end; ++it) {
    uint64_t first = std::stoull((*it)[1]);
    uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    append_extent(runs, {vcn, static_cast<int64_t>(first) - 2, last - first + 1});
    vcn += last - first + 1;
  }
  return runs;
}

void patch(const std::string& image, uint64_t offset, const void* data, size_t n) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

struct FatKind {
  int type;
  const char* size;
  const char* mkfs;
};

class FatImage : public ::testing::TestWithParam<FatKind> {
 protected:
  void SetUp() override {
    VYK_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mshowfat", "mdir", "minfo");
    img_ = dir_.file("fat.img");
    const FatKind& k = GetParam();
    ASSERT_TRUE(run(std::string("truncate -s ") + k.size + " " + img_ + " && mkfs.fat " + k.mkfs +
                    " -n MYLABEL " + img_));
    write_random(dir_.file("a"), 30000, 1);
    write_random(dir_.file("b"), 6000, 2);
    write_random(dir_.file("big"), 50000, 3);
    ASSERT_TRUE(mcopy("a", "/A.BIN"));
    ASSERT_TRUE(run("mmd -i " + img_ + " ::/Sub"));
    ASSERT_TRUE(mcopy("b", "/Sub/Long File Name.dat"));
    ASSERT_TRUE(mcopy("a", "/Sub/after"));
    ASSERT_TRUE(run("mdel -i " + img_ + " '::/Sub/Long File Name.dat'"));
    // mtools allocates from a next-free hint (FSInfo on FAT32, its own scan
    // otherwise); with the hole at the front the new file lands in it and
    // then continues past the other files.
    if (k.type == 32) {
      uint32_t two = 2;
      patch(img_, 512 + 492, &two, 4);
    }
    ASSERT_TRUE(mcopy("big", "/Sub/Fragmented File.bin"));
    ASSERT_TRUE(mcopy("b", "/Sub/Long File Name.dat"));
    dev_ = std::make_unique<FileBlockDevice>(img_);
    ASSERT_EQ(open_volume(*dev_, &vol_), STATUS_SUCCESS);
  }

  bool mcopy(const std::string& from, const std::string& to) {
    return run("mcopy -i " + img_ + " " + dir_.file(from) + " '::" + to + "'");
  }

  TempDir dir_;
  std::string img_;
  std::unique_ptr<FileBlockDevice> dev_;
  std::unique_ptr<FsVolume> vol_;
};

TEST_P(FatImage, ChainsEqualWhatMtoolsReports) {
  struct Case {
    const char* file;
    const char16_t* path;
  } cases[] = {
      {"/A.BIN", u"\\A.BIN"},
      {"/Sub/Fragmented File.bin", u"\\Sub\\Fragmented File.bin"},
      {"/Sub/Long File Name.dat", u"\\Sub\\Long File Name.dat"},
      {"/Sub/after", u"\\Sub\\after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<Extent> expected = mshowfat_runs(img_, c.file);
    ASSERT_FALSE(expected.empty());
    std::vector<Extent> runs;
    ASSERT_EQ(vol_->file_extents(c.path, &runs), STATUS_SUCCESS);
    EXPECT_EQ(runs, expected);
    NTSTATUS s;
    EXPECT_EQ(runs_by_request(*vol_, c.path, kRetrievalPointersMin, &s), expected);
    EXPECT_EQ(s, STATUS_SUCCESS);
  }
  std::vector<Extent> frag;
  ASSERT_EQ(vol_->file_extents(u"\\Sub\\Fragmented File.bin", &frag), STATUS_SUCCESS);
  EXPECT_GE(frag.size(), 2u) << "the fixture should be fragmented";
}

TEST_P(FatImage, LongShortAndCaseFoldedNamesFindTheSameFile) {
  std::vector<Extent> want;
  ASSERT_EQ(vol_->file_extents(u"\\Sub\\Long File Name.dat", &want), STATUS_SUCCESS);
  for (const char16_t* p :
       {u"\\sub\\LONG FILE NAME.DAT", u"SUB\\LONGFI~1.DAT", u"\\Sub\\longfi~1.dat\\"}) {
    std::vector<Extent> runs;
    EXPECT_EQ(vol_->file_extents(p, &runs), STATUS_SUCCESS) << vyk::u8(p);
    EXPECT_EQ(runs, want) << vyk::u8(p);
  }
  std::vector<Extent> runs;
  EXPECT_EQ(vol_->file_extents(u"\\Sub\\gone.txt", &runs), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(vol_->file_extents(u"\\Nope\\x", &runs), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(vol_->file_extents(u"\\A.BIN\\x", &runs), STATUS_OBJECT_PATH_NOT_FOUND);
  // A folder's clusters are its chain.
  EXPECT_EQ(vol_->file_extents(u"\\Sub", &runs), STATUS_SUCCESS);
  EXPECT_FALSE(runs.empty());
  EXPECT_EQ(vol_->identity().label, u"MYLABEL");
}

TEST_P(FatImage, FreeClustersEqualMtoolsAndGeometryEqualsTheBootSector) {
  std::string dir_text, info_text;
  ASSERT_TRUE(run("mdir -i " + img_ + " ::/", &dir_text));
  ASSERT_TRUE(run("minfo -i " + img_, &info_text));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dir_text, m, std::regex(R"(([\d ]+) bytes free)")));
  std::string digits;
  for (char c : m[1].str())
    if (c != ' ') digits += c;
  FatGeometry g;
  ASSERT_EQ(read_fat_geometry(*dev_, &g), STATUS_SUCCESS);
  EXPECT_EQ(g.type, GetParam().type);
  uint64_t cluster = uint64_t{g.bytes_per_sector} * g.sectors_per_cluster;
  uint64_t free = std::stoull(digits) / cluster;

  SizeInfo size;
  ASSERT_EQ(vol_->size_info(&size), STATUS_SUCCESS);
  EXPECT_EQ(size.free_clusters, free);
  EXPECT_EQ(size.total_clusters, g.cluster_count);
  NTSTATUS s;
  EXPECT_EQ(free_by_request(*vol_, kVolumeBitmapMin + 40, &s), free);
  EXPECT_EQ(s, STATUS_SUCCESS);

  auto number = [&](const std::string& re) {
    std::smatch n;
    EXPECT_TRUE(std::regex_search(info_text, n, std::regex(re))) << re;
    return n.size() > 1 ? std::stoul(n[1]) : 0ul;
  };
  unsigned long reserved = number(R"(reserved \(boot\) sectors: (\d+))");
  unsigned long fats = number(R"(fats: (\d+))");
  unsigned long fatlen =
      g.type == 32 ? number(R"(Big fatlen=(\d+))") : number(R"(sectors per fat: (\d+))");
  unsigned long root =
      g.type == 32 ? 0 : (number(R"(max available root directory slots: (\d+))") * 32 + 511) / 512;
  EXPECT_EQ(g.first_data_sector, reserved + fats * fatlen + root);
  if (g.type == 32) {
    EXPECT_TRUE(g.fsinfo_valid);
    EXPECT_EQ(g.root_cluster, 2u);
  }
}

TEST_P(FatImage, ALoopingChainIsCorruptionNotAHang) {
  std::vector<Extent> runs = mshowfat_runs(img_, "/A.BIN");
  ASSERT_FALSE(runs.empty());
  FatGeometry g;
  ASSERT_EQ(read_fat_geometry(*dev_, &g), STATUS_SUCCESS);
  // The file's second cluster points back at its first.
  uint32_t first = static_cast<uint32_t>(runs[0].lcn + 2), second = first + 1;
  uint64_t fat = uint64_t{g.reserved_sectors} * g.bytes_per_sector;
  if (g.type == 32) {
    patch(img_, fat + second * 4, &first, 4);
  } else if (g.type == 16) {
    patch(img_, fat + second * 2, &first, 2);
  } else {
    uint8_t pair[2];
    std::ifstream f(img_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(fat + second + second / 2));
    f.read(reinterpret_cast<char*>(pair), 2);
    uint16_t v = le16(pair);
    v = (second & 1) ? static_cast<uint16_t>((v & 0x000F) | (first << 4))
                     : static_cast<uint16_t>((v & 0xF000) | first);
    le16(pair, v);
    patch(img_, fat + second + second / 2, pair, 2);
  }
  ASSERT_EQ(vol_->refresh(), STATUS_SUCCESS);
  std::vector<Extent> now;
  EXPECT_EQ(vol_->file_extents(u"\\A.BIN", &now), STATUS_FILE_CORRUPT_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Types, FatImage,
                         ::testing::Values(FatKind{32, "40M", "-F 32 -s 1"},
                                           FatKind{16, "16M", "-F 16 -s 4"},
                                           FatKind{12, "2M", "-F 12 -s 1"}),
                         [](const auto& info) { return "FAT" + std::to_string(info.param.type); });

TEST(FatBootSector, RefusesNumbersThatCannotBeRight) {
  // A sane FAT16 boot sector, then one field broken at a time.
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
  le16(&b[11], 512);
  b[13] = 4;
  le16(&b[14], 1);
  b[16] = 2;
  le16(&b[17], 512);
  le16(&b[19], 32768);
  le16(&b[22], 32);
  FatGeometry g;
  ASSERT_EQ(parse_fat_boot_sector(b, 32768 * 512, &g), STATUS_SUCCESS);
  EXPECT_EQ(g.type, 16);
  EXPECT_EQ(g.first_data_sector, 1u + 2 * 32 + 32);

  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    uint64_t device;
    NTSTATUS status;
  } cases[] = {
      {"no jump", 0, {0x00}, 32768 * 512, STATUS_UNRECOGNIZED_VOLUME},
      {"sector size 500", 11, {0xF4, 0x01}, 32768 * 512, STATUS_UNRECOGNIZED_VOLUME},
      {"3 sectors a cluster", 13, {3}, 32768 * 512, STATUS_UNRECOGNIZED_VOLUME},
      {"no FAT", 16, {0}, 32768 * 512, STATUS_UNRECOGNIZED_VOLUME},
      {"larger than its device", 0, {0xEB}, 1024 * 512, STATUS_DISK_CORRUPT_ERROR},
      {"FAT too short for its clusters", 22, {2, 0}, 32768 * 512, STATUS_DISK_CORRUPT_ERROR},
      {"metadata past the end", 22, {0x00, 0x80}, 32768 * 512, STATUS_DISK_CORRUPT_ERROR},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = b;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<ptrdiff_t>(c.at));
    EXPECT_EQ(parse_fat_boot_sector(bad, c.device, &g), c.status) << c.what;
  }
}

}  // namespace
}  // namespace vyk::kfs::test
