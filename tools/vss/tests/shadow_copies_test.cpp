// The restore provider's pieces: the metadata reader, the command line,
// the records, and discovery over copies the machine's stand-in makes.
#include "tools/vss/shadow_copies.h"

#include "tools/vss/system_restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/tool_messages.h"
#include "platform/base/utf.h"
#include "platform/hosts/tools/shadow_copy.h"
#include "platform/win/paths/drives.h"
#include "platform/win/wmi.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Encode(const std::u16string& description, const std::u16string& volume,
                            size_t leading = 0) {
  vyk::shadow::RestorePointRecord r;
  r.sequence = 12;
  r.created = 133000000000000000ull;
  r.type = 16;
  r.description = description;
  r.volume_name = volume;
  return vyk::shadow::encode_restore_point(r, leading);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(RestorePointMetadata, ReadsWhatTheCopyServiceWrites) {
  // Every string length modulo 4, behind leading bytes of any length.
  for (const std::u16string& d :
       std::vector<std::u16string>{u"", u"a", u"ab", u"abc", u"abcd", u"Установка программы"}) {
    for (size_t leading : {0, 1, 2, 3, 7}) {
      auto bytes = Encode(d, u"\\\\?\\Volume{1}\\", leading);
      auto m = vss::ParseRestorePointMetadata(bytes);
      ASSERT_TRUE(m) << vyk::u8(d) << " " << leading;
      EXPECT_EQ(m->sequence, 12u);
      EXPECT_EQ(m->created, 133000000000000000ull);
      EXPECT_EQ(m->type, 16u);
      EXPECT_EQ(m->description, d);
      EXPECT_EQ(m->volume_name, u"\\\\?\\Volume{1}\\");
    }
  }
  // The header's first occurrence counts, even after a near miss.
  auto bytes = Encode(u"x", u"v");
  std::vector<uint8_t> junk = {0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC};
  junk.insert(junk.end(), bytes.begin(), bytes.end());
  ASSERT_TRUE(vss::ParseRestorePointMetadata(junk));
  // Text stops at the first NUL of a string.
  bytes = Encode(u"ab", u"v");
  bytes[72 + 12 + 2] = 0;
  EXPECT_EQ(vss::ParseRestorePointMetadata(bytes)->description, u"a");
}

TEST(RestorePointMetadata, FilesThatDoNotFollowTheLayoutAreRefused) {
  const auto good = Encode(u"Manual point", u"\\\\?\\Volume{1}\\");
  const uint32_t length = static_cast<uint32_t>(good.size() - 16);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"buffer length one more", [&](auto& b) { Put32(b, 8, length + 1); }},
      {"buffer length one less", [&](auto& b) { Put32(b, 8, length - 1); }},
      {"a byte more at the end", [](auto& b) { b.push_back(0); }},
      {"filler not zero", [](auto& b) { b[12] = 1; }},
      {"no header", [](auto& b) { b[0] = 2; }},
      {"cut inside the fields", [](auto& b) { b.resize(60), Put32(b, 8, 44); }},
      {"the volume name cut",
       [](auto& b) { b.resize(b.size() - 4), Put32(b, 8, static_cast<uint32_t>(b.size() - 16)); }},
      {"description without its NUL",
       [](auto& b) {
         // Every later step must fail too: no count pair (n, 0, n) fits.
         for (size_t i = 72; i < b.size(); ++i) b[i] = 0xEE;
       }},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.spoil(b);
    EXPECT_FALSE(vss::ParseRestorePointMetadata(b)) << c.what;
  }
  EXPECT_FALSE(vss::ParseRestorePointMetadata(
      std::vector<uint8_t>{0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_FALSE(vss::ParseRestorePointMetadata({}));
}

TEST(ProviderCommandLine, OneSwitchOfOneLetterWithItsArgument) {
  using Args = std::vector<std::u16string>;
  struct Case {
    Args args;
    char letter;  // 0: refused
  } cases[] = {
      {{u"/Q", u"\\DEVICE\\X"}, 'Q'},
      {{u"/q", u"x"}, 'Q'},
      {{u"/F"}, 'F'},
      {{u"/r"}, 'R'},
      {{u"/M", u"12"}, 'M'},
      {{u"/L", u"1"}, 'L'},
      {{u"/K", u"1"}, 'K'},
      {{u"/S"}, 'S'},
      {{u"/Quick", u"x"}, 0},
      {{u"/F", u"x"}, 0},
      {{u"/Q"}, 0},
      {{u"/M"}, 0},
      {{u"/S", u"x"}, 0},
      {{u"-Q", u"x"}, 0},
      {{u"/X"}, 0},
      {{u"/Q", u"a", u"b"}, 0},
      {{}, 0},
      {{u"/"}, 0},
  };
  for (const auto& c : cases) {
    auto got = vss::ParseCommandLine(c.args);
    EXPECT_EQ(got ? got->letter : 0, c.letter) << (c.args.empty() ? "" : vyk::u8(c.args[0]));
    if (got && c.args.size() == 2) {
      EXPECT_EQ(got->argument, c.args[1]);
    }
  }
}

TEST(ProviderRecords, FieldsAreQuotedAndLineBreaksBecomeBlanks) {
  struct Case {
    std::u16string field;
    std::string want;
  } cases[] = {
      {u"plain", "plain"},
      {u"a,b", "\"a,b\""},
      {u"say \"hi\"", "\"say \"\"hi\"\"\""},
      {u"two\r\nlines", "two  lines"},
      {u"x\ny,\"z\"", "\"x y,\"\"z\"\"\""},
      {u"Точка", "Точка"},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vss::FormatField(c.field), c.want);
}

vss::ShadowCopyRecord Copy(int n, uint32_t seq, uint32_t type, const std::u16string& description,
                           bool volume_name,
                           const std::u16string& device = u"\\DEVICE\\HARDDISKVOLUME1") {
  vss::ShadowCopyRecord r;
  r.volume_device = device;
  r.snapshot_path = u"\\\\?\\HarddiskVolumeShadowCopy" + vyk::u16(std::to_string(n));
  r.snapshot_device = u"\\DEVICE\\HARDDISKVOLUMESHADOWCOPY" + vyk::u16(std::to_string(n));
  r.sequence = seq;
  if (seq == vss::kNoSequence) r.display_id = r.snapshot_path;
  r.created = 100 + n;
  r.type = type;
  r.description = description;
  if (volume_name) r.volume_name = device;
  return r;
}

TEST(ProviderRecords, EachSwitchSelectsAndOrdersItsRecords) {
  const std::vector<vss::ShadowCopyRecord> copies = {
      Copy(1, vss::kNoSequence, 0, u"(System)", false),
      Copy(2, 13, 6, u"Before, \"update\" (Undo)", true),
      Copy(3, 12, 16, u"Mine (Manual)", true),
      Copy(4, 13, 6, u"Before D (Undo)", true, u"\\DEVICE\\HARDDISKVOLUME2"),
      Copy(5, 14, 0, u"No volume (Install)", false),
      Copy(6, 15, 7, u"Not listed by WMI (System)", true),
  };
  EXPECT_EQ(vss::RestorePointRecords(copies, {14, 13, 12}),
            "12,103,Mine (Manual)\r\n13,104,Before D (Undo)");
  EXPECT_EQ(vss::UndoPointRecords(copies), "13,104,Before D (Undo)");
  EXPECT_EQ(vss::UndoPointRecords({copies[0], copies[2]}), "");
  EXPECT_EQ(vss::RestorePointRecords(copies, {}), "");
  EXPECT_EQ(vss::MountRecords(copies, u"13"),
            "\\DEVICE\\HARDDISKVOLUME1,\\DEVICE\\HARDDISKVOLUMESHADOWCOPY2\r\n"
            "\\DEVICE\\HARDDISKVOLUME2,\\DEVICE\\HARDDISKVOLUMESHADOWCOPY4");
  EXPECT_EQ(vss::MountRecords(copies, u"12x"),
            "\\DEVICE\\HARDDISKVOLUME1,\\DEVICE\\HARDDISKVOLUMESHADOWCOPY3");
  EXPECT_EQ(vss::MountRecords(copies, u"\\\\?\\HarddiskVolumeShadowCopy1"),
            "\\DEVICE\\HARDDISKVOLUME1,\\DEVICE\\HARDDISKVOLUMESHADOWCOPY1");
  EXPECT_EQ(vss::MountRecords(copies, u"\\\\?\\harddiskvolumeshadowcopy1"), "");  // paths exactly
  EXPECT_EQ(vss::MountRecords(copies, u"99"), "");

  // /Q: the copy's path of the file where it is there, else a closing comma.
  const std::vector<vss::ShadowCopyRecord> c_copies = {copies[0], copies[1]};
  auto in_first = [](const std::u16string& p) {
    return p == u"\\\\?\\HarddiskVolumeShadowCopy1\\WINDOWS\\WIN.INI";
  };
  EXPECT_EQ(
      vss::QueryFileRecords(c_copies, u"\\DEVICE\\HARDDISKVOLUME1\\WINDOWS\\WIN.INI", in_first),
      "\\\\?\\HarddiskVolumeShadowCopy1,101,(System),"
      "\\DEVICE\\HARDDISKVOLUMESHADOWCOPY1\\WINDOWS\\WIN.INI\r\n"
      "13,102,\"Before, \"\"update\"\" (Undo)\",");
}

// Copies made by the machine's stand-in, found as the provider finds them.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the shadow copy stand-in runs as root";
    for (auto [letter, device, type] :
         {std::tuple{u'C', u"\\Device\\HarddiskVolume1", vyk::win::DRIVE_FIXED},
          std::tuple{u'D', u"\\Device\\HarddiskVolume2", vyk::win::DRIVE_FIXED},
          std::tuple{u'E', u"\\Device\\HarddiskVolume3", vyk::win::DRIVE_REMOVABLE}}) {
      vyk::win::DriveRecord r;
      r.letter = letter;
      r.device = device;
      r.type = type;
      r.file_system = u"NTFS";
      ASSERT_EQ(vyk::win::set_drive(r), 0u);
      fs::create_directories(vyk::win::mount_folder(letter) / "Windows");
    }
    vyk::test::write_all(vyk::win::mount_folder('C') / "Windows" / "win.ini", "[x]");
    setProgramMessageTable(providerMessageTable());
  }
  std::vector<vyk::shadow::Copy> Make(vyk::shadow::CreateOptions o) {
    std::vector<vyk::shadow::Copy> made;
    std::string error;
    EXPECT_EQ(vyk::shadow::create_copies(o, &made, &error), 0u) << error;
    return made;
  }
  vyk::test::TempMachine machine_;
};

TEST_F(Discovery, CopiesWithAndWithoutRestorePoints) {
  auto plain = Make({{u'C'}, {}, std::nullopt, 0, std::nullopt, false, std::nullopt});
  auto manual = Make({{u'C'}, {}, u"Mine", 16, 12, true, 133000000000000000ull});
  auto undo =
      Make({{u'C', u'D'}, {u"Windows"}, u"Before, \"update\"", 6, 13, true, 133100000000000000ull});
  auto orphan = Make({{u'C'}, {}, u"no volume", 0, 14, false, 133200000000000000ull});
  auto removable = Make({{u'E'}, {}, std::nullopt, 0, std::nullopt, false, std::nullopt});
  ASSERT_EQ(undo.size(), 2u);

  // A store file whose copy has no link is passed over.
  const fs::path store = vyk::win::mount_folder('C') / "System Volume Information";
  vyk::test::write_all(
      store / "{00000000-0000-0000-0000-000000000001}{00000000-0000-0000-0000-000000000002}", "x");

  auto found = vss::DiscoverShadowCopies(nullptr, 1033);
  ASSERT_EQ(found.size(), 5u);
  std::map<std::u16string, vss::ShadowCopyRecord> by_path;
  for (auto& r : found) by_path[r.snapshot_path] = r;
  auto path = [](const vyk::shadow::Copy& c) {
    return u"\\\\?\\HarddiskVolumeShadowCopy" + vyk::u16(std::to_string(c.number));
  };
  const auto& p = by_path.at(path(plain[0]));
  EXPECT_EQ(p.sequence, vss::kNoSequence);
  EXPECT_EQ(p.display_id, path(plain[0]));
  EXPECT_EQ(p.description, u"(System)");
  EXPECT_EQ(p.created, plain[0].store_created);
  EXPECT_EQ(p.volume_root, u"\\\\?\\C:\\");
  EXPECT_EQ(p.volume_device, u"\\DEVICE\\HARDDISKVOLUME1");
  EXPECT_EQ(p.snapshot_device,
            u"\\DEVICE\\HARDDISKVOLUMESHADOWCOPY" + vyk::u16(std::to_string(plain[0].number)));
  const auto& m = by_path.at(path(manual[0]));
  EXPECT_EQ(m.sequence, 12u);
  EXPECT_EQ(m.created, 133000000000000000ull);
  EXPECT_EQ(m.description, u"Mine (Manual)");
  EXPECT_FALSE(m.volume_name.empty());
  EXPECT_TRUE(by_path.at(path(orphan[0])).volume_name.empty());
  EXPECT_EQ(by_path.at(path(undo[1])).volume_device, u"\\DEVICE\\HARDDISKVOLUME2");
  EXPECT_EQ(by_path.count(path(removable[0])), 0u);

  std::vector<uint32_t> points;
  EXPECT_GE(vss::runSystemRestore(0xFFFFFFFFu, &points, 1033), 0);
  EXPECT_EQ(points, (std::vector<uint32_t>{12, 13, 14}));
  EXPECT_EQ(vss::RestorePointRecords(found, points),
            "12,133000000000000000,Mine (Manual)\r\n13,133100000000000000,\"Before, \"\"update\"\" "
            "(Undo)\"");
  // Russian type texts.
  auto ru = vss::DiscoverShadowCopies(nullptr, 1049);
  EXPECT_EQ(vss::UndoPointRecords(ru), "13,133100000000000000,\"Before, \"\"update\"\" (Отмена)\"");

  // /Q on D: sees only D:'s copy; the file's copy is in C:'s copies that hold Windows.
  const std::u16string query = u"\\DEVICE\\HARDDISKVOLUME1\\WINDOWS\\WIN.INI";
  auto on_c = vss::DiscoverShadowCopies(&query, 1033);
  EXPECT_EQ(on_c.size(), 4u);
  const std::u16string on_d_query = u"\\DEVICE\\HARDDISKVOLUME2\\X";
  EXPECT_EQ(vss::DiscoverShadowCopies(&on_d_query, 1033).size(), 1u);
  const std::u16string prefix_only = u"\\DEVICE\\HARDDISKVOLUME1";
  EXPECT_EQ(vss::DiscoverShadowCopies(&prefix_only, 1033).size(), 0u);

  // A record whose declared length does not match is left out.
  const fs::path spp = fs::path(manual[0].folder) / "System Volume Information" / "SPP";
  const fs::path record = spp / ("snapshot-" + std::to_string(manual[0].number));
  std::string bytes = vyk::test::read_all(record);
  bytes.push_back('\0');
  ::chmod(spp.c_str(), 0755);
  vyk::test::write_all(record, bytes);
  EXPECT_EQ(vss::DiscoverShadowCopies(nullptr, 1033).size(), 4u);

  // The copies are closed to other users, as the system's are.
  std::string out;
  EXPECT_NE(vyk::test::run_program({"cat", fs::path(plain[0].folder) / "Windows" / "win.ini"}, &out,
                                   true),
            0)
      << out;
  EXPECT_NE(vyk::test::run_program({"ls", (store).string()}, &out, true), 0) << out;

  // Deleting a copy takes its links and, with its last copy, its point.
  std::string error;
  ASSERT_EQ(vyk::shadow::delete_copy(orphan[0].number, &error), 0u) << error;
  ASSERT_EQ(vyk::shadow::delete_copy(undo[0].number, &error), 0u) << error;
  EXPECT_FALSE(
      vyk::win::object_link_target(u"\\Device\\HarddiskVolumeShadowCopy" + vyk::u16(orphan[0].id)));
  EXPECT_FALSE(fs::exists(orphan[0].folder));
  points.clear();
  vss::runSystemRestore(0xFFFFFFFFu, &points, 1033);
  EXPECT_EQ(points, (std::vector<uint32_t>{12, 13}));
}

}  // namespace
