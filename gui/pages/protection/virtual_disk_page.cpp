#include "gui/pages/protection/virtual_disk_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/tool_tips.h"

namespace gui {

namespace {

QString FormTr(const char* text) { return QCoreApplication::translate("VirtualDiskPage", text); }

QLabel* NewLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  return l;
}

QWidget* NewWidget(QWidget* parent, const char* name) {
  auto* w = new QWidget(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

}  // namespace

int virtualDiskUsedPercent(uint64_t freeBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return 0;
  return static_cast<int>(100 - (freeBytes * 100 / totalBytes));
}

// ---- the form ----

void Ui_VirtualDiskPage::setupUi(QWidget* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("VirtualDiskPage"));
  page->resize(442, 380);
  page->setStyleSheet(QString());
  VirtualDiskPageVerticalLayout = new QVBoxLayout(page);
  VirtualDiskPageVerticalLayout->setObjectName(QStringLiteral("VirtualDiskPageVerticalLayout"));
  VirtualDiskPageVerticalLayout->setContentsMargins(5, 10, 5, 15);

  DescriptionVirtualDiskLabel = NewLabel(page, "DescriptionVirtualDiskLabel");
  DescriptionVirtualDiskLabel->setWordWrap(true);
  VirtualDiskPageVerticalLayout->addWidget(DescriptionVirtualDiskLabel);

  StatusWidget = NewWidget(page, "StatusWidget");
  StatusWidgetVerticalLayout = new QVBoxLayout(StatusWidget);
  StatusWidgetVerticalLayout->setObjectName(QStringLiteral("StatusWidgetVerticalLayout"));
  StatusWidgetVerticalLayout->setContentsMargins(0, 0, 0, 0);
  ActionWidget = NewWidget(StatusWidget, "ActionWidget");
  ActionWidgetGridLayout = new QGridLayout(ActionWidget);
  ActionWidgetGridLayout->setObjectName(QStringLiteral("ActionWidgetGridLayout"));
  ActionWidgetGridLayout->setContentsMargins(10, 0, 5, 0);
  PartitionStatusLabel = NewLabel(ActionWidget, "PartitionStatusLabel");
  QFont normal = PartitionStatusLabel->font();
  normal.setBold(false);
  PartitionStatusLabel->setFont(normal);
  PartitionStatusLabel->setTextFormat(Qt::RichText);
  ActionWidgetGridLayout->addWidget(PartitionStatusLabel, 0, 0);
  MountLabel = NewLabel(ActionWidget, "MountLabel");
  MountLabel->setMinimumHeight(22);
  MountLabel->setTextFormat(Qt::RichText);
  MountLabel->setAlignment(Qt::AlignCenter);
  ActionWidgetGridLayout->addWidget(MountLabel, 0, 1);
  StatusWidgetVerticalLayout->addWidget(ActionWidget);
  DescriptionStatusLabel = NewLabel(StatusWidget, "DescriptionStatusLabel");
  DescriptionStatusLabel->setWordWrap(true);
  DescriptionStatusLabel->setStyleSheet(QString());
  StatusWidgetVerticalLayout->addWidget(DescriptionStatusLabel);
  DiskInfoWidget = NewWidget(StatusWidget, "DiskInfoWidget");
  DiskInfoWidgetGridLayout = new QGridLayout(DiskInfoWidget);
  DiskInfoWidgetGridLayout->setObjectName(QStringLiteral("DiskInfoWidgetGridLayout"));
  DiskInfoWidgetGridLayout->setContentsMargins(5, 5, 5, 5);
  DiskInfoWidgetGridLayout->setColumnStretch(0, 35);
  DiskInfoWidgetGridLayout->setColumnStretch(1, 40);
  DiskInfoWidgetGridLayout->setColumnStretch(2, 25);
  SpaceOnDiskProgressBar = new QProgressBar(DiskInfoWidget);
  SpaceOnDiskProgressBar->setObjectName(QStringLiteral("SpaceOnDiskProgressBar"));
  SpaceOnDiskProgressBar->setFixedHeight(14);
  SpaceOnDiskProgressBar->setValue(0);
  SpaceOnDiskProgressBar->setTextVisible(false);
  SpaceOnDiskProgressBar->setFormat(QStringLiteral("%p%"));
  SpaceOnDiskProgressBar->setStyleSheet(QStringLiteral(
      "QProgressBar\n{\n border: 1px solid grey;\n border-radius: 2px;\n margin: 0px;\n}\nQProgressBar::chunk\n{\n"
      "background-color:qlineargradient(spread:pad, x1:0.466, y1:1, x2:0.483091, y2:0.023, stop:0.318182 rgba(0, "
      "155, 171, 255), stop:1 rgba(255, 255, 255, 255));\n margin: 0px;\n}"));
  DiskInfoWidgetGridLayout->addWidget(SpaceOnDiskProgressBar, 0, 1);
  DiskSpaceLabel = NewLabel(DiskInfoWidget, "DiskSpaceLabel");
  DiskInfoWidgetGridLayout->addWidget(DiskSpaceLabel, 1, 1);
  HelpHintLabel = NewLabel(DiskInfoWidget, "HelpHintLabel");
  HelpHintLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  HelpHintLabel->setTextFormat(Qt::RichText);
  DiskInfoWidgetGridLayout->addWidget(HelpHintLabel, 0, 2);
  StatusWidgetVerticalLayout->addWidget(DiskInfoWidget);
  VirtualDiskPageVerticalLayout->addWidget(StatusWidget);

  SeparatorWidget = NewWidget(page, "SeparatorWidget");
  SeparatorWidget->setFixedHeight(5);
  VirtualDiskPageVerticalLayout->addWidget(SeparatorWidget);
  DescriptionSettingsLabel = NewLabel(page, "DescriptionSettingsLabel");
  VirtualDiskPageVerticalLayout->addWidget(DescriptionSettingsLabel);

  SettingWidget = NewWidget(page, "SettingWidget");
  SettingWidgetGridLayout = new QGridLayout(SettingWidget);
  SettingWidgetGridLayout->setObjectName(QStringLiteral("SettingWidgetGridLayout"));
  SettingWidgetGridLayout->setHorizontalSpacing(30);
  SettingWidgetGridLayout->setVerticalSpacing(10);
  SettingWidgetGridLayout->setContentsMargins(10, 10, 5, 10);
  SettingWidgetGridLayout->setColumnStretch(0, 35);
  SettingWidgetGridLayout->setColumnStretch(1, 45);
  SettingWidgetGridLayout->setColumnStretch(2, 20);
  DescDriverLabel = NewLabel(SettingWidget, "DescDriverLabel");
  DescAutoMountLabel = NewLabel(SettingWidget, "DescAutoMountLabel");
  DescReadOnlyLabel = NewLabel(SettingWidget, "DescReadOnlyLabel");
  SettingWidgetGridLayout->addWidget(DescDriverLabel, 0, 0);
  SettingWidgetGridLayout->addWidget(DescAutoMountLabel, 1, 0);
  SettingWidgetGridLayout->addWidget(DescReadOnlyLabel, 2, 0);
  DriveComboBox = new QComboBox(SettingWidget);
  DriveComboBox->setObjectName(QStringLiteral("DriveComboBox"));
  DriveComboBox->setFixedWidth(100);
  DriveComboBox->setMinimumHeight(20);
  SettingWidgetGridLayout->addWidget(DriveComboBox, 0, 1);
  AutoMountCheckBox = new QCheckBox(SettingWidget);
  AutoMountCheckBox->setObjectName(QStringLiteral("AutoMountCheckBox"));
  SettingWidgetGridLayout->addWidget(AutoMountCheckBox, 1, 1);
  MountReadonlyCheckBox = new QCheckBox(SettingWidget);
  MountReadonlyCheckBox->setObjectName(QStringLiteral("MountReadonlyCheckBox"));
  SettingWidgetGridLayout->addWidget(MountReadonlyCheckBox, 2, 1);
  SettingWidgetGridLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2);
  VirtualDiskPageVerticalLayout->addWidget(SettingWidget);

  SeparatorWidget2 = NewWidget(page, "SeparatorWidget2");
  SeparatorWidget2->setFixedHeight(5);
  VirtualDiskPageVerticalLayout->addWidget(SeparatorWidget2);
  VirtualDiskPageVerticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

  retranslateUi(page);
  DiskInfoWidget->hide();
}

void Ui_VirtualDiskPage::retranslateUi(QWidget*) {
  DescriptionVirtualDiskLabel->setText(
      FormTr("You can save your files (email, music, pictures, office documents etc.) while in Virtual Mode and they "
             "will remain following a restart of your computer. In other words, Virtual Disk is a special file that "
             "Windows will see as a new partition on your computer without making any changes to your real hard "
             "drive."));
  PartitionStatusLabel->setText(FormTr("Status:"));
  MountLabel->setText(FormTr("<a href=\"create\">create</a>&nbsp;/&nbsp;<a href=\"open\">open</a>"));
  DiskSpaceLabel->setText(FormTr("212 GB free of 465 GB"));
  HelpHintLabel->setText(QStringLiteral("<a href=\"help\"><img src=\":/main/images/help_hintm.png\"/></a>"));
  DescriptionSettingsLabel->setText(FormTr("Settings to be applied when the Virtual Disk is mounted:"));
  DescDriverLabel->setText(FormTr("Virtual Disk Drive"));
  DescAutoMountLabel->setText(FormTr("Mount when I start Windows"));
  DescReadOnlyLabel->setText(FormTr("Make read only"));
  AutoMountCheckBox->setText(QString());
  MountReadonlyCheckBox->setText(QString());
}

// ---- the page ----

VirtualDiskPage::VirtualDiskPage(QWidget* parent) : BaseToolPage(parent) {
  setupUi(this);
  setMouseTracking(true);
}

VirtualDiskPage::~VirtualDiskPage() {
  MountLabel->disconnect(this);
  HelpHintLabel->disconnect(this);
  DriveComboBox->disconnect(this);
  AutoMountCheckBox->disconnect(this);
  MountReadonlyCheckBox->disconnect(this);
  for (QWidget* w : std::initializer_list<QWidget*>{MountLabel, DriveComboBox, AutoMountCheckBox, HelpHintLabel,
                                                   MountReadonlyCheckBox})
    removeToolTip(w);
}

void VirtualDiskPage::connectControls() {
  for (QWidget* w : std::initializer_list<QWidget*>{MountLabel, DriveComboBox, AutoMountCheckBox, HelpHintLabel,
                                                   MountReadonlyCheckBox})
    addToolTip(w);
  connect(MountLabel, &QLabel::linkActivated, this, &VirtualDiskPage::handleMountLink);
  connect(HelpHintLabel, &QLabel::linkActivated, this, &VirtualDiskPage::handleHelpHintLink);
  connect(DriveComboBox, &QComboBox::textActivated, this, &VirtualDiskPage::handleChangeDrive);
  connect(AutoMountCheckBox, &QCheckBox::stateChanged, this, &VirtualDiskPage::handleAutoMount);
  connect(MountReadonlyCheckBox, &QCheckBox::stateChanged, this, &VirtualDiskPage::handleMountReadonly);
}

void VirtualDiskPage::updateControls() {
  for (QLabel* l : {DescDriverLabel, DescAutoMountLabel, DescReadOnlyLabel, DescriptionSettingsLabel,
                    PartitionStatusLabel})
    applyLabelState(l);
  applyFeatureLabelState(MountLabel);
  applyCheckBoxState(AutoMountCheckBox);
  applyCheckBoxState(MountReadonlyCheckBox);
  applyLabelState(DiskSpaceLabel);
  applyLabelState(DescriptionStatusLabel);
  updateDriveComboBox();
  if (!state()) return;
  ComposerControlState* composer = state()->composer();
  if (composer) DiskInfoWidget->setVisible(composer->compose(pageType(), DiskInfoWidget->objectName()).visible);
  const VirtualDiskInfo& d = state()->virtualDiskInfo();
  SpaceOnDiskProgressBar->setValue(virtualDiskUsedPercent(d.freeBytes, d.totalBytes));
}

void VirtualDiskPage::updateDriveComboBox() {
  if (!state() || !state()->composer()) return;
  const ControlAppearance a = state()->composer()->compose(pageType(), DriveComboBox->objectName());
  // Refilling reports no activation, so it writes no feature.
  DriveComboBox->clear();
  for (const QString& letter : state()->virtualDiskDriveLetters()) DriveComboBox->addItem(letter);
  DriveComboBox->setCurrentIndex(state()->virtualDiskInfo().offeredIndex);
  setWidgetAvailability(DriveComboBox, a.reason, QString(), false);
}

void VirtualDiskPage::retranslate() {
  retranslateUi(this);
  updateControls();
  for (QWidget* w : std::initializer_list<QWidget*>{DescriptionVirtualDiskLabel, PartitionStatusLabel, MountLabel,
                                                   DiskSpaceLabel, DescriptionSettingsLabel, SpaceOnDiskProgressBar,
                                                   DriveComboBox, AutoMountCheckBox, MountReadonlyCheckBox})
    w->setFont(QFont());
}

void VirtualDiskPage::handleMountLink(const QString& link) {
  if (action()) action()->virtualDiskAction(virtualDiskLinkIndex(link), DriveComboBox->currentText());
}

void VirtualDiskPage::handleHelpHintLink(const QString&) {}

void VirtualDiskPage::handleChangeDrive(const QString& drive) {
  if (action()) action()->setVirtualDiskDriveLetter(drive);
}

// A refresh sets the boxes from the state too: only a change the state does
// not hold yet is the user's and is written.
void VirtualDiskPage::handleAutoMount(int checked) {
  const bool on = checked == Qt::Checked;
  if (action() && state() && on != state()->isVirtualDiskAutoMountOn()) action()->setVirtualDiskAutoMount(on);
}

void VirtualDiskPage::handleMountReadonly(int checked) {
  const bool on = checked == Qt::Checked;
  if (action() && state() && on != state()->isVirtualDiskReadOnly()) action()->setVirtualDiskReadOnly(on);
}

bool VirtualDiskPage::overDiskInfo(const QPoint& pagePoint) const {
  if (!DiskInfoWidget->isVisible()) return false;
  const QRect r(DiskInfoWidget->mapTo(this, QPoint(0, 0)), DiskInfoWidget->size());
  return r.contains(pagePoint);
}

void VirtualDiskPage::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && overDiskInfo(e->position().toPoint()) && action()) action()->exploreVirtualDisk();
  BaseToolPage::mousePressEvent(e);
}

void VirtualDiskPage::mouseMoveEvent(QMouseEvent* e) {
  setCursor(overDiskInfo(e->position().toPoint()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  BaseToolPage::mouseMoveEvent(e);
}

// The tools page's second tool.
BaseToolPage* createVirtualDiskPage(QWidget* parent) { return new VirtualDiskPage(parent); }

}  // namespace gui
