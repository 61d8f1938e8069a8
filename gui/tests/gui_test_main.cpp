// The interface's in-process tests run with one Qt application object on
// the offscreen platform.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui/shell/mod_application.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The tests set these while the application's threads read the
  // environment (every machine path does). A setenv that adds a variable
  // may move the environment's array and free the old one under a getenv
  // of another thread; one that replaces a value does not. So each is
  // defined before the first thread starts (empty counts as unset for all
  // but HOME), and a test "unsets" one by setting it empty.
  if (!getenv("HOME"))
    if (const passwd* pw = getpwuid(getuid())) setenv("HOME", pw->pw_dir, 0);
  for (const char* v : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "ELEVATOR_EXIT", "VYK_ROOT"})
    setenv(v, "", 0);
  testing::InitGoogleTest(&argc, argv);
  // The application watches its machine's broadcasts from the start: give
  // it a machine of its own (VYK_GUI_APP_ROOT), then the tests their own.
  char tmpl[] = "/tmp/vykgui-app-XXXXXX";
  const std::string root = mkdtemp(tmpl) ? tmpl : "";
  if (!root.empty()) {
    std::filesystem::create_directory(root + "/run");
    for (const auto& f : {root, root + "/run"})
      std::filesystem::permissions(f, std::filesystem::perms(0755));
  }
  const std::string saved = getenv("VYK_ROOT");
  setenv("VYK_GUI_APP_ROOT", root.c_str(), 1);
  setenv("VYK_ROOT", root.c_str(), 1);
  gui::QModApplication app(argc, argv);
  setenv("VYK_ROOT", saved.c_str(), 1);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!root.empty()) std::filesystem::remove_all(root, ec);
  return rc;
}
