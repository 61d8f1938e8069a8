// The file signature's Fid text, the path key and the monitoring layer's
// signature match.
#include "service/monitoring/file_signature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "service/frame/core/utility.h"
#include "service/monitoring/monitoring_layer.h"
#include "service/monitoring/signature_table.h"

namespace {

uint32_t Hash(std::u16string_view s) {
  return s.empty() ? 0 : SuperFastHash(s.data(), s.size() * 2);
}

TEST(FileSignatureTest, FidTextNamesThePresentSlotsInOrder) {
  FileSignature s;
  EXPECT_EQ(FidText(s), "0");
  const uint8_t ip[4] = {0x0A, 0, 0, 1};
  std::memcpy(s.slot(8), ip, 4);
  EXPECT_EQ(FidText(s), "100,CgAAAQ==");
  s.set_word(4, 0x01020304);
  s.slot(0)[15] = 0xFF;
  EXPECT_EQ(FidText(s), "111,AAAAAAAAAAAAAAAAAAAA/w==,BAMCAQ==,CgAAAQ==");
  EXPECT_EQ(FileSignature::slot_size(10), 0u);
  EXPECT_EQ(s.slot(10), nullptr);
}

TEST(FileSignatureTest, PathKeyDoesNotDependOnTheDriveOrVolume) {
  const std::pair<uint32_t, uint32_t> notepad{Hash(u"NOTEPAD.EXE"), Hash(u"WINDOWS\\")};
  struct Case {
    std::u16string path;
    std::pair<uint32_t, uint32_t> key;
  } cases[] = {
      {u"C:\\Windows\\Notepad.exe", notepad},
      {u"c:\\windows\\notepad.EXE", notepad},
      {u"\\\\?\\C:\\Windows\\Notepad.exe", notepad},
      {u"\\Device\\HarddiskVolume1\\Windows\\Notepad.exe", notepad},
      {u"\\DEVICE\\HarddiskVolume12\\Windows\\Notepad.exe", notepad},
      {u"C:Notepad.exe", {Hash(u"NOTEPAD.EXE"), 0}},
      {u"C:", {0, 0}},
      {u"C:\\", {0, 0}},
      {u"", {0, 0}},
      {u"notepad.exe", {Hash(u"NOTEPAD.EXE"), 0}},
      {u"a\\b\\", {0, Hash(u"A\\B\\")}},
      {u"\\Device\\HarddiskVolume1", {0, 0}},
      {u"\\Windows\\x", {Hash(u"X"), Hash(u"WINDOWS\\")}},
      {u"\\\\server\\share\\f", {Hash(u"F"), Hash(u"SERVER\\SHARE\\")}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MakePathKey(c.path), c.key) << std::string(c.path.begin(), c.path.end());
}

// A table holding the key of one signature, for the key layout.
std::vector<uint8_t> TableOf(const std::vector<uint8_t>& key) {
  std::vector<uint8_t> block(4096);
  const uint32_t n = BuildSignatureTable(block.data(), block.size(),
                                         static_cast<uint32_t>(key.size()), 1, key.data());
  block.resize(n);
  return block;
}

TEST(MonitoringLayerTest, MatchesTheKeyTheLayoutBuilds) {
  sb_monitoring_layer layer;
  FileSignature s;
  s.set_word(4, 0x11223344);
  s.set_word(5, 0x55667788);
  EXPECT_EQ(layer.get_revision(), -1);
  EXPECT_FALSE(layer.match_signature(s)) << "no table";

  const std::vector<uint8_t> key = sb_monitoring_layer::BuildKey(u"1:4,5", s);
  ASSERT_EQ(key, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
  layer.set_signature_table(TableOf(key), u"1:4,5");
  EXPECT_TRUE(layer.match_signature(s));
  FileSignature other = s;
  other.set_word(5, 1);
  EXPECT_FALSE(layer.match_signature(other));

  for (const char16_t* layout : {u"2:4,5", u"4,5", u"1:", u"1:12", u"1:4"}) {
    layer.set_signature_table(TableOf(key), layout);
    EXPECT_FALSE(layer.match_signature(s))
        << "layout " << std::string(layout, layout + std::char_traits<char16_t>::length(layout));
  }
  EXPECT_EQ(sb_monitoring_layer::BuildKey(u"1:,4", s).size(), 20u) << "an empty piece is slot 0";
  EXPECT_EQ(sb_monitoring_layer::BuildKey(u"1:4,4", s).size(), 8u);
  layer.set_revision(7);
  EXPECT_EQ(layer.get_revision(), 7);
}

TEST(MonitoringLayerTest, ATableReplacedDuringMatchesIsNotReadAfterItsRelease) {
  sb_monitoring_layer layer;
  FileSignature s;
  s.set_word(4, 7);
  const std::vector<uint8_t> key = sb_monitoring_layer::BuildKey(u"1:4", s);
  layer.set_signature_table(TableOf(key), u"1:4");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread matcher([&] {
    while (!stop) misses += !layer.match_signature(s);
  });
  for (int i = 0; i < 2000; ++i) layer.set_signature_table(TableOf(key), u"1:4");
  stop = true;
  matcher.join();
  EXPECT_EQ(misses, 0);
}

}  // namespace
