// vyk-reg: reads and changes the registry store of the machine in VYK_ROOT.
//
//   vyk-reg query KEY [VALUE]         one value, or all values of KEY
//   vyk-reg set KEY VALUE TYPE DATA   creates KEY when missing
//       TYPE: SZ, EXPAND_SZ, MULTI_SZ, DWORD, QWORD, BINARY, NONE ("REG_" prefix allowed)
//       DWORD, QWORD: decimal or 0x-hex;  BINARY: hex bytes, spaces, ',' or ':' between
//       MULTI_SZ: each further argument is one item, and a literal "\0" inside
//       an argument also separates items ("a\0b" c  gives a, b, c)
//   vyk-reg delete KEY [VALUE]        a value, or KEY with everything below it
//   vyk-reg enum KEY                  subkeys, then values
//   vyk-reg export KEY                KEY's subtree as text
//   vyk-reg save KEY FILE             KEY's subtree to a new FILE
//   vyk-reg restore KEY FILE          replaces KEY's subtree by FILE's
//
// KEY: "HKLM\...", "HKCU\...", "HKU\...", "HKCR\..." (or the long names) or
// "\Registry\Machine\...". VALUE "" names the default value.
// Exit status: 0 done, 1 the operation failed, 2 bad usage.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/registry/regstore.h"

using namespace vyk;
using namespace vyk::reg;

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct TypeName {
  const char* name;
  uint32_t type;
};
const TypeName kTypes[] = {
    {"NONE", REG_NONE},           {"SZ", REG_SZ},
    {"EXPAND_SZ", REG_EXPAND_SZ}, {"BINARY", REG_BINARY},
    {"DWORD", REG_DWORD},         {"DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"LINK", REG_LINK},           {"MULTI_SZ", REG_MULTI_SZ},
    {"QWORD", REG_QWORD},
};

int usage() {
  std::fputs(
      "usage: vyk-reg query KEY [VALUE]\n"
      "       vyk-reg set KEY VALUE TYPE DATA...   (TYPE: SZ EXPAND_SZ MULTI_SZ DWORD QWORD BINARY "
      "NONE)\n"
      "       vyk-reg delete KEY [VALUE]\n"
      "       vyk-reg enum KEY\n"
      "       vyk-reg export KEY\n"
      "       vyk-reg save KEY FILE\n"
      "       vyk-reg restore KEY FILE\n",
      stderr);
  return kUsage;
}

int fail(const std::string& what, uint32_t err) {
  std::fprintf(stderr, "vyk-reg: %s: %s (error %u)\n", what.c_str(), win32_error_text(err).c_str(),
               err);
  return kFailed;
}

bool to_u16(const char* arg, std::u16string* out) {
  auto s = utf8_to_utf16(arg);
  if (!s) {
    std::fprintf(stderr, "vyk-reg: argument is not valid UTF-8: %s\n", arg);
    return false;
  }
  *out = std::move(*s);
  return true;
}

std::string type_name(uint32_t type) {
  for (const auto& t : kTypes)
    if (t.type == type) return std::string("REG_") + t.name;
  return "REG_TYPE_" + std::to_string(type);
}

bool parse_type(std::string s, uint32_t* type) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.rfind("REG_", 0) == 0) s = s.substr(4);
  for (const auto& t : kTypes)
    if (s == t.name) {
      *type = t.type;
      return true;
    }
  return false;
}

bool parse_uint(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const std::string digits = hex ? s.substr(2) : s;
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    const uint64_t base = hex ? 16 : 10;
    if (v > (max - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

bool parse_hex(const std::string& s, std::vector<uint8_t>* out) {
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == ',' || c == ':') {
      if (hi >= 0) return false;  // a lone digit between separators
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (hi < 0) {
      hi = d;
    } else {
      out->push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return hi < 0;
}

// Data text for query/enum/export: strings quoted with C escapes.
std::string quote(std::u16string_view s) {
  std::string out = "\"";
  for (char c : u8(s)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string hex_bytes(const std::vector<uint8_t>& d) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < d.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", d[i]);
    out += buf;
  }
  return out;
}

std::string data_text(const Value& v) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return quote(sz_from_data(v.data));
    case REG_MULTI_SZ: {
      std::string out;
      for (const auto& item : multi_sz_from_data(v.data))
        out += (out.empty() ? "" : " ") + quote(item);
      return out;
    }
    case REG_DWORD:
      if (v.data.size() == 4) {
        const uint32_t x = uint32_t{v.data[0]} | uint32_t{v.data[1]} << 8 |
                           uint32_t{v.data[2]} << 16 | uint32_t{v.data[3]} << 24;
        char buf[40];
        std::snprintf(buf, sizeof buf, "0x%08x (%u)", x, x);
        return buf;
      }
      break;
    case REG_QWORD:
      if (v.data.size() == 8) {
        uint64_t x = 0;
        for (int i = 7; i >= 0; --i) x = x << 8 | v.data[static_cast<size_t>(i)];
        char buf[64];
        std::snprintf(buf, sizeof buf, "0x%016" PRIx64 " (%" PRIu64 ")", x, x);
        return buf;
      }
      break;
    default:
      break;
  }
  return hex_bytes(v.data);
}

// "\Registry\Machine\X" as "HKLM\X" for people.
std::string display_path(const std::u16string& canonical) {
  std::string p = u8(canonical);
  const struct {
    const char* from;
    const char* to;
  } kMap[] = {{"\\Registry\\Machine", "HKLM"}, {"\\Registry\\User", "HKU"}};
  for (const auto& m : kMap) {
    const size_t n = std::strlen(m.from);
    if (p.compare(0, n, m.from) == 0 && (p.size() == n || p[n] == '\\')) return m.to + p.substr(n);
  }
  return p;
}

std::string value_name_text(const std::u16string& name) {
  return name.empty() ? "(Default)" : u8(name);
}

void print_value(const Value& v) {
  std::printf("    %s    %s    %s\n", value_name_text(v.name).c_str(), type_name(v.type).c_str(),
              data_text(v).c_str());
}

uint32_t export_key(Store& s, KeyId key) {
  std::u16string path;
  if (uint32_t e = s.key_path(key, &path)) return e;
  std::printf("[%s]\n", display_path(path).c_str());
  Value v;
  uint32_t e;
  for (uint32_t i = 0; (e = s.enum_value(key, i, &v)) == ERROR_SUCCESS; ++i)
    std::printf("%s = %s %s\n", v.name.empty() ? "@" : quote(v.name).c_str(),
                type_name(v.type).c_str(), data_text(v).c_str());
  if (e != ERROR_NO_MORE_ITEMS) return e;
  std::printf("\n");
  std::u16string name;
  for (uint32_t i = 0; (e = s.enum_subkey(key, i, &name)) == ERROR_SUCCESS; ++i) {
    KeyId child;
    if (uint32_t e2 = s.open_key(path + u"\\" + name, View::k64, &child)) return e2;
    if (uint32_t e2 = export_key(s, child)) return e2;
  }
  return e == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : e;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  static const char* const kCommands[] = {"query",  "set",  "delete", "enum",
                                          "export", "save", "restore"};
  bool known = false;
  for (const char* c : kCommands) known = known || cmd == c;
  if (!known) return usage();
  std::u16string key_arg;
  if (!to_u16(argv[2], &key_arg)) return kUsage;
  const std::string key_text = argv[2];

  uint32_t err = ERROR_SUCCESS;
  canonical_path(key_arg, View::k64, &err);
  if (err) {
    std::fprintf(stderr, "vyk-reg: not a registry key path: %s\n", key_text.c_str());
    return kUsage;
  }
  if (!vyk::machine_named("vyk-reg")) return kFailed;
  // Reading needs no write access: every user reads the registry.
  const bool reads = cmd == "query" || cmd == "enum" || cmd == "export";
  auto store =
      reads ? Store::open_read_only(machine_root() / "registry.db", &err) : Store::machine(&err);
  if (!store)
    return fail("cannot open the registry store " + (machine_root() / "registry.db").string(), err);

  KeyId key = 0;
  auto open = [&]() { return store->open_key(key_arg, View::k64, &key); };

  if (cmd == "query" && (argc == 3 || argc == 4)) {
    if ((err = open())) return fail(key_text, err);
    Value v;
    if (argc == 4) {
      std::u16string name;
      if (!to_u16(argv[3], &name)) return kUsage;
      if ((err = store->get_value(key, name, &v))) return fail(key_text + " value " + argv[3], err);
      print_value(v);
      return 0;
    }
    std::u16string path;
    store->key_path(key, &path);
    std::printf("%s\n", display_path(path).c_str());
    for (uint32_t i = 0; (err = store->enum_value(key, i, &v)) == ERROR_SUCCESS; ++i)
      print_value(v);
    return err == ERROR_NO_MORE_ITEMS ? 0 : fail(key_text, err);
  }

  if (cmd == "set" && argc >= 6) {
    std::u16string name;
    uint32_t type;
    if (!to_u16(argv[3], &name)) return kUsage;
    if (!parse_type(argv[4], &type)) {
      std::fprintf(stderr, "vyk-reg: unknown value type: %s\n", argv[4]);
      return kUsage;
    }
    std::vector<uint8_t> data;
    if (type == REG_MULTI_SZ) {
      std::vector<std::u16string> items;
      for (int i = 5; i < argc; ++i) {
        std::string a = argv[i];
        size_t from = 0;
        for (;;) {
          const size_t at = a.find("\\0", from);
          std::u16string item;
          if (!to_u16(
                  a.substr(from, at == std::string::npos ? std::string::npos : at - from).c_str(),
                  &item))
            return kUsage;
          // An empty item would end the list for every reader.
          if (!item.empty()) items.push_back(std::move(item));
          if (at == std::string::npos) break;
          from = at + 2;
        }
      }
      data = multi_sz_data(items);
    } else if (argc != 6) {
      std::fprintf(stderr, "vyk-reg: %s takes exactly one data argument\n",
                   type_name(type).c_str());
      return kUsage;
    } else if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK) {
      std::u16string s;
      if (!to_u16(argv[5], &s)) return kUsage;
      data = sz_data(s);
    } else if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) {
      uint64_t v;
      if (!parse_uint(argv[5], 0xFFFFFFFFu, &v)) {
        std::fprintf(stderr, "vyk-reg: not a 32-bit unsigned number: %s\n", argv[5]);
        return kUsage;
      }
      data = dword_data(static_cast<uint32_t>(v));
      if (type == REG_DWORD_BIG_ENDIAN) std::swap(data[0], data[3]), std::swap(data[1], data[2]);
    } else if (type == REG_QWORD) {
      uint64_t v;
      if (!parse_uint(argv[5], UINT64_MAX, &v)) {
        std::fprintf(stderr, "vyk-reg: not a 64-bit unsigned number: %s\n", argv[5]);
        return kUsage;
      }
      data = qword_data(v);
    } else if (!parse_hex(argv[5], &data)) {
      std::fprintf(stderr, "vyk-reg: not hex bytes: %s\n", argv[5]);
      return kUsage;
    }
    if ((err = store->create_key(key_arg, View::k64, &key))) return fail(key_text, err);
    if ((err = store->set_value(key, name, type, data)))
      return fail(key_text + " value " + argv[3], err);
    return 0;
  }

  if (cmd == "delete" && (argc == 3 || argc == 4)) {
    if ((err = open())) return fail(key_text, err);
    if (argc == 4) {
      std::u16string name;
      if (!to_u16(argv[3], &name)) return kUsage;
      if ((err = store->delete_value(key, name))) return fail(key_text + " value " + argv[3], err);
      return 0;
    }
    if ((err = store->delete_tree(key, true))) return fail(key_text, err);
    return 0;
  }

  if (cmd == "enum" && argc == 3) {
    if ((err = open())) return fail(key_text, err);
    std::u16string name;
    for (uint32_t i = 0; (err = store->enum_subkey(key, i, &name)) == ERROR_SUCCESS; ++i)
      std::printf("%s\\\n", u8(name).c_str());
    if (err != ERROR_NO_MORE_ITEMS) return fail(key_text, err);
    Value v;
    for (uint32_t i = 0; (err = store->enum_value(key, i, &v)) == ERROR_SUCCESS; ++i)
      print_value(v);
    return err == ERROR_NO_MORE_ITEMS ? 0 : fail(key_text, err);
  }

  if (cmd == "export" && argc == 3) {
    if ((err = open())) return fail(key_text, err);
    if ((err = export_key(*store, key))) return fail(key_text, err);
    return 0;
  }

  if ((cmd == "save" || cmd == "restore") && argc == 4) {
    if ((err = open())) return fail(key_text, err);
    err = cmd == "save" ? store->save(key, argv[3]) : store->restore(key, argv[3]);
    if (err) return fail(cmd + " " + key_text + " " + argv[3], err);
    return 0;
  }

  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = run(argc, argv);
  if (std::fflush(stdout) != 0 && rc == 0) return kFailed;
  return rc;
}
