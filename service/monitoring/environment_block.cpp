#include "service/monitoring/environment_block.h"

#include <cstdlib>
#include <cstring>

#include "common/win_paths.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"

namespace {

constexpr size_t kMaxValue = 4096;

// The named folders that are shell folders.
struct ShellName {
  const char16_t* name;
  int csidl;
};
constexpr ShellName kShellNames[] = {
    {u"WINDOWS_DIR", CSIDL_WINDOWS},
    {u"PROGRAMS_DIR", CSIDL_PROGRAM_FILES},
    {u"STARTUP_DIR", CSIDL_STARTUP},
    {u"APPDATA1", CSIDL_APPDATA},
    {u"APPDATA2", CSIDL_COMMON_APPDATA},
    {u"APPDATA3", CSIDL_LOCAL_APPDATA},
    {u"PROFILE1", CSIDL_PROFILE},
    {u"COOKIES", CSIDL_COOKIES},
    {u"HISTORY", CSIDL_HISTORY},
    {u"INTERNET_CACHE", CSIDL_INTERNET_CACHE},
    {u"PROGRAM_FILES1", CSIDL_PROGRAM_FILES},
    {u"PROGRAM_FILES3", CSIDL_PROGRAM_FILESX86},
    {u"STARTUP1", CSIDL_ALTSTARTUP},
    {u"STARTUP2", CSIDL_COMMON_ALTSTARTUP},
    {u"STARTUP3", CSIDL_COMMON_STARTUP},
    {u"STARTUP4", CSIDL_STARTUP},
};

bool LongForm(std::u16string* value) {
  char16_t buffer[kMaxValue + 1];
  const DWORD n = GetLongPathNameW(value->c_str(), buffer, kMaxValue + 1);
  if (n == 0 || n > kMaxValue) return false;
  value->assign(buffer, n);
  return true;
}

// The value of one name, or false when it does not resolve.
bool Resolve(const std::u16string& name, HANDLE token, std::u16string* value) {
  for (const ShellName& s : kShellNames) {
    if (name != s.name) continue;
    char16_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, s.csidl, token, SHGFP_TYPE_CURRENT, path))) return false;
    *value = path;
    return value->size() <= kMaxValue && LongForm(value);
  }
  if (name == u"HOME_DIR") {
    const std::u16string program = win::get_module_file_name(nullptr);
    const size_t cut = program.find_last_of(u'\\');
    if (cut == std::u16string::npos) return false;
    *value = program.substr(0, cut);
    return LongForm(value);
  }
  if (name == u"TEMP_DIR") {
    char16_t path[kMaxValue + 1] = {};
    const DWORD n = win::os::GetTempPathW(kMaxValue + 1, path);
    if (n == 0 || n > kMaxValue) return false;
    *value = std::u16string(path, n);
    return LongForm(value);
  }
  if (name == u"BOOT_DRIVE") {
    char16_t path[kMaxValue + 1] = {};
    const UINT n = win::os::GetWindowsDirectoryW(path, kMaxValue + 1);
    if (n < 2 || n > kMaxValue) return false;
    *value = std::u16string(path, 2);
    return true;
  }
  char16_t buffer[kMaxValue + 1] = {};
  if (token) {
    const std::u16string text = u"%" + name + u"%";
    if (!ExpandEnvironmentStringsForUserW(token, text.c_str(), buffer, kMaxValue + 1)) return false;
  } else {
    const DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, kMaxValue + 1);
    if (n == 0 || n > kMaxValue) return false;
  }
  *value = buffer;
  return value->size() <= kMaxValue && LongForm(value);
}

}  // namespace

uint8_t* AppendEnvironmentPair(uint8_t* block, size_t* size, const char16_t* name,
                               const char16_t* value) {
  const std::u16string n(name), v(value);
  const size_t add = (n.size() + 1 + v.size() + 1) * sizeof(char16_t);
  auto* grown = static_cast<uint8_t*>(std::realloc(block, *size + add));
  if (!grown) return nullptr;
  uint8_t* at = grown + *size;
  std::memcpy(at, n.c_str(), (n.size() + 1) * sizeof(char16_t));
  std::memcpy(at + (n.size() + 1) * sizeof(char16_t), v.c_str(), (v.size() + 1) * sizeof(char16_t));
  *size += add;
  return grown;
}

uint8_t* GetEnvironmentValues(const char16_t* names, size_t* size, HANDLE token) {
  *size = 0;
  if (token && !ImpersonateLoggedOnUser(token)) return nullptr;
  uint8_t* block = nullptr;
  for (const char16_t* name = names; name && *name;
       name += std::char_traits<char16_t>::length(name) + 1) {
    std::u16string value;
    if (!Resolve(name, token, &value)) continue;
    if (uint8_t* grown = AppendEnvironmentPair(block, size, name, value.c_str())) block = grown;
  }
  if (token) RevertToSelf();
  if (*size == 0) {
    std::free(block);
    return nullptr;
  }
  return block;
}

std::vector<std::pair<std::u16string, std::u16string>> EnvironmentPairs(const uint8_t* block,
                                                                        size_t size) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  std::u16string units(size / 2, u'\0');
  if (block) std::memcpy(units.data(), block, units.size() * 2);
  size_t at = 0;
  while (at < units.size()) {
    const size_t name_end = units.find(u'\0', at);
    if (name_end == std::u16string::npos) break;
    const size_t value_end = units.find(u'\0', name_end + 1);
    if (value_end == std::u16string::npos) break;
    out.emplace_back(units.substr(at, name_end - at),
                     units.substr(name_end + 1, value_end - name_end - 1));
    at = value_end + 1;
  }
  return out;
}
