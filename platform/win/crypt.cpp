#include "platform/win/crypt.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/win/sync/handle.h"

namespace {

// The handle value names nothing; it only has to be non-zero and
// recognisable.
constexpr HCRYPTPROV kProvider = 0x5250524F;

constexpr DWORD kKnownFlags =
    CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* prov, const char16_t*, const char16_t* provider, DWORD type, DWORD flags) {
  if (!prov && !(flags & CRYPT_DELETEKEYSET)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & ~kKnownFlags) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  if (provider && *provider) {
    SetLastError(NTE_BAD_UID);  // no other provider is installed
    return FALSE;
  }
  if (type != PROV_RSA_FULL) {
    SetLastError(NTE_BAD_PROV_TYPE);
    return FALSE;
  }
  if (flags & CRYPT_DELETEKEYSET) {
    if (prov) *prov = 0;
    return TRUE;
  }
  *prov = kProvider;
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  if (prov != kProvider || flags != 0) {
    SetLastError(prov != kProvider ? ERROR_INVALID_HANDLE : NTE_BAD_FLAGS);
    return FALSE;
  }
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  if (prov != kProvider || (!buffer && length)) {
    SetLastError(prov != kProvider ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD got = 0;
  while (got < length) {
    const ssize_t n = ::getrandom(buffer + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(NTE_FAIL);
      return FALSE;
    }
    got += static_cast<DWORD>(n);
  }
  return TRUE;
}
