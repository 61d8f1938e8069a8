#include "service/frame/db/file_layer.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/applog.h"
#include "service/frame/db/md5.h"
#include "service/frame/db/passphrase.h"

namespace {

// One copy per distinct method table the base hands out (the unix layer uses
// one or two); a fixed array so that readers need no lock.
struct MethodSlot {
  const sqlite3_io_methods* base = nullptr;
  sqlite3_io_methods enc{};
};
constexpr int kMaxMethodTables = 8;

struct Layer {
  std::mutex mu;  // guards registration and slot insertion
  std::atomic<bool> registered{false};
  sqlite3_vfs vfs{};  // written once under mu before registration
  sqlite3_vfs* base = nullptr;
  std::string name;
  uint8_t key[kFileKeySize] = {};
  MethodSlot slots[kMaxMethodTables];
  std::atomic<int> slot_count{0};  // slots [0, count) are complete
};

Layer& L() {
  static Layer* layer = new Layer;  // lives to the end of the process, never torn down
  return *layer;
}

const sqlite3_io_methods* BaseMethods(const sqlite3_file* f) {
  Layer& l = L();
  int n = l.slot_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (&l.slots[i].enc == f->pMethods) return l.slots[i].base;
  return nullptr;
}

int EncRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  const sqlite3_io_methods* base = BaseMethods(f);
  if (!base || !base->xRead) return SQLITE_ERROR;
  int rc = base->xRead(f, buf, amount, offset);
  if (rc == SQLITE_OK) {
    XorFileCipher(buf, size_t(amount), uint64_t(offset), L().key);
  } else if (rc == SQLITE_IOERR_SHORT_READ) {
    // Only the bytes that exist are ciphered; SQLite relies on the zero tail.
    sqlite3_int64 size = 0;
    if (!base->xFileSize || base->xFileSize(f, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
    sqlite3_int64 got = std::clamp<sqlite3_int64>(size - offset, 0, amount);
    XorFileCipher(buf, size_t(got), uint64_t(offset), L().key);
  }
  return rc;
}

int EncWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  const sqlite3_io_methods* base = BaseMethods(f);
  if (!base || !base->xWrite) return SQLITE_ERROR;
  if (amount < 1) {
    applog_write(4, "EncWrite", "Size must be a positive number.");
    return SQLITE_ERROR;
  }
  // Small writes (headers, journal records) on the stack, pages on the heap;
  // the caller's buffer is never touched.
  uint8_t small[1024];
  std::unique_ptr<uint8_t[]> big;
  uint8_t* tmp = small;
  if (size_t(amount) > sizeof(small)) {
    big.reset(new (std::nothrow) uint8_t[size_t(amount)]);
    if (!big) return SQLITE_ERROR;
    tmp = big.get();
  }
  std::memcpy(tmp, data, size_t(amount));
  XorFileCipher(tmp, size_t(amount), uint64_t(offset), L().key);
  int rc = base->xWrite(f, tmp, amount, offset);
  explicit_bzero(tmp, size_t(amount));
  return rc;
}

int EncOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  Layer& l = L();
  if (!l.base || !l.base->xOpen) return SQLITE_ERROR;
  int rc = l.base->xOpen(l.base, name, f, flags, out_flags);
  if (rc != SQLITE_OK || !f->pMethods) return rc;

  const sqlite3_io_methods* base = f->pMethods;
  int n = l.slot_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (l.slots[i].base == base) {
      f->pMethods = &l.slots[i].enc;
      return SQLITE_OK;
    }
  }
  std::lock_guard<std::mutex> g(l.mu);
  n = l.slot_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (l.slots[i].base == base) {
      f->pMethods = &l.slots[i].enc;
      return SQLITE_OK;
    }
  }
  if (n == kMaxMethodTables) {
    // Never hand SQLite a file that would be written in clear.
    base->xClose(f);
    f->pMethods = nullptr;
    return SQLITE_ERROR;
  }
  MethodSlot& s = l.slots[n];
  s.base = base;
  s.enc = *base;
  s.enc.xRead = EncRead;
  s.enc.xWrite = EncWrite;
  // Version 3 adds memory-mapped page access, which would bypass the cipher.
  if (s.enc.iVersion > 2) {
    s.enc.iVersion = 2;
    s.enc.xFetch = nullptr;
    s.enc.xUnfetch = nullptr;
  }
  l.slot_count.store(n + 1, std::memory_order_release);
  f->pMethods = &s.enc;
  return SQLITE_OK;
}

}  // namespace

void XorFileCipher(void* buf, size_t len, uint64_t offset, const uint8_t* key) {
  auto* p = static_cast<uint8_t*>(buf);
  // The key rotated to the offset; then whole 16-byte runs go word by word.
  uint8_t ks[16];
  for (unsigned i = 0; i < 16; ++i) ks[i] = key[(offset + i) & 15];
  uint64_t k0, k1;
  std::memcpy(&k0, ks, 8);
  std::memcpy(&k1, ks + 8, 8);
  size_t j = 0;
  for (; j + 16 <= len; j += 16) {
    uint64_t a, b;
    std::memcpy(&a, p + j, 8);
    std::memcpy(&b, p + j + 8, 8);
    a ^= k0;
    b ^= k1;
    std::memcpy(p + j, &a, 8);
    std::memcpy(p + j + 8, &b, 8);
  }
  for (; j < len; ++j) p[j] ^= ks[j & 15];
}

void DeriveFileLayerKey(std::string_view pass_phrase, uint8_t* key, size_t key_size) {
  if (!key || key_size < kFileKeySize) return;
  std::string input(pass_phrase);
  input.push_back('\0');
  auto digest = vyk::db::Md5(input.data(), input.size());
  std::memcpy(key, digest.data(), kFileKeySize);
  explicit_bzero(input.data(), input.size());
  explicit_bzero(digest.data(), digest.size());
}

bool RegisterEncryptingFileLayer(const char* base) {
  Layer& l = L();
  if (l.registered.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> g(l.mu);
  if (l.registered.load(std::memory_order_relaxed)) return true;

  sqlite3_vfs* b = sqlite3_vfs_find(base ? base : "unix");
  if (!b || !b->xOpen) {
    applog_write(2, "RegisterEncryptingFileLayer", "file layer %s not found", base ? base : "unix");
    return false;
  }
  std::string pass;
  if (!DatabasePassPhrase(&pass)) return false;
  DeriveFileLayerKey(pass, l.key, sizeof(l.key));
  explicit_bzero(pass.data(), pass.size());

  l.base = b;
  l.name = std::string(b->zName) + "Enc";
  l.vfs = *b;
  l.vfs.pNext = nullptr;
  l.vfs.zName = l.name.c_str();
  l.vfs.xOpen = EncOpen;
  int rc = sqlite3_vfs_register(&l.vfs, 1);
  if (rc != SQLITE_OK) {
    applog_write(2, "RegisterEncryptingFileLayer", "registration failed - %d", rc);
    explicit_bzero(l.key, sizeof(l.key));
    l.base = nullptr;
    return false;
  }
  l.registered.store(true, std::memory_order_release);
  return true;
}

std::string EncryptingFileLayerName() {
  Layer& l = L();
  if (!l.registered.load(std::memory_order_acquire)) return {};
  return l.name;
}
