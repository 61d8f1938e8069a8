// The main window actions' guard of the end of the session and the saving
// of the file queue now. A question or a wait runs in a local loop of its
// own; a newer request ends the older one's loop with 0 and takes the
// dialog or the wait over, so every request gets an answer and at most one
// dialog is on screen.
#include <QMessageBox>
#include <QPushButton>

#include "gui/frame/confirmation_dialogs.h"
#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "gui/shell/application.h"
#include "gui/shell/global_action.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/tray.h"

namespace gui {

namespace {

const char kShowing[] = "Showing confirmation.";
const char kWaiting[] = "Please wait for the file commit operation to finish.";

}  // namespace

bool MainDialogAction::queryEndSession() { return onQueryEndSession(main_dialog_); }

bool MainDialogAction::onQueryEndSession(QWidget* window) {
  if (!state_ || !main_dialog_ || window != static_cast<QWidget*>(main_dialog_) ||
      !state_->isVirtualModeActive())
    return true;
  bool answer;
  if (state_->saveList().empty())
    answer = !state_->virtualModeSettings().dropChanges || confirmExitVirtualMode();
  else if (state_->isFileSavingInProgress())
    answer = askWaitForRunningSave();
  else if (state_->fileSavingQueueSize() == 0)
    answer = true;
  else
    answer = askSaveChangedFiles();
  if (!answer) {
    shutdown_blocked_ = true;
    blockShutdown(Tr("Blocking shutdown."));
    if (!shutdown_block_timer_.parent()) {
      shutdown_block_timer_.setParent(this);
      connect(&shutdown_block_timer_, &QTimer::timeout, this,
              &MainDialogAction::handleTimerControlShutdownBlock);
    }
    shutdown_block_timer_.start(2000);
  }
  return answer;
}

bool MainDialogAction::confirmExitVirtualMode() {
  if ((settings_ && settings_->dontShowConfirmExitVirtualMode()) ||
      !state_->isExitConfirmationPending())
    return true;
  return showConfirmation(2, Tr(kShowing)) != 2;
}

bool MainDialogAction::askWaitForRunningSave() {
  switch (showConfirmation(1, Tr(kShowing))) {
    case 2:
      waitForFileCommit(Tr(kWaiting));
      return true;
    case 3:
      stopWaitingForFileCommit();
      return true;
    case 1:
      return false;
    default:
      return true;
  }
}

void MainDialogAction::startSaveAndWait() {
  if (mediator_ && mediator_->startFmSaveOperation() == 0) waitForFileCommit(Tr(kWaiting));
}

bool MainDialogAction::askSaveChangedFiles() {
  // Without the question the save is started before the wait: a wait for
  // a save that never starts would hold the session for ever.
  if (state_->isSaveFilesOnLogoffOn() ||
      (settings_ && settings_->dontShowConfirmExitVirtualMode())) {
    startSaveAndWait();
    return true;
  }
  switch (showConfirmation(0, Tr(kShowing))) {
    case 2:
      startSaveAndWait();
      return true;
    case 3:
      return true;
    case 1:
      return false;
    case 0:
      return true;
    default:
      waitForFileCommit(Tr(kWaiting));
      return true;
  }
}

int MainDialogAction::showConfirmation(int mode, const QString& blockReason) {
  ++confirmation_nesting_;
  if (!confirmation_) {
    blockShutdown(blockReason);
    confirmation_ = new ConfirmationDialog(static_cast<QWidget*>(main_dialog_));
    // The dialog itself stands on the modal-window stack (a null entry
    // would not be pushed, and the pop would take another's).
    if (app_) app_->pushModalWindow(true, confirmation_);
    confirmation_->setMode(mode);
    confirmation_->setWindowModality(Qt::ApplicationModal);
    confirmation_->show();
  } else if (confirmation_loop_ && confirmation_loop_->isRunning()) {
    flashWindow(confirmation_);
    confirmation_loop_->exit(0);
    confirmation_->setMode(mode);
  }
  auto* loop = new MEventLoop(this);
  confirmation_loop_ = loop;
  confirmation_->setEventLoop(loop);
  const int result = loop->exec();
  if (confirmation_ && confirmation_loop_ == loop) {
    if (app_) app_->pushModalWindow(false, nullptr);
    confirmation_->setEventLoop(nullptr);
    confirmation_->hide();
    delete confirmation_;
    confirmation_ = nullptr;
    unblockShutdown();
  }
  if (confirmation_loop_ == loop) confirmation_loop_ = nullptr;
  delete loop;
  if (--confirmation_nesting_ == 0) confirmation_loop_ = nullptr;
  return result;
}

int MainDialogAction::waitForFileCommit(const QString& blockReason) {
  ++commit_wait_nesting_;
  if (!commit_wait_loop_) {
    blockShutdown(blockReason);
    if (global_) global_->showMainWindow(7, 0, 0);
    if (ProgressWin* progress = app_ ? app_->progressWin() : nullptr) {
      progress->setOperation(8, this);
      progress->showCentered(static_cast<QWidget*>(main_dialog_));
    }
  } else if (commit_wait_loop_->isRunning()) {
    commit_wait_loop_->exit(0);
  }
  auto* loop = new MEventLoop(this);
  commit_wait_loop_ = loop;
  const int result = loop->exec();
  if (commit_wait_loop_ == loop) commit_wait_loop_ = nullptr;
  delete loop;
  if (--commit_wait_nesting_ == 0) commit_wait_loop_ = nullptr;
  if (result == 1) unblockShutdown();
  return result;
}

void MainDialogAction::stopWaitingForFileCommit() {
  if (!commit_wait_loop_ || !commit_wait_loop_->isRunning()) return;
  commit_wait_loop_->exit(0);
  if (ProgressWin* progress = app_ ? app_->progressWin() : nullptr)
    progress->updateProgress(12, u"", 100, u"");
  unblockShutdown();
}

void MainDialogAction::blockShutdown(const QString& reason) {
  if (shutdown_block_count_ == 0) {
    IShutdownBlockReason* block = shutdownBlockReason();
    if (block && block->isSupported()) {
      block->create(static_cast<QWidget*>(main_dialog_), reason);
      if (app_ && app_->deskToolBar() && app_->deskToolBar()->isVisible())
        block->create(app_->deskToolBar(), QString());
    }
  }
  ++shutdown_block_count_;
}

void MainDialogAction::unblockShutdown() {
  if (shutdown_block_count_ <= 0) return;
  if (--shutdown_block_count_ > 0) return;
  if (IShutdownBlockReason* block = shutdownBlockReason()) {
    block->destroy(static_cast<QWidget*>(main_dialog_));
    if (app_ && app_->deskToolBar()) block->destroy(app_->deskToolBar());
  }
}

void MainDialogAction::handleTimerControlShutdownBlock() {
  if (!app_ || !app_->isActive() || !shutdown_blocked_) return;
  shutdown_block_timer_.stop();
  unblockShutdown();
  shutdown_blocked_ = false;
}

// ---- saving now ----

void MainDialogAction::saveFiles() {
  if (!state_ || state_->fileSavingQueueSize() == 0) return;
  if (commitFiles()) state_->setFileSavingStarted(true);
}

bool MainDialogAction::commitFiles() {
  if (mediator_ && mediator_->startFmSaveOperation() == 0) {
    if (state_) state_->setFileSavingInProgress(true);
    return true;
  }
  QMessageBox box(QMessageBox::Critical, productName(),
                  Tr("Error occurred during files commit operation."), QMessageBox::Ok,
                  static_cast<QWidget*>(main_dialog_));
  box.button(QMessageBox::Ok)->setText(Tr("Ok"));
  adjustMessageBoxText(&box);
  execModal(&box);
  return false;
}

void MainDialogAction::cancelFileSaving() {
  if (mediator_) mediator_->cancelFmSaveOperation();
}

void MainDialogAction::onFileSavingFinished() {
  if (state_) state_->refreshFileLists();
  if (message_model_ && state_) {
    const int64_t commit = message_model_->filesCommitMessageId();
    if (commit != -1 && state_->fileSavingQueueSize() == 0) {
      message_model_->deleteMessages({commit});
      if (main_dialog_)
        for (int page : {0, 1, 4}) main_dialog_->updatePage(page);
    }
  }
  if (messages_loaded_) checkConditions(0);
}

}  // namespace gui
