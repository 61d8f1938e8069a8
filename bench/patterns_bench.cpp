// The path pattern automaton: matching 1,000 patterns shaped like the
// service's groups against 100,000 paths, beside a naive backtracking
// matcher that tries each pattern in turn; compiling the default exclusion
// lists, 1,000 folder patterns, and "*a*b*"-shaped sets of growing size
// (the "states" counter shows how the subset construction grows).
//
// VYK_PATTERNS_DUMP=<dir> also writes the patterns and paths there
// (patterns.txt, paths.txt, UTF-8, one a line) for bench/patterns_re.py,
// which times Python's compiled `re` union of the same patterns.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/path_patterns.h"
#include "platform/base/utf.h"

namespace {

struct Workload {
  std::vector<std::u16string> patterns;
  std::vector<std::u16string> paths;
};

std::u16string U(const std::string& s) { return vyk::u16(s); }

// Real groups: folders with everything below them, extension masks on any
// drive, drive-relative places, and a few "\...\" in the middle.
const Workload& Load() {
  static const Workload w = [] {
    Workload w;
    std::mt19937 rng(20261216);
    const char* vendors[] = {"Microsoft", "Karvesto", "Adobe", "Google",
                             "Mozilla",   "Oracle",   "Intel", "Nvidia"};
    const char* exts[] = {"tmp", "log", "bak", "dll", "exe", "sys", "dat", "ini", "cab", "msi"};
    for (int i = 0; w.patterns.size() < 1000; ++i) {
      const std::string v = vendors[i % 8];
      switch (i % 5) {
        case 0:
        case 1:
          w.patterns.push_back(
              U("C:\\Program Files\\" + v + "\\Product" + std::to_string(i) + "\\...\\*"));
          break;
        case 2:
          w.patterns.push_back(
              U("?:\\...\\*." + std::string(exts[i % 10]) + std::to_string(i / 10)));
          break;
        case 3:
          w.patterns.push_back(U("?:\\Users\\*\\AppData\\" + v + std::to_string(i) + "\\*.dat"));
          break;
        default:
          w.patterns.push_back(U("C:\\Windows\\...\\" + v + std::to_string(i) + ".exe"));
      }
    }
    const int n = bench::smoke() ? 2000 : 100000;
    const char* tops[] = {"C:\\Program Files\\", "C:\\Windows\\System32\\", "D:\\Data\\",
                          "C:\\Users\\Ann\\AppData\\"};
    for (int i = 0; i < n; ++i) {
      std::string p = tops[rng() % 4];
      if (rng() % 3 == 0)
        p += std::string(vendors[rng() % 8]) + "\\Product" + std::to_string(rng() % 1200) + "\\";
      for (unsigned d = rng() % 4; d > 0; --d) p += "sub" + std::to_string(rng() % 50) + "\\";
      p += "file" + std::to_string(rng() % 1000) + "." + exts[rng() % 10];
      if (rng() % 4 == 0) p += std::to_string(rng() % 120);
      w.paths.push_back(U(p));
    }
    if (const char* dir = std::getenv("VYK_PATTERNS_DUMP")) {
      std::ofstream pf(std::string(dir) + "/patterns.txt"), af(std::string(dir) + "/paths.txt");
      for (const auto& p : w.patterns) pf << vyk::u8(p) << "\n";
      for (const auto& p : w.paths) af << vyk::u8(p) << "\n";
    }
    return w;
  }();
  return w;
}

// Backtracking over the pattern text itself, one pattern after another.
bool Naive(const char16_t* p, const char16_t* pe, const char16_t* s, const char16_t* se) {
  while (p < pe) {
    const size_t left = static_cast<size_t>(pe - p);
    if (*p == u'*') {
      for (const char16_t* t = s;; ++t) {
        if (Naive(p + 1, pe, t, se)) return true;
        if (t == se || *t == u'\\') return false;
      }
    }
    if (left >= 5 && p[0] == u'\\' && p[1] == u'.' && p[2] == u'.' && p[3] == u'.' &&
        p[4] == u'\\') {
      if (s == se || *s != u'\\') return false;
      for (const char16_t* t = s; t < se; ++t)
        if (*t == u'\\' && Naive(p + 5, pe, t + 1, se)) return true;
      return false;
    }
    if (s == se) return false;
    if (*p == u'?') {
      if (*s == u'\\') return false;
    } else if (PatternFold(*p) != PatternFold(*s)) {
      return false;
    }
    ++p;
    ++s;
  }
  return s == se;
}

void BM_MatchAutomaton(benchmark::State& state) {
  const Workload& w = Load();
  RegExpSet set;
  for (const auto& p : w.patterns) set.Add(p);
  if (!set.Compile()) state.SkipWithError("compile failed");
  size_t hits = 0;
  for (auto _ : state)
    for (const auto& p : w.paths) hits += set.Match(p);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.paths.size()));
  state.counters["states"] = set.automaton()->StateCount();
}
BENCHMARK(BM_MatchAutomaton)->Unit(benchmark::kMillisecond);

void BM_MatchNaive(benchmark::State& state) {
  const Workload& w = Load();
  const size_t n = std::min<size_t>(w.paths.size(), 5000);
  size_t hits = 0;
  for (auto _ : state)
    for (size_t i = 0; i < n; ++i) {
      const auto& s = w.paths[i];
      for (const auto& p : w.patterns)
        if (Naive(p.data(), p.data() + p.size(), s.data(), s.data() + s.size())) {
          ++hits;
          break;
        }
    }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MatchNaive)->Unit(benchmark::kMillisecond);

void Compile(benchmark::State& state, const std::vector<std::u16string>& patterns) {
  std::vector<uint16_t> ids(patterns.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint16_t>(i + 1);
  uint32_t states = 0;
  for (auto _ : state) {
    void* out = nullptr;
    uint32_t size = 0;
    if (!CompileRegExp(u"G", patterns, ids, std::malloc, std::free, &out, &size))
      state.SkipWithError("failed");
    LoadedPatternGroup g;
    if (!g.Load(out, size)) state.SkipWithError("unreadable");
    states = g.automaton()->StateCount();
    std::free(out);
  }
  state.counters["states"] = states;
  state.counters["patterns"] = static_cast<double>(patterns.size());
}

void BM_CompileDefaultExclusions(benchmark::State& state) {
  std::vector<std::u16string> p = {u"c:\\windows\\...\\*",
                                   u"c:\\program files\\karvesto\\vyk3\\...\\*",
                                   u"c:\\karvesto\\...\\*"};
  for (const char* n : {"csrss.exe", "smss.exe", "lsass.exe", "dfrgfat.exe", "dfrgntfs.exe",
                        "defrag.exe", "svchost.exe", "services.exe", "winlogon.exe", "alg.exe",
                        "logonui.exe", "logon.scr", "dllhost.exe", "Consent.exe"})
    p.push_back(u"c:\\windows\\system32\\" + U(n));
  p.push_back(u"c:\\windows\\explorer.exe");
  p.push_back(u"c:\\windows\\syswow64\\explorer.exe");
  Compile(state, p);
}
BENCHMARK(BM_CompileDefaultExclusions)->Unit(benchmark::kMillisecond);

void BM_CompileFolders(benchmark::State& state) {
  std::vector<std::u16string> p;
  for (int i = 0; i < 1000; ++i)
    p.push_back(U("C:\\Users\\User" + std::to_string(i % 40) + "\\Documents\\Project" +
                  std::to_string(i) + "\\...\\*"));
  Compile(state, p);
}
BENCHMARK(BM_CompileFolders)->Unit(benchmark::kMillisecond);

// "*a*b*.N": a and b from three letters, N the pattern's number. The states
// count every combination of progress the patterns can be in at once.
void BM_CompileStarAStarB(benchmark::State& state) {
  std::vector<std::u16string> p;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    const char16_t a = static_cast<char16_t>(u'a' + i % 3),
                   b = static_cast<char16_t>(u'a' + (i / 3) % 3);
    p.push_back(std::u16string(u"*") + a + u"*" + b + u"*." + U(std::to_string(i)));
  }
  Compile(state, p);
}
BENCHMARK(BM_CompileStarAStarB)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
