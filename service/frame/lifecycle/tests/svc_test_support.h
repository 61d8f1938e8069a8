// Fixture pieces of the service frame's tests: a fresh machine folder with
// the product folder on C:, and a service database with its schema (the
// log capture and the runners are the ones of tests/support).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "service/frame/db/db_handler.h"
#include "tests/support/log.h"
#include "tests/support/run.h"

namespace svctest {

// A fresh VYK_ROOT whose C: drive holds the product folder named by the
// installer key's "ConfigPath".
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A database at root/name with the service schema, on a private
  // connection.
  std::unique_ptr<DBHandler> OpenDatabase(const std::string& name = "svc.rdb");
  // Tests whose machine is used by other processes write the registry
  // through vyk-reg: once this process has opened a service database, the
  // encrypting file layer is its default SQLite layer, and a registry file
  // this process created would be unreadable to them.
  virtual bool RegistryInProcess() const { return true; }

  std::filesystem::path root_;
  std::filesystem::path product_;  // VYK_ROOT/mnt/C/Karvesto
};

}  // namespace svctest
