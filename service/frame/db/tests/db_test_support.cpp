#include "service/frame/db/tests/db_test_support.h"

#include <stdlib.h>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "tests/support/run.h"

namespace dbtest {

// Not a TempMachine: VYK_ROOT stays set between tests.
void DbTest::SetUp() {
  dir_ = std::make_unique<vyk::test::TempDir>("vykdb");
  root_ = dir_->path();
  ASSERT_FALSE(root_.empty());
  setenv("VYK_ROOT", root_.c_str(), 1);
}

void DbTest::TearDown() { dir_.reset(); }

std::u16string DbTest::path16(const std::string& name) const { return vyk::u16(path(name)); }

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
  return vyk::test::decipher_and_query(src, dst, pass_phrase,
                                       "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index') "
                                       "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name");
}

}  // namespace dbtest
