// vyk-hostapi: calls a method of the service's automation object from the
// command line, for administrators, tests and diagnosis. The usage text
// below is its manual.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "platform/com/hostapi_table.h"

namespace {

using vyk::com::Variant;

// The service's class and event interface.
constexpr char kDefaultClass[] = "Karvesto.HostAPI";
constexpr const char* kGuiEvents = hostapi::kDiidGuiEvents;

constexpr char kUsage[] =
    "usage: vyk-hostapi [--socket PATH] [--class NAME] [--events [SECONDS]] [METHOD|#DISPID [VALUE "
    "...]]\n"
    "       vyk-hostapi --list\n"
    "       vyk-hostapi --help\n"
    "\n"
    "Calls METHOD (or the method of dispid N) of the service's automation object on the machine\n"
    "named by VYK_ROOT (else ./machine) and prints its HRESULT with its text and every out value.\n"
    "--events advises a sink and prints each event until SECONDS pass (default: until the service\n"
    "disconnects). --list prints every method and event with its dispid and parameters.\n"
    "\n"
    "Values (as printed for out values):\n"
    "  empty  null  nullbstr            VT_EMPTY, VT_NULL, a null BSTR\n"
    "  i2:N i4:N i8:N ui1:N ui4:N ui8:N  integers (decimal, 0x hexadecimal)\n"
    "  r8:X  bool:true|false|N           a double, a VARIANT_BOOL\n"
    "  bstr:TEXT                         TEXT as it stands (UTF-8)\n"
    "  bstr:\"TEXT\"                      quoted: \\\" \\\\ and \\xNN (a byte) are escapes\n"
    "  TYPE[]:A,B,C                      an array (bstr[] elements may be quoted to hold a comma)\n"
    "  var[]:TYPE:V;TYPE:V               an array of VARIANTs\n"
    "Example: vyk-hostapi GetProductState 'i4[]:8'\n"
    "\n"
    "Exit codes: 0 the call succeeded, 1 it failed (or no machine is named), 2 usage or connection "
    "error.\n";

int usage(FILE* out = stderr) {
  std::fputs(kUsage, out);
  return 2;
}

int list_methods() {
  for (const auto& m : hostapi::Methods()) std::printf("%-32s #%-3d (%s)\n", m.name, m.id, m.decl);
  for (const auto& e : hostapi::Events())
    std::printf("event %-26s #%-3d (%s)\n", e.name, e.id, e.decl);
  return 0;
}

// Splits at sep outside double quotes (a backslash inside them escapes the
// next character). False for an unclosed quote.
bool split_quoted(const std::string& s, char sep, std::vector<std::string>* out) {
  out->clear();
  if (s.empty()) return true;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted && c == '\\' && i + 1 < s.size()) {
      cur += c;
      cur += s[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == sep && !quoted) {
      out->push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (quoted) return false;
  out->push_back(std::move(cur));
  return true;
}

// A quoted text with its escapes undone; the text as it stands otherwise.
std::optional<std::string> unquote(const std::string& s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::nullopt;  // a quote inside must be escaped
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    char e = s[++i];
    if (e == '"' || e == '\\') {
      out += e;
    } else if (e == 'x' && i + 2 < s.size() - 1 &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool parse_int(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_uint(const std::string& s, unsigned long long hi, unsigned long long* out) {
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || v > hi) return false;
  *out = v;
  return true;
}

std::optional<VARTYPE> type_of(const std::string& t) {
  static const std::pair<const char*, VARTYPE> kTypes[] = {
      {"i2", VT_I2},   {"i4", VT_I4}, {"ui1", VT_UI1},   {"ui4", VT_UI4},   {"i8", VT_I8},
      {"ui8", VT_UI8}, {"r8", VT_R8}, {"bool", VT_BOOL}, {"bstr", VT_BSTR}, {"var", VT_VARIANT}};
  for (const auto& [name, vt] : kTypes)
    if (t == name) return vt;
  return std::nullopt;
}

std::optional<Variant> scalar(VARTYPE vt, const std::string& text) {
  long long i;
  unsigned long long u;
  switch (vt) {
    case VT_I2:
      if (!parse_int(text, -32768, 32767, &i)) return std::nullopt;
      return Variant::i2(static_cast<SHORT>(i));
    case VT_I4:
      if (!parse_int(text, INT32_MIN, INT32_MAX, &i)) return std::nullopt;
      return Variant::i4(static_cast<LONG>(i));
    case VT_I8:
      if (!parse_int(text, INT64_MIN, INT64_MAX, &i)) return std::nullopt;
      return Variant::i8(i);
    case VT_UI1:
      if (!parse_uint(text, 255, &u)) return std::nullopt;
      return Variant::ui1(static_cast<BYTE>(u));
    case VT_UI4:
      if (!parse_uint(text, UINT32_MAX, &u)) return std::nullopt;
      return Variant::ui4(static_cast<ULONG>(u));
    case VT_UI8:
      if (!parse_uint(text, UINT64_MAX, &u)) return std::nullopt;
      return Variant::ui8(u);
    case VT_R8: {
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      if (text.empty() || *end) return std::nullopt;
      return Variant::r8(d);
    }
    case VT_BOOL: {
      if (text == "true") return Variant::boolean(true);
      if (text == "false") return Variant::boolean(false);
      if (!parse_int(text, -32768, 32767, &i)) return std::nullopt;
      Variant b;  // any other number travels as it is
      b->vt = VT_BOOL;
      b->boolVal = static_cast<VARIANT_BOOL>(i);
      return b;
    }
    case VT_BSTR: {
      auto plain = unquote(text);
      if (!plain) return std::nullopt;
      auto w = vyk::utf8_to_utf16(*plain);
      if (!w) return std::nullopt;
      return Variant::bstr(*w);
    }
    default:
      return std::nullopt;
  }
}

std::optional<Variant> parse_value(const std::string& arg) {
  if (arg == "empty") return Variant();
  if (arg == "null") return Variant::null();
  if (arg == "nullbstr") return Variant::null_bstr();
  auto colon = arg.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string type = arg.substr(0, colon), text = arg.substr(colon + 1);
  bool is_array = type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0;
  if (is_array) type.resize(type.size() - 2);
  auto vt = type_of(type);
  if (!vt || (!is_array && *vt == VT_VARIANT)) return std::nullopt;
  if (!is_array) return scalar(*vt, text);

  std::vector<Variant> elems;
  std::vector<std::string> parts;
  if (!split_quoted(text, *vt == VT_VARIANT ? ';' : ',', &parts)) return std::nullopt;
  for (const auto& part : parts) {
    auto e = *vt == VT_VARIANT ? parse_value(part) : scalar(*vt, part);
    if (!e) return std::nullopt;
    elems.push_back(std::move(*e));
  }
  SAFEARRAY* psa = SafeArrayCreateVector(*vt, 0, static_cast<ULONG>(elems.size()));
  if (!psa) return std::nullopt;
  for (LONG i = 0; i < static_cast<LONG>(elems.size()); ++i) {
    VARIANT& e = *elems[static_cast<size_t>(i)].get();
    const void* p = *vt == VT_VARIANT ? static_cast<const void*>(&e)
                    : *vt == VT_BSTR  ? static_cast<const void*>(e.bstrVal)
                                      : static_cast<const void*>(&e.llVal);
    SafeArrayPutElement(psa, &i, p);
  }
  return Variant::array(psa);
}

struct Printer : vyk::com::EventSink {
  void OnEvent(vyk::com::DISPID id, std::span<const VARIANT> args) override {
    std::printf("event %d", id);
    for (const auto& a : args) std::printf(" %s", vyk::com::variant_text(a).c_str());
    std::printf("\n");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  vyk::com::ConnectOptions options;
  options.class_name = kDefaultClass;
  options.delivery = vyk::com::Delivery::Queue;
  bool events = false;
  int event_seconds = -1;
  std::string method;
  std::vector<Variant> args;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      options.socket_path = argv[++i];
    } else if (a == "--class" && i + 1 < argc) {
      options.class_name = argv[++i];
    } else if (a == "--events") {
      events = true;
      long long s;
      if (i + 1 < argc && parse_int(argv[i + 1], 0, 86400, &s)) {
        event_seconds = static_cast<int>(s);
        ++i;
      }
    } else if (a == "--help" || a == "-h") {
      return usage(stdout);
    } else if (a == "--list" && argc == 2) {
      return list_methods();
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      break;
    }
  }
  if (i < argc) method = argv[i++];
  for (; i < argc; ++i) {
    auto v = parse_value(argv[i]);
    if (!v) {
      std::fprintf(stderr, "vyk-hostapi: cannot read the value \"%s\"\n", argv[i]);
      return 2;
    }
    args.push_back(std::move(*v));
  }
  if (method.empty() && !events) return usage();
  if (options.socket_path.empty() && !vyk::machine_named("vyk-hostapi")) return 1;

  std::unique_ptr<vyk::com::Client> client;
  HRESULT hr = vyk::com::Client::connect(options, &client);
  if (FAILED(hr)) {
    std::fprintf(stderr, "vyk-hostapi: cannot create %s: 0x%08X %s\n", options.class_name.c_str(),
                 static_cast<unsigned>(hr), vyk::hresult_text(hr).c_str());
    return 2;
  }
  if (events) {
    uint32_t cookie;
    hr = client->advise(*vyk::guid_parse(std::string_view(kGuiEvents)), std::make_shared<Printer>(),
                        &cookie);
    if (FAILED(hr)) {
      std::fprintf(stderr, "vyk-hostapi: advise failed: 0x%08X %s\n", static_cast<unsigned>(hr),
                   vyk::hresult_text(hr).c_str());
      return 2;
    }
  }

  int rc = 0;
  if (!method.empty()) {
    std::vector<Variant> outs;
    const VARIANT* first = args.empty() ? nullptr : args[0].get();
    std::span<const VARIANT> in(first, args.size());
    long long id;
    if (method[0] == '#' && parse_int(method.substr(1), INT32_MIN, INT32_MAX, &id))
      hr = client->call(static_cast<vyk::com::DISPID>(id), in, &outs);
    else
      hr = client->call(method, in, &outs);
    std::printf("hr 0x%08X %s\n", static_cast<unsigned>(hr), vyk::hresult_text(hr).c_str());
    for (size_t k = 0; k < outs.size(); ++k)
      std::printf("out %zu %s\n", k, vyk::com::variant_text(*outs[k].get()).c_str());
    std::fflush(stdout);
    rc = SUCCEEDED(hr) ? 0 : 1;
  }
  if (events) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::seconds(event_seconds < 0 ? 0 : event_seconds);
    while (client->connected() || client->dispatch_events(0) > 0) {
      int wait = 500;
      if (event_seconds >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        wait = static_cast<int>(std::min<long long>(left.count(), 500));
      }
      client->dispatch_events(wait);
    }
    client->dispatch_events(0);
  }
  return rc;
}
