#include "service/protection/virtualization/tests/service_machine.h"

#include <span>

#include "platform/win/registry/regstore.h"
#include "tests/support/run.h"

namespace vyksystem::e2e {

void ServiceMachine::SetUp() {
  disk_mib_ = service_disk_mib_;
  BootedMachine::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  auto store = vyk::reg::Store::open(dir_ / "registry.db");
  ASSERT_NE(store, nullptr);
  vyk::reg::KeyId k = 0;
  ASSERT_EQ(store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                              vyk::reg::View::k64, &k),
            0u);
  const DWORD mib = kMemoryMiB;
  const auto* b = reinterpret_cast<const uint8_t*>(&mib);
  store->set_value(k, u"MemoryMiB", REG_DWORD, std::vector<uint8_t>(b, b + 4));
}

DriverParameters ServiceMachine::Parameters() {
  DriverParameters p = BootedMachine::Parameters();
  const std::u16string cache = u"C:\\Karvesto\\Vyksystem.cch";
  std::copy(cache.begin(), cache.end(), p.CachePath);
  return p;
}

std::unique_ptr<vyk::com::Client> ServiceMachine::Connect() {
  vyk::com::ConnectOptions o;
  o.class_name = "Karvesto.HostAPI";
  o.create_timeout_ms = 60000;
  std::unique_ptr<vyk::com::Client> c;
  HRESULT hr = E_FAIL;
  vyk::test::wait_for([&] { return (hr = vyk::com::Client::connect(o, &c)) == S_OK; }, 60000);
  EXPECT_EQ(hr, S_OK);
  return c;
}

HRESULT ServiceMachine::Call(vyk::com::Client& c, const char* name,
                             std::vector<vyk::com::Variant> args,
                             std::vector<vyk::com::Variant>* outs) {
  std::span<const VARIANT> span(reinterpret_cast<const VARIANT*>(args.data()), args.size());
  return c.call(name, span, outs);
}

bool ServiceMachine::StopService() {
  std::string out;
  sh(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &out);
  return vyk::test::wait_for(
      [&] { return sh(Tool("vyk-sc") + " query VYKMONBL | grep -q STOPPED") == 0; }, 120000);
}

std::string ServiceMachine::Tool(const std::string& name) {
  return "'" + vyk::test::bin_dir() + "/" + name + "'";
}

}  // namespace vyksystem::e2e
