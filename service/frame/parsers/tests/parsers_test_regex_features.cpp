// The feature-validation patterns must give the verdicts of an independent
// engine: Python's re.fullmatch with re.ASCII, on generated valid, invalid
// and edge-shaped values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "service/frame/parsers/regex.h"
#include "service/frame/parsers/tests/feature_patterns.h"
#include "tests/support/temp.h"

namespace {

// Python's '$' also matches before a final line feed; ours only at the end.
const char* kPythonJudge = R"PY(
import re, sys
out, pat, verdicts = [], None, []
for line in open(sys.argv[1], encoding='ascii').read().split('\n'):
    if not line:
        continue
    kind, _, hexv = line.partition(' ')
    s = bytes.fromhex(hexv).decode('utf-8')
    if kind == 'P':
        if pat is not None:
            out.append(''.join(verdicts))
        pat, verdicts = re.compile(s.replace('$', r'\Z'), re.ASCII), []
    else:
        verdicts.append('1' if pat.fullmatch(s) else '0')
out.append(''.join(verdicts))
print('\n'.join(out))
)PY";

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Int(0, static_cast<int>(v.size()) - 1)];
  }

  // Random text from tokens (a token may be a multi-byte character).
  std::string Str(const std::vector<std::string>& tokens, int lo, int hi) {
    std::string s;
    for (int n = Int(lo, hi); n > 0; --n) s += Pick(tokens);
    return s;
  }
  std::string Digits(int lo, int hi) { return Str(kDigits, lo, hi); }

  // One character inserted, deleted or replaced.
  std::string Mutate(std::string s, const std::string& alphabet) {
    const int op = Int(0, 2);
    if (s.empty() || op == 0) {
      s.insert(s.begin() + Int(0, static_cast<int>(s.size())),
               alphabet[Int(0, static_cast<int>(alphabet.size()) - 1)]);
    } else if (op == 1) {
      s.erase(s.begin() + Int(0, static_cast<int>(s.size()) - 1));
    } else {
      s[Int(0, static_cast<int>(s.size()) - 1)] =
          alphabet[Int(0, static_cast<int>(alphabet.size()) - 1)];
    }
    return s;
  }

  std::string Octet() {
    std::string o = std::to_string(Chance(85) ? Int(0, 255) : Int(256, 999));
    if (Chance(10)) o = std::string(Int(1, 2), '0') + o;
    return o;
  }
  std::string Ipv4() {
    const int n = Chance(90) ? 4 : Int(2, 5);
    std::string s = Octet();
    for (int i = 1; i < n; ++i) s += "." + Octet();
    return s;
  }
  std::string Ipv6() {
    const std::string hex = Chance(85) ? "0123456789ABCDEF" : "0123456789abcdefABCDEF";
    const int groups = Int(1, 9);
    std::vector<std::string> g;
    for (int i = 0; i < groups; ++i) {
      std::string h;
      for (int n = Int(1, Chance(90) ? 4 : 5); n > 0; --n)
        h.push_back(hex[Int(0, static_cast<int>(hex.size()) - 1)]);
      g.push_back(h);
    }
    const int gap = Chance(60) ? Int(0, groups) : -1;  // where '::' stands
    std::string s;
    for (int i = 0; i < groups; ++i) {
      if (i == gap)
        s += "::";
      else if (i > 0)
        s += ":";
      s += g[i];
    }
    if (gap == groups) s += "::";
    if (Chance(20)) s += ":" + Ipv4();
    return s;
  }
  std::string Label(int lo, int hi) {
    static const std::vector<std::string> inner = Split("abcxyzABZ0189-");
    std::string s = Str(Split("abcqzAQZ019"), 1, 1);
    const int n = Int(lo, hi);
    if (n > 1) s += Str(inner, n - 2, n - 2) + Str(Split("abqZ09"), 1, 1);
    if (Chance(5)) s = "-" + s;
    return s;
  }
  std::string Host() {
    std::string s;
    for (int n = Int(1, 4); n > 0; --n) s += Label(1, Chance(10) ? 66 : 8) + ".";
    const int tld = Chance(85) ? Int(2, 6) : Int(0, 8);
    s += Str(Split("comnetORGxyz"), tld, tld);
    return s;
  }

  static std::vector<std::string> Split(const std::string& chars) {
    std::vector<std::string> t;
    for (char c : chars) t.emplace_back(1, c);
    return t;
  }

 private:
  std::mt19937 rng_;
  const std::vector<std::string> kDigits = Split("0123456789");
};

using Values = std::vector<std::string>;

Values Repeat(int times, const std::function<std::string()>& f) {
  Values v;
  for (int i = 0; i < times; ++i) v.push_back(f());
  return v;
}

void Append(Values& to, const Values& from) { to.insert(to.end(), from.begin(), from.end()); }

std::map<std::string, Values> GenerateValues() {
  Gen g(20240611);
  std::map<std::string, Values> m;

  m["switch"] = {"", "0", "1", "01", "10", "2", "00", " 0", "0\n", "a", "\xD9\xA1"};
  Append(m["switch"], Repeat(200, [&] { return g.Str(Gen::Split("01 2a\n"), 0, 3); }));

  m["text"] = {
      "",  std::string(400, 'a'), std::string(401, 'a'), std::string(399, 'a') + "\n", "a\nb", "\r",
      "\t"};
  {
    std::string e;
    for (int i = 0; i < 400; ++i) e += "\xC3\xA9";
    m["text"].push_back(e);
    m["text"].push_back(e + "x");
  }
  Append(m["text"], Repeat(300, [&] {
           const bool near_limit = g.Chance(50);
           return g.Str({"a", "b", " ", "/", "\t", "\r", "\xC3\xA9", "\xE2\x82\xAC",
                         g.Chance(10) ? "\n" : "z"},
                        near_limit ? 380 : 0, near_limit ? 420 : 40);
         }));

  const Values address_edges = {"0.0.0.0",
                                "255.255.255.255",
                                "00.0.0.0",
                                "0.0.0.00",
                                "255.255.255.254",
                                "255.2555.255.255",
                                "10.0.0.1",
                                "1.2.3.4",
                                "256.1.1.1",
                                "1.2.3",
                                "1.2.3.4.5",
                                "01.02.03.04",
                                "199.99.9.0",
                                "::",
                                "::1",
                                "1::",
                                ":::",
                                "1:::2",
                                "::FFFF:192.168.1.1",
                                "1:2:3:4:5:6:7:8",
                                "1:2:3:4:5:6:7:8:9",
                                "FE80::1",
                                "fe80::1",
                                "2001:DB8::8A2E:370:7334",
                                "1::2:3.4.5.6",
                                "::1.2.3.4",
                                "example.com",
                                "a.b",
                                "a-b.co",
                                "-a.com",
                                "a-.com",
                                "localhost",
                                "a.abcdefg",
                                "x.y.z.museum",
                                "",
                                "a",
                                ".com",
                                "a..com",
                                "1.2.3.com"};
  Values& addr = m["address"];
  addr = address_edges;
  Append(addr, Repeat(120, [&] { return g.Ipv4(); }));
  Append(addr, Repeat(120, [&] { return g.Ipv6(); }));
  Append(addr, Repeat(80, [&] { return g.Host(); }));
  Append(addr,
         Repeat(120, [&] { return g.Mutate(g.Pick(address_edges), "0123456789.:ABCFabcf-xz"); }));

  Values& ep = m["endpoint"];
  ep = {"",
        "proxy:8080",
        "proxy:0",
        "proxy:65536",
        "proxy",
        "proxy:65535",
        "proxy:00080",
        "proxy:000",
        ":80",
        "a:",
        "1.2.3.4:80",
        "0.0.0.0:80",
        "::1:80",
        "p-1:1",
        "1p:1",
        "host.example.com:443",
        "proxy:065535",
        "proxy:99999",
        "proxy:6553",
        "proxy:0\n"};
  Append(ep, Repeat(300, [&] {
           std::string host = g.Chance(30)   ? g.Ipv4()
                              : g.Chance(20) ? g.Ipv6()
                              : g.Chance(50) ? g.Host()
                                             : g.Label(1, 10);
           std::string port = std::to_string(g.Chance(80) ? g.Int(0, 65536) : g.Int(65530, 99999));
           if (g.Chance(15)) port = std::string(g.Int(1, 3), '0') + port;
           std::string v = host + ":" + port;
           return g.Chance(20) ? g.Mutate(v, "0123456789:.a-") : v;
         }));

  Values& pair = m["pair"];
  pair = {"",
          "a/b",
          "/",
          "a/",
          "/b",
          "ab",
          "a/b/c",
          std::string(400, 'a') + "/" + std::string(400, 'b'),
          std::string(401, 'a') + "/b",
          "a/" + std::string(401, 'b'),
          "a\n/b",
          "user/p\xC3\xA4ss"};
  Append(pair, Repeat(250, [&] {
           return g.Str({"a", "/", "b", g.Chance(5) ? "\n" : "c"}, 0, 12);
         }));
  Append(pair, Repeat(50, [&] {
           return std::string(g.Int(395, 402), 'u') + "/" + std::string(g.Int(395, 402), 'p');
         }));

  auto numbers = [&](const std::string& max, int digits) {
    Values v = {"0",
                max,
                "",
                "-1",
                "+1",
                " 1",
                "1a",
                "00",
                std::string(digits, '0'),
                std::string(digits + 1, '0'),
                std::string(digits, '9'),
                "1" + std::string(digits - 1, '0')};
    Append(v, Repeat(120, [&] { return g.Digits(1, digits + 1); }));
    Append(v, Repeat(200, [&] {
             std::string s = max;
             for (int n = g.Int(1, 3); n > 0; --n)
               s[g.Int(0, digits - 1)] = static_cast<char>('0' + g.Int(0, 9));
             return s;
           }));
    Append(v, Repeat(60, [&] { return g.Mutate(max, "0123456789"); }));
    return v;
  };
  m["number32"] = numbers("4294967295", 10);
  m["number64"] = numbers("18446744073709551615", 20);

  Values& pct = m["percent"];
  for (int i = 0; i <= 120; ++i) pct.push_back(std::to_string(i));
  Append(pct, {"050", "00", "09", "", "1000", "-1", "1.5", "100 ", "0100"});
  Append(pct, Repeat(80, [&] { return g.Digits(0, 4); }));

  Values& drive = m["drive"];
  drive = {"D", "d", "D:", "", "ab", "1", "\xC3\xA9", "Z", "z", "[", "`", "@"};
  Append(drive, Repeat(100, [&] { return g.Str(Gen::Split("aQz0:@[`{ \\"), 1, 2); }));

  Values& path = m["path"];
  path = {"C:\\x",   "\\\\server\\share",
          "a\\b",    "a\\.\\b",
          "..\\x",   "a.",
          "a ",      " a",
          "a\\",     "C:",
          "C:\\",    "a/b",
          "a*b",     "a\"b",
          "a|b",     "x\\y\\z.txt",
          ".",       "..",
          "...",     "a..b",
          "\\a",     "C:\\Program Files\\App\\a.exe",
          "C:a",     "1:\\a",
          "\\\\\\a", "a\\\\b",
          "a\\ .\\b"};
  Append(path, Repeat(300, [&] {
           std::string prefix = g.Chance(30) ? "C:\\" : g.Chance(20) ? "\\\\" : "";
           return prefix + g.Str({"a", "b", "C", ".", "..", "\\", " ", ":", "/", "*", "?", "\"",
                                  "|", "<", ">", "x.txt", "dir\\"},
                                 1, 8);
         }));
  return m;
}

TEST(FeaturePatterns, SameVerdictsAsPythonRe) {
  if (std::system("python3 -c 'import re' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 not available";
  const auto values = GenerateValues();

  const vyk::test::TempDir dir("vyk-regex-judge");
  ASSERT_FALSE(dir.path().empty());
  const auto script = dir.path() / "judge.py", input = dir.path() / "values.txt";
  std::ofstream(script) << kPythonJudge;
  {
    std::ofstream in(input);
    for (const auto& p : feature_patterns::kAll) {
      in << "P " << Hex(vyk::u8(*p.pattern)) << "\n";
      for (const auto& v : values.at(p.name)) in << "V " << Hex(v) << "\n";
    }
  }
  const std::string cmd = "python3 " + script.string() + " " + input.string() + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << "the Python judge failed";

  std::vector<std::string> verdicts;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    verdicts.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(verdicts.size(), std::size(feature_patterns::kAll));

  for (size_t i = 0; i < verdicts.size(); ++i) {
    const auto& p = feature_patterns::kAll[i];
    const Values& vs = values.at(p.name);
    ASSERT_EQ(verdicts[i].size(), vs.size()) << p.name;
    RegexPattern re;
    re.Compile(*p.pattern, 0);
    int accepted = 0, mismatches = 0;
    for (size_t k = 0; k < vs.size(); ++k) {
      const MatchResults r = re.MatchWhole(vyk::u16(vs[k]));
      ASSERT_TRUE(r.status() == MatchStatus::Matched || r.status() == MatchStatus::NoMatch)
          << p.name << " \"" << Printable(vs[k]) << "\": " << MatchStatusText(r.status());
      const bool python = verdicts[i][k] == '1';
      accepted += python;
      if (r.matched() != python && ++mismatches <= 10) {
        ADD_FAILURE() << p.name << " \"" << Printable(vs[k]) << "\": ours " << r.matched()
                      << ", Python " << python;
      }
    }
    // the generated values must exercise both verdicts
    EXPECT_GT(accepted, 0) << p.name;
    EXPECT_LT(accepted, static_cast<int>(vs.size())) << p.name;
  }
}

// The verdicts the product relies on, independent of Python.
TEST(FeaturePatterns, KnownVerdicts) {
  using namespace feature_patterns;
  struct Case {
    const std::u16string* pattern;
    std::u16string value;
    bool valid;
  } cases[] = {
      {&kPercent, u"0", true},
      {&kPercent, u"50", true},
      {&kPercent, u"99", true},
      {&kPercent, u"100", true},
      {&kPercent, u"101", false},
      {&kPercent, u"050", false},
      {&kPercent, u"", false},
      {&kEndpoint, u"", true},
      {&kEndpoint, u"proxy:8080", true},
      {&kEndpoint, u"proxy:0", false},
      {&kEndpoint, u"proxy:65536", false},
      {&kEndpoint, u"proxy", false},
      {&kEndpoint, u"10.1.2.3:3128", true},
      {&kAddress, u"0.0.0.0", false},
      {&kAddress, u"255.255.255.255", false},
      {&kAddress, u"10.0.0.1", true},
      {&kAddress, u"updates.example.com", true},
      {&kAddress, u"::FFFF:192.168.1.1", true},
      {&kDrive, u"D", true},
      {&kDrive, u"D:", false},
      {&kNumber32, u"4294967295", true},
      {&kNumber32, u"4294967296", false},
      {&kNumber64, u"32509603921312", true},
      {&kNumber64, u"18446744073709551615", true},
      {&kPath, u"C:\\Images\\disk.img", true},
      {&kPath, u"C:\\a\\", false},
      {&kPair, u"user/secret", true},
      {&kSwitch, u"1", true},
      {&kText, u"3.2-b3", true},
  };
  for (const auto& c : cases) {
    RegexPattern re;
    re.Compile(*c.pattern, 0);
    EXPECT_EQ(re.MatchWhole(c.value).matched(), c.valid) << vyk::u8(c.value);
  }
}

}  // namespace
