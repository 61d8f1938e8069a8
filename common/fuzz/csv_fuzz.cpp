// Input: mode, quote, field separator, line separator, header rows, text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/csv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  CsvReader reader(static_cast<char>(data[1]), data[0] % 4, static_cast<char>(data[2]),
                   static_cast<char>(data[3]));
  reader.SetHeaderRows(static_cast<int8_t>(data[4]));
  const std::string_view text(reinterpret_cast<const char*>(data + 5), size - 5);
  if (!reader.Open(text)) return 0;
  std::vector<std::string> row;
  size_t bytes = 0;
  while (!reader.AtEnd()) {
    for (const auto& f : reader.ReadRow(row)) bytes += f.size();
  }
  // fields never hold more than the text plus a closing line feed per row
  if (bytes > text.size() * 2 + static_cast<size_t>(reader.rows_read()) + 1) __builtin_trap();
  return 0;
}
