// A booted machine with the two stand-in drivers and their test control,
// for the tests of the service's clients across processes.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace protection::test {

class DriversMachine : public ::testing::Test {
 protected:
  // Skips where a machine cannot boot (root, FUSE, ntfs-3g).
  void SetUp() override;
  void TearDown() override;

  // A test control request that must succeed; its answer.
  std::string Ctl(const std::string& peer, const std::vector<std::string>& args);
  // The answer and whether it succeeded.
  bool TryCtl(const std::string& peer, const std::vector<std::string>& args, std::string* reply);
  // The lines of "dump requests" whose control code is code (hex, 8 digits).
  std::vector<std::string> Requests(const std::string& peer, const std::string& code);
  // Runs a Python reader of this folder's tests on a file or text; its stdout.
  std::string Python(const std::string& script, const std::string& argument);
  // The service log's lines written while the test ran.
  std::string Log() const;

  std::filesystem::path top_, dir_;
};

}  // namespace protection::test
