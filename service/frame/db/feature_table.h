// The product feature table: every feature the service keeps, its default
// text, its flags and the pattern a value must match before it is stored.
// Computed ids (0xFFFF0001 up) are not in the table.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct FeatureTableEntry {
  uint32_t id;
  const char* default_value;  // never null
  uint32_t flags;
  uint32_t reserved0;
  const char16_t* pattern;  // whole-value pattern; null only for the end entry
  uint32_t reserved1;
};

// May be set from the "params" section of a configuration file.
constexpr uint32_t kFeatureFromConfigFile = 1;
// Its default is stored when the service is installed.
constexpr uint32_t kFeatureWrittenAtInstall = 2;

constexpr uint32_t kFeatureTableEnd = 0xFFFFFFFF;

// The table in its order, ending with the entry of id kFeatureTableEnd.
const FeatureTableEntry* GetFeatureTable();

// The first entry with the id, or null.
const FeatureTableEntry* FindFeatureEntry(uint32_t id);

// "" for an id that is not in the table.
const char* GetFeatureDefault(uint32_t id);
// 0 for an id that is not in the table.
uint32_t GetFeatureFlags(uint32_t id);

// True for an id that is not in the table (its values pass unexamined);
// false for kFeatureTableEnd; otherwise whether the entry's pattern matches
// the whole value. A null value is the empty text. A match that runs out of
// its step budget counts as not matching.
bool IsValidFeatureValue(const char16_t* value, uint32_t id);
bool IsValidFeatureValue(std::u16string_view value, uint32_t id);

// At installation, on an existing database that passed its integrity check:
// stores the default of every entry flagged kFeatureWrittenAtInstall, in
// table order, one transaction each, over a private connection. False when
// the connection cannot be opened or a store fails.
bool WriteDefaultFeatures(const std::u16string& database_path);
