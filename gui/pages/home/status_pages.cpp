#include "gui/pages/home/status_pages.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"

namespace gui {
StatusPage::StatusPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

QLabel* StatusPage::actionLabels(int i) const {
  QLabel* const labels[] = {RealProtActionLabel, VirusDefActionLabel, VirtualModeActionLabel,
                            SystemRestoreActionLabel};
  return labels[i];
}

StatusPage::~StatusPage() {
  for (int i = 0; i < 4; ++i) {
    actionLabels(i)->disconnect(this);
    removeToolTip(actionLabels(i));
  }
  if (context_ && context_->updateFacade() && context_->updateFacade()->progressReceiver() == this)
    context_->updateFacade()->setProgressReceiver(nullptr);
}

void StatusPage::connectControls() {
  for (int i = 0; i < 4; ++i) addToolTip(actionLabels(i));
  connect(RealProtActionLabel, &QLabel::linkActivated, this,
          &StatusPage::handleLinkRealProtActionLabel);
  connect(VirusDefActionLabel, &QLabel::linkActivated, this,
          &StatusPage::handleLinkVirusDefActionLabel);
  connect(VirtualModeActionLabel, &QLabel::linkActivated, this,
          &StatusPage::handleLinkVirtualModeActionLabel);
  connect(SystemRestoreActionLabel, &QLabel::linkActivated, this,
          &StatusPage::handleLinkSystemRestoreActionLabel);
  UpdateStatusGroupBox->hide();
  if (context_ && context_->updateFacade()) context_->updateFacade()->setProgressReceiver(this);
}

void StatusPage::updateControls() {
  updateLockBackground();
  for (QLabel* l : {RealProtDescLabel, RealProtStateLabel, VirusDefDescLabel, VirusDefVersionLabel,
                    VirtualModeDescLabel, VirtualModeStateLabel, SystemRestoreDescLabel,
                    SystemRestoreStatusLabel, ProdVersionLabel, ProdUpdateDateLabel})
    applyLabelState(l);
  for (int i = 0; i < 4; ++i) applyFeatureLabelState(actionLabels(i));
}

void StatusPage::retranslate() {
  retranslateUi(this);
  updateControls();
}

void StatusPage::updateProgress(int percent, bool, bool) {
  UpdateProgressBar->setValue(percent);
  UpdateStatusGroupBox->show();
  applyFeatureLabelState(VirusDefActionLabel);
  if (percent == 100) {
    UpdateStatusGroupBox->hide();
    updateControls();
  }
}

void StatusPage::handleLinkRealProtActionLabel(const QString&) {
  if (main_actions_) main_actions_->showVirusGuardPage();
}
void StatusPage::handleLinkVirusDefActionLabel(const QString&) {
  if (main_actions_) main_actions_->updateDefinitions();
}
void StatusPage::handleLinkVirtualModeActionLabel(const QString&) {
  if (main_actions_) main_actions_->showVirtualModePage();
}
void StatusPage::handleLinkSystemRestoreActionLabel(const QString&) {
  if (main_actions_) main_actions_->showRestorePage();
}

// ---- the about page ----

AboutPage::AboutPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

void AboutPage::updateControls() { applyTextState(InfoTextEdit); }

void AboutPage::retranslate() {
  retranslateUi(this);
  updateControls();
  InfoTextEdit->setFont(QFont());
}

}  // namespace gui
