// Drivers that import the core monitoring stand-in's exports by ordinal:
// binding, each export, refused imports, demand loading and unloading.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "drivers/common/driver_interface.h"
#include "peers/control_client.h"
#include "platform/kernel/ntddk.h"
#include "platform/kernel/runtime.h"
#include "tests/drivers/modules_fixture.h"

namespace vyk::test {
namespace {

class ExportsTest : public ModulesTest {
 protected:
  std::string toy(const std::string& what, const char16_t* name = u"toyprov") {
    using Call = void (*)(const char*, char*, size_t);
    auto call = reinterpret_cast<Call>(rt().module_symbol(name, "ToyProviderCall"));
    if (!call) return "no toy";
    char buf[256] = {};
    call(what.c_str(), buf, sizeof buf);
    return buf;
  }
};

TEST_F(ExportsTest, AToyImportingTheSixOrdinalsCallsEachOfThem) {
  ASSERT_EQ(rt().load_driver_module(u"toyprov", module("vyk_toy_provider.so")), STATUS_SUCCESS)
      << log();
  EXPECT_NE(read_log("trace.txt").find("toy provider: registered (0x00000000)"), std::string::npos);
  // Registered and enabled at once with the mask it registered.
  EXPECT_NE(ctl({"dump", "providers"}).find("source 2 registered 0x10 enabled 1 mask 0x10"),
            std::string::npos);
  EXPECT_EQ(toy("state").substr(0, 26), "enabled 1 mask 0x200000010");
  EXPECT_EQ(ctl({"mask", "file", "1", "0x1c01ff"}), "1");
  EXPECT_EQ(toy("state").substr(0, 27), "enabled 1 mask 0x2001c01ff ");

  EXPECT_EQ(toy("allocate"), "block");
  EXPECT_NE(ctl({"dump", "state"}).find("blocks ToyB 1\n"), std::string::npos);
  EXPECT_EQ(toy("release"), "released");
  EXPECT_EQ(ctl({"dump", "state"}).find("blocks ToyB"), std::string::npos);

  EXPECT_EQ(ctl({"refuse", "0x10", "*.DENY"}), "1");
  EXPECT_EQ(toy("report \\Device\\HarddiskVolume9\\a.deny"), "refused");
  EXPECT_EQ(toy("report \\Device\\HarddiskVolume9\\a.txt"), "allowed");
  const std::string tid = std::to_string(reinterpret_cast<intptr_t>(PsGetCurrentThreadId()));
  const std::string judged = ctl({"dump", "judged"});
  EXPECT_NE(judged.find("class 0x10 source 2 thread " + tid), std::string::npos)
      << judged << " tid " << tid;
  EXPECT_NE(judged.find("name \\Device\\HarddiskVolume9\\a.deny answer refused"), std::string::npos)
      << judged;
  EXPECT_NE(judged.find("name \\Device\\HarddiskVolume9\\a.txt answer allowed"), std::string::npos)
      << judged;

  EXPECT_EQ(toy("teardown"), "done");
  EXPECT_NE(ctl({"dump", "state"}).find("teardown 1 2 3\n"), std::string::npos);

  // Thread settings as the service sets them: none, then the default of
  // every thread (thread 0).
  EXPECT_EQ(toy("settings"), "0xc0000225 0");
  ASSERT_EQ(set_thread_setting(0, 0, 289), STATUS_SUCCESS);
  EXPECT_EQ(toy("settings"), "0x0 289");

  EXPECT_EQ(toy("unregister"), "0x0");
  EXPECT_EQ(ctl({"dump", "providers"}), "");
}

TEST_F(ExportsTest, ImportsThatCannotBeBoundKeepTheDriverOut) {
  EXPECT_EQ(rt().load_driver_module(u"toybad", module("vyk_toy_provider_absent.so")),
            STATUS_DRIVER_ORDINAL_NOT_FOUND);
  EXPECT_NE(log().find("toybad"), std::string::npos) << log();
  EXPECT_NE(log().find("ordinal 3 of vykmon.sys"), std::string::npos) << log();
  EXPECT_NE(log().find("STATUS_DRIVER_ORDINAL_NOT_FOUND"), std::string::npos) << log();
  EXPECT_EQ(rt().module_symbol(u"toybad", "ToyProviderCall"), nullptr);
  EXPECT_EQ(read_log("trace.txt").find("toy provider: registered"), std::string::npos);
  EXPECT_EQ(ctl({"dump", "providers"}), "");
}

TEST_F(ExportsTest, AllocationFailsUnderInjectionAndReportsWorkAtDispatchLevel) {
  ASSERT_EQ(rt().load_driver_module(u"toyprov", module("vyk_toy_provider.so")), STATUS_SUCCESS)
      << log();
  rt().fail_nth_allocation(1, POOL_TAG("ToyB"));
  EXPECT_EQ(toy("allocate"), "null");
  EXPECT_EQ(ctl({"dump", "state"}).find("blocks ToyB"), std::string::npos);
  rt().fail_nth_allocation(0);

  ctl({"refuse", "0x10", "*\\SECRET*"});
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const std::string refused = toy("report \\Device\\HarddiskVolume9\\secret.doc");
  const std::string allowed = toy("report \\Device\\HarddiskVolume9\\plain.doc");
  KeLowerIrql(old);
  EXPECT_EQ(refused, "refused");
  EXPECT_EQ(allowed, "allowed");
  toy("unregister");
}

TEST_F(ExportsTest, ZwLoadDriverOfADemandStartDriverAndItsUnload) {
  set_service(u"toydemand", module("vyk_toy_provider.so"));
  UNICODE_STRING key =
      RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\toydemand");
  ASSERT_EQ(ZwLoadDriver(&key), STATUS_SUCCESS) << log();
  EXPECT_NE(read_log("trace.txt").find("toy provider: registered (0x00000000)"), std::string::npos);
  EXPECT_EQ(ZwLoadDriver(&key), STATUS_IMAGE_ALREADY_LOADED);
  EXPECT_NE(ctl({"dump", "providers"}), "");
  ASSERT_EQ(ZwUnloadDriver(&key), STATUS_SUCCESS);
  EXPECT_NE(read_log("trace.txt").find("toy provider: unloaded (0x00000000)"), std::string::npos);
  EXPECT_EQ(ctl({"dump", "providers"}), "");
  EXPECT_EQ(rt().module_symbol(u"toydemand", "ToyProviderCall"), nullptr);
  // Loaded again from scratch.
  ASSERT_EQ(ZwLoadDriver(&key), STATUS_SUCCESS);
  EXPECT_EQ(toy("state", u"toydemand").substr(0, 9), "enabled 1");
  ASSERT_EQ(ZwUnloadDriver(&key), STATUS_SUCCESS);
  UNICODE_STRING missing =
      RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nosuch");
  EXPECT_EQ(ZwLoadDriver(&missing), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwUnloadDriver(&missing), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace vyk::test
