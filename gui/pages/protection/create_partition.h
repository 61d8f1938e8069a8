// The virtual disk creation dialog: the user picks the image file, its file
// system, size, drive letter and label; the dialog checks the size against
// the free space and then drives the service through create, mount and
// format, each shown in the application's progress window, and closes when
// the format succeeded.
#pragma once
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/frame/interfaces.h"
#include "ui_create_virtual_partition.h"

class QComboBox;
class QDialogButtonBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace gui {

class PageContext;

// Bytes per cluster for the format step: the first row of the file
// system whose MB bounds hold the size; 512 when none does.
uint32_t virtualDiskClusterSize(const std::u16string& fileSystem, uint64_t sizeMb);

// Moves the image file (a Windows path) to the desktop's trash. Only a
// regular file moves: a link or a folder in its place is left alone and
// counts as a failure.
bool moveVirtualDiskImageToTrash(const QString& windowsPath);

// The total free bytes of the volume holding a root ("X:\"); tests put
// their own here. False when the volume cannot be asked.
using FreeSpaceSeam = bool (*)(const std::u16string& root, uint64_t* freeBytes);
// Null restores the system's answer.
void setFreeSpaceSeam(FreeSpaceSeam seam);

class CreateVirtualPartition : public QDialog,
                               public Ui_CreateVirtualPartition,
                               public IProgressLastAction {
  Q_OBJECT
 public:
  // context: not owned, outlives the dialog.
  CreateVirtualPartition(PageContext* context, QWidget* parent);
  ~CreateVirtualPartition() override;

  void accept() override;
  void lastActionFinished(bool failed, const char16_t* errorText) override;
  void cancelLastAction() override {}
  void setControlsEnabled(bool on);
  bool controlsEnabled() const { return controls_enabled_; }
  int step() const { return step_; }
  QString imagePath() const { return image_path_; }

 public slots:
  void selectFileImage();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  PageContext* context_;
  void fillDriveList();
  void replaceOrCreate();
  bool startCreation();
  bool startMount();
  bool startFormat();
  void finishCreation();
  // Prepares the progress window for the operation and calls the service;
  // shows the window when the call went through, else resets it. Whether
  // the operation runs.
  bool begin(int kind, int step, const std::function<bool()>& call);
  void critical(const QString& text);
  static QString Tr(const char* text);

  QString image_path_;
  std::u16string drive_;
  std::u16string file_system_;
  std::u16string label_;
  uint32_t cluster_size_ = 512;
  int step_ = 0;  // 0 none, 1 mount after removal, 2 create, 3 mount, 4 format
  bool controls_enabled_ = true;
};

}  // namespace gui
