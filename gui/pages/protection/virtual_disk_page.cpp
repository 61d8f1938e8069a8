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

int virtualDiskUsedPercent(uint64_t freeBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return 0;
  return static_cast<int>(100 - (freeBytes * 100 / totalBytes));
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
  for (QWidget* w : std::initializer_list<QWidget*>{MountLabel, DriveComboBox, AutoMountCheckBox,
                                                    HelpHintLabel, MountReadonlyCheckBox})
    removeToolTip(w);
}

void VirtualDiskPage::connectControls() {
  for (QWidget* w : std::initializer_list<QWidget*>{MountLabel, DriveComboBox, AutoMountCheckBox,
                                                    HelpHintLabel, MountReadonlyCheckBox})
    addToolTip(w);
  connect(MountLabel, &QLabel::linkActivated, this, &VirtualDiskPage::handleMountLink);
  connect(HelpHintLabel, &QLabel::linkActivated, this, &VirtualDiskPage::handleHelpHintLink);
  connect(DriveComboBox, &QComboBox::textActivated, this, &VirtualDiskPage::handleChangeDrive);
  connect(AutoMountCheckBox, &QCheckBox::stateChanged, this, &VirtualDiskPage::handleAutoMount);
  connect(MountReadonlyCheckBox, &QCheckBox::stateChanged, this,
          &VirtualDiskPage::handleMountReadonly);
}

void VirtualDiskPage::updateControls() {
  for (QLabel* l : {DescDriverLabel, DescAutoMountLabel, DescReadOnlyLabel,
                    DescriptionSettingsLabel, PartitionStatusLabel})
    applyLabelState(l);
  applyFeatureLabelState(MountLabel);
  applyCheckBoxState(AutoMountCheckBox);
  applyCheckBoxState(MountReadonlyCheckBox);
  applyLabelState(DiskSpaceLabel);
  applyLabelState(DescriptionStatusLabel);
  updateDriveComboBox();
  if (!state()) return;
  ComposerControlState* composer = state()->composer();
  if (composer)
    DiskInfoWidget->setVisible(composer->compose(pageType(), DiskInfoWidget->objectName()).visible);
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
  for (QWidget* w : std::initializer_list<QWidget*>{
           DescriptionVirtualDiskLabel, PartitionStatusLabel, MountLabel, DiskSpaceLabel,
           DescriptionSettingsLabel, SpaceOnDiskProgressBar, DriveComboBox, AutoMountCheckBox,
           MountReadonlyCheckBox})
    w->setFont(QFont());
}

void VirtualDiskPage::handleMountLink(const QString& link) {
  if (action())
    action()->virtualDiskAction(virtualDiskLinkIndex(link), DriveComboBox->currentText());
}

void VirtualDiskPage::handleHelpHintLink(const QString&) {}

void VirtualDiskPage::handleChangeDrive(const QString& drive) {
  if (action()) action()->setVirtualDiskDriveLetter(drive);
}

// A refresh sets the boxes from the state too: only a change the state does
// not hold yet is the user's and is written.
void VirtualDiskPage::handleAutoMount(int checked) {
  const bool on = checked == Qt::Checked;
  if (action() && state() && on != state()->isVirtualDiskAutoMountOn())
    action()->setVirtualDiskAutoMount(on);
}

void VirtualDiskPage::handleMountReadonly(int checked) {
  const bool on = checked == Qt::Checked;
  if (action() && state() && on != state()->isVirtualDiskReadOnly())
    action()->setVirtualDiskReadOnly(on);
}

bool VirtualDiskPage::overDiskInfo(const QPoint& pagePoint) const {
  if (!DiskInfoWidget->isVisible()) return false;
  const QRect r(DiskInfoWidget->mapTo(this, QPoint(0, 0)), DiskInfoWidget->size());
  return r.contains(pagePoint);
}

void VirtualDiskPage::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && overDiskInfo(e->position().toPoint()) && action())
    action()->exploreVirtualDisk();
  BaseToolPage::mousePressEvent(e);
}

void VirtualDiskPage::mouseMoveEvent(QMouseEvent* e) {
  setCursor(overDiskInfo(e->position().toPoint()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  BaseToolPage::mouseMoveEvent(e);
}

// The tools page's second tool.
BaseToolPage* createVirtualDiskPage(QWidget* parent) { return new VirtualDiskPage(parent); }

}  // namespace gui
