// GUIDs in the Windows layout: 16 bytes, Data1..3 in host (little-endian)
// order, as they travel in records and files.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const GUID&, const GUID&) = default;
  friend auto operator<=>(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 &&
              offsetof(GUID, Data4) == 8);

using IID = GUID;
using CLSID = GUID;

namespace vyk {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" or the same without both braces;
// hex digits of either case. Anything else (one brace, spaces, other lengths,
// missing or misplaced hyphens) gives nullopt.
std::optional<GUID> guid_parse(std::string_view text);
std::optional<GUID> guid_parse(std::u16string_view text);

// Upper-case, with braces: "{6B29FC40-CA47-1067-B31D-00DD010662DA}".
std::string guid_format(const GUID& g);
std::u16string guid_format16(const GUID& g);

constexpr GUID kNullGuid{};

}  // namespace vyk
