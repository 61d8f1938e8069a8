#include "service/frame/db/tests/db_test_support.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/db/file_layer.h"
#include "tests/support/run.h"

namespace dbtest {

// Not a TempMachine: VYK_ROOT stays set between tests.
void DbTest::SetUp() {
  dir_ = std::make_unique<vyk::test::TempDir>("vykdb");
  root_ = dir_->path();
  ASSERT_FALSE(root_.empty());
  setenv("VYK_ROOT", root_.c_str(), 1);
}

// The refusal after damage is process-wide; no test inherits it.
void DbTest::TearDown() {
  AllowServiceDatabaseWrites();
  dir_.reset();
}

std::u16string DbTest::path16(const std::string& name) const { return vyk::u16(path(name)); }

namespace {

// The failing layer sits over the default one; each of its files holds the
// real file right behind it and passes every call on, but a write that needs
// new space answers the injected code.
struct Failing {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::atomic<int> code{0};
  std::atomic<int> refused{0};
};
Failing& F() {
  static Failing f;
  return f;
}

struct ShimFile {
  sqlite3_file head;
  sqlite3_file* real;
};
sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int ShimWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  sqlite3_file* r = Real(f);
  sqlite3_int64 size = 0;
  if (int c = F().code.load();
      c && (r->pMethods->xFileSize(r, &size) != SQLITE_OK || off + amt > size)) {
    ++F().refused;
    return c;
  }
  return r->pMethods->xWrite(r, buf, amt, off);
}

int ShimClose(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}

#define VYK_FWD(name, sig, args)      \
  int Shim##name sig {                \
    sqlite3_file* r = Real(f);        \
    return r->pMethods->x##name args; \
  }
VYK_FWD(Read, (sqlite3_file * f, void* b, int n, sqlite3_int64 o), (r, b, n, o))
VYK_FWD(Truncate, (sqlite3_file * f, sqlite3_int64 n), (r, n))
VYK_FWD(Sync, (sqlite3_file * f, int fl), (r, fl))
VYK_FWD(FileSize, (sqlite3_file * f, sqlite3_int64* n), (r, n))
VYK_FWD(Lock, (sqlite3_file * f, int l), (r, l))
VYK_FWD(Unlock, (sqlite3_file * f, int l), (r, l))
VYK_FWD(CheckReservedLock, (sqlite3_file * f, int* o), (r, o))
VYK_FWD(FileControl, (sqlite3_file * f, int op, void* a), (r, op, a))
VYK_FWD(SectorSize, (sqlite3_file * f), (r))
VYK_FWD(DeviceCharacteristics, (sqlite3_file * f), (r))
VYK_FWD(ShmMap, (sqlite3_file * f, int p, int sz, int e, void volatile** pp), (r, p, sz, e, pp))
VYK_FWD(ShmLock, (sqlite3_file * f, int o, int n, int fl), (r, o, n, fl))
VYK_FWD(ShmUnmap, (sqlite3_file * f, int d), (r, d))
#undef VYK_FWD
void ShimShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }

const sqlite3_io_methods kShimMethods = {2,
                                         ShimClose,
                                         ShimRead,
                                         ShimWrite,
                                         ShimTruncate,
                                         ShimSync,
                                         ShimFileSize,
                                         ShimLock,
                                         ShimUnlock,
                                         ShimCheckReservedLock,
                                         ShimFileControl,
                                         ShimSectorSize,
                                         ShimDeviceCharacteristics,
                                         ShimShmMap,
                                         ShimShmLock,
                                         ShimShmBarrier,
                                         ShimShmUnmap,
                                         nullptr,
                                         nullptr};

int FailingOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
  Failing& f = F();
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->head.pMethods = nullptr;
  int rc = f.base->xOpen(f.base, name, shim->real, flags, out);
  if (shim->real->pMethods) shim->head.pMethods = &kShimMethods;
  return rc;
}

}  // namespace

FailingWrites::FailingWrites(int code) {
  Failing& f = F();
  EXPECT_TRUE(RegisterEncryptingFileLayer());
  f.base = sqlite3_vfs_find(nullptr);
  f.vfs = *f.base;
  f.vfs.iVersion = 2;
  f.vfs.szOsFile = int(sizeof(ShimFile)) + f.base->szOsFile;
  f.vfs.pNext = nullptr;
  f.vfs.zName = "failingWrites";
  f.vfs.xOpen = FailingOpen;
  f.refused = 0;
  f.code = code;
  EXPECT_EQ(sqlite3_vfs_register(&f.vfs, 1), SQLITE_OK);
}

FailingWrites::~FailingWrites() {
  Failing& f = F();
  f.code = 0;
  sqlite3_vfs_register(f.base, 1);
  sqlite3_vfs_unregister(&f.vfs);
}

int FailingWrites::refused() const { return F().refused.load(); }

std::unique_ptr<DBHandler> OpenServiceDatabase(const std::u16string& path) {
  auto db = std::make_unique<DBHandler>(path);
  db->CreateTables();
  if (!db->OpenDB(true)) {
    ADD_FAILURE() << "cannot open " << vyk::u8(path);
    return nullptr;
  }
  for (const std::string& s : db->createStatements()) db->db()->execDML(s.c_str());
  return db;
}

std::string DecipherAndInspect(const std::string& src, const std::string& dst,
                               const std::string& pass_phrase) {
  return vyk::test::decipher_and_query(
      src, dst, pass_phrase,
      "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index') "
      "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name");
}

}  // namespace dbtest
