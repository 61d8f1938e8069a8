#include "service/frame/db/tests/db_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "tests/support/run.h"

namespace dbtest {

void DbTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vykdb-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  setenv("VYK_ROOT", root_.c_str(), 1);
}

void DbTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::u16string DbTest::path16(const std::string& name) const { return vyk::u16(path(name)); }

std::string DecipherAndInspect(const std::string& src, const std::string& dst,
                               const std::string& pass_phrase) {
  return vyk::test::decipher_and_query(src, dst, pass_phrase,
                                       "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index') "
                                       "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name");
}

}  // namespace dbtest
