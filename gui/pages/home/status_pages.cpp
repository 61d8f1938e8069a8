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
namespace {

QLabel* NewLabel(QWidget* parent, const char* name, bool rich = false) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  if (rich) l->setTextFormat(Qt::RichText);
  return l;
}

QGroupBox* NewGroup(QWidget* parent, const char* name) {
  auto* g = new QGroupBox(parent);
  g->setObjectName(QLatin1String(name));
  return g;
}

}  // namespace

void Ui_StatusPage::setupUi(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("StatusPage"));
  VerticalLayout = new QVBoxLayout(page);
  VerticalLayout->setObjectName(QStringLiteral("VerticalLayout"));
  DescriptionLabel = NewLabel(page, "DescriptionLabel");
  DescriptionLabel->setWordWrap(true);
  VerticalLayout->addWidget(DescriptionLabel);
  ProtectionStatusGroupBox = NewGroup(page, "ProtectionStatusGroupBox");
  ProtectionStatusGridLayout = new QGridLayout(ProtectionStatusGroupBox);
  ProtectionStatusGridLayout->setObjectName(QStringLiteral("ProtectionStatusGridLayout"));
  struct Row {
    QLabel **desc, **state, **action;
    const char* names[3];
  } rows[] = {
      {&RealProtDescLabel, &RealProtStateLabel, &RealProtActionLabel,
       {"RealProtDescLabel", "RealProtStateLabel", "RealProtActionLabel"}},
      {&VirusDefDescLabel, &VirusDefVersionLabel, &VirusDefActionLabel,
       {"VirusDefDescLabel", "VirusDefVersionLabel", "VirusDefActionLabel"}},
      {&VirtualModeDescLabel, &VirtualModeStateLabel, &VirtualModeActionLabel,
       {"VirtualModeDescLabel", "VirtualModeStateLabel", "VirtualModeActionLabel"}},
      {&SystemRestoreDescLabel, &SystemRestoreStatusLabel, &SystemRestoreActionLabel,
       {"SystemRestoreDescLabel", "SystemRestoreStatusLabel", "SystemRestoreActionLabel"}},
  };
  int r = 0;
  for (Row& row : rows) {
    QLabel** cells[] = {row.desc, row.state, row.action};
    for (int c = 0; c < 3; ++c) {
      *cells[c] = NewLabel(ProtectionStatusGroupBox, row.names[c], c == 2);
      ProtectionStatusGridLayout->addWidget(*cells[c], r, c);
    }
    ++r;
  }
  VerticalLayout->addWidget(ProtectionStatusGroupBox);
  UpdateStatusGroupBox = NewGroup(page, "UpdateStatusGroupBox");
  UpdateStatusHorizontalLayout = new QHBoxLayout(UpdateStatusGroupBox);
  UpdateStatusHorizontalLayout->setObjectName(QStringLiteral("UpdateStatusHorizontalLayout"));
  ProgressDescLabel = NewLabel(UpdateStatusGroupBox, "ProgressDescLabel");
  UpdateProgressBar = new QProgressBar(UpdateStatusGroupBox);
  UpdateProgressBar->setObjectName(QStringLiteral("UpdateProgressBar"));
  UpdateProgressBar->setStyleSheet(
      QStringLiteral("QProgressBar#UpdateProgressBar { border: 1px solid grey; border-radius: 2px; }"));
  UpdateStatusHorizontalLayout->addWidget(ProgressDescLabel);
  UpdateStatusHorizontalLayout->addWidget(UpdateProgressBar);
  VerticalLayout->addWidget(UpdateStatusGroupBox);
  ProductStatusGroupBox = NewGroup(page, "ProductStatusGroupBox");
  ProductStatusGridLayout = new QGridLayout(ProductStatusGroupBox);
  ProductStatusGridLayout->setObjectName(QStringLiteral("ProductStatusGridLayout"));
  ProdVersionDescLabel = NewLabel(ProductStatusGroupBox, "ProdVersionDescLabel");
  ProdVersionLabel = NewLabel(ProductStatusGroupBox, "ProdVersionLabel");
  ProdUpdateDescLabel = NewLabel(ProductStatusGroupBox, "ProdUpdateDescLabel");
  ProdUpdateDateLabel = NewLabel(ProductStatusGroupBox, "ProdUpdateDateLabel");
  ProductStatusGridLayout->addWidget(ProdVersionDescLabel, 0, 0);
  ProductStatusGridLayout->addWidget(ProdVersionLabel, 0, 1);
  ProductStatusGridLayout->addWidget(ProdUpdateDescLabel, 1, 0);
  ProductStatusGridLayout->addWidget(ProdUpdateDateLabel, 1, 1);
  VerticalLayout->addWidget(ProductStatusGroupBox);
  VerticalLayout->addStretch(1);
  retranslateUi(page);
}

void Ui_StatusPage::retranslateUi(QFrame*) {
  auto tr = [](const char* t) { return QCoreApplication::translate("StatusPage", t); };
  DescriptionLabel->setText(tr("The state of the protection features and of the product at a glance."));
  ProtectionStatusGroupBox->setTitle(tr("Protection Status"));
  RealProtDescLabel->setText(tr("Real-time protection:"));
  RealProtActionLabel->setText(tr("<a href=\"manage\">manage</a>"));
  VirusDefDescLabel->setText(tr("Definitions Update:"));
  VirusDefActionLabel->setText(tr("<a href=\"updatenow\">update now</a>"));
  VirtualModeDescLabel->setText(tr("Virtual Mode:"));
  SystemRestoreDescLabel->setText(tr("System Restore:"));
  UpdateStatusGroupBox->setTitle(tr("Update Status"));
  ProgressDescLabel->setText(tr("Progress of Update:"));
  ProductStatusGroupBox->setTitle(tr("Product Status"));
  ProdVersionDescLabel->setText(tr("Product Version:"));
  ProdUpdateDescLabel->setText(tr("Product Update:"));
}

StatusPage::StatusPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

QLabel* StatusPage::actionLabels(int i) const {
  QLabel* const labels[] = {RealProtActionLabel, VirusDefActionLabel, VirtualModeActionLabel, SystemRestoreActionLabel};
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
  connect(RealProtActionLabel, &QLabel::linkActivated, this, &StatusPage::handleLinkRealProtActionLabel);
  connect(VirusDefActionLabel, &QLabel::linkActivated, this, &StatusPage::handleLinkVirusDefActionLabel);
  connect(VirtualModeActionLabel, &QLabel::linkActivated, this, &StatusPage::handleLinkVirtualModeActionLabel);
  connect(SystemRestoreActionLabel, &QLabel::linkActivated, this, &StatusPage::handleLinkSystemRestoreActionLabel);
  UpdateStatusGroupBox->hide();
  if (context_ && context_->updateFacade()) context_->updateFacade()->setProgressReceiver(this);
}

void StatusPage::updateControls() {
  updateLockBackground();
  for (QLabel* l : {RealProtDescLabel, RealProtStateLabel, VirusDefDescLabel, VirusDefVersionLabel,
                    VirtualModeDescLabel, VirtualModeStateLabel, SystemRestoreDescLabel, SystemRestoreStatusLabel,
                    ProdVersionLabel, ProdUpdateDateLabel})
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

void Ui_AboutPage::setupUi(QFrame* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("AboutPage"));
  page->resize(462, 416);
  page->setToolTip(QString());
  page->setStyleSheet(QString());
  verticalLayout = new QVBoxLayout(page);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(16);
  verticalLayout->setContentsMargins(5, 0, 5, 10);
  LogoLabel = NewLabel(page, "LogoLabel");
  LogoLabel->setPixmap(QPixmap(QStringLiteral(":/main/images/about_logo.png")));
  LogoLabel->setAlignment(Qt::AlignCenter);
  verticalLayout->addWidget(LogoLabel);
  InfoTextEdit = new MTextBrowser(page);
  InfoTextEdit->setObjectName(QStringLiteral("InfoTextEdit"));
  InfoTextEdit->setStyleSheet(
      QStringLiteral("MTextBrowser\n{\nbackground-color : rgb(255, 255, 255);\ncolor: rgb(0,0,0);\n}"));
  InfoTextEdit->setFrameShape(QFrame::NoFrame);
  InfoTextEdit->setReadOnly(true);
  InfoTextEdit->setOpenExternalLinks(true);
  InfoTextEdit->setHtml(QString());
  verticalLayout->addWidget(InfoTextEdit);
  retranslateUi(page);
}

void Ui_AboutPage::retranslateUi(QFrame*) { LogoLabel->setText(QString()); }

AboutPage::AboutPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

void AboutPage::updateControls() { applyTextState(InfoTextEdit); }

void AboutPage::retranslate() {
  retranslateUi(this);
  updateControls();
  InfoTextEdit->setFont(QFont());
}

}  // namespace gui
