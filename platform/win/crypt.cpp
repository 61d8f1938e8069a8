#include "platform/win/crypt.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win/sync/handle.h"

namespace {

// The handle value names nothing; it only has to be non-zero and
// recognisable.
constexpr HCRYPTPROV kProvider = 0x5250524F;

constexpr DWORD kKnownFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                              CRYPT_MACHINE_KEYSET | CRYPT_SILENT;

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* prov, const char16_t*, const char16_t* provider, DWORD type,
                          DWORD flags) {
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

// ---- memory protection ----

namespace {

constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000Du);

// The process's key, on a page of its own that is never swapped out.
const unsigned char* process_key() {
  static unsigned char* key = [] {
    const long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return static_cast<unsigned char*>(nullptr);
    mlock(p, static_cast<size_t>(page));
    madvise(p, static_cast<size_t>(page), MADV_DONTDUMP);
    auto* k = static_cast<unsigned char*>(p);
    if (!CryptGenRandom(kProvider, 32, k)) {
      munmap(p, static_cast<size_t>(page));
      return static_cast<unsigned char*>(nullptr);
    }
    return k;
  }();
  return key;
}

bool transform(void* data, DWORD length, DWORD flags, bool encrypt) {
  if (!data || length % CRYPTPROTECTMEMORY_BLOCK_SIZE || flags != CRYPTPROTECTMEMORY_SAME_PROCESS)
    return false;
  const unsigned char* key = process_key();
  if (!key) return false;
  if (!length) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  const unsigned char iv[16] = {};
  int out = 0;
  auto* p = static_cast<unsigned char*>(data);
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, p, &out, p, static_cast<int>(length)) == 1 &&
      out == static_cast<int>(length);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

BOOL CryptProtectMemory(void* data, DWORD length, DWORD flags) {
  if (transform(data, length, flags, true)) return TRUE;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL CryptUnprotectMemory(void* data, DWORD length, DWORD flags) {
  if (transform(data, length, flags, false)) return TRUE;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

int32_t SystemFunction040(void* data, DWORD length, DWORD flags) {
  return transform(data, length, flags, true) ? 0 : kStatusInvalidParameter;
}

int32_t SystemFunction041(void* data, DWORD length, DWORD flags) {
  return transform(data, length, flags, false) ? 0 : kStatusInvalidParameter;
}
