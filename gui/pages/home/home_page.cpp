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

void Ui_HomePage::setupUi(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("HomePage"));
  page->resize(462, 416);
  page->setStyleSheet(QString());
  HolderStateWidget = new QWidget(page);
  HolderStateWidget->setObjectName(QStringLiteral("HolderStateWidget"));
  HolderStateWidget->setGeometry(0, 0, 462, 70);
  HolderStateWidget->setStyleSheet(
      QStringLiteral("QWidget#HolderStateWidget{ border-top-left-radius: 8px; "
                     "border-top-right-radius: 8px; background-color: "
                     "qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(152, 216, "
                     "93, 255), stop:1 rgba(255, 255, "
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
  ScanPushButton->setStyleSheet(
      QStringLiteral("QPushButton#ScanPushButton { color: white; font-weight: bold; border: 1px "
                     "solid rgb(40, 120, 30); "
                     "border-radius: 4px; padding: 0 16px; background-color: qlineargradient(x1:0, "
                     "y1:0, x2:0, y2:1, stop:0 "
                     "rgb(120, 200, 90), stop:1 rgb(50, 140, 40)); }"
                     "QPushButton#ScanPushButton:disabled { color: rgb(220, 220, 220); "
                     "background-color: rgb(160, 170, 160); }"));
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
      {&DescProtectionLabel,
       &StateProtectionLabel,
       &ActionProtectionLabel,
       {"DescProtectionLabel", "StateProtectionLabel", "ActionProtectionLabel"}},
      {&DescVirtualSystemLabel,
       &StateVirtualSystemLabel,
       &ActionVirtualSystemLabel,
       {"DescVirtualSystemLabel", "StateVirtualSystemLabel", "ActionVirtualSystemLabel"}},
      {&DescMessagesLabel,
       &StateMessagesLabel,
       &ActionMessagesLabel,
       {"DescMessagesLabel", "StateMessagesLabel", "ActionMessagesLabel"}},
      {&DescSystemRestoreLabel,
       &StateSystemRestoreLabel,
       &ActionSystemRestoreLabel,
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
  PromoGroupBox->setStyleSheet(QStringLiteral(
      "QGroupBox#PromoGroupBox { border: 1px solid rgb(209, 212, 215); border-radius: 8px; }"));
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
