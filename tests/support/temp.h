// Temporary folders for tests: a plain one, and a fresh machine folder that
// VYK_ROOT names while it lives.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vyk::test {

// A new folder /tmp/<prefix>-XXXXXX, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vyk-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

 private:
  std::filesystem::path path_;
};

// VYK_ROOT names a fresh machine folder for the object's lifetime.
class TempMachine {
 public:
  explicit TempMachine(const std::string& prefix = "vyk-machine") : dir_(prefix) {
    setenv("VYK_ROOT", dir_.str().c_str(), 1);
  }
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;
  ~TempMachine() { unsetenv("VYK_ROOT"); }
  const TempDir& dir() const { return dir_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace vyk::test
