// A booted machine for the core service with the virtualization driver: a
// 1 GiB disk, a small memory setting so that the disk cache fits it, the
// cache at C:\Karvesto\Vyksystem.cch, and the service reached through the
// automation interface (its first client starts it).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "drivers/vyksystem/tests/e2e_fixture.h"
#include "platform/com/client.h"

namespace vyksystem::e2e {

class ServiceMachine : public BootedMachine {
 protected:
  static constexpr uint32_t kMemoryMiB = 64;
  // The disk's size; a derived fixture may change it before SetUp.
  uint64_t service_disk_mib_ = 1024;

  void SetUp() override;
  DriverParameters Parameters() override;

  // A client of the service's automation object (waits for vyk-scm to
  // answer for it); null after a failure.
  std::unique_ptr<vyk::com::Client> Connect();
  static HRESULT Call(vyk::com::Client& c, const char* name, std::vector<vyk::com::Variant> args,
                      std::vector<vyk::com::Variant>* outs = nullptr);
  // vyk-sc stop, then waits until the service reports it stopped.
  bool StopService();
  static std::string Tool(const std::string& name);
};

}  // namespace vyksystem::e2e
