#include "gui/shell/global_action.h"

#include <unistd.h>
#include <QApplication>
#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

#include "gui/frame/confirmation_dialogs.h"
#include "gui/frame/control_state.h"
#include "gui/frame/files.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/password.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/settings.h"
#include "gui/frame/update_facade.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/antimalware/full_scan_options.h"
#include "gui/pages/antimalware/install_wizard.h"
#include "gui/pages/antimalware/quarantine_dialog.h"
#include "gui/pages/antimalware/repair_run.h"
#include "gui/pages/protection/restore_dialog.h"
#include "gui/pages/protection/warning_dialog.h"
#include "gui/shell/application.h"
#include "gui/shell/key_trigger.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/singleton_app.h"
#include "gui/shell/splash.h"
#include "gui/shell/tray.h"
#include "platform/win/paths/drives.h"
#include "platform/win/sysinfo.h"

namespace gui {

QString GlobalAction::Tr(const char* text) {
  return QCoreApplication::translate("gui::GlobalAction", text);
}

GlobalAction::GlobalAction(QObject* parent)
    : QObject(parent),
      basic_call_(new LazyCallBackHandler<GlobalAction>(
          this, &GlobalAction::sendBasicPolicyParameters, 60000)),
      volume_call_(
          new PostponeHandler<GlobalAction>(this, &GlobalAction::sendVolumeArrivals, 500)) {
  main_menu_ = new MainMenu(this);
  command_timer_.setParent(this);
  connect(&command_timer_, &QTimer::timeout, this, &GlobalAction::handleTimerExternalCommand);
}

GlobalAction::~GlobalAction() {
  if (initialised_) {
    disconnectHotKey();
    ShortcutManager::release();
  }
  command_timer_.stop();
  command_timer_.disconnect(this);
}

void GlobalAction::activate(int code) {
  queue_.push_back(code);
  if (command_timer_.isActive()) command_timer_.stop();
  command_timer_.start(100);
}

void GlobalAction::handleTimerExternalCommand() {
  if (!app_) return;
  command_timer_.stop();
  while (!queue_.empty()) {
    // A command waits while a modal window is open (a warning, the
    // progress of the command before): that one has not ended, and a drain
    // inside its nested loop would run the next on stale state.
    if (app_->hasModalWindow()) {
      command_timer_.start(100);
      return;
    }
    int code = queue_.front();
    queue_.pop_front();
    run(code);
  }
}

void GlobalAction::run(int code) {
  switch (code) {
    case 1:
      showMainWindow(16, -1, -1);
      break;
    case 2:
      startVirtualMode();
      break;
    case 3:
      saveFileList();
      break;
    case 4:
      refreshState();
      break;
    case 5:
      showWizard();
      break;
    case 7:
      finishFullScan();
      break;
    case 8:
      enableVirusGuard();
      break;
    case 9:
      updateDefinitions();
      break;
    default:
      break;
  }
}

void GlobalAction::showHelp() {
  openHelpFile(settings_ ? settings_ : Application::instance()->settings());
}

void GlobalAction::toggleFullScreen() {
  QTimer::singleShot(0, this, &GlobalAction::testFullScreen);
}

void GlobalAction::dontShowChanged(int dialogId, bool checked) {
  Settings* s = settings_ ? settings_ : Application::instance()->settings();
  if (!s) return;
  if (dialogId == 1)
    s->setDontShowSessionLockWarningDialog(checked);
  else if (dialogId == 2)
    s->setDontShowProtectionWarningDialog(checked);
}

void GlobalAction::init() {
  app_ = Application::instance();
  state_ = app_->controlState();
  message_model_ = app_->messageModel();
  settings_ = app_->settings();
  mediator_ = app_->hostApi();
  main_dialog_ = app_->mainDialog();
  // Session notices reach the application object through its seam.
  if (main_dialog_) console_session_ = 0;  // the seam's console session
  main_menu_->init();
  connectHotKey();
  initialised_ = true;
}

void GlobalAction::stopSessionNotification() {}

void GlobalAction::connectHotKey() {
  if (settings_ && settings_->shortcutKeys() != 0)
    ShortcutManager::instance()->connectShortcut(QKeySequence(settings_->shortcutKeys()), this,
                                                 SLOT(showHideProgram()));
}
void GlobalAction::disconnectHotKey() {
  if (settings_ && settings_->shortcutKeys() != 0)
    ShortcutManager::instance()->disconnectShortcut(QKeySequence(settings_->shortcutKeys()), this,
                                                    SLOT(showHideProgram()));
}

void GlobalAction::showTrayMenu(const TrayMenuRequest& request) { main_menu_->popupMenu(request); }
void GlobalAction::raiseTrayMenu() { main_menu_->raiseIfOpen(); }
void GlobalAction::setMenuOpen(bool open) {
  Application* app = Application::instance();
  if (app->deskToolBar()) app->deskToolBar()->setMenuOpen(open);
  if (app->trayIcon()) app->trayIcon()->setMenuOpen(open);
}

void GlobalAction::messageBox(const QString& text) {
  QWidget* parent = app_ ? static_cast<QWidget*>(app_->mainDialog()) : nullptr;
  QMessageBox box(QMessageBox::Critical, productName(), text, QMessageBox::Ok, parent);
  box.button(QMessageBox::Ok)->setText(Tr("Ok"));
  adjustMessageBoxText(&box);
  execModal(&box);
}

// ---- windows ----

void GlobalAction::showMainWindow(int page, int low, int high) {
  CMainDialog* w = Application::instance()->mainDialog();
  if (!w) return;
  if (w->isMinimized()) {
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  } else if (w->isHidden()) {
    w->show();
    if (page == 16) page = 0;
  }
  w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->raise();
  w->activateWindow();
  if (page != 16) w->activatePage(page, low, high);
}

void GlobalAction::showHideProgram() {
  Application* app = Application::instance();
  CMainDialog* w = app->mainDialog();
  if (!w) return;
  if (app->hasModalWindow()) {
    showMainWindow(16, -1, -1);
    flashWindow(app->topModalWindow());
    return;
  }
  if (w->isVisible())
    w->hide();
  else
    showMainWindow(16, -1, -1);
}

void GlobalAction::showWizard() {
  if (InstallWizard* w = Application::instance()->installWizard()) {
    w->raise();
    w->activateWindow();
  }
}
void GlobalAction::showFullRestoreWizard() {
  RestoreDlg* dialog = app_ ? app_->restoreDialog() : nullptr;
  if (!dialog) return;
  if (dialog->isMinimized())
    dialog->setWindowState((dialog->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  else if (dialog->isHidden())
    dialog->showDialog();
  dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
  dialog->raise();
  dialog->activateWindow();
}
void GlobalAction::updateTrayIcon() {
  Application* app = Application::instance();
  if (app->trayIcon() && app->settings())
    app->trayIcon()->showIcon(app->settings()->showTrayIcon());
}
void GlobalAction::updateDeskToolBar() {
  if (DeskToolBar* t = Application::instance()->deskToolBar()) t->applySettings();
}

// ---- Virtual Mode ----

bool GlobalAction::passPasswordStep(bool exempt, const QString& title, const QString& description) {
  if (state_->isUnlocked() || exempt) return true;
  UnlockDialog dialog(static_cast<QWidget*>(main_dialog_));
  dialog.setWindowTitle(title);
  dialog.setDescription(description);
  return execModal(&dialog) == 1;
}

void GlobalAction::startVirtualMode() {
  if (!state_ || !mediator_) return;
  if (state_->isSessionLock()) return;
  if (!passPasswordStep(state_->isVirtualModeWithoutPassword(), Tr("Start Virtual Mode"),
                        Tr("You must enter a valid password to start Virtual Mode")))
    return;
  if (!checkFreeSpaceForVirtualMode()) return;
  if (!warnBeforeSessionLock()) return;
  ProgressWin* progress = app_->progressWin();
  if (progress) progress->setOperation(1, this);
  if (mediator_->setSessionLock(false)) {
    if (progress) progress->showCentered(app_->mainDialog());
  } else {
    if (progress) progress->setOperation(0, nullptr);
    messageBox(Tr("Failed to start Virtual Mode!"));
  }
}

bool GlobalAction::checkFreeSpaceForVirtualMode() {
  QString letter = state_ ? state_->protectedDriveLetter() : QString();
  std::u16string root =
      (letter.isEmpty() ? std::u16string() : std::u16string(1, letter.at(0).unicode())) + u":\\";
  uint64_t free_bytes = 0;
  if (!GetDiskFreeSpaceExW(root.c_str(), nullptr, nullptr, &free_bytes)) free_bytes = 0;
  uint64_t required = 2097152;
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (GlobalMemoryStatusEx(&memory)) required += memory.ullTotalPhys;
  if (free_bytes >= required) return true;
  messageBox(Tr("Insufficient disk space on the disk %1. At least %2 is required in order to start "
                "Virtual Mode.")
                 .arg(QString::fromStdU16String(root),
                      formatFileSize(static_cast<int64_t>(required), true)));
  return false;
}

namespace {

bool RunWarning(GlobalAction* owner, int id, const QString& description) {
  Application* app = Application::instance();
  ProtectionWarningDialog dialog(static_cast<QWidget*>(app->mainDialog()));
  dialog.setWindowTitle(QCoreApplication::translate("gui::GlobalAction", "Start Virtual Mode"));
  ConfirmationDialog::setIcon(dialog.IconLabel, 2);
  ConfirmationDialog::setDialogSize(&dialog, 580, 180);
  dialog.setDescription(description);
  dialog.setWarningDialogAction(id, owner);
  return execModal(&dialog) == 1;
}

}  // namespace

bool GlobalAction::warnBeforeSessionLock() {
  if (settings_ && settings_->dontShowSessionLockWarningDialog()) return true;
  return RunWarning(
      this, 1,
      Tr("It is recommended that you save all your work before proceeding. Click OK to start "
         "Virtual "
         "Mode now or Cancel to quit this operation.<br/><br/>Note: NO changes (made to your "
         "Desktop, "
         "Documents, Bookmarks, settings, etc.) will remain following a restart of your computer, "
         "unless the content (data, files, folders) is saved to the Real Disk through the File "
         "Manager") +
          QStringLiteral("."));
}

bool GlobalAction::warnBeforeProtectionOnBoot() {
  if (settings_ && settings_->dontShowProtectionWarningDialog()) return true;
  return RunWarning(
      this, 2,
      Tr("Virtual Mode will stay always ON after the restart of your computer until you decide to "
         "deactivate this feature. This means that your Real System (usually the C:\\ drive) will "
         "be "
         "protected from changes and NO program will be allowed to access it.<br/><br/>Note: NO "
         "changes (made to your Desktop, Documents, Bookmarks, settings, etc.) will remain "
         "following a "
         "restart of your computer, unless the content (data, files, folders) is saved to the Real "
         "Disk through the File Manager") +
          QStringLiteral("."));
}

bool GlobalAction::switchProtectionOnBoot() {
  if (!state_ || !mediator_) return true;
  bool on = !state_->isProtectionOnBoot();
  if (on && !checkFreeSpaceForVirtualMode()) return false;
  ProgressWin* progress = app_->progressWin();
  if (progress) progress->setOperation(2, this);
  bool ok = on ? mediator_->setProtectionOn(false) : mediator_->setProtectionOff(false);
  if (ok) {
    if (progress) progress->showCentered(app_->mainDialog());
  } else {
    if (progress) progress->setOperation(0, nullptr);
    messageBox(Tr("Failed to reset Virtual Mode after Windows was restarted!"));
  }
  return true;
}

void GlobalAction::lastActionFinished(bool failed, const char16_t* text) {
  if (failed) {
    messageBox(QString::fromUtf16(text));
    return;
  }
  ProgressWin* progress = app_ ? app_->progressWin() : nullptr;
  if (progress && progress->operationKind() == 1) openRealPartition();
}

void GlobalAction::openRealPartition() {
  if (!mediator_) return;
  std::u16string root;
  mediator_->acquireRealPartition(root, true);
}

void GlobalAction::stopVirtualMode() {
  if (!state_) return;
  auto restart = [this] {
    std::u16string error;
    if (!rebootSystem(error)) messageBox(QString::fromStdU16String(error));
  };
  if (!state_->saveList().empty()) {
    restart();
    return;
  }
  QString text;
  if (state_->virtualModeSettings().dropChanges) {
    state_->setExitConfirmationPending(false);
    text =
        Tr("Warning: All changes will be lost at restart of your computer. Click OK to restart now "
           "or Cancel to "
           "quit this operation.");
  } else {
    text =
        Tr("Note: All data will be saved to your computer's real disk. Please do NOT turn off the "
           "computer until "
           "it restarts automatically.");
  }
  QMessageBox box(QMessageBox::Warning, productName(), text, QMessageBox::Ok | QMessageBox::Cancel,
                  static_cast<QWidget*>(app_->mainDialog()));
  box.button(QMessageBox::Ok)->setText(Tr("Ok"));
  box.button(QMessageBox::Cancel)->setText(Tr("Cancel"));
  box.setDefaultButton(QMessageBox::Ok);
  adjustMessageBoxText(&box);
  execModal(&box);
  if (box.clickedButton() == box.button(QMessageBox::Ok))
    restart();
  else
    state_->setExitConfirmationPending(true);
}

// ---- real-time switches ----

void GlobalAction::switchVirusGuard() {
  if (state_ && mediator_)
    mediator_->changeProductState(20201, state_->isVirusGuardOn() ? u"0" : u"1");
}

void GlobalAction::switchNetworkProtection() {
  if (state_ && mediator_)
    mediator_->changeProductState(20216, state_->isNetworkProtectionOn() ? u"0" : u"1");
}

void GlobalAction::enableVirusGuard() {
  showMainWindow(2, -1, -1);
  if (state_ && mediator_ && !state_->isVirusGuardOn()) mediator_->changeProductState(20201, u"1");
}

// ---- launches ----

void GlobalAction::startFullScan() {
  QWidget* w = static_cast<QWidget*>(Application::instance()->mainDialog());
  const QString program = QCoreApplication::applicationFilePath();
  if (isInstanceRunning(fullScanWindowKey())) {
    runProgram(w, program, {QStringLiteral("/FULLSCAN")}, false);
    return;
  }
  // The files of all users need an elevated window: a user who would
  // need elevation is asked whose files to scan.
  if (isUacEnabled() && !isUserAdmin()) {
    FullScanOptions options(w);
    if (execModal(&options) != 1) return;
    runProgram(w, program, {QStringLiteral("/FULLSCAN")}, options.choice() == 1);
    return;
  }
  runProgram(w, program, {QStringLiteral("/FULLSCAN")}, false);
}

bool GlobalAction::openQuarantine(bool elevated) {
  Application* app = Application::instance();
  QWidget* w = static_cast<QWidget*>(app->mainDialog());
  const QString program = QCoreApplication::applicationFilePath();
  if (isInstanceRunning(quarantineWindowKey())) {
    runProgram(w, program, {QStringLiteral("/QUARANTINE")}, false);
  } else if (elevated) {
    runProgram(w, program, {QStringLiteral("/QUARANTINE")}, true);
  } else {
    QuarantineDialog dialog(app, w);
    dialog.setElevatedOpener([this] { openQuarantine(true); });
    execModal(&dialog);
  }
  return true;
}

bool GlobalAction::startRestore(const std::vector<int64_t>& ids) {
  return launchRestore(static_cast<QWidget*>(Application::instance()->mainDialog()), ids);
}

bool GlobalAction::launchRestore(QWidget* parent, const std::vector<int64_t>& ids) {
  if (ids.empty()) return false;
  QString name = tempFileName();
  if (name.isEmpty() || !writeMessageIdList(name, ids)) return false;
  runProgram(parent, QCoreApplication::applicationFilePath(), {QStringLiteral("/RESTORE"), name},
             !isInstanceRunning(restoreWindowKey()));
  return true;
}

// The configuration wizard's object is the quick scan window.
void GlobalAction::startQuickScan() {
  Application* app = Application::instance();
  InstallWizard* w = app->installWizard();
  if (!w) return;
  if (w->isVisible()) {
    w->raise();
    w->activateWindow();
    return;
  }
  w->setQuickScanMode(true, app->mainDialogAction());
  w->restartQuickScan();
}

void GlobalAction::startFileRecovery() {
  QString program = Settings::hostPath(Settings::installPath() + QStringLiteral("\\vykrcvr.exe"));
  // The utility writes the machine's recovery state: it runs as root,
  // through the elevation helper for anyone else.
  runProgram(nullptr, program, {}, ::geteuid() != 0);
}

void GlobalAction::saveFileList() {
  if (!settings_ || !state_ || settings_->localFileList().empty()) return;
  if (!state_->isSessionLock() && !state_->isProtectionOn()) return;
  if (!passPasswordStep(state_->isFileManagerWithoutPassword(), Tr("Enable save file list"),
                        Tr("Enter a valid password to save the file list")))
    return;
  if (mediator_) mediator_->copyToRealSystem(settings_->expandedLocalFileList(), false);
  settings_->setLastSaveList(QDateTime::currentMSecsSinceEpoch());
  if (CMainDialog* w = Application::instance()->mainDialog()) w->updatePage(7);
}

// ---- state and notices ----

void GlobalAction::refreshState() {
  if (state_) {
    state_->refreshAll();
    state_->refreshFileLists();
  }
  if (CMainDialog* w = Application::instance()->mainDialog()) w->updateWindow();
}

void GlobalAction::finishFullScan() {
  if (MainDialogAction* a = Application::instance()->mainDialogAction()) a->refreshMessages();
}

void GlobalAction::updateDefinitions() {
  showMainWindow(12, -1, -1);
  if (UpdateFacade* f = Application::instance()->updateFacade()) f->startUpdate();
}

void GlobalAction::onSettingChange() { basic_call_->request(); }

void GlobalAction::sendBasicPolicyParameters() {
  if (mediator_) mediator_->setupUserPolicyParameters(1, {});
}

void GlobalAction::onVolumeArrival(const QString& letter) {
  if (!mediator_) return;
  std::u16string l = letter.toStdU16String();
  if (!known_volumes_.insert(l).second) return;
  pending_volumes_.push_back(l);
  volume_call_->request();
}

void GlobalAction::sendVolumeArrivals() {
  if (mediator_) mediator_->setupUserPolicyParameters(2, pending_volumes_);
  pending_volumes_.clear();
}

void GlobalAction::onVolumeRemoval(const QString& letter) {
  known_volumes_.erase(letter.toStdU16String());
}

void GlobalAction::onSessionLock() {
  if (MainDialogAction* a = Application::instance()->mainDialogAction()) a->lockInterface();
}

void GlobalAction::onConsoleConnect(unsigned sessionId) {
  if (sessionId != console_session_) return;
  if (CMainDialog* w = Application::instance()->mainDialog()) w->updatePage(7);
}

}  // namespace gui
