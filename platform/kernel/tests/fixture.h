// A fresh kernel runtime per test in a temporary machine folder, with kernel
// assertions thrown as KernelAssertion. At teardown the pool must be empty
// and no runtime thread may have hit an assertion.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/kernel/ntddk.h"
#include "platform/kernel/runtime.h"

namespace vyk::kernel::test {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Tests adjust the options before the runtime starts.
  virtual void configure(Runtime::Options&) {}

  Runtime& rt() { return *rt_; }
  // Ends the runtime now; its leak report lands in leak_report_.
  void end_runtime();
  std::string read_log(const char* name) const;

  std::filesystem::path dir_;
  std::unique_ptr<Runtime> rt_;
  std::string leak_report_;
};

// UNICODE_STRING over a literal or a std::u16string that outlives it.
inline UNICODE_STRING us(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

// Sends a synchronous read or write to the device and waits.
NTSTATUS sync_rw(PDEVICE_OBJECT device, UCHAR major, void* buffer, ULONG length, int64_t offset,
                 ULONG_PTR* information = nullptr);
// Sends a device control and waits.
NTSTATUS sync_ioctl(PDEVICE_OBJECT device, ULONG code, void* in, ULONG in_length, void* out,
                    ULONG out_length, ULONG_PTR* information = nullptr);

}  // namespace vyk::kernel::test
