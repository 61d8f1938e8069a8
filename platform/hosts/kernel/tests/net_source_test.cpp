// The network source adds no rules in a namespace it shares with the host
// system, and says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/hosts/kernel/net_source.h"
#include "tests/support/run.h"

namespace vyk::hosts {
namespace {

TEST(NetSourceTest, RefusesTheNamespaceTheMachineWasBootedFrom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the tables)";
  const std::string rules = "iptables-legacy -S 2>&1; ip6tables-legacy -S 2>&1";
  const std::string before = vyk::test::run_command(rules);
  std::string log;
  NetSource source([&](const std::string& line) { log += line + "\n"; });
  for (uint64_t booted_from : {NetSource::namespace_inode(), uint64_t{0}}) {
    EXPECT_FALSE(source.start(booted_from));
    EXPECT_FALSE(source.running());
  }
  EXPECT_NE(log.find("the network source stays off"), std::string::npos) << log;
  EXPECT_EQ(vyk::test::run_command(rules), before);
}

}  // namespace
}  // namespace vyk::hosts
