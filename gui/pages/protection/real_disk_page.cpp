#include "gui/pages/protection/real_disk_page.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/page_actions.h"
#include "gui/frame/win_helpers.h"

namespace gui {

namespace {

QLabel* DescLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  l->setWordWrap(true);
  return l;
}

QPushButton* Button(QWidget* parent, const char* name) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QLatin1String(name));
  b->setFlat(false);
  b->setFixedHeight(24);
  return b;
}

QFont BoldFont() {
  QFont f;
  f.setBold(true);
  return f;
}

}  // namespace

void Ui_RealDiskPage::setupUi(QWidget* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("RealDiskPage"));
  page->resize(442, 380);
  page->setWindowTitle(QString());
  page->setStyleSheet(QString());
  RealDiskVerticalLayout = new QVBoxLayout(page);
  RealDiskVerticalLayout->setObjectName(QStringLiteral("RealDiskVerticalLayout"));
  RealDiskVerticalLayout->setContentsMargins(10, 10, 10, 10);
  DescRealDiskLabel = DescLabel(page, "DescRealDiskLabel");
  RealDiskVerticalLayout->addWidget(DescRealDiskLabel);
  SeparatorWidget = new QWidget(page);
  SeparatorWidget->setObjectName(QStringLiteral("SeparatorWidget"));
  SeparatorWidget->setFixedHeight(5);
  SeparatorWidget->setStyleSheet(QString());
  RealDiskVerticalLayout->addWidget(SeparatorWidget);
  AccesRealPartGroupBox = new QGroupBox(page);
  AccesRealPartGroupBox->setObjectName(QStringLiteral("AccesRealPartGroupBox"));
  AccesRealPartGroupBox->setFont(BoldFont());
  AccesRealPartGroupBox->setStyleSheet(blueButtonStyle());
  AccesRealPartGridLayout = new QGridLayout(AccesRealPartGroupBox);
  AccesRealPartGridLayout->setObjectName(QStringLiteral("AccesRealPartGridLayout"));
  AccesRealPartGridLayout->setContentsMargins(20, 5, 0, 10);
  AccesRealPartGridLayout->setColumnStretch(0, 30);
  AccesRealPartGridLayout->setColumnStretch(1, 70);
  BrowseFilesButton = Button(AccesRealPartGroupBox, "BrowseFilesButton");
  DescBrowseFilesLabel = DescLabel(AccesRealPartGroupBox, "DescBrowseFilesLabel");
  BrowseRegistryButton = Button(AccesRealPartGroupBox, "BrowseRegistryButton");
  DescBrowseRegistryLabel = DescLabel(AccesRealPartGroupBox, "DescBrowseRegistryLabel");
  AccesRealPartGridLayout->addWidget(BrowseFilesButton, 0, 0);
  AccesRealPartGridLayout->addWidget(DescBrowseFilesLabel, 0, 1);
  AccesRealPartGridLayout->addWidget(BrowseRegistryButton, 1, 0);
  AccesRealPartGridLayout->addWidget(DescBrowseRegistryLabel, 1, 1);
  RealDiskVerticalLayout->addWidget(AccesRealPartGroupBox);
  RealDiskVerticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  retranslateUi(page);
}

void Ui_RealDiskPage::retranslateUi(QWidget*) {
  auto tr = [](const char* t) { return QCoreApplication::translate("RealDiskPage", t); };
  DescRealDiskLabel->setText(
      tr("This feature allows you to browse/edit files, folders, and even the Windows registry on your computer's "
         "real system while the Virtual Mode feature is ON. Please note that any changes you make will be to your "
         "real system and permanent!  "));
  AccesRealPartGroupBox->setTitle(tr("Access Your Computer's Real Hard-Disk:"));
  BrowseFilesButton->setText(tr("Browse Files"));
  DescBrowseFilesLabel->setText(tr("Browse or edit files and folders in your real system"));
  BrowseRegistryButton->setText(tr("Browse Registry"));
  DescBrowseRegistryLabel->setText(tr("Browse or edit your real Windows Registry (For Advanced users)"));
}

RealDiskPage::RealDiskPage(QWidget* parent) : BaseToolPage(parent) { setupUi(this); }

RealDiskPage::~RealDiskPage() {
  for (QPushButton* b : {BrowseFilesButton, BrowseRegistryButton}) {
    b->disconnect(this);
    removeToolTip(b);
  }
}

void RealDiskPage::connectControls() {
  addToolTip(BrowseFilesButton);
  addToolTip(BrowseRegistryButton);
  connect(BrowseFilesButton, &QPushButton::clicked, this, &RealDiskPage::handleClickBrowseFilesButton);
  connect(BrowseRegistryButton, &QPushButton::clicked, this, &RealDiskPage::handleClickBrowseRegistryButton);
}

void RealDiskPage::updateControls() {
  applyButtonState(BrowseFilesButton);
  applyButtonState(BrowseRegistryButton);
  setElevationShield(BrowseRegistryButton);
  applyLabelState(DescBrowseFilesLabel);
  applyLabelState(DescBrowseRegistryLabel);
}

void RealDiskPage::retranslate() {
  retranslateUi(this);
  updateControls();
  for (QWidget* w : std::initializer_list<QWidget*>{DescRealDiskLabel, BrowseFilesButton, BrowseRegistryButton,
                                                    DescBrowseFilesLabel, DescBrowseRegistryLabel})
    w->setFont(QFont());
  AccesRealPartGroupBox->setFont(BoldFont());
}

void RealDiskPage::handleClickBrowseFilesButton() {
  if (action()) action()->browseRealFiles();
}

void RealDiskPage::handleClickBrowseRegistryButton() {
  if (action()) action()->browseRealRegistry();
}

}  // namespace gui
