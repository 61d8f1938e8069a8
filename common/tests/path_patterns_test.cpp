// The path pattern automaton: its syntax as a table of cases, the byte
// layout of a compiled group, failures with nothing allocated, and agreement
// with an independent oracle (pattern_oracle.py: `re` for the syntax, its
// own decoder for the compiled form).
#include "common/path_patterns.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp.h"

namespace {

using Ids = std::vector<uint16_t>;

struct Compiled {
  std::vector<uint8_t> block;
  bool ok = false;
};

Compiled Compile(const std::vector<std::u16string>& patterns, const Ids& ids,
                 const std::u16string& name = u"G") {
  Compiled c;
  void* out = nullptr;
  uint32_t size = 0;
  c.ok = CompileRegExp(name, patterns, ids, std::malloc, std::free, &out, &size);
  if (c.ok) c.block.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
  std::free(out);
  return c;
}

Ids MatchBlock(const Compiled& c, std::u16string_view path) {
  LoadedPatternGroup g;
  EXPECT_TRUE(g.Load(c.block.data(), c.block.size()));
  return g.Match(path);
}

std::string Hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

std::string U8(std::u16string_view s) {
  std::string o;
  for (char16_t c : s)
    o += c < 128 ? std::string(1, static_cast<char>(c)) : "\\u" + std::to_string(c);
  return o;
}

TEST(PathPatternsTest, SyntaxCases) {
  struct Case {
    std::vector<std::u16string> patterns;
    Ids ids;
    std::u16string path;
    Ids want;
  };
  const Case cases[] = {
      // Nothing matches in an empty list, not even the empty path.
      {{}, {}, u"", {}},
      {{}, {}, u"a", {}},
      {{u""}, {1}, u"", {1}},
      {{u""}, {1}, u"a", {}},
      {{u"*"}, {1}, u"", {1}},
      {{u"*"}, {1}, u"abc.d", {1}},
      {{u"*"}, {1}, u"a\\b", {}},
      {{u"..."}, {1}, u"", {1}},
      {{u"..."}, {1}, u"c:\\a\\b", {1}},
      {{u"..."}, {1}, u"\\", {1}},
      {{u"...\\x.dll"}, {1}, u"\\x.dll", {1}},
      {{u"...\\x.dll"}, {1}, u"c:\\a\\x.dll", {1}},
      {{u"...\\x.dll"}, {1}, u"x.dll", {}},
      {{u"...\\x.dll"}, {1}, u"c:\\ax.dll", {}},
      {{u"c:\\windows\\..."}, {1}, u"c:\\windows\\", {1}},
      {{u"c:\\windows\\..."}, {1}, u"c:\\windows\\a\\b.exe", {1}},
      {{u"c:\\windows\\..."}, {1}, u"c:\\windows", {}},
      {{u"c:\\windows\\..."}, {1}, u"c:\\windowsx", {}},
      {{u"c:\\windows\\"}, {1}, u"c:\\windows\\", {1}},
      {{u"c:\\windows\\"}, {1}, u"c:\\windows", {}},
      {{u"c:\\windows\\"}, {1}, u"c:\\windows\\a", {}},
      {{u"c:\\windows"}, {1}, u"c:\\windows\\", {}},
      {{u"c:\\windows"}, {1}, u"c:\\windows\\a", {}},
      {{u"a\\...\\b"}, {1}, u"a\\b", {1}},
      {{u"a\\...\\b"}, {1}, u"a\\x\\b", {1}},
      {{u"a\\...\\b"}, {1}, u"a\\x\\y\\b", {1}},
      {{u"a\\...\\b"}, {1}, u"a\\\\b", {1}},
      {{u"a\\...\\b"}, {1}, u"ab", {}},
      {{u"a\\...\\b"}, {1}, u"a\\xb", {}},
      // Only the first "\...\" is a form; the second run of dots is literal.
      {{u"a\\...\\...\\b"}, {1}, u"a\\x\\...\\b", {1}},
      {{u"a\\...\\...\\b"}, {1}, u"a\\x\\y\\b", {}},
      {{u"a\\..b"}, {1}, u"a\\..b", {1}},
      {{u"a\\..b"}, {1}, u"a\\b", {}},
      {{u"a...b"}, {1}, u"a...b", {1}},
      {{u"a...b"}, {1}, u"a\\x\\b", {}},
      {{u"?"}, {1}, u"\\", {}},
      {{u"?"}, {1}, u"x", {1}},
      {{u"?:\\...\\*.tmp"}, {1}, u"c:\\a.tmp", {1}},
      {{u"?:\\...\\*.tmp"}, {1}, u"C:\\X\\Y\\A.TMP", {1}},
      {{u"?:\\...\\*.tmp"}, {1}, u"c:\\x\\a.tmp\\b", {}},
      {{u"c:\\docs\\...\\*"}, {1}, u"c:\\docs\\a", {1}},
      {{u"c:\\docs\\...\\*"}, {1}, u"c:\\docs\\a\\b\\c", {1}},
      {{u"c:\\docs\\...\\*"}, {1}, u"c:\\docs\\", {1}},
      {{u"c:\\docs\\...\\*"}, {1}, u"c:\\docs", {}},
      // Only 'A'-'Z' fold.
      {{u"C:\\FOO"}, {1}, u"c:\\foo", {1}},
      {{u"c:\\foo"}, {1}, u"C:\\FOO", {1}},
      {{u"\u00c9"}, {1}, u"\u00e9", {}},
      {{u"\u00e9"}, {1}, u"\u00c9", {}},
      {{u"\u00e9"}, {1}, u"\u00e9", {1}},
      // One text with several ids: all of them, ascending.
      {{u"a*", u"A*", u"a*"}, {9, 3, 7}, u"ab", {3, 7, 9}},
      {{u"a*", u"*b", u"x"}, {1, 2, 3}, u"ab", {1, 2}},
      {{u"a*", u"*b", u"x"}, {1, 2, 3}, u"x", {3}},
      // The automaton's own tokens in a path are plain units there.
      {{u"?"}, {1}, u"\ufdd8", {1}},
      {{u"a"}, {1}, u"a\ufdd8", {}},
      {{u"ab"}, {5}, u"AB", {5}},
      {{u"ab"}, {5}, u"abc", {}},
      {{u"ab"}, {5}, u"a", {}},
      {{u"x"}, {0}, u"x", {0}},
      {{u"x"}, {0xFFFE}, u"x", {0xFFFE}},
  };
  for (const Case& c : cases) {
    const Compiled block = Compile(c.patterns, c.ids);
    ASSERT_TRUE(block.ok) << U8(c.path);
    EXPECT_EQ(MatchBlock(block, c.path), c.want) << "path " << U8(c.path) << " first pattern "
                                                 << (c.patterns.empty() ? "-" : U8(c.patterns[0]));
  }
}

TEST(PathPatternsTest, CompiledGroupLayout) {
  // The single pattern ab with id 5, byte for byte.
  const Compiled ab = Compile({u"ab"}, {5}, u"NAME");
  ASSERT_TRUE(ab.ok);
  ASSERT_EQ(ab.block.size(), 544u);
  EXPECT_EQ(Hex(ab.block.data(), 4), "20020000");
  EXPECT_EQ(Hex(ab.block.data() + 4, 10), "4e0041004d0045000000");
  for (size_t i = 12; i < 516; ++i) ASSERT_EQ(ab.block[i], 0) << i;
  EXPECT_EQ(Hex(ab.block.data() + 516, 28),
            "080300"
            "0181000040610301"
            "810000406206"
            "00810101"
            "60ffff0560ffff");

  // The empty list: 2 cells, an id area of 1, start 0.
  const Compiled empty = Compile({}, {});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(Hex(empty.block.data() + 516, empty.block.size() - 516),
            "020100"
            "0081"
            "0000"
            "60ffff");

  // "..." alone: no state has an empty list, so the area ends in a second
  // 0xFFFF.
  const Compiled all = Compile({u"..."}, {7});
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(Hex(all.block.data() + 516, all.block.size() - 516),
            "020300"
            "0000"
            "0100"
            "0760ffff60ffff");

  // A name of 300 units keeps 256, with no terminator.
  const std::u16string longname(300, u'n');
  const Compiled named = Compile({}, {}, longname);
  ASSERT_TRUE(named.ok);
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(named.block[4 + 2 * i], 'n') << i;
  LoadedPatternGroup g;
  ASSERT_TRUE(g.Load(named.block.data(), named.block.size()));
  EXPECT_EQ(g.name(), longname.substr(0, 256));
}

TEST(PathPatternsTest, PackedIntsRoundTripAtEveryWidth) {
  class Bytes final : public PatternByteOutput {
   public:
    void Put(uint8_t b) override { v.push_back(b); }
    void Put(const uint8_t* b, size_t n) override { v.insert(v.end(), b, b + n); }
    std::vector<uint8_t> v;
  };
  const struct {
    int32_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {62, "3e"},
      {-1, "81"},
      {-62, "be"},
      {63, "403f"},
      {8190, "5ffe"},
      {-63, "c03f"},
      {8191, "601fff"},
      {0xFFFF, "60ffff"},
      {1048574, "6ffffe"},
      {1048575, "700fffff"},
      {134217726, "77fffffe"},
      {134217727, "7807ffffff"},
      {INT32_MAX, "787fffffff"},
      {INT32_MIN, "f880000000"},
  };
  for (const auto& c : cases) {
    Bytes out;
    PutPackedInt(out, c.value);
    EXPECT_EQ(Hex(out.v.data(), out.v.size()), c.hex) << c.value;
    size_t pos = 0;
    int32_t back = 0;
    ASSERT_TRUE(GetPackedInt(out.v.data(), out.v.size(), &pos, &back));
    EXPECT_EQ(back, c.value);
    EXPECT_EQ(pos, out.v.size());
    // Cut short, it reads as nothing.
    pos = 0;
    if (out.v.size() > 1) {
      EXPECT_FALSE(GetPackedInt(out.v.data(), out.v.size() - 1, &pos, &back));
    }
  }
  const uint8_t bad[][5] = {{0x79}, {0x7f}, {0x78, 0x80, 0, 0, 0}, {0xf8, 0x80, 0, 0, 1}};
  const size_t lengths[] = {1, 1, 5, 5};
  for (size_t i = 0; i < 4; ++i) {
    size_t pos = 0;
    int32_t v;
    EXPECT_FALSE(GetPackedInt(bad[i], lengths[i], &pos, &v)) << i;
  }
}

// Counts what a compile takes and gives back; fails from the n-th request.
struct Ledger {
  static inline int calls = 0, fail_at = -1;
  static inline std::set<void*> live;
  static void* Allocate(size_t n) {
    if (calls++ == fail_at) return nullptr;
    void* p = std::malloc(n);
    live.insert(p);
    return p;
  }
  static void Release(void* p) {
    ASSERT_EQ(live.erase(p), 1u);
    std::free(p);
  }
  static void Reset(int fail) {
    calls = 0;
    fail_at = fail;
    live.clear();
  }
};

TEST(PathPatternsTest, RefusedInputAllocatesNothing) {
  const std::u16string reserved = u"a\ufdd0";
  const std::u16string too_long(kPatternMaxUnits + 1, u'a');
  const struct {
    std::vector<std::u16string> patterns;
    Ids ids;
  } cases[] = {
      {{u"a", u"b"}, {1}}, {{u"a"}, {1, 2}},   {{u"a", reserved}, {1, 2}},
      {{u"\ufddf"}, {1}},  {{u"a"}, {0xFFFF}}, {{too_long}, {1}},
  };
  for (const auto& c : cases) {
    Ledger::Reset(-1);
    void* out = reinterpret_cast<void*>(1);
    uint32_t size = 77;
    EXPECT_FALSE(
        CompileRegExp(u"G", c.patterns, c.ids, Ledger::Allocate, Ledger::Release, &out, &size));
    EXPECT_EQ(Ledger::calls, 0);
    EXPECT_EQ(size, 77u);
  }
  // The longest pattern still compiles.
  EXPECT_TRUE(Compile({std::u16string(kPatternMaxUnits, u'a')}, {1}).ok);

  RegExpSet set;
  EXPECT_EQ(set.Add(u"a"), 0u);
  EXPECT_EQ(set.Add(u"b"), 1u);
  EXPECT_EQ(set.Add(reserved), RegExpSet::kRefused);
  EXPECT_FALSE(set.Compile());
  EXPECT_FALSE(set.Match(u"a"));
}

TEST(PathPatternsTest, EveryFailedAllocationFailsTheCompileAndGivesAllBack) {
  std::vector<std::u16string> patterns;
  Ids ids;
  for (int i = 0; i < 300; ++i) {
    patterns.push_back(u"c:\\folder" + std::u16string(1, char16_t(u'a' + i % 26)) + u"\\...\\*." +
                       std::u16string(1, char16_t(u'a' + i / 26)));
    ids.push_back(static_cast<uint16_t>(i));
  }
  Ledger::Reset(-1);
  void* out = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(CompileRegExp(u"G", patterns, ids, Ledger::Allocate, Ledger::Release, &out, &size));
  const int needed = Ledger::calls;
  ASSERT_GT(needed, 4);
  EXPECT_EQ(Ledger::live.size(), 1u);  // the result alone
  const std::vector<uint8_t> good(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
  Ledger::Release(out);
  for (int fail = 0; fail < needed; ++fail) {
    Ledger::Reset(fail);
    out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(CompileRegExp(u"G", patterns, ids, Ledger::Allocate, Ledger::Release, &out, &size))
        << fail;
    EXPECT_TRUE(Ledger::live.empty()) << fail;
    if (fail == needed - 1) {
      EXPECT_EQ(out, nullptr);  // the result block itself
    }
  }
  // And one more try with enough memory gives the same bytes.
  Ledger::Reset(-1);
  ASSERT_TRUE(CompileRegExp(u"G", patterns, ids, Ledger::Allocate, Ledger::Release, &out, &size));
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size),
            good);
  Ledger::Release(out);
}

TEST(PathPatternsTest, ArenaBlocksFollowTheSizeRules) {
  Ledger::Reset(-1);
  {
    PatternArena a(Ledger::Allocate, Ledger::Release);
    EXPECT_EQ(a.Allocate(0), nullptr);
    EXPECT_EQ(a.BlockCount(), 0u);
    char* p = static_cast<char*>(a.Allocate(1));
    char* q = static_cast<char*>(a.Allocate(3));
    EXPECT_EQ(a.BlockCount(), 1u);
    EXPECT_EQ(q - p, 8);  // rounded up
    a.Allocate(16001);    // a block of its own
    EXPECT_EQ(a.BlockCount(), 2u);
    a.Allocate(100);  // still in the first block
    EXPECT_EQ(a.BlockCount(), 2u);
    a.Allocate(9000);  // fits
    EXPECT_EQ(a.BlockCount(), 2u);
    a.Allocate(7000);  // no room, small enough: a new current block
    EXPECT_EQ(a.BlockCount(), 3u);
    a.Allocate(9000);  // no room, large: a block of its own
    EXPECT_EQ(a.BlockCount(), 4u);
    a.Allocate(8000);  // the current block still has the room
    EXPECT_EQ(a.BlockCount(), 4u);
    EXPECT_EQ(Ledger::live.size(), 4u);
  }
  EXPECT_TRUE(Ledger::live.empty());
}

TEST(PathPatternsTest, LoaderRefusesEveryDamagedGroup) {
  const Compiled c = Compile({u"c:\\a\\...\\*.exe", u"?:\\b*", u"x"}, {1, 2, 3});
  ASSERT_TRUE(c.ok);
  LoadedPatternGroup g;
  ASSERT_TRUE(g.Load(c.block.data(), c.block.size()));
  EXPECT_EQ(g.Match(u"c:\\a\\q\\z.EXE"), Ids({1}));
  EXPECT_FALSE(g.Load(c.block.data(), c.block.size() - 1));
  EXPECT_FALSE(g.automaton());
  EXPECT_TRUE(g.Match(u"x").empty());
  // Every single-byte change of the stream is refused or still gives a
  // group whose matching stays inside its own cells.
  size_t refused = 0;
  for (size_t i = 516; i < c.block.size(); ++i)
    for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0x7f}, uint8_t{0xff}}) {
      std::vector<uint8_t> b = c.block;
      b[i] ^= x;
      if (!g.Load(b.data(), b.size())) {
        ++refused;
        continue;
      }
      for (const char16_t* p : {u"c:\\a\\b.exe", u"x", u"d:\\bbb", u""}) g.Match(p);
    }
  EXPECT_GT(refused, 0u);
  // A forged cell count fails before anything is sized from it.
  std::vector<uint8_t> forged(c.block.begin(), c.block.begin() + 516);
  for (uint8_t b : {0x78, 0x7f, 0xff, 0xff, 0xff, 0x01, 0x00}) forged.push_back(b);
  const uint32_t total = static_cast<uint32_t>(forged.size());
  std::memcpy(forged.data(), &total, 4);
  EXPECT_FALSE(g.Load(forged.data(), forged.size()));
}

TEST(PathPatternsTest, RegExpSetNumbersFromOneAndKeepsItsAutomaton) {
  RegExpSet set;
  EXPECT_FALSE(set.Match(u"a"));
  EXPECT_EQ(set.Add(u"a*"), 0u);
  EXPECT_EQ(set.Add(u"*b"), 1u);
  ASSERT_TRUE(set.Compile());
  const uint16_t* ids = nullptr;
  ASSERT_EQ(set.automaton()->Match(u"ab", 2, &ids), 2u);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(set.Add(u"zz"), 2u);  // not in the compiled automaton
  EXPECT_FALSE(set.Match(u"zz"));
  ASSERT_TRUE(set.Compile());
  EXPECT_TRUE(set.Match(u"ZZ"));
  // The empty set compiles and matches nothing.
  RegExpSet none;
  ASSERT_TRUE(none.Compile());
  EXPECT_FALSE(none.Match(u""));
}

std::u16string FromUnitsHex(const std::string& h) {
  std::u16string s;
  for (size_t i = 0; i + 4 <= h.size(); i += 4)
    s.push_back(static_cast<char16_t>(std::stoul(h.substr(i, 4), nullptr, 16)));
  return s;
}

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(PathPatternsTest, AgreesWithAnIndependentOracleAndDecoder) {
  const std::string oracle = VYK_SOURCE_DIR_PATH "/common/tests/pattern_oracle.py";
  const std::string text = Capture("python3 " + oracle + " cases 20261216 200 1000");
  ASSERT_FALSE(text.empty());
  vyk::test::TempDir dir;
  const std::string check_file = (dir.path() / "groups.txt").string();
  std::ofstream check(check_file);
  size_t sets = 0, paths = 0, matched = 0, mismatches = 0;
  std::vector<std::u16string> patterns;
  Ids ids;
  Compiled block;
  LoadedPatternGroup group;
  std::unique_ptr<RegExpSet> set;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    char kind[8];
    if (sscanf(line.c_str(), "%7s", kind) != 1) continue;
    const std::string k = kind;
    if (k == "set") {
      patterns.clear();
      ids.clear();
      block = {};
    } else if (k == "pat") {
      unsigned id;
      char hex[4200] = "";
      sscanf(line.c_str(), "pat %u u%4199s", &id, hex);
      patterns.push_back(FromUnitsHex(hex));
      ids.push_back(static_cast<uint16_t>(id));
    } else if (k == "path") {
      if (!block.ok) {
        block = Compile(patterns, ids);
        ASSERT_TRUE(block.ok) << sets;
        ASSERT_TRUE(group.Load(block.block.data(), block.block.size()));
        set = std::make_unique<RegExpSet>();
        for (const auto& p : patterns) set->Add(p);
        ASSERT_TRUE(set->Compile());
        check << Hex(block.block.data(), block.block.size()) << "\n";
        ++sets;
      }
      // "path u<hex> <hits>"; the hex is empty for the empty path.
      const size_t space = line.find(' ', 6);
      const std::string hex = line.substr(6, space - 6);
      char hits[4200] = "";
      snprintf(hits, sizeof hits, "%s", line.c_str() + space + 1);
      const std::u16string path = FromUnitsHex(hex);
      std::set<uint16_t> want_ids, want_numbers;
      if (std::string(hits) != "-")
        for (char* t = strtok(hits, ","); t; t = strtok(nullptr, ",")) {
          const size_t index = std::stoul(t);
          want_ids.insert(ids[index]);
          want_numbers.insert(static_cast<uint16_t>(index + 1));
        }
      const Ids want(want_ids.begin(), want_ids.end());
      const Ids got = group.Match(path);
      const uint16_t* numbers = nullptr;
      const uint32_t n = set->automaton()->Match(path.data(), path.size(), &numbers);
      const Ids in_memory(numbers, numbers + n);
      if (got != want || in_memory != Ids(want_numbers.begin(), want_numbers.end())) {
        if (++mismatches < 10) ADD_FAILURE() << "set " << sets << " path u" << hex;
      }
      matched += !want.empty();
      ++paths;
      check << "path u" << hex << " ";
      if (want.empty()) check << "-";
      for (size_t i = 0; i < want.size(); ++i) check << (i ? "," : "") << want[i];
      check << "\n";
    }
  }
  check.close();
  EXPECT_EQ(sets, 200u);
  EXPECT_EQ(paths, 200u * 1000u);
  EXPECT_EQ(mismatches, 0u);
  // A good share of the paths match something, so the agreement means much.
  EXPECT_GT(matched, paths / 5);
  const std::string decoded = Capture("python3 " + oracle + " check " + check_file);
  EXPECT_EQ(decoded, "checked 200 200000\n");
}

}  // namespace
