#include "service/comm/tests/pgp_fixture_dir.h"

#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace pgptest {

namespace fs = std::filesystem;

namespace {

// Made by the script once per version of its sources, under a lock.
fs::path Make(const std::string& script, const std::string& prefix) {
  const std::string src = VYK_SOURCE_DIR_PATH;
  const std::string sources =
      src + "/service/comm/tests/" + script + " " + src + "/service/comm/tests/pgp_craft.py " +
      src + "/peers/commserver/pgpkeys.py " + src + "/peers/commserver/container.py " + src +
      "/peers/commserver/keys/master.sec";
  std::string hash = vyk::test::run_command("cat " + sources + " | sha1sum | cut -c1-12");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == ' ')) hash.pop_back();
  const fs::path parent = fs::path(VYK_BINARY_DIR_PATH) / "test-fixtures";
  const fs::path d = parent / (prefix + "-" + hash);
  fs::create_directories(parent);
  std::string out;
  const std::string tmp = d.string() + ".tmp";
  const int rc =
      vyk::test::sh("flock " + (parent / ".pgp.lock").string() + " sh -c '[ -f " + d.string() +
                        "/done ] || (rm -rf " + tmp + " && python3 " + src +
                        "/service/comm/tests/" + script + " " + tmp + " && touch " + tmp +
                        "/done && rm -rf " + d.string() + " && mv " + tmp + " " + d.string() + ")'",
                    &out);
  if (rc != 0) {
    ADD_FAILURE() << script << " failed: " << out;
    return fs::path();
  }
  return d;
}

}  // namespace

const fs::path& Fixtures() {
  static const fs::path dir = Make("pgp_fixtures.py", "pgp");
  return dir;
}

const fs::path& UpdateFixtures() {
  static const fs::path dir = Make("update_fixtures.py", "update");
  return dir;
}

std::vector<uint8_t> Load(const std::string& name) {
  const std::string data = vyk::test::read_all(Fixtures() / name);
  EXPECT_FALSE(data.empty() && name.find("data_0.") == std::string::npos)
      << "missing fixture " << name;
  return std::vector<uint8_t>(data.begin(), data.end());
}

}  // namespace pgptest
