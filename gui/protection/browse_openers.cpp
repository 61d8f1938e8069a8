#include "gui/protection/browse_openers.h"

#include <QCoreApplication>

#include "gui/frame/application.h"
#include "gui/frame/error_handler.h"
#include "gui/frame/main_dialog.h"
#include "gui/frame/main_dialog_action.h"
#include "gui/frame/singleton_app.h"
#include "gui/frame/win_helpers.h"
#include "gui/protection/browse_dialog.h"

namespace gui {
namespace {

void RunBrowser(int type, bool listen) {
  Application* app = Application::instance();
  IBrowseCallBack* backEnd = createBrowseCallBack(type);
  if (!backEnd) return;
  ErrorHandler* errors = app->errorHandler();
  const bool reportedBefore = errors && errors->isErrorReported();
  backEnd->setErrorCallBack(errors);
  backEnd->open();
  if (!errors || errors->isErrorReported() == reportedBefore) {
    BrowseDialog dialog(nullptr);
    dialog.setBrowseCallBack(backEnd);
    SingletonApp* single = listen ? app->singletonApp() : nullptr;
    if (single) single->addListener(&dialog);
    execModal(&dialog);
    if (single) single->removeListener(&dialog);
  }
  backEnd->close();
  backEnd->setErrorCallBack(nullptr);
  backEnd->release();
}

}  // namespace

void runRegistryBrowser() { RunBrowser(2, true); }
void runFileBrowser() { RunBrowser(1, false); }

void MainDialogAction::browseRealFiles() { runFileBrowser(); }

void MainDialogAction::browseRealRegistry() {
  if (!isUacEnabled() && isUserAdmin()) {
    runRegistryBrowser();
    return;
  }
  // A running registry browser comes forward through its own start;
  // otherwise the program starts elevated.
  const bool running = isInstanceRunning(browseRegistryKey());
  runProgram(static_cast<QWidget*>(Application::instance()->mainDialog()), QCoreApplication::applicationFilePath(),
             {QStringLiteral("/BROWSE_REGISTRY")}, !running);
}

}  // namespace gui
