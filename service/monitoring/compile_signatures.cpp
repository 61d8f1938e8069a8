#include "service/monitoring/compile_signatures.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <set>

#include "service/monitoring/signature_table.h"

namespace {

constexpr char16_t kEmptySet[] = u"EMPTY IP SET";
constexpr char16_t kWrongGroup[] = u"WRONG SIGNATURE GROUP";
constexpr char16_t kNotSameSize[] = u"NOT ALL SIGNATURES HAVE SAME SIZE";
constexpr char16_t kNoSignatures[] = u"NO SIGNATURES";
constexpr char16_t kGenerationError[] = u"ERROR IN SIGNATURES GENERATION";

// One "%d" at *p as the C library reads it: blanks, a sign, digits (at
// least one); the value kept modulo 2^32.
bool ReadDecimal(const char*& p, uint32_t* value) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  uint32_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)))
    v = v * 10 + static_cast<uint32_t>(*p++ - '0');
  *value = negative ? 0u - v : v;
  return true;
}

// `count` decimal numbers separated by `separator`; what follows is ignored.
bool ReadNumbers(const std::string& text, int count, char separator, uint32_t* out) {
  const char* p = text.c_str();
  for (int i = 0; i < count; ++i) {
    if (i > 0 && *p++ != separator) return false;
    if (!ReadDecimal(p, &out[i])) return false;
  }
  return true;
}

// One "%X" over eight characters: blanks, a sign, an optional 0x, hex
// digits (at least one).
bool ReadHexGroup(const std::string& group, uint32_t* value) {
  const char* p = group.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(p[2])))
    p += 2;
  if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  uint32_t v = 0;
  while (std::isxdigit(static_cast<unsigned char>(*p))) {
    const char c = *p++;
    v = v * 16 + static_cast<uint32_t>(
                     std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  *value = negative ? 0u - v : v;
  return true;
}

void PutUnits(uint8_t* at, const std::u16string& text) {
  const size_t n = std::min<size_t>(text.size(), 256);
  for (size_t i = 0; i < n; ++i) {
    at[2 * i] = static_cast<uint8_t>(text[i]);
    at[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}

}  // namespace

const char16_t* CompileSignatures(const std::u16string& name, int32_t kind,
                                  const std::u16string& key_spec,
                                  const std::vector<std::string>& entries,
                                  SignatureAllocate allocate, void** out, uint32_t* out_size) {
  if (entries.empty()) return kEmptySet;
  try {
    std::set<std::vector<uint8_t>> keys;
    size_t key_size = kind == kSignatureKindIpv4 ? 4 : kind == kSignatureKindIpv6 ? 16 : 0;
    for (const std::string& e : entries) {
      if (e.empty()) continue;
      std::vector<uint8_t> key;
      if (kind == kSignatureKindIpv4) {
        uint32_t n[4];
        if (!ReadNumbers(e, 4, '.', n)) return kWrongGroup;
        const uint32_t v = n[0] | n[1] << 8 | n[2] << 16 | n[3] << 24;
        key = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
      } else if (kind == kSignatureKindIpv6) {
        uint32_t n[16];
        if (!ReadNumbers(e, 16, ':', n)) return kWrongGroup;
        for (uint32_t x : n) key.push_back(static_cast<uint8_t>(x));
      } else if (kind == kSignatureKindHex) {
        // Whole groups of eight digits only: a short last group has no
        // defined key.
        if (e.size() % 8 != 0) return kWrongGroup;
        for (size_t at = 0; at < e.size(); at += 8) {
          uint32_t v;
          if (!ReadHexGroup(e.substr(at, 8), &v)) return kWrongGroup;
          for (int s = 24; s >= 0; s -= 8) key.push_back(static_cast<uint8_t>(v >> s));
        }
        if (key_size == 0)
          key_size = key.size();
        else if (key.size() != key_size)
          return kNotSameSize;
      } else {
        continue;
      }
      keys.insert(std::move(key));
    }
    if (kind != kSignatureKindIpv4 && kind != kSignatureKindIpv6 && keys.empty())
      return kNoSignatures;

    const uint32_t k = static_cast<uint32_t>(key_size);
    const uint32_t n = static_cast<uint32_t>(keys.size());
    const uint32_t layout = SignatureTableLayout(k, n, nullptr);
    if (layout == 0 || layout > UINT32_MAX - kSignatureGroupHeadSize) return kGenerationError;
    std::vector<uint8_t> flat;
    flat.reserve(size_t{n} * k);
    for (const auto& key : keys) flat.insert(flat.end(), key.begin(), key.end());
    std::vector<uint8_t> work(kSignatureGroupHeadSize + layout, 0);
    uint8_t* table = work.data() + kSignatureGroupHeadSize;
    uint32_t built;
    if (kind == kSignatureKindIpv4 || kind == kSignatureKindIpv6) {
      built = InitSignatureTable(table, layout, k, n);
      if (built && !FillSignatureTable(table, flat.data())) built = 0;
    } else {
      built = BuildSignatureTable(table, layout, k, n, flat.data());
    }
    if (built == 0 || built != layout) return kGenerationError;
    PutUnits(work.data(), name);
    PutUnits(work.data() + 512, key_spec.empty() ? std::u16string(u"1:0") : key_spec);
    auto* block = static_cast<uint8_t*>(allocate(work.size()));
    if (!block) return kGenerationError;
    std::memcpy(block, work.data(), work.size());
    *out = block;
    *out_size = static_cast<uint32_t>(work.size());
    return nullptr;
  } catch (const std::bad_alloc&) {
    return kGenerationError;
  }
}
