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

QString Tr(const char* context, const char* text) { return QCoreApplication::translate(context, text); }

// The blue button of the pages' secondary actions.
const char kBlueButton[] =
    "QPushButton { color: rgb(30, 60, 90); border: 1px solid rgba(133, 162, 176, 255); border-radius: 4px; "
    "padding: 0 12px; background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(255, 255, "
    "255, 255), stop:1 rgba(202, 224, 248, 255)); }"
    "QPushButton:disabled { border: 1px solid rgb(201, 205, 208); color: rgb(201, 205, 208); }";

QString RedButton() {
  return QStringLiteral(
      "QPushButton { color: white; font-weight: bold; border: 1px solid rgb(170, 60, 60); border-radius: 4px; "
      "padding: 0 14px; background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(193, 64, "
      "76, 255), stop:1 rgba(244, 114, 104, 255)); }");
}

template <class W>
W* Make(QWidget* parent, const char* name) {
  auto* w = new W(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

}  // namespace

// ---- the overview page ----

void Ui_VirtualSystemPage::setupUi(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("VirtualSystemPage"));
  page->resize(462, 416);
  PageVerticalLayout = new QVBoxLayout(page);
  PageVerticalLayout->setObjectName(QStringLiteral("PageVerticalLayout"));
  DescriptionLabel = Make<QLabel>(page, "DescriptionLabel");
  DescriptionLabel->setWordWrap(true);
  PageVerticalLayout->addWidget(DescriptionLabel);

  VirtualSystemFrame = Make<QFrame>(page, "VirtualSystemFrame");
  VirtualSystemFrame->setStyleSheet(QStringLiteral(
      "QFrame#VirtualSystemFrame\n{\nborder-radius: 8px;\nborder: 1px solid rgb(209, 212, 215);\n}\n\n"));
  VirtualSystemFrameLayout = new QHBoxLayout(VirtualSystemFrame);
  VirtualSystemFrameLayout->setContentsMargins(4, 4, 4, 4);
  VirtualSystemActionWidget = Make<QWidget>(VirtualSystemFrame, "VirtualSystemActionWidget");
  VirtualSystemActionLayout = new QHBoxLayout(VirtualSystemActionWidget);
  VirtualSystemActionLayout->setContentsMargins(0, 0, 0, 0);
  PictureWidget = Make<QWidget>(VirtualSystemActionWidget, "PictureWidget");
  PictureWidget->setFixedSize(157, 100);
  PictureWidget->setStyleSheet(QStringLiteral(
      "QWidget#PictureWidget { background-image: url(:/main/images/virtualsystem_bg.png); background-repeat: "
      "no-repeat; background-position: center; }"));
  StatusProtectionLabel = Make<QLabel>(VirtualSystemActionWidget, "StatusProtectionLabel");
  StatusProtectionLabel->setWordWrap(true);
  StatusProtectionLabel->setTextFormat(Qt::RichText);
  // The sentence wraps in a narrow column; the row grows with it.
  StatusProtectionLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
  StatusProtectionLabel->setMinimumWidth(130);
  StatusProtectionLabel->setText(QStringLiteral(
      "<font color=\"#cc0000\">Warning:</font><font color=\"#404040\"> All changes to your system, including any "
      "documents you work on, will be removed at restart of your computer. (since start)</font>"));
  ButtonWidget = Make<QWidget>(VirtualSystemActionWidget, "ButtonWidget");
  ButtonWidgetLayout = new QVBoxLayout(ButtonWidget);
  ButtonWidgetLayout->setContentsMargins(0, 0, 0, 0);
  StartVirtualSytemPushButton = Make<QPushButton>(ButtonWidget, "StartVirtualSytemPushButton");
  StartVirtualSytemPushButton->setFixedHeight(32);
  StartVirtualSytemPushButton->setText(QStringLiteral("Start Virtual Mode"));
  StartVirtualSytemPushButton->setStyleSheet(RedButton());
  ButtonWidgetLayout->addWidget(StartVirtualSytemPushButton);
  VirtualSystemActionLayout->addWidget(PictureWidget);
  VirtualSystemActionLayout->addWidget(StatusProtectionLabel, 1);
  VirtualSystemActionLayout->addWidget(ButtonWidget);
  VirtualSystemFrameLayout->addWidget(VirtualSystemActionWidget);
  PageVerticalLayout->addWidget(VirtualSystemFrame);

  PermanentProtGroupBox = Make<QGroupBox>(page, "PermanentProtGroupBox");
  PermanentProtLayout = new QVBoxLayout(PermanentProtGroupBox);
  EnableBastionelCheckBox = Make<QCheckBox>(PermanentProtGroupBox, "EnableBastionelCheckBox");
  EnableBastionelDescLabel = Make<QLabel>(PermanentProtGroupBox, "EnableBastionelDescLabel");
  PermanentProtLayout->addWidget(EnableBastionelCheckBox);
  PermanentProtLayout->addWidget(EnableBastionelDescLabel);
  PageVerticalLayout->addWidget(PermanentProtGroupBox);

  SavinFilesGroupBox = Make<QGroupBox>(page, "SavinFilesGroupBox");
  SavinFilesLayout = new QHBoxLayout(SavinFilesGroupBox);
  SavingFilesDescriptionLabel = Make<QLabel>(SavinFilesGroupBox, "SavingFilesDescriptionLabel");
  SavingFilesDescriptionLabel->setWordWrap(true);
  SavingFilesDescriptionLabel->setTextFormat(Qt::RichText);
  SavingFilesDescriptionLabel->setText(QStringLiteral(
      "Save \"trusted\" files and folders to the real disk using <br/><a href=\"filemanager\">File Manager</a>"));
  PictureSaveFilesWidget = Make<QWidget>(SavinFilesGroupBox, "PictureSaveFilesWidget");
  PictureSaveFilesWidget->setFixedSize(91, 50);
  PictureSaveFilesWidget->setStyleSheet(QStringLiteral(
      "QWidget#PictureSaveFilesWidget { background-image: url(:/main/images/savingFiles.png); background-repeat: "
      "no-repeat; background-position: center; }"));
  SavinFilesLayout->addWidget(SavingFilesDescriptionLabel, 1);
  SavinFilesLayout->addWidget(PictureSaveFilesWidget);
  PageVerticalLayout->addWidget(SavinFilesGroupBox);

  AddPartitionsGroupBox = Make<QGroupBox>(page, "AddPartitionsGroupBox");
  AddPartitionsLayout = new QHBoxLayout(AddPartitionsGroupBox);
  DescAddPartLabel = Make<QLabel>(AddPartitionsGroupBox, "DescAddPartLabel");
  ManageAddPartPushButton = Make<QPushButton>(AddPartitionsGroupBox, "ManageAddPartPushButton");
  ManageAddPartPushButton->setFixedHeight(24);
  ManageAddPartPushButton->setStyleSheet(QLatin1String(kBlueButton));
  AddPartitionsLayout->addWidget(DescAddPartLabel, 1);
  AddPartitionsLayout->addWidget(ManageAddPartPushButton);
  PageVerticalLayout->addWidget(AddPartitionsGroupBox);
  PageVerticalLayout->addStretch(1);
  retranslateUi(page);
}

void Ui_VirtualSystemPage::retranslateUi(QFrame*) {
  const char* c = "VirtualSystemPage";
  DescriptionLabel->setText(
      Tr(c, "Use this feature if you do not want to worry about getting infected and/or you do not want to save any "
            "changes in your PC. To save your files, please see the Saving Files section."));
  PermanentProtGroupBox->setTitle(Tr(c, "Virtual Mode Always On"));
  EnableBastionelCheckBox->setText(Tr(c, "Start Virtual Mode when I start Windows"));
  EnableBastionelDescLabel->setText(Tr(c, "(Virtual Mode will be ON every time you start Windows)"));
  SavinFilesGroupBox->setTitle(Tr(c, "Saving files"));
  AddPartitionsGroupBox->setTitle(Tr(c, "Additional Partitions"));
  DescAddPartLabel->setText(Tr(c, "Enable session lock for non-system drives"));
  ManageAddPartPushButton->setText(Tr(c, "Manage"));
}

VirtualSystemPage::VirtualSystemPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

VirtualSystemPage::~VirtualSystemPage() {
  for (QObject* o : std::initializer_list<QObject*>{StartVirtualSytemPushButton, EnableBastionelCheckBox,
                                                    SavingFilesDescriptionLabel, ManageAddPartPushButton})
    o->disconnect();
  for (QWidget* w : {static_cast<QWidget*>(StartVirtualSytemPushButton), static_cast<QWidget*>(EnableBastionelCheckBox),
                     static_cast<QWidget*>(ManageAddPartPushButton)})
    removeToolTip(w);
}

void VirtualSystemPage::connectControls() {
  addToolTip(StartVirtualSytemPushButton);
  addToolTip(EnableBastionelCheckBox);
  addToolTip(ManageAddPartPushButton);
  connect(StartVirtualSytemPushButton, &QPushButton::clicked, this,
          &VirtualSystemPage::handleClickStartVirtualSytemPushButton);
  connect(EnableBastionelCheckBox, &QCheckBox::clicked, this, &VirtualSystemPage::handleClickedEnableBastionelCheckBox);
  connect(SavingFilesDescriptionLabel, &QLabel::linkActivated, this,
          &VirtualSystemPage::handleLinkSavingFilesDescriptionLabel);
  connect(ManageAddPartPushButton, &QPushButton::clicked, this, &VirtualSystemPage::handleClickManageAddPartPushButton);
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

void Ui_VirtualSettingsPage::setupUi(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("VirtualSettingsPage"));
  page->resize(462, 416);
  PageVerticalLayout = new QVBoxLayout(page);
  PageVerticalLayout->setObjectName(QStringLiteral("PageVerticalLayout"));

  AddProtGroupBox = Make<QGroupBox>(page, "AddProtGroupBox");
  AddProtLayout = new QVBoxLayout(AddProtGroupBox);
  AllowProgramRunRadioButton = Make<QRadioButton>(AddProtGroupBox, "AllowProgramRunRadioButton");
  TrustSystemServiceRadioButton = Make<QRadioButton>(AddProtGroupBox, "TrustSystemServiceRadioButton");
  TrustProgRadioButton = Make<QRadioButton>(AddProtGroupBox, "TrustProgRadioButton");
  ShowNotTrustedProgramLabel = Make<QLabel>(AddProtGroupBox, "ShowNotTrustedProgramLabel");
  ShowNotTrustedProgramLabel->setText(QStringLiteral("<a href=\"shownotrusted\">Show not trusted programs</a>"));
  for (QWidget* w : {static_cast<QWidget*>(AllowProgramRunRadioButton), static_cast<QWidget*>(TrustSystemServiceRadioButton),
                     static_cast<QWidget*>(TrustProgRadioButton), static_cast<QWidget*>(ShowNotTrustedProgramLabel)})
    AddProtLayout->addWidget(w);
  PageVerticalLayout->addWidget(AddProtGroupBox);

  VirtualModeSettingsGroupBox = Make<QGroupBox>(page, "VirtualModeSettingsGroupBox");
  VirtualModeSettingsLayout = new QVBoxLayout(VirtualModeSettingsGroupBox);
  DropAllChangesButton = Make<QRadioButton>(VirtualModeSettingsGroupBox, "DropAllChangesButton");
  SaveAllChangesButton = Make<QRadioButton>(VirtualModeSettingsGroupBox, "SaveAllChangesButton");
  AddInfoLabel = Make<QLabel>(VirtualModeSettingsGroupBox, "AddInfoLabel");
  VirtualModeSettingsLayout->addWidget(DropAllChangesButton);
  VirtualModeSettingsLayout->addWidget(SaveAllChangesButton);
  VirtualModeSettingsLayout->addWidget(AddInfoLabel);
  PageVerticalLayout->addWidget(VirtualModeSettingsGroupBox);

  VirtualizationGroupBox = Make<QGroupBox>(page, "VirtualizationGroupBox");
  VirtualizationLayout = new QVBoxLayout(VirtualizationGroupBox);
  WipeAllChangesCheckBox = Make<QCheckBox>(VirtualizationGroupBox, "WipeAllChangesCheckBox");
  PercentFreeDiskWidgetHolder = Make<QWidget>(VirtualizationGroupBox, "PercentFreeDiskWidgetHolder");
  PercentFreeDiskLayout = new QHBoxLayout(PercentFreeDiskWidgetHolder);
  PercentFreeDiskLayout->setContentsMargins(0, 0, 0, 0);
  DescriptionValueLabell = Make<QLabel>(PercentFreeDiskWidgetHolder, "DescriptionValueLabell");
  PercentFreeDiskSpinBox = Make<QSpinBox>(PercentFreeDiskWidgetHolder, "PercentFreeDiskSpinBox");
  PercentFreeDiskSpinBox->setMaximum(100);
  PercentFreeDiskLayout->addWidget(DescriptionValueLabell, 1);
  PercentFreeDiskLayout->addWidget(PercentFreeDiskSpinBox);
  ProtectionDiskWidget = Make<QWidget>(VirtualizationGroupBox, "ProtectionDiskWidget");
  ProtectionDiskLayout = new QHBoxLayout(ProtectionDiskWidget);
  ProtectionDiskLayout->setContentsMargins(0, 0, 0, 0);
  DescProtPartLabel = Make<QLabel>(ProtectionDiskWidget, "DescProtPartLabel");
  DescProtPartLabel->setFixedWidth(120);
  ProtPartLabel = Make<QLabel>(ProtectionDiskWidget, "ProtPartLabel");
  ProtPartLabel->setFixedHeight(20);
  ProtPartLabel->setStyleSheet(QStringLiteral("QLabel\n{\nbackground: solid  rgb(193, 193, 193);\n}"));
  ProtectionDiskLayout->addWidget(DescProtPartLabel);
  ProtectionDiskLayout->addWidget(ProtPartLabel, 1);
  DontShowConfirmExitCheckBox = Make<QCheckBox>(VirtualizationGroupBox, "DontShowConfirmExitCheckBox");
  VirtualizationLayout->addWidget(WipeAllChangesCheckBox);
  VirtualizationLayout->addWidget(PercentFreeDiskWidgetHolder);
  VirtualizationLayout->addWidget(ProtectionDiskWidget);
  VirtualizationLayout->addWidget(DontShowConfirmExitCheckBox);
  PageVerticalLayout->addWidget(VirtualizationGroupBox);
  PageVerticalLayout->addStretch(1);
  // The page area is fixed; default spacing would squeeze the two-line
  // check box until its lines overlap.
  PageVerticalLayout->setSpacing(4);
  for (QBoxLayout* l : {static_cast<QBoxLayout*>(AddProtLayout), static_cast<QBoxLayout*>(VirtualModeSettingsLayout),
                        static_cast<QBoxLayout*>(VirtualizationLayout)}) {
    l->setSpacing(3);
    l->setContentsMargins(9, 4, 9, 4);
  }

  ButtonsWidget = Make<QWidget>(page, "ButtonsWidget");
  ButtonsLayout = new QHBoxLayout(ButtonsWidget);
  ButtonsLayout->addStretch(1);
  VirtialModeResetPushButton = Make<QPushButton>(ButtonsWidget, "VirtialModeResetPushButton");
  VirtialModeApplyPushButton = Make<QPushButton>(ButtonsWidget, "VirtialModeApplyPushButton");
  for (QPushButton* b : {VirtialModeResetPushButton, VirtialModeApplyPushButton}) {
    b->setFixedHeight(24);
    b->setStyleSheet(QLatin1String(kBlueButton));
    ButtonsLayout->addWidget(b);
  }
  PageVerticalLayout->addWidget(ButtonsWidget);
  retranslateUi(page);
}

void Ui_VirtualSettingsPage::retranslateUi(QFrame*) {
  const char* c = "VirtualSettingsPage";
  AddProtGroupBox->setTitle(Tr(c, "Additional Protection Options"));
  AllowProgramRunRadioButton->setText(Tr(c, "Allow programs to run normally"));
  TrustSystemServiceRadioButton->setText(Tr(c, "Trust system services from real disk only "));
  TrustProgRadioButton->setText(Tr(c, "Trust programs from real disk only"));
  VirtualModeSettingsGroupBox->setTitle(Tr(c, "Exit from Virtual Mode"));
  DropAllChangesButton->setText(Tr(c, "Drop all changes (Recommended)"));
  SaveAllChangesButton->setText(Tr(c, "Save all changes"));
  AddInfoLabel->setText(Tr(c, "(Note: all changes made will be saved to your real disk)"));
  VirtualizationGroupBox->setTitle(Tr(c, "Advanced"));
  WipeAllChangesCheckBox->setText(
      Tr(c, "Wipe all disk changes at computer startup \n(This may take several minutes to complete)"));
  DescriptionValueLabell->setText(Tr(c, "Percentage of free disk space used for Virtual Mode:"));
  DescProtPartLabel->setText(Tr(c, "Protected disk"));
  DontShowConfirmExitCheckBox->setText(Tr(c, "Do not warn when exit from Virtual Mode"));
  VirtialModeResetPushButton->setText(Tr(c, "Reset"));
  VirtialModeApplyPushButton->setText(Tr(c, "Apply"));
}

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
  connect(AllowProgramRunRadioButton, &QRadioButton::toggled, this, &P::handleToggledAllowProgramRunRadioButton);
  connect(TrustSystemServiceRadioButton, &QRadioButton::toggled, this, &P::handleToggledTrustSystemServiceRadioButton);
  connect(PercentFreeDiskSpinBox, &QSpinBox::valueChanged, this, &P::handleValueChangedPercentFreeDiskSpinBox);
  connect(TrustProgRadioButton, &QRadioButton::toggled, this, &P::handleToggledTrustProgRadioButton);
  connect(DropAllChangesButton, &QRadioButton::toggled, this, &P::handleToggledDropAllChangesButton);
  connect(SaveAllChangesButton, &QRadioButton::toggled, this, &P::handleToggledSaveAllChangesButton);
  connect(WipeAllChangesCheckBox, &QCheckBox::stateChanged, this, &P::handleStateWipeAllChangesCheckBox);
  connect(DontShowConfirmExitCheckBox, &QCheckBox::stateChanged, this, &P::handleStateDontShowWarningExitMode);
  connect(ShowNotTrustedProgramLabel, &QLabel::linkActivated, this, &P::handleLinkShowNotTrustedProgramLabel);
  applyStyle_ = VirtialModeApplyPushButton->styleSheet();
}

VirtualModeSettings VirtualSettingsPage::collect() const {
  VirtualModeSettings s;
  s.freeDiskPercent = PercentFreeDiskSpinBox->value();
  s.wipeChangesAtStartup = WipeAllChangesCheckBox->isChecked();
  s.dropChanges = DropAllChangesButton->isChecked();
  s.doNotWarnOnExit = DontShowConfirmExitCheckBox->isChecked();
  if (TrustProgRadioButton->isChecked()) s.trustProgramsFromRealDiskOnly = true;
  else if (TrustSystemServiceRadioButton->isChecked()) s.trustServicesFromRealDiskOnly = true;
  return s;
}

void VirtualSettingsPage::updateControls() {
  updateLockBackground();
  applyButtonState(VirtialModeResetPushButton);
  applyButtonState(VirtialModeApplyPushButton);
  applyFeatureLabelState(ShowNotTrustedProgramLabel);
  if (!state_) return;
  const VirtualModeSettings s = state_->virtualModeSettings();
  for (QWidget* w : {static_cast<QWidget*>(DropAllChangesButton), static_cast<QWidget*>(SaveAllChangesButton),
                     static_cast<QWidget*>(WipeAllChangesCheckBox), static_cast<QWidget*>(DontShowConfirmExitCheckBox),
                     static_cast<QWidget*>(PercentFreeDiskSpinBox)})
    setWidgetAvailability(w, s.controlState, QString(), false);
  for (QWidget* w : {static_cast<QWidget*>(AllowProgramRunRadioButton),
                     static_cast<QWidget*>(TrustSystemServiceRadioButton), static_cast<QWidget*>(TrustProgRadioButton)})
    setWidgetAvailability(w, s.secondControlState, QString(), false);
  DropAllChangesButton->setChecked(s.dropChanges);
  SaveAllChangesButton->setChecked(!s.dropChanges);
  WipeAllChangesCheckBox->setChecked(s.wipeChangesAtStartup);
  DontShowConfirmExitCheckBox->setChecked(s.doNotWarnOnExit);
  filling_ = true;
  if (s.trustProgramsFromRealDiskOnly) TrustProgRadioButton->setChecked(true);
  else if (!s.trustServicesFromRealDiskOnly) AllowProgramRunRadioButton->setChecked(true);
  else TrustSystemServiceRadioButton->setChecked(true);
  filling_ = false;
  ProtPartLabel->setText(QString::fromStdU16String(s.driveText));
  PercentFreeDiskSpinBox->setValue(s.freeDiskPercent);
  for (QWidget* w : {static_cast<QWidget*>(AddInfoLabel), static_cast<QWidget*>(DescProtPartLabel),
                     static_cast<QWidget*>(DescriptionValueLabell)})
    w->setEnabled(s.controlState == 0);
  for (QWidget* w : {static_cast<QWidget*>(AllowProgramRunRadioButton),
                     static_cast<QWidget*>(TrustSystemServiceRadioButton), static_cast<QWidget*>(TrustProgRadioButton)})
    w->setStyleSheet(QString());
  updateApplyButton();
  applyWidgetState(AddProtGroupBox);
}

void VirtualSettingsPage::retranslate() {
  retranslateUi(this);
  updateControls();
}

QString VirtualSettingsPage::pendingChangesStyle() {
  return QStringLiteral(
      "QPushButton#VirtialModeApplyPushButton { color: white; background-image: url(:/main/images/editing.png); "
      "background-repeat: no-repeat; background-position: left; background-color: qlineargradient(spread:pad, x1:0, "
      "y1:0, x2:0, y2:1, stop:0 rgba(26, 104, 150, 255), stop:1 rgba(240, 224, 89, 255)); }"
      "QPushButton#VirtialModeApplyPushButton:hover { background-color: qlineargradient(spread:pad, x1:0, y1:0, "
      "x2:0, y2:1, stop:0 rgba(240, 224, 89, 255), stop:1 rgba(26, 104, 150, 255)); }");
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
                          Tr("gui::VirtualSettingsPage", "Changes need to be saved to take effect"), false);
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
