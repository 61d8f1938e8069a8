// The interface's in-process tests run with one Qt application object on
// the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "gui/shell/mod_application.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  gui::QModApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
