// GUID creation and text forms (the RPC and COM calls).
#pragma once
#include "platform/base/guid.h"
#include "platform/base/wintypes.h"

using RPC_STATUS = int32_t;
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
constexpr RPC_STATUS RPC_S_UUID_LOCAL_ONLY = 1824;
constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;

// A random (version 4) GUID from the kernel's random source;
// RPC_S_UUID_NO_ADDRESS when none could be read.
RPC_STATUS UuidCreate(GUID* uuid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case, no braces) into a
// buffer freed with RpcStringFreeW.
RPC_STATUS UuidToStringW(const GUID* uuid, char16_t** text);
RPC_STATUS RpcStringFreeW(char16_t** text);
// The 36-character form without braces; null gives the nil GUID.
RPC_STATUS UuidFromStringW(const char16_t* text, GUID* uuid);

// "{XXXXXXXX-...}" with its NUL into text (max in characters); the length
// with the NUL, 0 when it does not fit.
int StringFromGUID2(const GUID& guid, char16_t* text, int max);
// UuidCreate's GUID as an HRESULT (S_OK or E_FAIL).
int32_t CoCreateGuid(GUID* guid);
