#include "platform/kernel/fs/fsctl.h"

#include <gtest/gtest.h>

#include "platform/base/le.h"

namespace vyk::kfs {
namespace {

// A volume whose bitmap is given: bit set = cluster in use.
class BitmapVolume : public FsVolume {
 public:
  explicit BitmapVolume(std::vector<bool> used) : used_(std::move(used)) {}
  NTSTATUS file_extents(std::u16string_view, std::vector<Extent>*) override {
    return STATUS_NOT_SUPPORTED;
  }
  NTSTATUS read_bitmap(uint64_t first, uint64_t count, std::span<uint8_t> out) override {
    EXPECT_EQ(first % 8, 0u);
    EXPECT_GE(out.size(), (count + 7) / 8);
    std::fill(out.begin(), out.begin() + static_cast<ptrdiff_t>((count + 7) / 8), 0);
    for (uint64_t i = 0; i < count; ++i)
      if (first + i >= used_.size() || used_[first + i])
        out[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    for (uint64_t i = count; i % 8; ++i) out[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    return STATUS_SUCCESS;
  }
  uint64_t total_clusters() const override { return used_.size(); }
  NTSTATUS size_info(SizeInfo*) override { return STATUS_NOT_SUPPORTED; }
  VolumeIdentity identity() const override { return {}; }
  NTSTATUS refresh() override { return STATUS_SUCCESS; }

 private:
  std::vector<bool> used_;
};

std::vector<uint8_t> vcn_input(int64_t v) {
  std::vector<uint8_t> in(8);
  le64(in.data(), static_cast<uint64_t>(v));
  return in;
}

TEST(RetrievalPointers, AnswersInTheWindowsLayout) {
  // 0..9 at 100, 10..14 a hole, 15..19 at 50.
  const std::vector<Extent> runs = {{0, 100, 10}, {10, -1, 5}, {15, 50, 5}};
  std::vector<uint8_t> out(16 + 3 * 16, 0xCC);
  size_t info = 0;
  ASSERT_EQ(build_retrieval_pointers(runs, vcn_input(0), out, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 64u);
  EXPECT_EQ(le32(&out[0]), 3u);
  EXPECT_EQ(le64(&out[8]), 0u);
  const uint64_t want[][2] = {{10, 100}, {15, UINT64_MAX}, {20, 50}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(le64(&out[16 + 16 * i]), want[i][0]);
    EXPECT_EQ(le64(&out[24 + 16 * i]), want[i][1]);
  }

  struct Case {
    const char* what;
    int64_t vcn;
    size_t in_size, out_size;
    NTSTATUS status;
    size_t info;
    uint32_t count;
    uint64_t starting_vcn;
  } cases[] = {
      {"inside the second run: starts at that run", 12, 8, 64, STATUS_SUCCESS, 48, 2, 10},
      {"one extent fits", 0, 8, 32, STATUS_BUFFER_OVERFLOW, 32, 1, 0},
      {"room for one and a half", 15, 8, 40, STATUS_SUCCESS, 32, 1, 15},
      {"at the end", 20, 8, 64, STATUS_END_OF_FILE, 0, 0, 0},
      {"negative", -1, 8, 64, STATUS_INVALID_PARAMETER, 0, 0, 0},
      {"short input", 0, 7, 64, STATUS_INVALID_PARAMETER, 0, 0, 0},
      {"output below the struct", 0, 8, 31, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in = vcn_input(c.vcn);
    in.resize(c.in_size);
    std::vector<uint8_t> o(c.out_size);
    size_t n = 99;
    EXPECT_EQ(build_retrieval_pointers(runs, in, o, &n), c.status) << c.what;
    EXPECT_EQ(n, c.info) << c.what;
    if (c.info) {
      EXPECT_EQ(le32(&o[0]), c.count) << c.what;
      EXPECT_EQ(le64(&o[8]), c.starting_vcn) << c.what;
    }
  }
  // A file without clusters has nothing to give from VCN 0.
  EXPECT_EQ(build_retrieval_pointers({}, vcn_input(0), out, &info), STATUS_END_OF_FILE);
}

TEST(RetrievalPointers, AdjacentRunsJoinOnlyWhenTheyContinueEachOther) {
  std::vector<Extent> runs;
  append_extent(runs, {0, 10, 2});
  append_extent(runs, {2, 12, 3});  // continues on disk: joined
  append_extent(runs, {5, -1, 1});
  append_extent(runs, {6, -1, 2});  // holes join
  append_extent(runs, {8, 20, 1});
  append_extent(runs, {9, 30, 1});   // jumps on disk: kept apart
  append_extent(runs, {10, 31, 0});  // empty: dropped
  EXPECT_EQ(runs, (std::vector<Extent>{{0, 10, 5}, {5, -1, 3}, {8, 20, 1}, {9, 30, 1}}));
}

TEST(VolumeBitmap, RoundsTheStartAndReportsTheRestOfTheVolume) {
  // 21 clusters; clusters 3 and 17 in use.
  std::vector<bool> used(21, false);
  used[3] = used[17] = true;
  BitmapVolume vol(used);
  std::vector<uint8_t> out(16 + 8, 0xCC);
  size_t info = 0;
  ASSERT_EQ(build_volume_bitmap(vol, vcn_input(13), out, &info), STATUS_SUCCESS);
  EXPECT_EQ(le64(&out[0]), 8u);   // rounded down to a byte
  EXPECT_EQ(le64(&out[8]), 13u);  // clusters 8..20
  EXPECT_EQ(info, 16u + 2);
  EXPECT_EQ(out[16], 0x00);
  EXPECT_EQ(out[17], 0x02 | 0xE0);  // cluster 17, and the bits past cluster 20

  // The smallest buffer has room for 8 bitmap bytes: enough for 21
  // clusters; for 100 the rest overflows and BitmapSize still counts all.
  std::vector<uint8_t> small(kVolumeBitmapMin);
  ASSERT_EQ(build_volume_bitmap(vol, vcn_input(0), small, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 16u + 3);
  std::vector<uint8_t> tiny(kVolumeBitmapMin);
  BitmapVolume big(std::vector<bool>(100, false));
  EXPECT_EQ(build_volume_bitmap(big, vcn_input(0), tiny, &info), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info, 24u);
  EXPECT_EQ(le64(&tiny[8]), 100u);

  struct Case {
    const char* what;
    int64_t lcn;
    size_t in_size, out_size;
    NTSTATUS status;
  } cases[] = {
      {"past the volume", 21, 8, 64, STATUS_INVALID_PARAMETER},
      {"negative", -8, 8, 64, STATUS_INVALID_PARAMETER},
      {"short input", 0, 4, 64, STATUS_INVALID_PARAMETER},
      {"output below the struct", 0, 8, 23, STATUS_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in = vcn_input(c.lcn);
    in.resize(c.in_size);
    std::vector<uint8_t> o(c.out_size);
    size_t n = 99;
    EXPECT_EQ(build_volume_bitmap(vol, in, o, &n), c.status) << c.what;
    EXPECT_EQ(n, 0u) << c.what;
  }
}

TEST(FsSizeInformation, BothRecordsAndTheirLengthChecks) {
  SizeInfo s{1000, 250, 8, 512};
  std::vector<uint8_t> out(40, 0xCC);
  size_t info = 0;
  ASSERT_EQ(build_fs_size_information(s, out, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 24u);
  EXPECT_EQ(le64(&out[0]), 1000u);
  EXPECT_EQ(le64(&out[8]), 250u);
  EXPECT_EQ(le32(&out[16]), 8u);
  EXPECT_EQ(le32(&out[20]), 512u);
  ASSERT_EQ(build_fs_full_size_information(s, out, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 32u);
  EXPECT_EQ(le64(&out[8]), 250u);
  EXPECT_EQ(le64(&out[16]), 250u);
  EXPECT_EQ(le32(&out[24]), 8u);
  EXPECT_EQ(le32(&out[28]), 512u);
  std::vector<uint8_t> shorter(23);
  EXPECT_EQ(build_fs_size_information(s, shorter, &info), STATUS_INFO_LENGTH_MISMATCH);
  shorter.resize(31);
  EXPECT_EQ(build_fs_full_size_information(s, shorter, &info), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(info, 0u);
}

}  // namespace
}  // namespace vyk::kfs
