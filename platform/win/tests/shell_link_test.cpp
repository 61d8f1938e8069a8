// Shell links read back by an independent reader of the format (Python).
// A plain file of a machine folder reports FILE_ATTRIBUTE_NORMAL.
#include "platform/win/shell_link.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/status.h"
#include "platform/win/paths/drives.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace {

// Header size, CLSID, flags, attributes, size and the LinkInfo's local base
// path, as a reader of the format finds them.
const char kReader[] = R"(
import struct, sys, uuid
b = open(sys.argv[1], 'rb').read()
size, = struct.unpack_from('<I', b, 0)
clsid = uuid.UUID(bytes_le=b[4:20])
flags, attrs = struct.unpack_from('<II', b, 20)
fsize, = struct.unpack_from('<I', b, 52)
assert flags & 0x1 == 0  # no id list
at = 76
li_size, li_hsize, li_flags, vol_off, base_off = struct.unpack_from('<IIIII', b, at)
base = b[at + base_off:b.index(b'\0', at + base_off)].decode()
end = at + li_size
print(size, clsid, hex(flags), hex(attrs), fsize, li_flags, base, len(b) - end)
)";

TEST(ShellLinkTest, TheLinkNamesItsTargetByItsLocalPath) {
  vyk::test::TempMachine machine;
  const fs::path c = machine.root() / "mnt" / "C";
  fs::create_directories(c / "Users" / "a");
  vyk::test::write_all((c / "Users" / "a" / "doc.txt").string(), "12345");
  vyk::win::DriveRecord d;
  d.letter = u'C';
  d.device = u"\\Device\\HarddiskVolume1";
  ASSERT_EQ(vyk::win::set_drive(d), 0u);

  vyk::win::ShellLink link;
  EXPECT_EQ(link.SetPath(u"doc.txt"), E_INVALIDARG);
  EXPECT_EQ(link.Save(u"C:\\x.lnk"), E_INVALIDARG);
  ASSERT_EQ(link.SetPath(u"C:\\Users\\a\\doc.txt"), S_OK);
  ASSERT_EQ(link.Save(u"C:\\Users\\a\\doc.txt.lnk"), S_OK);
  // A second save replaces the file.
  ASSERT_EQ(link.Save(u"C:\\Users\\a\\doc.txt.lnk"), S_OK);
  const std::string script = (machine.root() / "reader.py").string();
  vyk::test::write_all(script, kReader);
  std::string out;
  ASSERT_EQ(vyk::test::run_program(
                {"/usr/bin/python3", script, (c / "Users" / "a" / "doc.txt.lnk").string()}, &out),
            0)
      << out;
  EXPECT_EQ(out, "76 00021401-0000-0000-c000-000000000046 0x82 0x80 5 1 C:\\Users\\a\\doc.txt 4\n");

  ASSERT_EQ(link.SetPath(u"C:\\Users\\a"), S_OK);
  ASSERT_EQ(link.Save(u"C:\\Users\\a.lnk"), S_OK);
  ASSERT_EQ(
      vyk::test::run_program({"/usr/bin/python3", script, (c / "Users" / "a.lnk").string()}, &out),
      0)
      << out;
  EXPECT_EQ(out, "76 00021401-0000-0000-c000-000000000046 0x82 0x10 0 1 C:\\Users\\a 4\n");
}

}  // namespace
