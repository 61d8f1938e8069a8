#include "gui/shell/checker.h"

#include <QApplication>
#include <QTimer>

#include "gui/frame/error_handler.h"
#include "gui/shell/application.h"
#include "gui/shell/mod_application.h"

namespace gui {

CheckerPostpone::CheckerPostpone(QObject* parent)
    : QObject(parent), app_(Application::instance()), mediator_(app_->hostApi()) {}

CheckerPostpone::~CheckerPostpone() {
  if (!mediator_) return;
  mediator_->removeProgressListener(this);
  mediator_->removeConfigListener(this);
  mediator_->removeMessageListener(this);
}

bool CheckerPostpone::postpone(bool value) {
  value_ = value;
  run(1, nullptr);
  return false;
}

bool CheckerPostpone::readPostponed(bool* out) { return run(2, out); }
bool CheckerPostpone::readPasswordProtection(bool* out) { return run(3, out); }

bool CheckerPostpone::run(int mode, bool* out) {
  mode_ = mode;
  QTimer::singleShot(50, this, &CheckerPostpone::runOnce);
  if (QModApplication* qapp = app_->modApplication()) qapp->setMode(0);
  QApplication::exec();
  if (mode == 1) return false;
  if (out) *out = value_;
  return app_->errorHandler() && app_->errorHandler()->isErrorReported();
}

void CheckerPostpone::runOnce() {
  if (mediator_) {
    mediator_->addConfigListener(this);
    mediator_->addMessageListener(this);
    mediator_->addProgressListener(this);
    switch (mode_) {
      case 1:
        mediator_->setWizardCompleted(value_);
        break;
      case 2:
        value_ = mediator_->isWizardCompleted() == 1;
        break;
      case 3:
        value_ = mediator_->isPasswordProtectionOn();
        break;
      default:
        break;
    }
  }
  app_->quit();
}

}  // namespace gui
