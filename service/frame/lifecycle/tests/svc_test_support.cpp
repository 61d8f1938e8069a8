#include "service/frame/lifecycle/tests/svc_test_support.h"

#include <stdlib.h>

#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"
#include "platform/win/registry/regstore.h"
#include "service/frame/db/tests/db_test_support.h"

namespace fs = std::filesystem;

namespace svctest {

void MachineTest::SetUp() {
  root_ = vyk::test::temp_folder("vyk-frame");
  ASSERT_FALSE(root_.empty());
  product_ = root_ / "mnt" / "C" / "Karvesto";
  fs::create_directories(product_);
  fs::create_directories(root_ / "mnt" / "C" / "Windows" / "system32");
  ::setenv("VYK_ROOT", root_.c_str(), 1);
  vyk::reg::Store::reset_machine();
  if (!RegistryInProcess()) {
    int st = -1;
    vyk::test::run_command(
        "'" + vyk::test::bin_dir() +
            "/vyk-reg' set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
            "'C:\\Karvesto'",
        &st);
    ASSERT_EQ(st, 0);
    return;
  }
  const char16_t value[] = u"C:\\Karvesto";
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\VYK3\\Installer",
                               u"ConfigPath", value, sizeof value, REG_SZ),
            ERROR_SUCCESS);
}

void MachineTest::TearDown() {
  vyk::reg::Store::reset_machine();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::unique_ptr<DBHandler> MachineTest::OpenDatabase(const std::string& name) {
  return dbtest::OpenServiceDatabase(vyk::u16((root_ / name).string()));
}

}  // namespace svctest
