#include "gui/frame/status_pages.h"
#include "gui/frame/pages.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/frame/application.h"
#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/global_action.h"
#include "gui/frame/main_dialog_action.h"
#include "gui/frame/tool_tips.h"
#include "gui/protection/restore_pages.h"
#include "gui/protection/virtual_pages.h"
#include "gui/protection/tools_page.h"

namespace gui {

IBasePage* IBasePage::createPage(int pageType, QWidget* parent) {
  IBasePage* page = nullptr;
  // The other pages join the factory with their parts.
  switch (pageType) {
    case 0: page = new HomePage(parent); break;
    case 9: page = new RestorePage(parent); break;
    case 11: page = new RestoreSettingsPage(parent); break;
    case 6: page = new VirtualSystemPage(parent); break;
    case 7: page = new ToolsPage(parent); break;
    case 8: page = new VirtualSettingsPage(parent); break;
    case 12: page = new StatusPage(parent); break;
    case 13: page = new AboutPage(parent); break;
    default: return nullptr;
  }
  page->setPageType(pageType);
  page->setContext(Application::instance());
  page->connectControls();
  page->widget()->hide();
  return page;
}

QString IBasePage::pageName(int pageType) { return pageTypeName(pageType); }

void IBasePage::setContext(Application* app) {
  app_ = app;
  state_ = app->controlState();
  message_model_ = app->messageModel();
  global_actions_ = app->globalAction();
  main_actions_ = app->mainDialogAction();
}

namespace {

ControlAppearance Compose(ControlState* state, int type, QWidget* control) {
  if (!state || !state->composer()) {
    ControlAppearance a;
    a.status = 0;
    return a;
  }
  return state->composer()->compose(type, control->objectName());
}

void Availability(QWidget* w, const ControlAppearance& a) {
  setWidgetAvailability(w, a.reason, a.toolTip, a.keepEnabled);
}

}  // namespace

void IBasePage::applyTextState(QTextEdit* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (!a.text.isEmpty()) c->setText(a.text);
}

void IBasePage::applyLabelState(QLabel* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  if (!a.text.isEmpty()) c->setText(a.text);
  if (!a.toolTip.isEmpty()) c->setToolTip(a.toolTip);
  c->setVisible(a.visible);
  c->setEnabled(a.reason == 0);
}

void IBasePage::applyLabelAvailability(QLabel* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  if (!a.text.isEmpty()) c->setText(a.text);
  c->setVisible(a.visible);
  Availability(c, a);
}

void IBasePage::applyCheckBoxState(QCheckBox* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  c->setCheckState(a.checked ? Qt::Checked : Qt::Unchecked);
  if (!a.text.isEmpty()) c->setText(a.text);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  c->setVisible(a.visible);
  Availability(c, a);
}

void IBasePage::applyButtonState(QAbstractButton* c) { applyActionButtonState(c, 0); }

void IBasePage::applyActionButtonState(QAbstractButton* c, int defaultReason) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (a.reason == 0) a.reason = defaultReason;
  if (!a.text.isEmpty()) c->setText(a.text);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  c->setVisible(a.visible);
  Availability(c, a);
}

void IBasePage::applyWidgetState(QWidget* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  c->setVisible(a.visible);
  c->setEnabled(a.reason == 0);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
}

void IBasePage::applyFeatureLabelState(QLabel* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (!a.text.isEmpty()) c->setText(a.text);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  c->setVisible(a.visible);
  Availability(c, a);
}

void IBasePage::setLockBackground(bool locked) {
  QWidget* w = widget();
  if (locked)
    w->setStyleSheet(QStringLiteral("QWidget#%1 { background-image: url(:/main/images/lock_bg.png);  "
                                    "background-repeat: no-repeat;  background-position: center; }")
                         .arg(w->objectName()));
  else
    w->setStyleSheet(QString());
}

void IBasePage::updateLockBackground() {
  setLockBackground(state_ && state_->composer() && state_->composer()->showsLock(page_type_));
}

void IBasePage::addToolTip(QWidget* control) {
  gui::addToolTip(control, main_actions_ ? static_cast<ILinkHandler*>(main_actions_) : nullptr);
}

void IBasePage::removeToolTip(QWidget* control) { gui::removeToolTip(control); }

void Ui_HomePage::setupUi(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("HomePage"));
  page->resize(462, 416);
  page->setStyleSheet(QString());
  HolderStateWidget = new QWidget(page);
  HolderStateWidget->setObjectName(QStringLiteral("HolderStateWidget"));
  HolderStateWidget->setGeometry(0, 0, 462, 70);
  HolderStateWidget->setStyleSheet(QStringLiteral(
      "QWidget#HolderStateWidget{ border-top-left-radius: 8px; border-top-right-radius: 8px; background-color: "
      "qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(152, 216, 93, 255), stop:1 rgba(255, 255, "
      "255, 255)); }"));
  horizontalLayout = new QHBoxLayout(HolderStateWidget);
  horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
  InfoLabel = new QLabel(HolderStateWidget);
  InfoLabel->setObjectName(QStringLiteral("InfoLabel"));
  QFont font(QStringLiteral("MS Shell Dlg 2"), 18);
  font.setBold(true);
  InfoLabel->setFont(font);
  InfoLabel->setAlignment(Qt::AlignCenter);
  InfoLabel->setStyleSheet(QStringLiteral("QLabel#InfoLabel { color:rgb(26, 135, 20); }"));
  horizontalLayout->addWidget(InfoLabel);
  HolderWidget = new QWidget(page);
  HolderWidget->setObjectName(QStringLiteral("HolderWidget"));
  HolderWidget->setGeometry(0, 70, 462, 346);
  verticalLayout = new QVBoxLayout(HolderWidget);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  ScanWidget = new QWidget(HolderWidget);
  ScanWidget->setObjectName(QStringLiteral("ScanWidget"));
  ScanGridLayout = new QGridLayout(ScanWidget);
  ScanGridLayout->setObjectName(QStringLiteral("ScanGridLayout"));
  ScanPushButton = new QPushButton(ScanWidget);
  ScanPushButton->setObjectName(QStringLiteral("ScanPushButton"));
  ScanPushButton->setMinimumHeight(30);
  ScanPushButton->setStyleSheet(QStringLiteral(
      "QPushButton#ScanPushButton { color: white; font-weight: bold; border: 1px solid rgb(40, 120, 30); "
      "border-radius: 4px; padding: 0 16px; background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 "
      "rgb(120, 200, 90), stop:1 rgb(50, 140, 40)); }"
      "QPushButton#ScanPushButton:disabled { color: rgb(220, 220, 220); background-color: rgb(160, 170, 160); }"));
  ScanAdvancedLabel = new QLabel(ScanWidget);
  ScanAdvancedLabel->setObjectName(QStringLiteral("ScanAdvancedLabel"));
  ScanAdvancedLabel->setTextFormat(Qt::RichText);
  ScanGridLayout->addWidget(ScanPushButton, 0, 0, Qt::AlignCenter);
  ScanGridLayout->addWidget(ScanAdvancedLabel, 0, 1);
  verticalLayout->addWidget(ScanWidget);
  StateAppWidget = new QWidget(HolderWidget);
  StateAppWidget->setObjectName(QStringLiteral("StateAppWidget"));
  StateAppGridLayout_2 = new QGridLayout(StateAppWidget);
  StateAppGridLayout_2->setObjectName(QStringLiteral("StateAppGridLayout_2"));
  struct Row {
    QLabel** desc;
    QLabel** state;
    QLabel** action;
    const char* names[3];
  } rows[] = {
      {&DescProtectionLabel, &StateProtectionLabel, &ActionProtectionLabel,
       {"DescProtectionLabel", "StateProtectionLabel", "ActionProtectionLabel"}},
      {&DescVirtualSystemLabel, &StateVirtualSystemLabel, &ActionVirtualSystemLabel,
       {"DescVirtualSystemLabel", "StateVirtualSystemLabel", "ActionVirtualSystemLabel"}},
      {&DescMessagesLabel, &StateMessagesLabel, &ActionMessagesLabel,
       {"DescMessagesLabel", "StateMessagesLabel", "ActionMessagesLabel"}},
      {&DescSystemRestoreLabel, &StateSystemRestoreLabel, &ActionSystemRestoreLabel,
       {"DescSystemRestoreLabel", "StateSystemRestoreLabel", "ActionSystemRestoreLabel"}},
  };
  int r = 0;
  for (Row& row : rows) {
    QLabel** cells[] = {row.desc, row.state, row.action};
    for (int c = 0; c < 3; ++c) {
      *cells[c] = new QLabel(StateAppWidget);
      (*cells[c])->setObjectName(QLatin1String(row.names[c]));
      StateAppGridLayout_2->addWidget(*cells[c], r, c);
    }
    (*row.action)->setTextFormat(Qt::RichText);
    ++r;
  }
  verticalLayout->addWidget(StateAppWidget);
  PromoGroupBox = new QGroupBox(HolderWidget);
  PromoGroupBox->setObjectName(QStringLiteral("PromoGroupBox"));
  PromoGroupBox->setStyleSheet(
      QStringLiteral("QGroupBox#PromoGroupBox { border: 1px solid rgb(209, 212, 215); border-radius: 8px; }"));
  PromoVerticalLayout = new QVBoxLayout(PromoGroupBox);
  PromoVerticalLayout->setObjectName(QStringLiteral("PromoVerticalLayout"));
  PromoTextBrowser = new QTextBrowser(PromoGroupBox);
  PromoTextBrowser->setObjectName(QStringLiteral("PromoTextBrowser"));
  PromoTextBrowser->setStyleSheet(QStringLiteral(
      "QTextBrowser#PromoTextBrowser { background: white; color: black; border: none; }"
      "QScrollBar:vertical { width: 6px; border: 1px dotted rgb(209, 212, 215); }"));
  PromoVerticalLayout->addWidget(PromoTextBrowser);
  verticalLayout->addWidget(PromoGroupBox);
  retranslateUi(page);
}

void Ui_HomePage::retranslateUi(QFrame*) {
  auto tr = [](const char* t) { return QCoreApplication::translate("HomePage", t); };
  InfoLabel->setText(tr("System Secure"));
  ScanPushButton->setText(tr("Start scan"));
  ScanAdvancedLabel->setText(tr("<a href=\"advanced\">advanced</a>"));
  DescProtectionLabel->setText(tr("Real-time protection:"));
  DescVirtualSystemLabel->setText(tr("Virtual Mode:"));
  DescMessagesLabel->setText(tr("Messages:"));
  StateMessagesLabel->setText(tr("%1/%2"));
  ActionMessagesLabel->setText(tr("<a href='readnow'>read now</a>"));
  DescSystemRestoreLabel->setText(tr("System restore:"));
}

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
  connect(ActionProtectionLabel, &QLabel::linkActivated, this, &HomePage::handleLinkActionProtectionLabel);
  connect(ActionVirtualSystemLabel, &QLabel::linkActivated, this, &HomePage::handleLinkActionVirtualSystemLabel);
  connect(ActionSystemRestoreLabel, &QLabel::linkActivated, this, &HomePage::handleLinkActionSystemRestoreLabel);
  connect(ActionMessagesLabel, &QLabel::linkActivated, this, &HomePage::handleLinkActionMessagesLabel);
  promo_timer_->start(1000);
}

void HomePage::updateControls() {
  updateLockBackground();
  applyWidgetState(HolderStateWidget);
  applyLabelState(InfoLabel);
  applyButtonState(ScanPushButton);
  applyFeatureLabelState(ScanAdvancedLabel);
  for (QLabel* l : {StateProtectionLabel, StateVirtualSystemLabel, StateMessagesLabel, StateSystemRestoreLabel,
                    DescProtectionLabel, DescVirtualSystemLabel, DescMessagesLabel, DescSystemRestoreLabel})
    applyLabelState(l);
  for (QLabel* l : {ActionProtectionLabel, ActionVirtualSystemLabel, ActionSystemRestoreLabel, ActionMessagesLabel})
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
  if (global_actions_) global_actions_->switchVirusGuard();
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
  if (!app_ || !app_->isActive() || !isVisible()) return;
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
