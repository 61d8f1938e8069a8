// Case-insensitive comparison of UTF-16 names, unit by unit, as the
// registry, the object namespace and file names compare them on Windows:
// each unit is mapped by its simple upper-case mapping (one unit to one unit;
// a mapping that would leave the BMP, and surrogate units, map to
// themselves). 'ß' has no one-unit upper case and stays.
#pragma once
#include <string>
#include <string_view>

namespace vyk {

// Simple upper case and simple case folding of one UTF-16 unit.
char16_t u16_upcase(char16_t c);
char16_t u16_foldcase(char16_t c);

// RtlUpcaseUnicodeString: every unit upper-cased; length unchanged.
std::u16string u16_upcase(std::u16string_view s);

bool u16_iequal(std::u16string_view a, std::u16string_view b);
// <0, 0, >0 comparing the upper-cased units, then the lengths.
int u16_icompare(std::u16string_view a, std::u16string_view b);
// a starts with prefix, case-insensitively.
bool u16_istarts_with(std::u16string_view a, std::u16string_view prefix);

}  // namespace vyk
