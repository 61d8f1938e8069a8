// A crashing test program names where it crashed and keeps what it
// printed before.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run.h"

TEST(CrashReport, ACrashNamesItsFunctionAndLineAndKeepsTheEarlierOutput) {
  std::string out;
  vyk::test::sh("{ " + vyk::test::bin_dir() + "/vyk-test-crash-helper; echo \"status $?\"; }",
                &out);
  EXPECT_NE(out.find("before the crash\n"), std::string::npos) << out;
  EXPECT_NE(out.find("*** test program: signal 11 (SEGV) at address 0x0"), std::string::npos)
      << out;
  EXPECT_NE(out.find("FaultInAFunctionOfItsOwn"), std::string::npos) << out;
  EXPECT_NE(out.find("crash_helper.cpp:9"), std::string::npos) << out;
  EXPECT_NE(out.find("*** end of frames"), std::string::npos) << out;
  // It still dies of the signal, for ctest to report.
  EXPECT_NE(out.find("status 139"), std::string::npos) << out;
}
