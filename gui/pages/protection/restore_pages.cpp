#include "gui/pages/protection/restore_pages.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/tool_tips.h"
#include "gui/frame/win_helpers.h"

namespace gui {

void MListWidget::closeEvent(QCloseEvent* event) { event->accept(); }

// ---- the overview ----

RestorePage::RestorePage(QWidget* parent) : QFrame(parent) { setupUi(this); }

RestorePage::~RestorePage() {
  for (QPushButton* b : {TurnRestorePushButton, FullRestorePushButton, FileRecoveryPushButton}) {
    b->disconnect(this);
    removeToolTip(b);
  }
}

void RestorePage::connectControls() {
  for (QPushButton* b : {TurnRestorePushButton, FullRestorePushButton, FileRecoveryPushButton})
    addToolTip(b);
  connect(TurnRestorePushButton, &QPushButton::clicked, this,
          &RestorePage::handleClickTurnRestorePushButton);
  connect(FullRestorePushButton, &QPushButton::clicked, this,
          &RestorePage::handleClickFullRestorePushButton);
  connect(FileRecoveryPushButton, &QPushButton::clicked, this,
          &RestorePage::handleClickFileRecoveryPushButton);
}

void RestorePage::updateControls() {
  updateLockBackground();
  for (QLabel* l : {DescriptionTurnRestoreLabel, DescFullRestoreLabel, DescFileRecoveryLabel})
    applyLabelState(l);
  for (QPushButton* b : {TurnRestorePushButton, FullRestorePushButton, FileRecoveryPushButton})
    applyButtonState(b);
  setElevationShield(FileRecoveryPushButton);
}

void RestorePage::retranslate() {
  retranslateUi(this);
  updateControls();
}

void RestorePage::handleClickTurnRestorePushButton() {
  if (main_actions_) main_actions_->switchRecoveryMonitor();
}
void RestorePage::handleClickFullRestorePushButton() {
  if (main_actions_) main_actions_->showFullRestoreWizard();
}
void RestorePage::handleClickFileRecoveryPushButton() {
  if (main_actions_) main_actions_->startFileRecovery();
}

// ---- the providers ----

RestoreSettingsPage::RestoreSettingsPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

RestoreSettingsPage::~RestoreSettingsPage() {
  for (QPushButton* b : {AboutProviderPushButton, ConfigureProviderPushButton}) {
    b->disconnect(this);
    removeToolTip(b);
  }
  removeToolTip(ProvidersListWidget);
}

void RestoreSettingsPage::connectControls() {
  addToolTip(AboutProviderPushButton);
  addToolTip(ConfigureProviderPushButton);
  addToolTip(ProvidersListWidget);
  connect(AboutProviderPushButton, &QPushButton::clicked, this,
          &RestoreSettingsPage::handleClickAboutProviderPushButton);
  connect(ConfigureProviderPushButton, &QPushButton::clicked, this,
          &RestoreSettingsPage::handleClickConfigureProviderPushButton);
}

void RestoreSettingsPage::updateControls() {
  updateLockBackground();
  ProvidersListWidget->clear();
  if (state_) {
    for (const RestoreProviderInfo& p : state_->restoreProviders())
      ProvidersListWidget->addItem(p.name.isEmpty() ? p.id : p.name);
  }
  if (ProvidersListWidget->count() > 0) ProvidersListWidget->setCurrentRow(0);
  if (state_ && state_->composer()) {
    ControlAppearance a =
        state_->composer()->compose(page_type_, ProvidersListWidget->objectName());
    setWidgetAvailability(ProvidersListWidget, a.reason, a.toolTip, a.keepEnabled);
  }
  applyButtonState(AboutProviderPushButton);
  applyButtonState(ConfigureProviderPushButton);
}

void RestoreSettingsPage::retranslate() {
  retranslateUi(this);
  updateControls();
}

void RestoreSettingsPage::handleClickAboutProviderPushButton() {
  int row = ProvidersListWidget->currentRow();
  if (row >= 0 && main_actions_) main_actions_->showRestoreProviderAbout(row);
}

void RestoreSettingsPage::handleClickConfigureProviderPushButton() {
  int row = ProvidersListWidget->currentRow();
  if (row >= 0 && main_actions_) main_actions_->configureRestoreProvider(row);
}

}  // namespace gui
