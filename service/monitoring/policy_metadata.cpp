#include "service/monitoring/policy_metadata.h"

#include <cstring>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"

namespace {

constexpr char kWho[] = "Monitoring::GetRevisionMetadata";

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The NUL-terminated UTF-16 text at `at` inside [begin, end); false when it
// starts outside or does not end inside.
bool TextAt(const uint8_t* record, uint64_t at, uint64_t begin, uint64_t end, std::u16string* out) {
  if (at < begin || at >= end) return false;
  out->clear();
  for (uint64_t i = at; i + 2 <= end; i += 2) {
    char16_t c;
    std::memcpy(&c, record + i, 2);
    if (c == 0) return true;
    out->push_back(c);
  }
  return false;
}

int32_t Decimal(const std::u16string& s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + (s[i] - u'0');
    if (v > 0x80000000LL) break;
  }
  return static_cast<int32_t>(negative ? -v : v);
}

void ParseRevision(const std::u16string& value, int32_t* revision, std::vector<int32_t>* delayed,
                   bool* found) {
  size_t begin = 0;
  for (;;) {
    size_t end = value.find(u',', begin);
    if (end == std::u16string::npos) end = value.size();
    std::u16string pair = value.substr(begin, end - begin);
    const size_t first = pair.find_first_not_of(u' ');
    pair.erase(0, first == std::u16string::npos ? pair.size() : first);
    const size_t eq = pair.find(u'=');
    if (eq == std::u16string::npos) {
      applog_write(4, kWho, "Wrong revision metadata format");
    } else {
      const std::u16string key = pair.substr(0, eq), number = pair.substr(eq + 1);
      if (key == u"sreport_revision") {
        *revision = Decimal(number);
        *found = true;
      } else if (key == u"sreport_delayed_from") {
        delayed->push_back(Decimal(number));
      } else {
        applog_write(4, kWho, "Unknown revision metadata parameter `%s`", vyk::u8(key).c_str());
      }
    }
    if (end == value.size()) break;
    begin = end + 1;
  }
}

}  // namespace

bool GetRevisionMetadata(const uint8_t* data, size_t size, int32_t* revision,
                         std::vector<int32_t>* delayed) {
  *revision = 0;
  delayed->clear();
  // The first metadata record inside the blob.
  const uint8_t* record = nullptr;
  uint64_t record_size = 0;
  for (uint64_t at = 0; data && at + 8 <= size;) {
    const uint64_t length = Word(data + at + 4);
    if (length > size - at - 8) break;  // runs past the blob
    if (Word(data + at) == kPolicyMetadataRecord) {
      record = data + at;
      record_size = 8 + length;
      break;
    }
    at += 8 + length;
  }
  if (!record) {
    applog_write(4, kWho, "No metadata information present in loaded policy");
    return false;
  }
  const uint64_t length = record_size - 8;
  if (length < 24) {
    applog_write(3, kWho, "Policy metadata table consistency check failed");
    return false;
  }
  const uint64_t table = Word(record + 8), table_size = Word(record + 12),
                 text_end = Word(record + 16);
  const uint64_t size20 = Word(record + 20), size28 = length >= 24 ? Word(record + 28) : 0;
  // The sizes agree, and the entry table and the text area lie in the record.
  const uint64_t text_begin = table + table_size;
  if (length < size28 + size20 + table_size || text_end < table_size + 32 || table_size % 12 != 0 ||
      text_begin > record_size || text_end - table_size - 32 > record_size - text_begin) {
    applog_write(3, kWho, "Policy metadata table consistency check failed");
    return false;
  }
  const uint64_t text_size = text_end - table_size - 32;
  if (text_size == 0) return false;  // no texts
  const uint64_t text_stop = text_begin + text_size;
  auto unit = [&](uint64_t from_end) {
    char16_t c = 1;
    if (text_size >= from_end * 2) std::memcpy(&c, record + text_stop - from_end * 2, 2);
    return c;
  };
  if (unit(1) != 0 && unit(2) != 0) {
    applog_write(3, kWho, "Policy metadata not zero terminated");
    return false;
  }
  bool found = false;
  std::u16string name, value;
  for (uint64_t e = table; e < text_begin; e += 12) {
    if (Word(record + e) != 0) continue;
    if (!TextAt(record, Word(record + e + 4), text_begin, text_stop, &name) ||
        !TextAt(record, Word(record + e + 8), text_begin, text_stop, &value)) {
      applog_write(3, kWho, "Policy metadata table consistency check failed");
      *revision = 0;
      delayed->clear();
      return false;
    }
    if (name == u"Revision") ParseRevision(value, revision, delayed, &found);
  }
  return found;
}
