// The database pass phrase: a setting of the service in the registry store
// (readable only by root, as the store file is), with a built-in default for
// machines that never set it. Its text is never logged.
#pragma once
#include <string>

// HKLM key and REG_SZ value that hold the pass phrase.
inline constexpr char16_t kPassPhraseKey[] = u"SOFTWARE\\Karvesto\\VYK3\\Database";
inline constexpr char16_t kPassPhraseValue[] = u"PassPhrase";

// The setting as UTF-8, or the default when the key or value is absent,
// empty or not a string. False when the registry cannot be read: callers
// must not guess then. Changing the setting makes existing database files
// unreadable.
bool DatabasePassPhrase(std::string* phrase);
