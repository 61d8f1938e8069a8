#include "gui/shell/application.h"

int main(int argc, char** argv) {
  int rc = gui::Application::instance()->run(argc, argv);
  gui::Application::release();
  return rc;
}
