// The cryptographic provider calls that user-mode code needs for random
// bytes. There are no key containers here: a provider is a handle on the
// kernel's random source (getrandom), and every container "exists".
#pragma once
#include <cstdint>

#include "platform/base/wintypes.h"

using HCRYPTPROV = uintptr_t;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008u;
constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010u;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020u;
constexpr DWORD CRYPT_SILENT = 0x00000040u;

constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_UID = 0x80090001u;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014u;
constexpr DWORD NTE_FAIL = 0x80090020u;

// Only PROV_RSA_FULL; the provider name must be null (the default).
// Deleting a key set gives no handle. Last error on failure.
BOOL CryptAcquireContextW(HCRYPTPROV* prov, const char16_t* container, const char16_t* provider,
                          DWORD type, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
// Fills the buffer from the kernel's random source.
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);

// ---- memory protection (Crypt32's CryptProtectMemory, Advapi32's
// SystemFunction040/041, that is RtlEncryptMemory and RtlDecryptMemory) ----
//
// Only the same-process flag (0) is offered: the bytes are enciphered in
// place (AES-256-CBC) under a key this process draws once from
// CryptGenRandom and keeps in a locked page. The length must be a multiple
// of the block size. The functions are in the module table under
// "crypt32.dll" and "advapi32.dll".
constexpr DWORD CRYPTPROTECTMEMORY_BLOCK_SIZE = 16;
constexpr DWORD CRYPTPROTECTMEMORY_SAME_PROCESS = 0;
BOOL CryptProtectMemory(void* data, DWORD length, DWORD flags);
BOOL CryptUnprotectMemory(void* data, DWORD length, DWORD flags);
// NTSTATUS: 0, or STATUS_INVALID_PARAMETER.
int32_t SystemFunction040(void* data, DWORD length, DWORD flags);
int32_t SystemFunction041(void* data, DWORD length, DWORD flags);
