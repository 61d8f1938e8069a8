// The message tables of the recovery tools and their loader: every text the
// recovery utility, the restore provider and its GUI program show comes
// from a table of the program's own, in the interface language, with
// English (1033) as the fallback.
//
// A table holds, for each of its languages, the same message ids; each
// entry is UTF-16 text ending in CR LF, in which "%%" stands for one "%"
// once loaded. The tables are compiled in from the text sources in
// common/messages/<table>/<language id>.txt.
//
// All functions may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct MessageTableEntry {
  uint32_t language;
  uint32_t id;
  const char16_t* text;
};

struct MessageTable {
  const MessageTableEntry* entries;
  size_t count;
};

// The restore provider's and its GUI program's table (13 entries; library
// vyk_common_messages_provider) and the recovery utility's (29 entries;
// vyk_common_messages_recovery).
const MessageTable& providerMessageTable();
const MessageTable& recoveryMessageTable();

// The languages every table carries.
inline constexpr uint32_t kMessageLanguages[] = {1026, 1031, 1033, 1035, 1036, 1041, 1042,
                                                 1043, 1045, 1046, 1049, 2052, 16394};
inline constexpr uint32_t kEnglish = 1033;

// The table loadMessage(id, language) reads: each program sets its own at
// start. Without one every text is empty.
void setProgramMessageTable(const MessageTable& table);

// The interface language: the string value "Language" of
// "Software\Karvesto\VYK3\Installer" read as a decimal number, from
// HKEY_CURRENT_USER when it has the value, else from HKEY_LOCAL_MACHINE
// (a text that is no number gives 0); neither: the user's default locale.
uint32_t loadInterfaceLanguage();

// The entry in that language, else in English; "%%" becomes "%", the
// closing CR LF is dropped, and an entry of two characters or fewer gives
// an empty text. Language 0 takes the user's locale's table first.
std::u16string loadMessage(const MessageTable& table, uint32_t id, uint32_t language);
std::u16string loadMessage(uint32_t id, uint32_t language);

// The system's text of an error code (a Win32 code, or an HRESULT), in
// English, the only language the system's texts exist in here; empty when
// shorter than three characters.
std::u16string loadSystemMessage(uint32_t code, uint32_t language);
