// A caller that is neither the product's own program nor on the trust list
// is refused, and the refusal leaves its trace in the core monitoring
// driver: the group "self_protection_hostapi", whose one pattern names the
// program on its volume, loaded for the program's opening and emptied
// afterwards. The groups are read from the stand-in's request log by the
// independent decoder of compiled groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peers/control_client.h"
#include "tests/e2e/service_machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

class RefusedCallerTest : public ServiceMachine {
 protected:
  static void SetUpTestSuite() { Start("vyk-refused", {}, true); }
  static void TearDownTestSuite() { Stop(); }

  // The data of the SET_DATA requests of a kind, oldest first.
  static std::vector<std::string> SetData(uint32_t kind) {
    std::string all;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", {"dump", "requests"}, &all)) << all;
    char head[32];
    snprintf(head, sizeof head, "80006008 in=%02x000000", kind);
    std::vector<std::string> out;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      start = end + 1;
      const size_t data = line.find(" data=");
      if (line.rfind(head, 0) == 0 && data != std::string::npos)
        out.push_back(line.substr(data + 6, line.find(' ', data + 6) - data - 6));
    }
    return out;
  }

  static std::string Decode(const std::string& hex, const std::vector<std::string>& paths) {
    std::string cmd =
        "python3 " VYK_SOURCE_DIR_PATH "/common/tests/pattern_oracle.py decode " + hex;
    for (const auto& p : paths) cmd += " '" + p + "'";
    return vyk::test::run_command(cmd);
  }
};

TEST_F(RefusedCallerTest, AnUntrustedCopyOfTheClientIsRefusedAndNamedToTheCoreDriver) {
  fs::create_directories(C("Tools"));
  fs::copy_file(vyk::test::bin_dir() + "/vyk-hostapi", C("Tools/client"),
                fs::copy_options::overwrite_existing);
  // One byte more: the same program, but not the content the trust list
  // holds under the maker's name.
  std::ofstream(C("Tools/client"), std::ios::app | std::ios::binary) << '\0';
  fs::permissions(C("Tools/client"), fs::perms(0755));
  // Self-protection on: only the maker's programs and root get in.
  ASSERT_EQ(HostApi("ChangeProductState 'i4[]:20213' 'bstr[]:1'").rfind("hr 0x00000000", 0), 0u);
  const size_t before = SetData(2).size();
  std::string out;
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        out = vyk::test::run_command(
            "setpriv --reuid 65534 --regid 65534 --clear-groups env VYK_ROOT='" + dir_.string() +
            "' '" + C("Tools/client").string() +
            "' ChangeProductState 'i4[]:20213' 'bstr[]:0' 2>&1");
        return out.find("0x80070005") != std::string::npos ||
               out.find("hr 0x") != std::string::npos;
      },
      60000))
      << out;
  EXPECT_NE(out.find("cannot create Karvesto.HostAPI: 0x80070005"), std::string::npos) << out;
  EXPECT_EQ(HostApi("ChangeProductState 'i4[]:20213' 'bstr[]:0'").rfind("hr 0x00000000", 0), 0u);

  std::vector<std::string> groups;
  ASSERT_TRUE(
      vyk::test::wait_for([&] { return (groups = SetData(2)).size() >= before + 2; }, 30000))
      << Log();
  groups.erase(groups.begin(), groups.begin() + static_cast<long>(before));
  EXPECT_EQ(Decode(groups[0], {"\\Device\\HarddiskVolume1\\Tools\\client",
                               "\\Device\\HarddiskVolume1\\Tools\\other",
                               "\\Device\\HarddiskVolume1\\client"}),
            "self_protection_hostapi\n1\n-\n-\n");
  EXPECT_EQ(Decode(groups[1], {"\\Device\\HarddiskVolume1\\Tools\\client"}),
            "self_protection_hostapi\n-\n");
}

}  // namespace
}  // namespace e2e
