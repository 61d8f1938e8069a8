#include "platform/win/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

RPC_STATUS UuidCreate(GUID* uuid) {
  if (!uuid) return RPC_S_INVALID_STRING_UUID;
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return RPC_S_UUID_NO_ADDRESS;
    got += size_t(n);
  }
  std::memcpy(uuid, b, sizeof b);
  uuid->Data3 = uint16_t((uuid->Data3 & 0x0FFF) | 0x4000);   // version 4
  uuid->Data4[0] = uint8_t((uuid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return RPC_S_OK;
}

RPC_STATUS UuidToStringW(const GUID* uuid, char16_t** text) {
  if (!uuid || !text) return RPC_S_INVALID_STRING_UUID;
  std::u16string s = vyk::guid_format16(*uuid).substr(1, 36);
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'F') c = char16_t(c - u'A' + u'a');
  *text = new char16_t[37];
  std::memcpy(*text, s.c_str(), 37 * sizeof(char16_t));
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(char16_t** text) {
  if (text) {
    delete[] * text;
    *text = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(const char16_t* text, GUID* uuid) {
  if (!uuid) return RPC_S_INVALID_STRING_UUID;
  if (!text) {
    *uuid = vyk::kNullGuid;
    return RPC_S_OK;
  }
  const std::u16string_view t(text);
  if (t.size() != 36) return RPC_S_INVALID_STRING_UUID;  // braces are not part of this form
  auto g = vyk::guid_parse(t);
  if (!g) return RPC_S_INVALID_STRING_UUID;
  *uuid = *g;
  return RPC_S_OK;
}

int StringFromGUID2(const GUID& guid, char16_t* text, int max) {
  const std::u16string s = vyk::guid_format16(guid);
  if (!text || max < int(s.size()) + 1) return 0;
  std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  return int(s.size()) + 1;
}

int32_t CoCreateGuid(GUID* guid) { return UuidCreate(guid) == RPC_S_OK ? 0 : int32_t(0x80004005u); }
