#include "service/frame/db/tests/db_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "tests/support/run.h"

namespace dbtest {

LogCapture::LogCapture() {
  applog_set_level(7);
  applog_set_sink(&LogCapture::Sink, this);
}

LogCapture::~LogCapture() { applog_use_cache(); }

void LogCapture::Sink(const applog_record* rec, const char* name, const char* msg, void* ctx) {
  if (!rec) return;  // replaced: nothing to release
  auto* self = static_cast<LogCapture*>(ctx);
  std::lock_guard<std::mutex> g(self->mu_);
  self->lines_.push_back(
      {int(rec->level), std::string(name, rec->name_len), std::string(msg, rec->msg_len)});
}

std::vector<LogCapture::Line> LogCapture::lines() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

int LogCapture::count(const std::string& part) {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const auto& l : lines_)
    if (l.msg.find(part) != std::string::npos) ++n;
  return n;
}

bool LogCapture::containsAnywhere(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& l : lines_)
    if (l.msg.find(text) != std::string::npos || l.func.find(text) != std::string::npos)
      return true;
  return false;
}

void DbTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vykdb-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  setenv("VYK_ROOT", root_.c_str(), 1);
}

void DbTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::u16string DbTest::path16(const std::string& name) const { return vyk::u16(path(name)); }

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string DecipherAndInspect(const std::string& src, const std::string& dst,
                               const std::string& pass_phrase) {
  return vyk::test::decipher_and_query(src, dst, pass_phrase,
                                       "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index') "
                                       "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name");
}

}  // namespace dbtest
