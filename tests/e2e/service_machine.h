// A booted machine with the core service installed and running, snapprov
// registered as the restore provider "{snapprov}" (home "C:\Snap Prov",
// no snapshot yet), and the client pieces the suites on it share: calls
// through vyk-hostapi (as another user through setpriv), the registry tool,
// detection messages planted with MsgAddLocalMessage.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/machine.h"

namespace e2e {

constexpr char kSuccessful[] = "-65527";  // the product state "SuccessfulUpdate"
constexpr char kFailed[] = "-65526";      // "FailedUpdate"

class ServiceMachine : public ::testing::Test {
 protected:
  // Boots, registers the provider's operations given as "SVC.X /x %1" lines
  // and installs and starts the service; an error is kept for SetUp. With
  // peers, the stand-ins of the two outside drivers (with their test
  // control) and the product's file monitor are loaded at boot (the scan
  // engine is installed for it to load). program is the service program
  // installed (vykmon or a test variant of it, or a program's absolute
  // path); before_install runs on the booted machine just before, and may
  // set setup_error_. C: has size_mib.
  static void Start(const std::string& prefix, const std::vector<std::string>& operations,
                    bool peers = false, const std::string& program = "vykmon",
                    const std::function<void()>& before_install = {}, int size_mib = 64);
  static void Stop();
  void SetUp() override;

  static std::string Tool(const std::string& name);
  static std::string Log();
  static std::filesystem::path C(const std::string& rel) { return dir_ / "mnt" / "C" / rel; }
  static std::filesystem::path Provider(const std::string& rel = "") {
    return C("Snap Prov") / rel;
  }
  // A call through vyk-hostapi, as uid when one is given; retried while
  // the service is not there yet.
  static std::string HostApi(const std::string& args, int uid = -1);
  static std::string Reg(const std::string& args, int* status = nullptr);
  // Makes disks/<name> for a machine that is down: 48 MiB, an MBR with one
  // NTFS partition of that label, a new disk id and volume serial each
  // time. Empty, or why not.
  static std::string MakeDataDisk(const std::string& name, const std::string& label);
  // The disks the machine boots from, in order (names under disks/).
  static void SetDisks(const std::vector<std::string>& names);
  // A product state's text (GetProductState of one id).
  static std::string Product(const std::string& id);
  // One update check through DownloadUpdates, waited for by its stored
  // result time; true when it succeeded. log gets the service log it wrote.
  static bool UpdateCheck(std::string* log = nullptr);
  static bool RegHas(const std::string& args);
  // The ids of the messages in the detections' place.
  static std::set<int64_t> MessageIds();
  // Stores a detection message in the detections' place; its id.
  static int64_t Plant(const std::string& xml);
  // The GetMessageDetails answer of a message.
  static std::string Details(int64_t id);
  // The texts of an "out N bstr[]:{...}" or "out N var[]:{...}" line,
  // decoded, one a line.
  static std::string Bstrs(const std::string& hostapi_out, int out_index);
  // Runs python3 with the script on a file holding `input`; its output.
  static std::string Python(const std::string& script, const std::string& input,
                            const std::string& args = "");
  // A detection report's text for the file.
  static std::string Detection(const std::string& file, const std::string& extra_detect = "",
                               const std::string& locations = "");

  static inline vyk::test::SuiteMachine machine_;
  static inline std::filesystem::path top_, dir_;
  static inline std::string setup_error_;
  static inline bool booted_ = false;
};

}  // namespace e2e
