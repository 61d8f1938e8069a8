#include "service/comm/comm_session.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/win/crypt.h"
#include "platform/win/modules.h"
#include "service/comm/comm_transport.h"

void comm_vlog(CommSession* s, int level, const char* fmt, va_list ap) {
  if (s && s->log_fn) {
    s->log_fn(level, s->log_arg, fmt, ap);
    return;
  }
  vprintf(fmt, ap);
  putchar('\n');
}

void comm_log(CommSession* s, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  comm_vlog(s, level, fmt, ap);
  va_end(ap);
}

namespace {

using ProtectFn = bool (*)(void* data, DWORD length);

struct Protection {
  ProtectFn protect = nullptr;
  ProtectFn unprotect = nullptr;
};

BOOL (*g_crypt_protect)(void*, DWORD, DWORD) = nullptr;
BOOL (*g_crypt_unprotect)(void*, DWORD, DWORD) = nullptr;
int32_t (*g_rtl_encrypt)(void*, DWORD, DWORD) = nullptr;
int32_t (*g_rtl_decrypt)(void*, DWORD, DWORD) = nullptr;

Protection resolve() {
  Protection p;
  g_crypt_protect = g_crypt_unprotect = nullptr;
  g_rtl_encrypt = g_rtl_decrypt = nullptr;
  if (HMODULE crypt32 = LoadLibraryW(u"Crypt32.dll")) {
    g_crypt_protect = reinterpret_cast<BOOL (*)(void*, DWORD, DWORD)>(
        GetProcAddress(crypt32, "CryptProtectMemory"));
    g_crypt_unprotect = reinterpret_cast<BOOL (*)(void*, DWORD, DWORD)>(
        GetProcAddress(crypt32, "CryptUnprotectMemory"));
  }
  if (g_crypt_protect && g_crypt_unprotect) {
    p.protect = [](void* d, DWORD n) {
      return g_crypt_protect(d, n, CRYPTPROTECTMEMORY_SAME_PROCESS) != FALSE;
    };
    p.unprotect = [](void* d, DWORD n) {
      return g_crypt_unprotect(d, n, CRYPTPROTECTMEMORY_SAME_PROCESS) != FALSE;
    };
    return p;
  }
  if (HMODULE advapi = LoadLibraryW(u"Advapi32.dll")) {
    g_rtl_encrypt = reinterpret_cast<int32_t (*)(void*, DWORD, DWORD)>(
        GetProcAddress(advapi, "SystemFunction040"));
    g_rtl_decrypt = reinterpret_cast<int32_t (*)(void*, DWORD, DWORD)>(
        GetProcAddress(advapi, "SystemFunction041"));
  }
  if (g_rtl_encrypt && g_rtl_decrypt) {
    p.protect = [](void* d, DWORD n) { return g_rtl_encrypt(d, n, 0) == 0; };
    p.unprotect = [](void* d, DWORD n) { return g_rtl_decrypt(d, n, 0) == 0; };
  }
  return p;
}

std::mutex g_protection_mu;
bool g_resolved = false;
Protection g_protection;  // guarded by g_protection_mu until resolved

Protection protection() {
  std::lock_guard<std::mutex> hold(g_protection_mu);
  if (!g_resolved) {
    g_protection = resolve();
    g_resolved = true;
  }
  return g_protection;
}

}  // namespace

void comm_reset_memory_protection() {
  std::lock_guard<std::mutex> hold(g_protection_mu);
  g_resolved = false;
}

bool comm_memory_protected() { return protection().protect != nullptr; }

CommResult comm_credential_store(CommSession* s, const char* text) {
  comm_wipe(&s->credential);
  const size_t n = strlen(text) + 1;
  const size_t size = (n + CRYPTPROTECTMEMORY_BLOCK_SIZE - 1) / CRYPTPROTECTMEMORY_BLOCK_SIZE *
                      CRYPTPROTECTMEMORY_BLOCK_SIZE;
  s->credential.assign(size, '\0');
  memcpy(s->credential.data(), text, n - 1);
  const Protection p = protection();
  if (p.protect && !p.protect(s->credential.data(), static_cast<DWORD>(size))) {
    comm_wipe(&s->credential);
    return COMM_E_SYSTEM;
  }
  return COMM_OK;
}

bool comm_credential_reveal(const CommSession* s, std::string* out) {
  *out = s->credential;
  if (out->empty()) return false;
  const Protection p = protection();
  if (p.unprotect && !p.unprotect(out->data(), static_cast<DWORD>(out->size()))) {
    comm_wipe(out);
    return false;
  }
  const size_t end = out->find('\0');
  if (end != std::string::npos) {
    // The padding goes; its bytes are zeros already.
    out->resize(end);
  }
  return !out->empty();
}

void comm_wipe(std::string* text) {
  volatile char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

CommResult CommInitialize(const char* client_token) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  comm_set_transport(comm_http_transport());
  char agent[100];
  comm_user_agent(client_token, agent);
  const CommTransportOps* ops = comm_transport();
  ops->set_user_agent(agent);
  return ops->start();
}

void CommShutdown() {
  const CommTransportOps* ops = comm_transport();
  ops->thread_end();
  ops->end();
}
