#include "gui/pages/home/home_page.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"

namespace gui {

HomePage::HomePage(QWidget* parent) : QFrame(parent) {
  setupUi(this);
  promo_timer_ = new QTimer(this);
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
  if (shown_.id != -1) {
    shown_.elapsed += 1000;
    if (shown_.elapsed < shown_.displayTime) return;
  }
  // The pop-up list comes with the message model; without it there is no
  // next message.
  if (shown_.id == -1) return;
  shown_ = Shown();
  PromoTextBrowser->clear();
  PromoTextBrowser->setHtml(QString());
  PromoGroupBox->hide();
  PromoGroupBox->setTitle(QString());
}

}  // namespace gui
