#include "gui/pages/protection/virtual_pages.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "gui/frame/control_state.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/tool_tips.h"

namespace gui {

namespace {

QString Tr(const char* context, const char* text) {
  return QCoreApplication::translate(context, text);
}

// The blue button of the pages' secondary actions.
}  // namespace

// ---- the overview page ----

VirtualSystemPage::VirtualSystemPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

VirtualSystemPage::~VirtualSystemPage() {
  for (QObject* o :
       std::initializer_list<QObject*>{StartVirtualSytemPushButton, EnableBastionelCheckBox,
                                       SavingFilesDescriptionLabel, ManageAddPartPushButton})
    o->disconnect();
  for (QWidget* w : {static_cast<QWidget*>(StartVirtualSytemPushButton),
                     static_cast<QWidget*>(EnableBastionelCheckBox),
                     static_cast<QWidget*>(ManageAddPartPushButton)})
    removeToolTip(w);
}

void VirtualSystemPage::connectControls() {
  addToolTip(StartVirtualSytemPushButton);
  addToolTip(EnableBastionelCheckBox);
  addToolTip(ManageAddPartPushButton);
  connect(StartVirtualSytemPushButton, &QPushButton::clicked, this,
          &VirtualSystemPage::handleClickStartVirtualSytemPushButton);
  connect(EnableBastionelCheckBox, &QCheckBox::clicked, this,
          &VirtualSystemPage::handleClickedEnableBastionelCheckBox);
  connect(SavingFilesDescriptionLabel, &QLabel::linkActivated, this,
          &VirtualSystemPage::handleLinkSavingFilesDescriptionLabel);
  connect(ManageAddPartPushButton, &QPushButton::clicked, this,
          &VirtualSystemPage::handleClickManageAddPartPushButton);
}

void VirtualSystemPage::updateControls() {
  updateLockBackground();
  applyButtonState(StartVirtualSytemPushButton);
  applyLabelState(StatusProtectionLabel);
  applyCheckBoxState(EnableBastionelCheckBox);
  applyLabelState(EnableBastionelDescLabel);
  applyFeatureLabelState(SavingFilesDescriptionLabel);
  applyLabelState(DescAddPartLabel);
  applyButtonState(ManageAddPartPushButton);
  applyWidgetState(SavinFilesGroupBox);
}

void VirtualSystemPage::retranslate() {
  retranslateUi(this);
  updateControls();
}

void VirtualSystemPage::handleClickStartVirtualSytemPushButton() {
  if (main_actions_) main_actions_->switchVirtualMode();
}

void VirtualSystemPage::handleClickedEnableBastionelCheckBox(bool checked) {
  bool ok = main_actions_ && main_actions_->setProtectionOnBoot(checked);
  if (checked && !ok) EnableBastionelCheckBox->setChecked(false);
}

void VirtualSystemPage::handleLinkSavingFilesDescriptionLabel(const QString&) {
  if (main_actions_) main_actions_->showSavingFiles();
}

void VirtualSystemPage::handleClickManageAddPartPushButton() {
  if (main_actions_) main_actions_->manageAdditionalPartitions();
}

// ---- the settings page ----

VirtualSettingsPage::VirtualSettingsPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

QList<QWidget*> VirtualSettingsPage::toolTipControls() const {
  return {DropAllChangesButton,          SaveAllChangesButton,   WipeAllChangesCheckBox,
          DontShowConfirmExitCheckBox,   PercentFreeDiskSpinBox, AllowProgramRunRadioButton,
          TrustSystemServiceRadioButton, TrustProgRadioButton,   VirtialModeResetPushButton,
          VirtialModeApplyPushButton};
}

VirtualSettingsPage::~VirtualSettingsPage() {
  for (QWidget* w : toolTipControls()) {
    w->disconnect(this);
    removeToolTip(w);
  }
  ShowNotTrustedProgramLabel->disconnect(this);
}

void VirtualSettingsPage::connectControls() {
  for (QWidget* w : toolTipControls()) addToolTip(w);
  using P = VirtualSettingsPage;
  connect(VirtialModeResetPushButton, &QPushButton::clicked, this, &P::handleClickResetPushButton);
  connect(VirtialModeApplyPushButton, &QPushButton::clicked, this, &P::handleClickApplyPushButton);
  connect(AllowProgramRunRadioButton, &QRadioButton::toggled, this,
          &P::handleToggledAllowProgramRunRadioButton);
  connect(TrustSystemServiceRadioButton, &QRadioButton::toggled, this,
          &P::handleToggledTrustSystemServiceRadioButton);
  connect(PercentFreeDiskSpinBox, &QSpinBox::valueChanged, this,
          &P::handleValueChangedPercentFreeDiskSpinBox);
  connect(TrustProgRadioButton, &QRadioButton::toggled, this,
          &P::handleToggledTrustProgRadioButton);
  connect(DropAllChangesButton, &QRadioButton::toggled, this,
          &P::handleToggledDropAllChangesButton);
  connect(SaveAllChangesButton, &QRadioButton::toggled, this,
          &P::handleToggledSaveAllChangesButton);
  connect(WipeAllChangesCheckBox, &QCheckBox::stateChanged, this,
          &P::handleStateWipeAllChangesCheckBox);
  connect(DontShowConfirmExitCheckBox, &QCheckBox::stateChanged, this,
          &P::handleStateDontShowWarningExitMode);
  connect(ShowNotTrustedProgramLabel, &QLabel::linkActivated, this,
          &P::handleLinkShowNotTrustedProgramLabel);
  applyStyle_ = VirtialModeApplyPushButton->styleSheet();
}

VirtualModeSettings VirtualSettingsPage::collect() const {
  VirtualModeSettings s;
  s.freeDiskPercent = PercentFreeDiskSpinBox->value();
  s.wipeChangesAtStartup = WipeAllChangesCheckBox->isChecked();
  s.dropChanges = DropAllChangesButton->isChecked();
  s.doNotWarnOnExit = DontShowConfirmExitCheckBox->isChecked();
  if (TrustProgRadioButton->isChecked())
    s.trustProgramsFromRealDiskOnly = true;
  else if (TrustSystemServiceRadioButton->isChecked())
    s.trustServicesFromRealDiskOnly = true;
  return s;
}

void VirtualSettingsPage::updateControls() {
  updateLockBackground();
  applyButtonState(VirtialModeResetPushButton);
  applyButtonState(VirtialModeApplyPushButton);
  applyFeatureLabelState(ShowNotTrustedProgramLabel);
  if (!state_) return;
  const VirtualModeSettings s = state_->virtualModeSettings();
  for (QWidget* w :
       {static_cast<QWidget*>(DropAllChangesButton), static_cast<QWidget*>(SaveAllChangesButton),
        static_cast<QWidget*>(WipeAllChangesCheckBox),
        static_cast<QWidget*>(DontShowConfirmExitCheckBox),
        static_cast<QWidget*>(PercentFreeDiskSpinBox)})
    setWidgetAvailability(w, s.controlState, QString(), false);
  for (QWidget* w : {static_cast<QWidget*>(AllowProgramRunRadioButton),
                     static_cast<QWidget*>(TrustSystemServiceRadioButton),
                     static_cast<QWidget*>(TrustProgRadioButton)})
    setWidgetAvailability(w, s.secondControlState, QString(), false);
  DropAllChangesButton->setChecked(s.dropChanges);
  SaveAllChangesButton->setChecked(!s.dropChanges);
  WipeAllChangesCheckBox->setChecked(s.wipeChangesAtStartup);
  DontShowConfirmExitCheckBox->setChecked(s.doNotWarnOnExit);
  filling_ = true;
  if (s.trustProgramsFromRealDiskOnly)
    TrustProgRadioButton->setChecked(true);
  else if (!s.trustServicesFromRealDiskOnly)
    AllowProgramRunRadioButton->setChecked(true);
  else
    TrustSystemServiceRadioButton->setChecked(true);
  filling_ = false;
  ProtPartLabel->setText(QString::fromStdU16String(s.driveText));
  PercentFreeDiskSpinBox->setValue(s.freeDiskPercent);
  for (QWidget* w : {static_cast<QWidget*>(AddInfoLabel), static_cast<QWidget*>(DescProtPartLabel),
                     static_cast<QWidget*>(DescriptionValueLabell)})
    w->setEnabled(s.controlState == 0);
  for (QWidget* w : {static_cast<QWidget*>(AllowProgramRunRadioButton),
                     static_cast<QWidget*>(TrustSystemServiceRadioButton),
                     static_cast<QWidget*>(TrustProgRadioButton)})
    w->setStyleSheet(QString());
  updateApplyButton();
  applyWidgetState(AddProtGroupBox);
}

void VirtualSettingsPage::retranslate() {
  retranslateUi(this);
  updateControls();
}

QString VirtualSettingsPage::pendingChangesStyle() {
  return gui::pendingChangesStyle(QStringLiteral("VirtialModeApplyPushButton"));
}

void VirtualSettingsPage::updateApplyButton() {
  if (!state_) return;
  if (!state_->isUnlocked()) {
    VirtialModeApplyPushButton->setStyleSheet(applyStyle_);
    return;
  }
  if (collect() == state_->virtualModeSettings()) {
    VirtialModeApplyPushButton->setStyleSheet(applyStyle_);
    setWidgetAvailability(VirtialModeApplyPushButton, 0, QString(), false);
  } else {
    VirtialModeApplyPushButton->setStyleSheet(applyStyle_ + pendingChangesStyle());
    setWidgetAvailability(VirtialModeApplyPushButton, 0,
                          Tr("gui::VirtualSettingsPage", "Changes need to be saved to take effect"),
                          false);
  }
}

void VirtualSettingsPage::handleClickApplyPushButton() {
  if (main_actions_) main_actions_->applyVirtualModeSettings(collect());
  if (state_) state_->refreshAll();
  updateApplyButton();
}

void VirtualSettingsPage::handleClickResetPushButton() { updateControls(); }

void VirtualSettingsPage::handleToggledAllowProgramRunRadioButton(bool) {
  if (!filling_) updateApplyButton();
}
void VirtualSettingsPage::handleToggledTrustSystemServiceRadioButton(bool) {
  if (!filling_) updateApplyButton();
}
void VirtualSettingsPage::handleValueChangedPercentFreeDiskSpinBox(int) { updateApplyButton(); }
void VirtualSettingsPage::handleToggledTrustProgRadioButton(bool) { updateApplyButton(); }
void VirtualSettingsPage::handleToggledDropAllChangesButton(bool) { updateApplyButton(); }
void VirtualSettingsPage::handleToggledSaveAllChangesButton(bool) { updateApplyButton(); }
void VirtualSettingsPage::handleStateWipeAllChangesCheckBox(int) { updateApplyButton(); }
void VirtualSettingsPage::handleStateDontShowWarningExitMode(int) { updateApplyButton(); }

void VirtualSettingsPage::handleLinkShowNotTrustedProgramLabel(const QString&) {
  if (main_actions_) main_actions_->showNotTrustedPrograms(-1, -1);
}

}  // namespace gui
