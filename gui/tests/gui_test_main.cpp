// The interface's in-process tests run with one Qt application object on
// the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui/shell/mod_application.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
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
  const char* before = getenv("VYK_ROOT");
  const std::string saved = before ? before : "";
  setenv("VYK_GUI_APP_ROOT", root.c_str(), 1);
  setenv("VYK_ROOT", root.c_str(), 1);
  gui::QModApplication app(argc, argv);
  if (before)
    setenv("VYK_ROOT", saved.c_str(), 1);
  else
    unsetenv("VYK_ROOT");
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!root.empty()) std::filesystem::remove_all(root, ec);
  return rc;
}
