// Fixture pieces of the service frame's tests: a fresh machine folder, a
// capture of the service log, a service database with its schema, and a
// shell runner.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "service/frame/db/db_handler.h"

namespace svctest {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Lines "func: message" in order.
  std::vector<std::string> lines();
  int count(const std::string& part);

 private:
  static void Sink(const applog_record* rec, const char* name, const char* msg, void* ctx);
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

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

bool WaitFor(const std::function<bool()>& cond, int ms = 10000);
std::string RunCommand(const std::string& cmd, int* status = nullptr);
std::string ReadFile(const std::filesystem::path& p);
int CountOccurrences(const std::string& text, const std::string& part);

}  // namespace svctest
