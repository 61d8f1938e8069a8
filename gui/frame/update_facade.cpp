#include "gui/frame/update_facade.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include "gui/frame/control_state.h"
#include "gui/frame/globals.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/message_info.h"
#include "gui/frame/page_context.h"

namespace gui {

namespace {
constexpr int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
}

QString UpdateFacade::Tr(const char* text) {
  return QCoreApplication::translate("gui::UpdateFacade", text);
}

UpdateFacade::UpdateFacade(QObject* parent) : QObject(parent) {}

void UpdateFacade::init() {
  app_ = frameContext();
  state_ = app_ ? app_->controlState() : nullptr;
  mediator_ = app_ ? app_->hostApi() : nullptr;
  reloadVersionData();
}

void UpdateFacade::reloadVersionData() {
  if (state_) {
    version_text_ = state_->versionText();
    update_revision_ = state_->updateRevision();
    definitions_time_ = state_->definitionsTime();
    lists_revision_ = state_->listsRevision();
    definitions_revision_ = state_->avBaseRevision();
  } else if (mediator_) {
    version_text_ = QString::fromStdU16String(mediator_->versionText());
    update_revision_ = mediator_->updateRevision();
    definitions_time_ = mediator_->lastSuccessfulUpdate();
    lists_revision_ = mediator_->listsRevision();
    definitions_revision_ = mediator_->avBaseRevision();
  }
  if (hasVersionInfo()) {
    short_version_ = QStringLiteral("%1.%2").arg(version_text_).arg(update_revision_);
    full_version_ = QStringLiteral("%1.%2.%3")
                        .arg(version_text_)
                        .arg(update_revision_)
                        .arg(definitions_revision_);
  } else {
    short_version_.clear();
    full_version_.clear();
  }
}

bool UpdateFacade::areDefinitionsOutdated() const {
  if (!hasVersionInfo()) return true;
  return (definitions_time_ / 1000) * 1000 + kWeekMs <= nowMs();
}

void UpdateFacade::startUpdate() {
  if (updating_) return;
  if (mediator_) {
    mediator_->setManualUpdateStart(nowMs());
    mediator_->downloadUpdates();
  }
  updating_ = true;
  started_by_user_ = true;
  last_succeeded_ = true;
  failure_reported_ = false;
  setProgress(0);
}

void UpdateFacade::handleProgress(int kind, int, int, const QString&, int completion,
                                  const QString& item) {
  if (kind != 1) return;
  if (completion == 0) {
    event_count_ = 0;
    last_succeeded_ = true;
    reloadVersionData();
  } else if (completion == 100) {
    updating_ = false;
    event_count_ = 0;
    if (item == QLatin1String("Failed to update product"))
      last_succeeded_ = false;
    else if (item == QLatin1String("Product was successfully updated"))
      last_succeeded_ = true;
  } else {
    // An update started elsewhere (the service's schedule) is noticed at
    // its third event.
    if (!updating_ && ++event_count_ >= 3) {
      updating_ = true;
      event_count_ = 0;
    }
    last_succeeded_ = true;
  }
  setProgress(completion);
  if (completion == 100) started_by_user_ = false;
}

void UpdateFacade::setProgress(int percent) {
  progress_ = percent;
  if (percent == 100) {
    if (app_ && app_->pageActions() && state_) {
      state_->refreshAll();
      app_->updateMainWindow();
    }
    reloadVersionData();
  }
  if (receiver_) receiver_->updateProgress(percent, last_succeeded_, started_by_user_);
  if (percent != last_handled_) {
    if (percent == 100) updateFinished();
    last_handled_ = percent;
  }
}

void UpdateFacade::updateFinished() {
  const bool report = last_succeeded_ ? started_by_user_ : !failure_reported_;
  IMessageInfo* target = popup_target_ ? popup_target_ : (app_ ? app_->messageInfo() : nullptr);
  if (report && target) target->addPopup({last_succeeded_ ? 1 : 3, nowMs(), started_by_user_});
  if (!last_succeeded_) failure_reported_ = !started_by_user_;
}

void UpdateFacade::checkDefinitionsBeforeScan(QWidget* parent, int scanKind) {
  QString name;
  switch (scanKind) {
    case 1:
      name = Tr("Quick Scan");
      break;
    case 2:
      name = Tr("Restore Wizard");
      break;
    case 3:
      name = Tr("Full Scan");
      break;
    default:
      name = Tr("Scan");
      break;
  }
  const int64_t started = mediator_ ? mediator_->manualUpdateStart() : 0;
  const int64_t succeeded = mediator_ ? mediator_->lastSuccessfulUpdate() : 0;
  if (started > succeeded) {
    showMessage(parent,
                Tr("%1 requires Definitions database to be available before it starts. Definitions "
                   "database are "
                   "updating right now. Please wait until the process is finished. You will be "
                   "able to restart the "
                   "%1 after the successful update.")
                    .arg(name),
                QMessageBox::Critical);
    return;
  }
  QMessageBox box(QMessageBox::Question, productName(),
                  Tr("%1 requires Definitions database to be available before it starts. Would you "
                     "like to update "
                     "your Definitions database now? You will be able to restart the %1 after the "
                     "successful update.")
                      .arg(name),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.button(QMessageBox::Yes)->setText(Tr("Yes"));
  box.button(QMessageBox::No)->setText(Tr("No"));
  box.setDefaultButton(static_cast<QPushButton*>(nullptr));
  adjustMessageBoxText(&box);
  execModal(&box);
  if (box.clickedButton() == box.button(QMessageBox::Yes)) startUpdate();
}

}  // namespace gui
