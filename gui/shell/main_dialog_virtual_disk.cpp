// The virtual disk actions of the main window: mount, dismount, create,
// open, remove, the drive letter and the explorer, and the end of their
// long operations in the service.
#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QThread>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/settings.h"
#include "gui/pages/protection/create_partition.h"
#include "gui/pages/protection/file_list.h"
#include "gui/shell/application.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/main_dialog_action.h"
#include "platform/win/paths/paths.h"

namespace gui {

void MainDialogAction::virtualDiskAction(int action, const QString& drive) {
  switch (action) {
    case 0:
      dismountVirtualDisk();
      break;
    case 1:
      mountVirtualDisk(drive);
      break;
    case 2:
      removeVirtualDisk();
      break;
    case 3:
      createVirtualDisk();
      break;
    case 4:
      openVirtualDisk();
      break;
    default:
      break;
  }
}

void MainDialogAction::setVirtualDiskDriveLetter(const QString& drive) {
  if (mediator_ && !drive.isEmpty())
    mediator_->setVirtualDiskDriveLetter(drive.left(1).toStdU16String());
}

void MainDialogAction::virtualDiskMessage(const QString& text, QMessageBox::Icon icon) {
  QMessageBox box(icon, productName(), text, QMessageBox::Ok, main_dialog_);
  box.button(QMessageBox::Ok)->setText(QCoreApplication::translate("gui::Application", "Ok"));
  adjustMessageBoxText(&box);
  execModal(&box);
}

bool MainDialogAction::refusedInVirtualMode(const char* text) {
  if (!state_ || !state_->isVirtualModeActive()) return false;
  virtualDiskMessage(Tr(text), QMessageBox::Warning);
  return true;
}

bool MainDialogAction::startVirtualDiskOperation(int kind, int pending,
                                                 const std::function<bool()>& call) {
  ProgressWin* progress = app_ ? app_->progressWin() : nullptr;
  if (progress) progress->setOperation(kind, this);
  pending_virtual_disk_ = pending;
  if (!mediator_ || !call()) {
    // The failure went to the error reporter; no progress will come.
    pending_virtual_disk_ = 0;
    if (progress) progress->setOperation(0, nullptr);
    return false;
  }
  if (progress) progress->showCentered(main_dialog_);
  return true;
}

void MainDialogAction::mountVirtualDisk(const QString& drive) {
  if (!mediator_) return;
  const QString configured = state_ ? state_->virtualDiskDriveLetter() : QString();
  if (!drive.isEmpty() && (configured.isEmpty() || drive.at(0) != configured.at(0)))
    mediator_->setVirtualDiskDriveLetter(drive.left(1).toStdU16String());
  startVirtualDiskOperation(4, 1, [this] { return mediator_->mountVirtualPartition(); });
}

void MainDialogAction::dismountVirtualDisk() {
  startVirtualDiskOperation(5, 2, [this] { return mediator_->dismountVirtualPartition(false); });
}

void MainDialogAction::createVirtualDisk() {
  if (refusedInVirtualMode("Please stop Virtual Mode before creating Virtual Disk.")) return;
  if (mediator_) mediator_->setConfigEventsEnabled(false);
  {
    CreateVirtualPartition dialog(app_, main_dialog_);
    execModal(&dialog);
  }
  if (state_) state_->refreshAll();
  if (main_dialog_) main_dialog_->updateWindow();
  if (mediator_) mediator_->setConfigEventsEnabled(true);
}

void MainDialogAction::openVirtualDisk() {
  if (refusedInVirtualMode("Please stop Virtual Mode before opening Virtual Disk.")) return;
  const QString start = Settings::commonDataFolder() + QStringLiteral("\\Vyksystem.img");
  auto host = vyk::win::to_host_path(start.toStdU16String());
  QString selected = Tr("Image Files (*.img)");
  const QString chosen = fileListPickers().openFile(
      main_dialog_, Tr("Open image file"), host ? QString::fromStdString(*host) : QString(),
      Tr("Image Files (*.img);;All Files (*.*)"), &selected);
  if (chosen.isEmpty()) return;
  // The service opens Windows paths: a file outside the machine's drives
  // cannot be the image.
  auto windows = vyk::win::from_host_path(QDir::cleanPath(chosen).toStdString());
  if (!windows) return;
  const std::u16string path = *windows;
  startVirtualDiskOperation(6, 4,
                            [this, path] { return mediator_->createVirtualPartition(path, 0); });
}

void MainDialogAction::removeVirtualDisk() {
  if (refusedInVirtualMode("Please stop Virtual Mode before removing Virtual Disk.")) return;
  QMessageBox box(QMessageBox::Question, productName(),
                  Tr("Your Virtual Disk may contain some data. Are you sure you want to remove it? "
                     "Note: You can "
                     "always recover the file later from Recycle Bin."),
                  QMessageBox::Yes | QMessageBox::No, main_dialog_);
  box.button(QMessageBox::Yes)->setText(Tr("Yes"));
  box.button(QMessageBox::No)->setText(Tr("No"));
  adjustMessageBoxText(&box);
  if (execModal(&box) != QMessageBox::Yes) return;
  const QString image = state_ ? state_->virtualDiskImagePath() : QString();
  if (!moveVirtualDiskImageToTrash(image)) {
    virtualDiskMessage(Tr("Error occurred during Virtual Disk image removal"),
                       QMessageBox::Critical);
    return;
  }
  // The service takes note of the missing image at its next mount.
  QThread::msleep(300);
  startVirtualDiskOperation(4, 5, [this] { return mediator_->mountVirtualPartition(); });
}

void MainDialogAction::exploreVirtualDisk() {
  const QString letter = state_ ? state_->mountedVirtualDiskLetter() : QString();
  if (letter.isEmpty()) return;
  auto host = vyk::win::to_host_path((letter.left(1) + QStringLiteral(":\\")).toStdU16String());
  if (!host) return;
  QProcess::startDetached(settings_ ? settings_->opener() : QStringLiteral("xdg-open"),
                          {QString::fromStdString(*host)});
}

void MainDialogAction::lastActionFinished(bool failed, const char16_t* text) {
  const int pending = pending_virtual_disk_;
  pending_virtual_disk_ = 0;
  const QString error = text ? QString::fromUtf16(text) : QString();
  switch (pending) {
    case 1:
      if (!failed) {
        if (mediator_) mediator_->broadcastVirtualDiskChange(true);
      } else {
        virtualDiskMessage(error, QMessageBox::Critical);
      }
      break;
    case 2:
      if (!failed) {
        if (mediator_) mediator_->broadcastVirtualDiskChange(false);
      } else {
        virtualDiskMessage(
            Tr("The Virtual Disk is currently in use. Close any programs or windows that might be "
               "using the Virtual Disk, and then try again."),
            QMessageBox::Information);
      }
      break;
    case 5:
      break;
    default:  // 4 open, or none
      if (failed) virtualDiskMessage(error, QMessageBox::Critical);
      break;
  }
}

}  // namespace gui
