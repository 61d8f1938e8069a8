// Random streams to the compiled group loader: whatever it accepts must
// match any path without leaving its own cells. The input is the stream
// after the 516-byte head, which the target puts in front with the right
// size; a leading byte chooses whether the head's size is kept honest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/path_patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool honest = data[0] & 1;
  std::vector<uint8_t> block(kPatternGroupHeadSize + size - 1, 0);
  const uint32_t total =
      honest ? static_cast<uint32_t>(block.size()) : static_cast<uint32_t>(size * 977);
  std::memcpy(block.data(), &total, 4);
  if (size > 1) std::memcpy(block.data() + kPatternGroupHeadSize, data + 1, size - 1);
  LoadedPatternGroup g;
  if (!g.Load(block.data(), block.size())) return 0;
  const char16_t* paths[] = {u"", u"c:\\windows\\system32\\x.dll", u"\\", u"abc", u"\ufdd8\ufdd0"};
  for (const char16_t* p : paths) g.Match(p);
  // The stream's own bytes as a path, too.
  std::u16string raw;
  for (size_t i = 1; i + 1 < size; i += 2)
    raw.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  g.Match(raw);
  return 0;
}
