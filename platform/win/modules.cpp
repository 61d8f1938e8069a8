#include "platform/win/modules.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/casefold.h"
#include "platform/win/crypt.h"
#include "platform/win/native_files.h"
#include "platform/win/transactions.h"

struct ModuleRecord {
  std::u16string name;  // lower case
  std::map<std::string, FARPROC> functions;
};

namespace vyk::win {
namespace {

template <class F>
FARPROC fn(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

std::u16string lower(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = vyk::u16_foldcase(c);
  return out;
}

std::u16string last_component(std::u16string_view path) {
  size_t slash = path.find_last_of(u"\\/");
  return lower(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

struct Table {
  std::mutex mu;
  std::map<std::u16string, ModuleRecord> modules;                     // guarded by mu
  std::set<std::u16string> hidden_modules;                            // guarded by mu
  std::set<std::pair<std::u16string, std::string>> hidden_functions;  // guarded by mu
  std::set<std::u16string> loaded;                                    // guarded by mu

  Table() {
    ModuleRecord& k = modules[u"kernel32.dll"];
    k.name = u"kernel32.dll";
    k.functions = {
        {"CopyFileTransactedW", fn(&CopyFileTransactedW)},
        {"DeleteFileTransactedW", fn(&DeleteFileTransactedW)},
        {"CreateDirectoryTransactedW", fn(&CreateDirectoryTransactedW)},
        {"RemoveDirectoryTransactedW", fn(&RemoveDirectoryTransactedW)},
        {"SetFileAttributesTransactedW", fn(&SetFileAttributesTransactedW)},
        {"CopyFileExW", fn(&CopyFileExW)},
        {"GetFileAttributesExW", fn(&GetFileAttributesExW)},
    };
    ModuleRecord& t = modules[u"ktmw32.dll"];
    t.name = u"ktmw32.dll";
    t.functions = {
        {"CreateTransaction", fn(&CreateTransaction)},
        {"CommitTransaction", fn(&CommitTransaction)},
        {"RollbackTransaction", fn(&RollbackTransaction)},
    };
    // The native calls, over the file API's path mapper.
    ModuleRecord& n = modules[u"ntdll.dll"];
    n.name = u"ntdll.dll";
    n.functions = {
        {"ZwCreateFile", fn(&NtCreateFile)},
        {"ZwReadFile", fn(&NtReadFile)},
        {"NtCreateFile", fn(&NtCreateFile)},
        {"NtReadFile", fn(&NtReadFile)},
    };
    // Memory protection, loaded on demand.
    ModuleRecord& c = modules[u"crypt32.dll"];
    c.name = u"crypt32.dll";
    c.functions = {
        {"CryptProtectMemory", fn(&CryptProtectMemory)},
        {"CryptUnprotectMemory", fn(&CryptUnprotectMemory)},
    };
    ModuleRecord& a = modules[u"advapi32.dll"];
    a.name = u"advapi32.dll";
    a.functions = {
        {"SystemFunction040", fn(&SystemFunction040)},
        {"SystemFunction041", fn(&SystemFunction041)},
    };
    loaded = {u"kernel32.dll", u"ntdll.dll"};
  }
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void hide_module(std::u16string_view module, bool hidden) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  if (hidden)
    t.hidden_modules.insert(lower(module));
  else
    t.hidden_modules.erase(lower(module));
}

void hide_module_function(std::u16string_view module, std::string_view function, bool hidden) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  auto key = std::make_pair(lower(module), std::string(function));
  if (hidden)
    t.hidden_functions.insert(key);
  else
    t.hidden_functions.erase(key);
}

void reset_module_table() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  t.hidden_modules.clear();
  t.hidden_functions.clear();
  t.loaded = {u"kernel32.dll", u"ntdll.dll"};
}

}  // namespace vyk::win

HMODULE GetModuleHandleW(PCWSTR name) {
  using namespace vyk::win;
  if (!name) return nullptr;
  Table& t = table();
  const std::u16string key = last_component(name);
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.modules.find(key);
  if (it == t.modules.end() || t.hidden_modules.count(key) || !t.loaded.count(key)) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &it->second;
}

HMODULE LoadLibraryW(PCWSTR path) {
  using namespace vyk::win;
  if (!path) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Table& t = table();
  const std::u16string key = last_component(path);
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.modules.find(key);
  if (it == t.modules.end() || t.hidden_modules.count(key)) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  t.loaded.insert(key);
  return &it->second;
}

BOOL FreeLibrary(HMODULE module) { return module ? TRUE : FALSE; }

FARPROC GetProcAddress(HMODULE module, const char* name) {
  using namespace vyk::win;
  if (!module || !name) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = module->functions.find(name);
  if (it == module->functions.end() || t.hidden_functions.count({module->name, name})) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}
