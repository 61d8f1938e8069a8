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

namespace {

const char kBlueButtonStyle[] =
    "QPushButton { color: rgb(30, 60, 90); border: 1px solid rgba(133, 162, 176, 255); border-radius: 4px; "
    "padding: 0 12px; background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(255, 255, "
    "255, 255), stop:1 rgba(202, 224, 248, 255)); }"
    "QPushButton:disabled { border: 1px solid rgb(201, 205, 208); color: rgb(201, 205, 208); }";
const char kRedButtonStyle[] =
    "QPushButton { color: white; font-weight: bold; border: 1px solid rgb(170, 60, 60); border-radius: 4px; "
    "padding: 0 14px; background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(193, 64, "
    "76, 255), stop:1 rgba(244, 114, 104, 255)); }";

template <class W>
W* Make(QWidget* parent, const char* name) {
  auto* w = new W(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

QPushButton* Button(QWidget* parent, const char* name, const char* style) {
  auto* b = Make<QPushButton>(parent, name);
  b->setFixedHeight(24);
  b->setStyleSheet(QLatin1String(style));
  return b;
}

// A group box holding a description and its button side by side.
QGroupBox* Group(QWidget* parent, const char* name, QHBoxLayout** layout, QLabel** label, const char* labelName,
                 QPushButton** button, const char* buttonName, const char* style) {
  auto* g = Make<QGroupBox>(parent, name);
  *layout = new QHBoxLayout(g);
  *label = Make<QLabel>(g, labelName);
  (*label)->setWordWrap(true);
  *button = Button(g, buttonName, style);
  (*layout)->addWidget(*label, 1);
  (*layout)->addWidget(*button, 0, Qt::AlignVCenter);
  return g;
}

}  // namespace

void MListWidget::closeEvent(QCloseEvent* event) { event->accept(); }

// ---- the overview ----

void Ui_RestorePage::setupUi(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("RestorePage"));
  page->resize(462, 435);
  verticalLayout = new QVBoxLayout(page);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  DescriptionLabel = Make<QLabel>(page, "DescriptionLabel");
  DescriptionLabel->setWordWrap(true);
  verticalLayout->addWidget(DescriptionLabel);
  RealTimeRestoreGroupBox = Group(page, "RealTimeRestoreGroupBox", &realTimeLayout, &DescriptionTurnRestoreLabel,
                                  "DescriptionTurnRestoreLabel", &TurnRestorePushButton, "TurnRestorePushButton",
                                  kRedButtonStyle);
  FullRestoreGroupBox = Group(page, "FullRestoreGroupBox", &fullRestoreLayout, &DescFullRestoreLabel,
                              "DescFullRestoreLabel", &FullRestorePushButton, "FullRestorePushButton",
                              kBlueButtonStyle);
  FileRecoveryGroupBox = Group(page, "FileRecoveryGroupBox", &fileRecoveryLayout, &DescFileRecoveryLabel,
                               "DescFileRecoveryLabel", &FileRecoveryPushButton, "FileRecoveryPushButton",
                               kBlueButtonStyle);
  verticalLayout->addWidget(RealTimeRestoreGroupBox);
  verticalLayout->addWidget(FullRestoreGroupBox);
  verticalLayout->addWidget(FileRecoveryGroupBox);
  verticalLayout->addStretch(1);
  retranslateUi(page);
}

void Ui_RestorePage::retranslateUi(QFrame*) {
  auto tr = [](const char* t) { return QCoreApplication::translate("RestorePage", t); };
  DescriptionLabel->setText(
      tr("Restore your entire system to a previous time where your computer was clean or stable. Recover important "
         "files to a previous state in the case of damage or infection."));
  RealTimeRestoreGroupBox->setTitle(tr("Real-time Restore Analysis"));
  DescriptionTurnRestoreLabel->setText(
      tr("Monitors your system files for changes, so you can restore them to a previous time, if needed."));
  TurnRestorePushButton->setText(tr("Turn On"));
  FullRestoreGroupBox->setTitle(tr("Full Restore"));
  DescFullRestoreLabel->setText(tr("Restores your system to a previous time in case of damage or malware infection."));
  FullRestorePushButton->setText(tr("Start"));
  FileRecoveryGroupBox->setTitle(tr("File Recovery"));
  DescFileRecoveryLabel->setText(
      tr("Restores your data, files, and settings following a Full Restore. It can also be used without restoring an "
         "entire system image."));
  FileRecoveryPushButton->setText(tr("Start"));
}

RestorePage::RestorePage(QWidget* parent) : QFrame(parent) { setupUi(this); }

RestorePage::~RestorePage() {
  for (QPushButton* b : {TurnRestorePushButton, FullRestorePushButton, FileRecoveryPushButton}) {
    b->disconnect(this);
    removeToolTip(b);
  }
}

void RestorePage::connectControls() {
  for (QPushButton* b : {TurnRestorePushButton, FullRestorePushButton, FileRecoveryPushButton}) addToolTip(b);
  connect(TurnRestorePushButton, &QPushButton::clicked, this, &RestorePage::handleClickTurnRestorePushButton);
  connect(FullRestorePushButton, &QPushButton::clicked, this, &RestorePage::handleClickFullRestorePushButton);
  connect(FileRecoveryPushButton, &QPushButton::clicked, this, &RestorePage::handleClickFileRecoveryPushButton);
}

void RestorePage::updateControls() {
  updateLockBackground();
  for (QLabel* l : {DescriptionTurnRestoreLabel, DescFullRestoreLabel, DescFileRecoveryLabel}) applyLabelState(l);
  for (QPushButton* b : {TurnRestorePushButton, FullRestorePushButton, FileRecoveryPushButton}) applyButtonState(b);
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

void Ui_RestoreSettingsPage::setupUi(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("RestoreSettingsPage"));
  page->resize(462, 416);
  verticalLayout = new QVBoxLayout(page);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  DescriptionLabel = Make<QLabel>(page, "DescriptionLabel");
  DescriptionLabel->setWordWrap(true);
  verticalLayout->addWidget(DescriptionLabel);
  GroupBoxProviders = Make<QGroupBox>(page, "GroupBoxProviders");
  providersLayout = new QVBoxLayout(GroupBoxProviders);
  ProvidersListWidget = Make<MListWidget>(GroupBoxProviders, "ProvidersListWidget");
  providersLayout->addWidget(ProvidersListWidget);
  ButtonsWidget = Make<QWidget>(GroupBoxProviders, "ButtonsWidget");
  buttonsLayout = new QHBoxLayout(ButtonsWidget);
  buttonsLayout->setContentsMargins(0, 0, 0, 0);
  buttonsLayout->addStretch(1);
  AboutProviderPushButton = Button(ButtonsWidget, "AboutProviderPushButton", kBlueButtonStyle);
  ConfigureProviderPushButton = Button(ButtonsWidget, "ConfigureProviderPushButton", kBlueButtonStyle);
  buttonsLayout->addWidget(AboutProviderPushButton);
  buttonsLayout->addWidget(ConfigureProviderPushButton);
  providersLayout->addWidget(ButtonsWidget);
  verticalLayout->addWidget(GroupBoxProviders, 1);
  retranslateUi(page);
}

void Ui_RestoreSettingsPage::retranslateUi(QFrame*) {
  auto tr = [](const char* t) { return QCoreApplication::translate("RestoreSettingsPage", t); };
  DescriptionLabel->setText(
      tr("Please select the appropriate provider from the list below. Use the About button for service details. Use "
         "the Configure button to change provider settings."));
  GroupBoxProviders->setTitle(tr("Providers"));
  AboutProviderPushButton->setText(tr("About"));
  ConfigureProviderPushButton->setText(tr("Configure"));
}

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
    ControlAppearance a = state_->composer()->compose(page_type_, ProvidersListWidget->objectName());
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
