// The virtual disk tool of the tools page: whether an image exists and is
// mounted, the mounted disk's space, the links of the actions that fit the
// state, and the settings applied at the mount (drive letter, mount at
// start, read-only). The state comes from the state cache through the
// composer; every action goes to the main window's actions.
#pragma once
#include <QString>
#include <QWidget>

#include "gui/pages/protection/tools_page.h"
#include "ui_virtual_disk_page.h"

class ControlState;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace gui {

class PageActions;

// The used share of a disk in percent (0 for a total of 0).
int virtualDiskUsedPercent(uint64_t freeBytes, uint64_t totalBytes);

class VirtualDiskPage : public BaseToolPage, public Ui_VirtualDiskPage {
  Q_OBJECT
 public:
  explicit VirtualDiskPage(QWidget* parent);
  ~VirtualDiskPage() override;

  void connectControls() override;
  void updateControls() override;
  void retranslate() override;

 public slots:
  void handleMountLink(const QString& link);
  void handleHelpHintLink(const QString& link);
  void handleChangeDrive(const QString& drive);
  void handleAutoMount(int state);
  void handleMountReadonly(int state);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;

 private:
  bool overDiskInfo(const QPoint& pagePoint) const;
  void updateDriveComboBox();
};

}  // namespace gui
