#include "gui/pages/home/home_page.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/frame/messages/store.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"
#include "gui/frame/win_helpers.h"

namespace gui {

HomePage::HomePage(QWidget* parent) : QFrame(parent) {
  setupUi(this);
  promo_timer_ = new QTimer(this);
  // A notice stands for whole ticks; a coarse timer may come early.
  promo_timer_->setTimerType(Qt::PreciseTimer);
  connect(promo_timer_, &QTimer::timeout, this, &HomePage::handleTimerUpdatePromo);
  PromoGroupBox->hide();
}

QWidget* const* HomePage::toolTipControls() const {
  static thread_local QWidget* controls[6];
  controls[0] = ScanPushButton;
  controls[1] = ScanAdvancedLabel;
  controls[2] = ActionProtectionLabel;
  controls[3] = ActionVirtualSystemLabel;
  controls[4] = ActionSystemRestoreLabel;
  controls[5] = ActionMessagesLabel;
  return controls;
}

HomePage::~HomePage() {
  promo_timer_->stop();
  QWidget* const* controls = toolTipControls();
  for (int i = 0; i < 6; ++i) controls[i]->disconnect(this);
  promo_timer_->disconnect(this);
  for (int i = 0; i < 6; ++i) removeToolTip(controls[i]);
}

void HomePage::connectControls() {
  QWidget* const* controls = toolTipControls();
  for (int i = 0; i < 6; ++i) addToolTip(controls[i]);
  connect(ScanPushButton, &QPushButton::clicked, this, &HomePage::handleClickScanPushButton);
  connect(ScanAdvancedLabel, &QLabel::linkActivated, this, &HomePage::handleLinkScanAdvancedLabel);
  connect(ActionProtectionLabel, &QLabel::linkActivated, this,
          &HomePage::handleLinkActionProtectionLabel);
  connect(ActionVirtualSystemLabel, &QLabel::linkActivated, this,
          &HomePage::handleLinkActionVirtualSystemLabel);
  connect(ActionSystemRestoreLabel, &QLabel::linkActivated, this,
          &HomePage::handleLinkActionSystemRestoreLabel);
  connect(ActionMessagesLabel, &QLabel::linkActivated, this,
          &HomePage::handleLinkActionMessagesLabel);
  promo_timer_->start(1000);
}

void HomePage::updateControls() {
  updateLockBackground();
  applyWidgetState(HolderStateWidget);
  applyLabelState(InfoLabel);
  applyButtonState(ScanPushButton);
  applyFeatureLabelState(ScanAdvancedLabel);
  for (QLabel* l :
       {StateProtectionLabel, StateVirtualSystemLabel, StateMessagesLabel, StateSystemRestoreLabel,
        DescProtectionLabel, DescVirtualSystemLabel, DescMessagesLabel, DescSystemRestoreLabel})
    applyLabelState(l);
  for (QLabel* l : {ActionProtectionLabel, ActionVirtualSystemLabel, ActionSystemRestoreLabel,
                    ActionMessagesLabel})
    applyFeatureLabelState(l);
}

void HomePage::retranslate() {
  retranslateUi(this);
  updateControls();
}

void HomePage::handleClickScanPushButton() {
  if (main_actions_) main_actions_->homePrimaryAction();
}

void HomePage::handleLinkScanAdvancedLabel(const QString&) {
  if (main_actions_) main_actions_->homeSecondaryAction();
}

void HomePage::handleLinkActionProtectionLabel(const QString&) {
  if (main_actions_) main_actions_->switchVirusGuard();
}

void HomePage::handleLinkActionVirtualSystemLabel(const QString&) {
  if (main_actions_) main_actions_->showVirtualModePage();
}

void HomePage::handleLinkActionSystemRestoreLabel(const QString&) {
  if (main_actions_) main_actions_->switchRecoveryMonitor();
}

void HomePage::handleLinkActionMessagesLabel(const QString&) {
  if (main_actions_) main_actions_->showMessagesPage();
}

void HomePage::handleTimerUpdatePromo() {
  if (!context_ || !context_->isActive() || !isVisible()) return;
  // Measured, not counted in ticks: a busy interface thread delays ticks and
  // the text alike, and a notice must stand its whole display time.
  if (shown_.id != -1 && shown_.since.isValid() && shown_.since.elapsed() < shown_.displayTime)
    return;
  const int64_t id = message_model_ ? message_model_->nextNotice() : -1;
  if (id == -1 && shown_.id == -1) return;
  const MessageRecord* r = id == -1 ? nullptr : &message_model_->message(id);
  if (r && r->valid) {
    shown_.id = id;
    shown_.displayTime = std::max<int64_t>(r->duration, popupDisplayTime());
    shown_.text = QString::fromStdU16String(r->content);
  } else {
    shown_ = Shown();
  }
  PromoTextBrowser->clear();
  if (!shown_.text.isEmpty()) {
    PromoTextBrowser->setHtml(shown_.text);
    PromoGroupBox->setTitle(
        PromoTextBrowser->document()->metaInformation(QTextDocument::DocumentTitle));
    PromoGroupBox->show();
    shown_.since.start();
  } else {
    PromoTextBrowser->setHtml(QString());
    PromoGroupBox->hide();
    PromoGroupBox->setTitle(QString());
  }
}

}  // namespace gui
