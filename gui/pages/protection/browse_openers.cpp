#include "gui/pages/protection/browse_openers.h"

#include <QCoreApplication>

#include "gui/frame/error_handler.h"
#include "gui/frame/helpers.h"
#include "gui/frame/page_context.h"
#include "gui/pages/protection/browse_dialog.h"

namespace gui {
namespace {

void RunBrowser(PageContext* app, int type, bool listen) {
  IBrowseCallBack* backEnd = createBrowseCallBack(type, app->hostApi());
  if (!backEnd) return;
  ErrorHandler* errors = app->errorHandler();
  const bool reportedBefore = errors && errors->isErrorReported();
  backEnd->setErrorCallBack(errors);
  backEnd->open();
  if (!errors || errors->isErrorReported() == reportedBefore) {
    BrowseDialog dialog(app, nullptr);
    dialog.setBrowseCallBack(backEnd);
    if (listen) app->addCommandListener(&dialog);
    execModal(&dialog);
    if (listen) app->removeCommandListener(&dialog);
  }
  backEnd->close();
  backEnd->setErrorCallBack(nullptr);
  backEnd->release();
}

}  // namespace

void runRegistryBrowser(PageContext* context) { RunBrowser(context, 2, true); }
void runFileBrowser(PageContext* context) { RunBrowser(context, 1, false); }

}  // namespace gui
