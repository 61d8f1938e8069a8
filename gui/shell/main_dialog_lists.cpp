// The main window actions that open the list editor, the additional
// partitions dialog, the not-trusted-programs list and the network log.
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/antimalware/full_scan_options.h"
#include "gui/pages/antimalware/network_log_dialog.h"
#include "gui/pages/antimalware/not_trusted_dialog.h"
#include "gui/pages/protection/browse_openers.h"
#include "gui/pages/protection/file_list.h"
#include "gui/pages/protection/partitions_dialog.h"
#include "gui/shell/application.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/singleton_app.h"

namespace gui {

namespace {

// The choice before the list of files to save is edited when this
// process would need elevation: 1 files of all users (an elevated
// instance), 2 my files only (here), 0 refused.
int AskSelectFilesOptions(QWidget* parent) {
  SelectFilesOptions options(parent);
  return execModal(&options) == 1 ? options.choice() : 0;
}

SelectFilesOptionsSeam g_select_files_options = &AskSelectFilesOptions;

}  // namespace

void setSelectFilesOptionsSeam(SelectFilesOptionsSeam seam) {
  g_select_files_options = seam ? seam : &AskSelectFilesOptions;
}

int MainDialogAction::editFileList(int kind) {
  FileList list(app_, main_dialog_);
  list.setListType(kind);
  return execModal(&list);
}

void MainDialogAction::defineFileProtectionList() {
  if (editFileList(1) == 1 && main_dialog_) main_dialog_->updatePage(7);
}

void MainDialogAction::defineSaveList() {
  QWidget* parent = main_dialog_;
  const QString program = QCoreApplication::applicationFilePath();
  if (isInstanceRunning(defineFileListKey())) {
    runProgram(parent, program, {QStringLiteral("/DEFINE_LIST")}, false);
    return;
  }
  bool here = !isUacEnabled() || isUserAdmin();
  if (!here) {
    int choice = g_select_files_options(parent);
    if (choice == 0) return;
    if (choice == 1) {
      runProgram(parent, program, {QStringLiteral("/DEFINE_LIST")}, true);
      return;
    }
  }
  if (editFileList(4) != 0 && main_dialog_) main_dialog_->updatePage(7);
}

void MainDialogAction::manageAdditionalPartitions() {
  VirtualPartitionSettingsDialog dialog(app_, main_dialog_);
  execModal(&dialog);
}

namespace {

int64_t MessageId(int itemLow, int itemHigh) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(itemHigh)) << 32) |
                              static_cast<uint32_t>(itemLow));
}

void BringUp(QWidget* d) {
  d->setWindowState(d->windowState() & ~Qt::WindowMinimized);
  d->raise();
  d->activateWindow();
}

}  // namespace

void MainDialogAction::showNotTrustedPrograms(int itemLow, int itemHigh) {
  NoTrustedProgramDialog* d = app_ ? app_->noTrustedProgramDialog() : nullptr;
  if (!d) return;
  d->showMessage(MessageId(itemLow, itemHigh));
  BringUp(d);
}

void MainDialogAction::showNetworkLog(int itemLow, int itemHigh) {
  NetworkLogDialog* d = app_ ? app_->networkLogDialog() : nullptr;
  if (!d) return;
  d->showMessage(MessageId(itemLow, itemHigh));
  BringUp(d);
}

void MainDialogAction::browseRealFiles() { runFileBrowser(app_); }

void MainDialogAction::browseRealRegistry() {
  if (!isUacEnabled() && isUserAdmin()) {
    runRegistryBrowser(app_);
    return;
  }
  // A running registry browser comes forward through its own start;
  // otherwise the program starts elevated.
  const bool running = isInstanceRunning(browseRegistryKey());
  runProgram(static_cast<QWidget*>(main_dialog_), QCoreApplication::applicationFilePath(),
             {QStringLiteral("/BROWSE_REGISTRY")}, !running);
}

}  // namespace gui
