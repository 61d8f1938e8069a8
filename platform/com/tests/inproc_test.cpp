// In-process COM: the security is set once per process, and a creation
// leaves the object null with the code of an unregistered class.
#include "platform/com/inproc.h"

#include <gtest/gtest.h>

namespace {

TEST(InprocComTest, SecurityOnceThenTooLateAndNoClasses) {
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 9, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);

  GUID clsid{}, iid{};
  void* object = &clsid;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  object = &clsid;
  EXPECT_EQ(CoCreateInstance(clsid, &iid, CLSCTX_INPROC_SERVER, iid, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, nullptr), E_POINTER);
}

}  // namespace
