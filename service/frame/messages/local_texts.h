// The service's own English texts: notices it stores as local messages, task
// names of its progress events and detection type names of its reports. The
// user interface recognises these exact texts, translates them and fills in
// "%1" (the maker's name), so they must not change.
#pragma once
#include <cstdint>

constexpr int32_t kLocalMessageTextCount = 87;  // ids 0 to 86

// The text of `id` (static, UTF-8), or null for an id without a text
// (including any id outside 0 to 86).
const char* GetLocalMessageText(int32_t id);
