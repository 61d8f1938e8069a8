#include "common/tool_messages.h"

#include <atomic>
#include <cstdlib>

#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/locale.h"
#include "platform/win/registry/registry.h"

namespace {

constexpr char16_t kInstallerKey[] = u"Software\\Karvesto\\VYK3\\Installer";

std::atomic<const MessageTable*> g_program_table{nullptr};

// The hive's "Language" text; false when the hive lacks the value.
bool ReadLanguage(HKEY hive, std::u16string* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, kInstallerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool ok = RegQueryValueExW(key, u"Language", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ);
  if (ok) {
    std::u16string v(size / 2 + 1, u'\0');
    size = static_cast<DWORD>(v.size() * 2);
    ok = RegQueryValueExW(key, u"Language", nullptr, &type, reinterpret_cast<BYTE*>(v.data()),
                          &size) == ERROR_SUCCESS;
    v.resize(size / 2);
    while (!v.empty() && v.back() == u'\0') v.pop_back();
    *out = v;
  }
  RegCloseKey(key);
  return ok;
}

const char16_t* Find(const MessageTable& t, uint32_t id, uint32_t language) {
  for (size_t i = 0; i < t.count; ++i)
    if (t.entries[i].language == language && t.entries[i].id == id) return t.entries[i].text;
  return nullptr;
}

// What formatting an entry without inserts leaves of it.
std::u16string Loaded(std::u16string_view entry) {
  std::u16string out;
  for (size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == u'%' && i + 1 < entry.size() && entry[i + 1] == u'%') ++i;
    out += entry[i];
  }
  if (out.size() <= 2) return {};
  return out.substr(0, out.size() - 2);
}

}  // namespace

void setProgramMessageTable(const MessageTable& table) { g_program_table.store(&table); }

uint32_t loadInterfaceLanguage() {
  std::u16string text;
  if (!ReadLanguage(HKEY_CURRENT_USER, &text) && !ReadLanguage(HKEY_LOCAL_MACHINE, &text))
    return GetUserDefaultLCID();
  return static_cast<uint32_t>(std::strtoul(vyk::u8(text).c_str(), nullptr, 10));
}

std::u16string loadMessage(const MessageTable& table, uint32_t id, uint32_t language) {
  const char16_t* text = nullptr;
  if (language == 0)
    text = Find(table, id, GetUserDefaultLCID());
  else
    text = Find(table, id, language);
  if (!text) text = Find(table, id, kEnglish);
  return text ? Loaded(text) : std::u16string();
}

std::u16string loadMessage(uint32_t id, uint32_t language) {
  const MessageTable* t = g_program_table.load();
  return t ? loadMessage(*t, id, language) : std::u16string();
}

std::u16string loadSystemMessage(uint32_t code, uint32_t) {
  const std::string text =
      code <= 0xFFFF ? vyk::win32_error_text(code) : vyk::hresult_text(static_cast<HRESULT>(code));
  if (text.size() < 3) return {};
  return vyk::u16(text);
}
