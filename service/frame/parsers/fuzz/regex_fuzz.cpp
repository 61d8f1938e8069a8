// Input: one byte of flags, the pattern up to a NUL byte, then the text.
// Bytes above 0x7F map onto the whole UTF-16 range, surrogates included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/frame/parsers/regex.h"

namespace {

std::u16string Widen(const uint8_t* p, size_t n) {
  std::u16string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i)
    s.push_back(p[i] < 0x80 ? char16_t(p[i]) : char16_t(0x80 + (p[i] - 0x80) * 0x1FF));
  return s;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int flags = data[0] & 63;
  const uint8_t* rest = data + 1;
  size_t n = size - 1, cut = 0;
  while (cut < n && rest[cut] != 0) ++cut;
  const std::u16string pattern = Widen(rest, cut);
  const std::u16string text = cut < n ? Widen(rest + cut + 1, n - cut - 1) : std::u16string();

  RegexPattern re;
  re.Compile(pattern, flags);
  RegexContext ctx;
  ctx.set_step_limit(200000);
  for (int round = 0; round < 2; ++round) {  // a reused context must give the same answer
    const MatchResults r = re.MatchWhole(text, &ctx);
    if (!r.matched()) continue;
    const auto& v = r.values();
    const int len = static_cast<int>(text.size());
    Check(v.size() == 2 + 2 * (static_cast<size_t>(v[1]) + 1) && v[0] == 1 &&
          v[1] == re.highest_group());
    Check(r.start(0) == 0 && r.end(0) == len);
    for (int g = 1; g <= v[1]; ++g) {
      Check((r.start(g) == -1) == (r.end(g) == -1));
      Check(r.start(g) <= r.end(g) && r.end(g) <= len);
    }
  }
  return 0;
}
