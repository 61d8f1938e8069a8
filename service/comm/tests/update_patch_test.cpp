// Patches and full images in memory: bspatch against Debian's bsdiff and
// bspatch, the corrupt forms it must refuse, and bzip2 images against
// Python's bz2.
#include <gtest/gtest.h>

#include <bzlib.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "service/comm/update_patch.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace {

using vyk::test::read_all;
using vyk::test::write_all;

std::string Patch(const std::string& old_image, const std::string& patch, int* rc, int* err) {
  uint8_t* out = nullptr;
  uint32_t n = 0;
  errno = 12345;
  *rc = bspatch(reinterpret_cast<const uint8_t*>(old_image.data()),
                static_cast<uint32_t>(old_image.size()),
                reinterpret_cast<const uint8_t*>(patch.data()), static_cast<uint32_t>(patch.size()),
                &out, &n);
  *err = errno;
  std::string image = out ? std::string(reinterpret_cast<char*>(out), n) : std::string();
  std::free(out);
  return image;
}

// A new image made from the old one by edits of the kinds an update makes:
// changed bytes, inserted and deleted runs, and a changed tail.
std::string Edit(const std::string& old_image, std::mt19937& rng) {
  std::string s = old_image;
  const int edits = 1 + static_cast<int>(rng() % 20);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 4) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(s[at] + 1 + rng() % 7);
        break;
      case 1:
        s.insert(at, vyk::test::random_bytes(rng() % 300, static_cast<unsigned>(rng())));
        break;
      case 2:
        s.erase(at, rng() % 200);
        break;
      default:
        s.resize(s.size() / 2 + rng() % 1000, 'z');
        break;
    }
  }
  return s;
}

TEST(BspatchTest, PatchesMadeByBsdiffGiveWhatDebiansBspatchGives) {
  vyk::test::TempDir dir("bspatch");
  std::mt19937 rng(71);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    // Old images with repeated stretches, as containers of records have.
    std::string old_image;
    // Debian's bsdiff maps both files, so neither may be empty.
    const size_t size = i == 0 ? 1 : 1 + rng() % 65536;
    while (old_image.size() < size) {
      const std::string piece =
          vyk::test::random_bytes(1 + rng() % 500, static_cast<unsigned>(rng()));
      for (unsigned k = 1 + rng() % 3; k > 0; --k) old_image += piece;
    }
    old_image.resize(size);
    std::string new_image = Edit(old_image, rng);
    if (new_image.empty()) new_image = "x";
    write_all(dir.path() / "old", old_image);
    write_all(dir.path() / "new", new_image);
    std::string out;
    ASSERT_EQ(vyk::test::sh(
                  "cd " + dir.str() + " && bsdiff old new patch && bspatch old debian patch", &out),
              0)
        << out;
    int rc = 0, err = 0;
    const std::string ours = Patch(old_image, read_all(dir.path() / "patch"), &rc, &err);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(ours == read_all(dir.path() / "debian")) << "differs from Debian's bspatch";
    EXPECT_TRUE(ours == new_image);
  }
}

TEST(BspatchTest, CorruptPatchesAreRefusedWithoutASystemError) {
  vyk::test::TempDir dir("bspatch-bad");
  const std::string old_image = vyk::test::random_bytes(20000, 3);
  std::string new_image = old_image;
  new_image.replace(5000, 100, vyk::test::random_bytes(300, 4));
  write_all(dir.path() / "old", old_image);
  write_all(dir.path() / "new", new_image);
  ASSERT_EQ(vyk::test::sh("cd " + dir.str() + " && bsdiff old new patch"), 0);
  const std::string good = read_all(dir.path() / "patch");
  int rc = 0, err = 0;
  ASSERT_EQ(Patch(old_image, good, &rc, &err), new_image);

  auto with = [&](size_t at, std::string bytes) {
    std::string p = good;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  const struct {
    const char* what;
    std::string patch;
  } cases[] = {
      {"shorter than its header", good.substr(0, 31)},
      {"another magic", with(0, "BSDIFF41")},
      {"a negative control length", with(15, std::string(1, '\x80'))},
      {"a length whose low word is negative", with(27, std::string(1, '\x80'))},
      {"control and diff blocks past the end", with(8, std::string("\xff\xff\x00\x00", 4))},
      {"the extra block cut short", good.substr(0, good.size() - 20)},
      {"a new length longer than the blocks give", with(24, std::string("\xff\xff\x01\x00", 4))},
      {"a control block that is not bzip2", with(32, "XYZ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Patch(old_image, c.patch, &rc, &err);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, 0) << "a corrupt patch, not a system error";
    EXPECT_EQ(image, "");
  }
}

TEST(Bunzip2Test, ImagesUnpackAsPythonPackedThemAndBadStreamsGiveTheirCode) {
  vyk::test::TempDir dir("bunzip2");
  for (const std::string& data :
       {std::string(), vyk::test::random_bytes(100000, 9), std::string(1 << 20, 'a')}) {
    SCOPED_TRACE("length " + std::to_string(data.size()));
    write_all(dir.path() / "plain", data);
    ASSERT_EQ(vyk::test::sh("python3 -c 'import bz2, sys; open(sys.argv[2], "
                            "\"wb\").write(bz2.compress(open(sys.argv[1], "
                            "\"rb\").read()))' " +
                            dir.str("plain") + " " + dir.str("packed")),
              0);
    const std::string packed = read_all(dir.path() / "packed");
    uint8_t* out = nullptr;
    uint32_t n = 0;
    int bz = 1;
    ASSERT_EQ(inmem_bunzip2(static_cast<uint32_t>(packed.size()), &out,
                            reinterpret_cast<const uint8_t*>(packed.data()), &n, &bz),
              COMM_OK);
    EXPECT_EQ(bz, BZ_OK);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(out), n) == data);
    std::free(out);

    // Cut short, and with a changed byte past the stream header.
    for (const std::string& bad : {packed.substr(0, packed.size() / 2), [&] {
                                     std::string b = packed;
                                     b[b.size() / 2] ^= 0x10;
                                     return b;
                                   }()}) {
      uint8_t* o = nullptr;
      EXPECT_EQ(inmem_bunzip2(static_cast<uint32_t>(bad.size()), &o,
                              reinterpret_cast<const uint8_t*>(bad.data()), &n, &bz),
                COMM_E_SYSTEM);
      EXPECT_NE(bz, BZ_OK);
      EXPECT_EQ(o, nullptr);
    }
  }
  uint8_t* out = nullptr;
  uint32_t n = 0;
  int bz = 0;
  EXPECT_EQ(inmem_bunzip2(5, &out, reinterpret_cast<const uint8_t*>("hello"), &n, &bz),
            COMM_E_SYSTEM);
  EXPECT_EQ(bz, BZ_DATA_ERROR_MAGIC);
}

}  // namespace
