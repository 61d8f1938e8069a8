// Feature-value validation: compile-and-match as the service does it (a
// fresh pattern per check), matching alone with a reused context, and the
// cost against value length.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "service/frame/parsers/regex.h"
#include "service/frame/parsers/tests/feature_patterns.h"

namespace {

struct Typical {
  const char* name;
  const std::u16string* pattern;
  std::u16string value;
};

const std::vector<Typical>& Values() {
  using namespace feature_patterns;
  static const std::vector<Typical> v = {
      {"switch", &kSwitch, u"1"},
      {"text", &kText, u"3.2-b3"},
      {"address_ipv4", &kAddress, u"10.20.30.40"},
      {"address_host", &kAddress, u"updates.example.com"},
      {"address_ipv6", &kAddress, u"2001:DB8::8A2E:370:7334"},
      {"endpoint", &kEndpoint, u"proxy.example.com:8080"},
      {"pair", &kPair, u"user/secret"},
      {"number32", &kNumber32, u"3600000"},
      {"percent", &kPercent, u"50"},
      {"drive", &kDrive, u"D"},
      {"path", &kPath, u"C:\\Images\\Virtual\\disk.img"},
      {"number64", &kNumber64, u"32509603921312"},
  };
  return v;
}

void CompileAndMatch(benchmark::State& state, const Typical* t) {
  for (auto _ : state) {
    RegexPattern re;
    re.Compile(*t->pattern, 0);
    benchmark::DoNotOptimize(re.MatchWhole(t->value).matched());
  }
  state.SetItemsProcessed(state.iterations());
}

void MatchOnly(benchmark::State& state, const Typical* t) {
  RegexPattern re;
  re.Compile(*t->pattern, 0);
  RegexContext ctx;
  if (!re.MatchWhole(t->value, &ctx).matched()) state.SkipWithError("typical value rejected");
  for (auto _ : state) benchmark::DoNotOptimize(re.MatchWhole(t->value, &ctx).matched());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t->value.size() * 2));
}

// A path of state.range(0) characters; the failing variant ends in '\' and
// makes the matcher try every split before giving up.
void PathByLength(benchmark::State& state, bool valid) {
  RegexPattern re;
  re.Compile(feature_patterns::kPath, 0);
  std::u16string v = u"C:";
  while (v.size() < static_cast<size_t>(state.range(0))) v += u"\\dir name";
  if (!valid) v += u"\\";
  RegexContext ctx;
  for (auto _ : state) benchmark::DoNotOptimize(re.MatchWhole(v, &ctx).matched());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(v.size() * 2));
  state.counters["steps"] = static_cast<double>(ctx.steps_used());
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = std::getenv("VYK_BENCH_SMOKE") != nullptr;
  for (const Typical& t : Values()) {
    benchmark::RegisterBenchmark((std::string("CompileAndMatch/") + t.name).c_str(),
                                 CompileAndMatch, &t);
    benchmark::RegisterBenchmark((std::string("MatchOnly/") + t.name).c_str(), MatchOnly, &t);
  }
  for (bool valid : {true, false}) {
    auto* b = benchmark::RegisterBenchmark(valid ? "PathByLength/valid" : "PathByLength/invalid",
                                           PathByLength, valid);
    if (smoke)
      b->Arg(16);
    else
      b->Arg(16)->Arg(256)->Arg(1024);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
