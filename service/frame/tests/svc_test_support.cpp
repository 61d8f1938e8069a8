#include "service/frame/tests/svc_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/registry.h"
#include "platform/win/regstore.h"
#include "service/frame/db/sqlite_db.h"

namespace fs = std::filesystem;

namespace svctest {

LogCapture::LogCapture() {
  applog_set_level(7);
  applog_set_sink(&LogCapture::Sink, this);
}

LogCapture::~LogCapture() { applog_use_cache(); }

void LogCapture::Sink(const applog_record* rec, const char* name, const char* msg, void* ctx) {
  if (!rec) return;
  auto* self = static_cast<LogCapture*>(ctx);
  std::lock_guard<std::mutex> g(self->mu_);
  self->lines_.push_back(std::string(name, rec->name_len) + ": " + std::string(msg, rec->msg_len));
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

int LogCapture::count(const std::string& part) {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(part) != std::string::npos;
  return n;
}

void MachineTest::SetUp() {
  char tmpl[] = "/tmp/vyk-frame-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  product_ = root_ / "mnt" / "C" / "Karvesto";
  fs::create_directories(product_);
  fs::create_directories(root_ / "mnt" / "C" / "Windows" / "system32");
  ::setenv("VYK_ROOT", root_.c_str(), 1);
  vyk::reg::Store::reset_machine();
  if (!RegistryInProcess()) {
    int st = -1;
    RunCommand(std::string("'") + VYK_BINARY_DIR_PATH +
                   "/bin/vyk-reg' set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                   "'C:\\Karvesto'",
               &st);
    ASSERT_EQ(st, 0);
    return;
  }
  const char16_t value[] = u"C:\\Karvesto";
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\VYK3\\Installer",
                               u"ConfigPath", value, sizeof value, REG_SZ),
            ERROR_SUCCESS);
}

void MachineTest::TearDown() {
  vyk::reg::Store::reset_machine();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::unique_ptr<DBHandler> MachineTest::OpenDatabase(const std::string& name) {
  auto db = std::make_unique<DBHandler>(vyk::u16((root_ / name).string()));
  db->CreateTables();
  EXPECT_TRUE(db->OpenDB(true));
  for (const std::string& s : db->createStatements()) db->db()->execDML(s.c_str());
  return db;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountOccurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

}  // namespace svctest
