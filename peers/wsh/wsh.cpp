// vyk-wsh: the stand-in of the Windows Script Host, installed as
// C:\Windows\system32\cscript.exe and wscript.exe. It runs a .wsf job: its
// resources, its "<script src>" includes (a missing file is an error exit)
// and its JScript (ES5, Duktape) in order. Objects: WScript (Echo, Quit,
// Sleep, ScriptFullName, ScriptName, Arguments), getResource, and
// ActiveXObject for "Karvesto.HostAPI" (methods by name through the
// automation client) and a small "Scripting.FileSystemObject". Switches:
// //B (batch), //T:n (the script ends with an error exit after n s).
// Another language is an error exit, and so is every run while the
// machine's "Enabled" setting of the host is 0.
//
// Exit code: 0, the code given to WScript.Quit, or 1 for any error.
#include <duktape.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "platform/com/hostapi_table.h"
#include "platform/win/files.h"
#include "platform/win/registry/registry.h"
#include "platform/win/sync/sync.h"
#include "platform/win/tasks/task_xml.h"

namespace {

using vyk::com::Variant;

std::string g_script_path;                       // as given
std::vector<std::string> g_arguments;            // after the script
std::map<std::string, std::string> g_resources;  // id -> text
std::unique_ptr<vyk::com::Client> g_hostapi;
bool g_batch = false;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", g_script_path.c_str(), text.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

void on_alarm(int) {
  static const char kText[] = "Script execution time was exceeded\n";
  ssize_t n = ::write(2, kText, sizeof kText - 1);
  (void)n;
  ::_exit(1);
}

bool host_disabled() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows Script Host\\Settings", 0,
                    KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0, v = 1, size = sizeof v;
  const LSTATUS rc =
      RegQueryValueExW(key, u"Enabled", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && size == 4 && v == 0;
}

// A Windows path through the path mapper, a host path as it is, anything
// else relative to the working folder.
std::string host_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (path.size() > 1 && path[1] == ':') {
    DWORD e = 0;
    std::string mapped = vyk::win::host_file_path(vyk::u16(path), &e);
    return e ? std::string() : mapped;
  }
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::string folder_of(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool read_file(const std::string& host, std::string* out) {
  std::ifstream in(host, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- WScript ----

duk_ret_t echo(duk_context* ctx) {
  const duk_idx_t n = duk_get_top(ctx);
  std::string line;
  for (duk_idx_t i = 0; i < n; ++i) {
    if (i) line += ' ';
    line += duk_safe_to_string(ctx, i);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

duk_ret_t quit(duk_context* ctx) {
  const int code = duk_get_top(ctx) > 0 ? duk_to_int(ctx, 0) : 0;
  std::fflush(stdout);
  std::_Exit(code);
}

duk_ret_t sleep_ms(duk_context* ctx) {
  const int ms = duk_to_int(ctx, 0);
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
  return 0;
}

duk_ret_t arguments_item(duk_context* ctx) {
  const int i = duk_to_int(ctx, 0);
  if (i < 0 || static_cast<size_t>(i) >= g_arguments.size())
    return duk_error(ctx, DUK_ERR_RANGE_ERROR, "Subscript out of range");
  duk_push_string(ctx, g_arguments[static_cast<size_t>(i)].c_str());
  return 1;
}

duk_ret_t arguments_count(duk_context* ctx) {
  duk_push_int(ctx, static_cast<duk_int_t>(g_arguments.size()));
  return 1;
}

duk_ret_t get_resource(duk_context* ctx) {
  auto it = g_resources.find(duk_safe_to_string(ctx, 0));
  if (it == g_resources.end())
    return duk_error(ctx, DUK_ERR_ERROR, "resource not found: %s", duk_safe_to_string(ctx, 0));
  duk_push_string(ctx, it->second.c_str());
  return 1;
}

// ---- the file system object ----

constexpr const char* kFd = DUK_HIDDEN_SYMBOL("fd");

int stream_fd(duk_context* ctx) {
  duk_push_this(ctx);
  duk_get_prop_string(ctx, -1, kFd);
  const int fd = duk_to_int(ctx, -1);
  duk_pop_2(ctx);
  return fd;
}

duk_ret_t stream_write(duk_context* ctx, bool line) {
  const int fd = stream_fd(ctx);
  if (fd < 0) return duk_error(ctx, DUK_ERR_ERROR, "Bad file mode");
  std::string text = duk_get_top(ctx) > 0 ? duk_safe_to_string(ctx, 0) : "";
  if (line) text += "\r\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return duk_error(ctx, DUK_ERR_ERROR, "Write failed");
  return 0;
}
duk_ret_t stream_write_line(duk_context* ctx) { return stream_write(ctx, true); }
duk_ret_t stream_write_text(duk_context* ctx) { return stream_write(ctx, false); }

std::string read_rest(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

duk_ret_t stream_read_all(duk_context* ctx) {
  const int fd = stream_fd(ctx);
  if (fd < 0) return duk_error(ctx, DUK_ERR_ERROR, "Bad file mode");
  duk_push_string(ctx, read_rest(fd).c_str());
  return 1;
}

duk_ret_t stream_read_line(duk_context* ctx) {
  const int fd = stream_fd(ctx);
  if (fd < 0) return duk_error(ctx, DUK_ERR_ERROR, "Bad file mode");
  std::string line;
  char c;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line += c;
  if (n <= 0 && line.empty()) return duk_error(ctx, DUK_ERR_ERROR, "Input past end of file");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  duk_push_string(ctx, line.c_str());
  return 1;
}

duk_ret_t stream_at_end(duk_context* ctx) {
  const int fd = stream_fd(ctx);
  off_t here = ::lseek(fd, 0, SEEK_CUR), end = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, here, SEEK_SET);
  duk_push_boolean(ctx, here >= end);
  return 1;
}

duk_ret_t stream_close(duk_context* ctx) {
  const int fd = stream_fd(ctx);
  if (fd >= 0) ::close(fd);
  duk_push_this(ctx);
  duk_push_int(ctx, -1);
  duk_put_prop_string(ctx, -2, kFd);
  duk_pop(ctx);
  return 0;
}

void push_stream(duk_context* ctx, int fd) {
  duk_push_object(ctx);
  duk_push_int(ctx, fd);
  duk_put_prop_string(ctx, -2, kFd);
  const duk_function_list_entry methods[] = {{"WriteLine", stream_write_line, DUK_VARARGS},
                                             {"Write", stream_write_text, 1},
                                             {"ReadAll", stream_read_all, 0},
                                             {"ReadLine", stream_read_line, 0},
                                             {"Close", stream_close, 0},
                                             {nullptr, nullptr, 0}};
  duk_put_function_list(ctx, -1, methods);
  duk_push_string(ctx, "AtEndOfStream");
  duk_push_c_function(ctx, stream_at_end, 0);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_GETTER);
}

int open_file(duk_context* ctx, const std::string& path, int flags) {
  const std::string host = host_path(path);
  const int fd = host.empty() ? -1 : ::open(host.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) duk_error(ctx, DUK_ERR_ERROR, "File not found: %s", path.c_str());
  return fd;
}

duk_ret_t fso_create_text_file(duk_context* ctx) {
  const std::string path = duk_safe_to_string(ctx, 0);
  const bool overwrite = duk_get_top(ctx) < 2 || duk_to_boolean(ctx, 1);
  push_stream(ctx, open_file(ctx, path, O_WRONLY | O_CREAT | O_TRUNC | (overwrite ? 0 : O_EXCL)));
  return 1;
}

duk_ret_t fso_open_text_file(duk_context* ctx) {
  const std::string path = duk_safe_to_string(ctx, 0);
  const int mode = duk_get_top(ctx) > 1 ? duk_to_int(ctx, 1) : 1;  // 1 read, 2 write, 8 append
  const bool create = duk_get_top(ctx) > 2 && duk_to_boolean(ctx, 2);
  int flags = mode == 2 ? O_WRONLY | O_TRUNC : mode == 8 ? O_WRONLY | O_APPEND : O_RDONLY;
  if (create && mode != 1) flags |= O_CREAT;
  push_stream(ctx, open_file(ctx, path, flags));
  return 1;
}

duk_ret_t fso_file_exists(duk_context* ctx) {
  const std::string host = host_path(duk_safe_to_string(ctx, 0));
  struct stat st {};
  duk_push_boolean(ctx, !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  return 1;
}

// ---- the service's automation object ----

// "[in] I8 MsgId, [out] BSTR* x" -> the in types in order.
std::vector<std::string> in_types(const char* decl) {
  std::vector<std::string> out;
  std::string d = decl;
  size_t at = 0;
  while (at < d.size()) {
    size_t comma = d.find(',', at);
    std::string p = d.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? d.size() : comma + 1;
    if (p.find("[in") == std::string::npos) continue;
    std::istringstream words(p.substr(p.find(']') + 1));
    std::string type;
    words >> type;
    out.push_back(type);
  }
  return out;
}

Variant to_variant(duk_context* ctx, duk_idx_t i, const std::string& type) {
  const bool given = i < duk_get_top(ctx) && !duk_is_undefined(ctx, i);
  if (type == "I8") return Variant::i8(given ? static_cast<LONGLONG>(duk_to_number(ctx, i)) : 0);
  if (type == "I4") return Variant::i4(given ? duk_to_int(ctx, i) : 0);
  if (type == "UI4") return Variant::ui4(given ? duk_to_uint(ctx, i) : 0);
  if (type == "I2") return Variant::i2(static_cast<SHORT>(given ? duk_to_int(ctx, i) : 0));
  if (type == "BOOL" || type == "VARIANT_BOOL")
    return Variant::boolean(given && duk_to_boolean(ctx, i));
  if (type == "R8") return Variant::r8(given ? duk_to_number(ctx, i) : 0);
  if (type == "BSTR") return Variant::bstr(vyk::u16(given ? duk_safe_to_string(ctx, i) : ""));
  if (!given) return Variant();
  if (duk_is_number(ctx, i)) return Variant::r8(duk_get_number(ctx, i));
  if (duk_is_boolean(ctx, i)) return Variant::boolean(duk_get_boolean(ctx, i));
  return Variant::bstr(vyk::u16(duk_safe_to_string(ctx, i)));
}

void push_value(duk_context* ctx, const VARIANT& v) {
  switch (v.vt) {
    case VT_I8:
      duk_push_number(ctx, static_cast<double>(v.llVal));
      break;
    case VT_I4:
      duk_push_int(ctx, v.lVal);
      break;
    case VT_UI4:
      duk_push_uint(ctx, v.ulVal);
      break;
    case VT_I2:
      duk_push_int(ctx, v.iVal);
      break;
    case VT_R8:
      duk_push_number(ctx, v.dblVal);
      break;
    case VT_BOOL:
      duk_push_boolean(ctx, v.boolVal != 0);
      break;
    case VT_BSTR:
      duk_push_string(ctx, v.bstrVal ? vyk::u8(v.bstrVal).c_str() : "");
      break;
    default:
      duk_push_undefined(ctx);
      break;
  }
}

duk_ret_t hostapi_call(duk_context* ctx) {
  const auto& methods = hostapi::Methods();
  const int index = duk_get_current_magic(ctx);
  const hostapi::MethodEntry& m = methods[static_cast<size_t>(index)];
  std::vector<std::string> types = in_types(m.decl);
  std::vector<Variant> args;
  for (size_t i = 0; i < types.size(); ++i)
    args.push_back(to_variant(ctx, static_cast<duk_idx_t>(i), types[i]));
  std::vector<VARIANT> raw;
  for (auto& a : args) raw.push_back(*a.get());
  std::vector<Variant> outs;
  const HRESULT hr = g_hostapi->call(m.id, raw, &outs);
  if (FAILED(hr))
    return duk_error(ctx, DUK_ERR_ERROR, "%s failed - 0x%08X", m.name, static_cast<unsigned>(hr));
  if (outs.empty()) return 0;
  push_value(ctx, *outs.back().get());
  return 1;
}

duk_ret_t active_x_object(duk_context* ctx) {
  if (!duk_is_constructor_call(ctx))
    return duk_error(ctx, DUK_ERR_TYPE_ERROR, "use new ActiveXObject");
  const std::string progid = duk_safe_to_string(ctx, 0);
  duk_push_object(ctx);
  if (progid == "Scripting.FileSystemObject") {
    const duk_function_list_entry fso[] = {{"CreateTextFile", fso_create_text_file, DUK_VARARGS},
                                           {"OpenTextFile", fso_open_text_file, DUK_VARARGS},
                                           {"FileExists", fso_file_exists, 1},
                                           {nullptr, nullptr, 0}};
    duk_put_function_list(ctx, -1, fso);
    return 1;
  }
  if (progid == hostapi::kVersionIndependentProgId || progid == hostapi::kProgId) {
    if (!g_hostapi) {
      vyk::com::ConnectOptions o;
      o.class_name = progid;
      if (HRESULT hr = vyk::com::Client::connect(o, &g_hostapi); FAILED(hr))
        return duk_error(ctx, DUK_ERR_ERROR, "Automation server can't create object - 0x%08X",
                         static_cast<unsigned>(hr));
    }
    const auto& methods = hostapi::Methods();
    for (size_t i = 0; i < methods.size(); ++i) {
      duk_push_c_function(ctx, hostapi_call, DUK_VARARGS);
      duk_set_magic(ctx, -1, static_cast<duk_int_t>(i));
      duk_put_prop_string(ctx, -2, methods[i].name);
    }
    return 1;
  }
  return duk_error(ctx, DUK_ERR_ERROR, "Automation server can't create object: %s", progid.c_str());
}

void install_globals(duk_context* ctx, const std::string& full_name) {
  duk_push_global_object(ctx);
  duk_push_object(ctx);  // WScript
  const duk_function_list_entry ws[] = {{"Echo", echo, DUK_VARARGS},
                                        {"Quit", quit, DUK_VARARGS},
                                        {"Sleep", sleep_ms, 1},
                                        {nullptr, nullptr, 0}};
  duk_put_function_list(ctx, -1, ws);
  duk_push_string(ctx, full_name.c_str());
  duk_put_prop_string(ctx, -2, "ScriptFullName");
  const size_t cut = full_name.find_last_of("\\/");
  duk_push_string(ctx, cut == std::string::npos ? full_name.c_str() : full_name.c_str() + cut + 1);
  duk_put_prop_string(ctx, -2, "ScriptName");
  duk_push_object(ctx);  // WScript.Arguments: Item(i), Count(), length
  duk_push_c_function(ctx, arguments_count, 0);
  duk_put_prop_string(ctx, -2, "Count");
  duk_push_c_function(ctx, arguments_item, 1);
  duk_put_prop_string(ctx, -2, "Item");
  duk_push_int(ctx, static_cast<duk_int_t>(g_arguments.size()));
  duk_put_prop_string(ctx, -2, "length");
  duk_put_prop_string(ctx, -2, "Arguments");
  duk_push_boolean(ctx, g_batch);
  duk_put_prop_string(ctx, -2, "Interactive");
  duk_put_prop_string(ctx, -2, "WScript");
  duk_push_c_function(ctx, get_resource, 1);
  duk_put_prop_string(ctx, -2, "getResource");
  duk_push_c_function(ctx, active_x_object, 1);
  duk_put_prop_string(ctx, -2, "ActiveXObject");
  duk_pop(ctx);
}

void run(duk_context* ctx, const std::string& code, const std::string& where) {
  duk_push_string(ctx, where.c_str());
  if (duk_pcompile_lstring_filename(ctx, 0, code.data(), code.size()) != 0)
    fail(where + ": " + duk_safe_to_string(ctx, -1));
  if (duk_pcall(ctx, 0) != 0) {
    std::string text = duk_safe_to_string(ctx, -1);
    if (duk_is_error(ctx, -1)) {
      duk_get_prop_string(ctx, -1, "lineNumber");
      text += " (line " + std::string(duk_safe_to_string(ctx, -1)) + ")";
      duk_pop(ctx);
    }
    fail(where + ": " + text);
  }
  duk_pop(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  int timeout = 0;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "//", 2) == 0; ++i) {
    const std::string opt = lower(argv[i]);
    if (opt == "//b")
      g_batch = true;
    else if (opt.rfind("//t:", 0) == 0)
      timeout = std::atoi(opt.c_str() + 4);
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: %s [//B] [//T:n] script.wsf [arguments]\n", argv[0]);
    return 1;
  }
  g_script_path = argv[i];
  for (++i; i < argc; ++i) g_arguments.push_back(argv[i]);
  if (host_disabled())
    fail(
        "Windows Script Host access is disabled on this machine. Contact your administrator for "
        "details.");
  if (timeout > 0) {
    ::signal(SIGALRM, on_alarm);
    ::alarm(static_cast<unsigned>(timeout));
  }
  const std::string host = host_path(g_script_path);
  std::string text;
  if (host.empty() || !read_file(host, &text)) fail("Can not find script file");
  auto doc = vyk::tasks::parse_xml(text);
  if (!doc) fail("the job document is not well-formed");
  const vyk::tasks::XmlElement* job = doc->name == "job" ? doc.get() : doc->child("job");
  if (!job) fail("no job in the document");

  // Resources first, as the host reads the whole job before it runs it.
  for (const auto& e : job->children)
    if (e->name == "resource")
      for (const auto& [k, v] : e->attributes)
        if (k == "id") g_resources[v] = e->text;

  duk_context* ctx = duk_create_heap_default();
  if (!ctx) fail("out of memory");
  install_globals(ctx, g_script_path);
  for (const auto& e : job->children) {
    if (e->name != "script") continue;
    std::string language, src;
    for (const auto& [k, v] : e->attributes) {
      if (k == "language") language = lower(v);
      if (k == "src") src = v;
    }
    if (language != "jscript" && language != "javascript")
      fail("unsupported script language: " + language);
    if (!src.empty()) {
      std::string code;
      std::string path = src;
      if (!(src.size() > 1 && src[1] == ':') && src[0] != '/' && src[0] != '\\')
        path = folder_of(g_script_path) + src;
      const std::string included = host_path(path);
      if (included.empty() || !read_file(included, &code)) fail("Can not find script file: " + src);
      run(ctx, code, src);
    }
    if (!e->text.empty()) run(ctx, e->text, g_script_path);
  }
  duk_destroy_heap(ctx);
  g_hostapi.reset();
  std::fflush(stdout);
  return 0;
}
