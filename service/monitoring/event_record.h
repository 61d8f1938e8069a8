// One event record of the core monitoring driver, decoded: a kind word,
// then {int32 id; typed value} parameters until the record ends. Each
// parameter id accepts certain value types (the table in the .cpp);
// a value of another type is logged and skipped, unknown ids are skipped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/monitoring/file_signature.h"

struct EventRecord {
  int64_t time = 0;           // FILETIME (2)
  int64_t pid = 0;            // 3
  int64_t thread_id = 0;      // 4
  int64_t process_start = 0;  // FILETIME (7)
  std::u16string path_a;      // the acting process's image (6)
  std::u16string path_b;      // the object of the operation (35)
  FileSignature sig_a, sig_b;
  int32_t type = -1;           // 41, 45
  int32_t accuracy = -1;       // 42, 46
  std::string name;            // 43, 47
  std::string object;          // 44
  uint8_t remote_ip[4] = {};   // 59
  int32_t remote_port = 0;     // 63
  std::vector<int32_t> rules;  // -1, in order
  bool has_request = false;    // -3: the answer to a driver request
  int64_t request = 0;
};

// `out` is a fresh record. False when the record does not decode: its kind word or one of its
// parameters claims more bytes than the record holds (logged; the caller
// skips the record).
bool DecodeEventRecord(const void* data, size_t size, EventRecord* out);

// UTF-8 of a path or name (ASCII copied as it is).
std::string Utf8(const std::u16string& text);

// A path counts when it has a text and a signature.
inline bool PathValid(const std::u16string& path, const FileSignature& sig) {
  return !path.empty() && !sig.empty();
}
