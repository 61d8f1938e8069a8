#include "gui/shell/main_dialog_action.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QPushButton>
#include <cmath>
#include <utility>

#include "gui/frame/composer.h"
#include "gui/frame/confirmation_dialogs.h"
#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/message_info.h"
#include "gui/frame/messages/summaries.h"
#include "gui/frame/password.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/registry_watcher.h"
#include "gui/frame/settings.h"
#include "gui/frame/update_facade.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/antimalware/install_wizard.h"
#include "gui/pages/antimalware/network_log_dialog.h"
#include "gui/pages/antimalware/not_trusted_dialog.h"
#include "gui/pages/antimalware/suspicious_files_dialog.h"
#include "gui/pages/preferences/message_info.h"
#include "gui/pages/preferences/preference_dialog.h"
#include "gui/pages/protection/restore_dialog.h"
#include "gui/shell/application.h"
#include "gui/shell/conditions.h"
#include "gui/shell/global_action.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/mod_application.h"
#include "gui/shell/singleton_app.h"
#include "gui/shell/tray.h"
#include "platform/win/process/process.h"

namespace gui {

QString MainDialogAction::Tr(const char* text) {
  return QCoreApplication::translate("gui::MainDialogAction", text);
}

MainDialogAction::MainDialogAction(QObject* parent)
    : QObject(parent),
      refresh_call_(
          new LazyCallBackHandler<MainDialogAction>(this, &MainDialogAction::refreshQueue, 200)),
      conditions_(new ManagerConditions(this)),
      registry_watcher_(new RegistryWatcher(this)),
      export_worker_(new ExportMessageWorker(this)) {
  connect(registry_watcher_, &RegistryWatcher::changeReg, this, &MainDialogAction::handleChangeReg);
  connect(export_worker_, &ExportMessageWorker::changeState, this,
          &MainDialogAction::handleExportChangeState, Qt::QueuedConnection);
  export_timer_.setParent(this);
  connect(&export_timer_, &QTimer::timeout, this, &MainDialogAction::handleTimerExportMessages);
  condition_timer_.setParent(this);
  connect(&condition_timer_, &QTimer::timeout, this, &MainDialogAction::handleTimerCondition);
}

MainDialogAction::~MainDialogAction() {
  // The watcher's and the export's threads end before the object they
  // signal.
  delete registry_watcher_;
  export_timer_.stop();
  export_worker_->disconnect(this);
  delete export_worker_;
  if (app_ && app_->endSession() == this) app_->setEndSession(nullptr);
  shutdown_block_timer_.stop();
  condition_timer_.stop();
  condition_timer_.disconnect(this);
}

void MainDialogAction::refreshQueue() {
  if (state_) state_->refreshFileSavingQueueSize();
  if (main_dialog_) main_dialog_->updatePage(7);
}

// ---- start and stop ----

void MainDialogAction::init() {
  app_ = Application::instance();
  state_ = app_->controlState();
  message_model_ = app_->messageModel();
  mediator_ = app_->hostApi();
  settings_ = app_->settings();
  message_source_.store = message_model_;
  global_ = app_->globalAction();
  main_dialog_ = app_->mainDialog();
  if (state_) state_->init(app_, app_->modApplication(), mediator_, settings_);
  app_->setEndSession(this);
  if (message_model_) {
    message_model_->initialize(0, mediator_, state_);
    message_model_->setMessageAction(this);
    conditions_->setMessageSource(&message_source_);
  }
  conditions_->init();
  if (global_) global_->init();
  if (app_->deskToolBar()) app_->deskToolBar()->init();
  if (app_->trayIcon()) app_->trayIcon()->init();
  if (state_) {
    state_->refreshAll();
    state_->refreshFileSavingQueueSize();
    registerCrashReportId(state_->clientId().toStdU16String());
  }
  if (app_->updateFacade()) app_->updateFacade()->init();
  if (MessageInfo* popup = app_->trayPopup()) popup->initialize(app_);
}

void MainDialogAction::startMainWindow() {
  init();
  // The one-time set-up of the dialogs the main run owns.
  if (RestoreDlg* restore = app_->restoreDialog()) {
    restore->initialize();
    restore->setStateHandler(this);
    if (message_model_) restore->setMessageModel(&message_source_);
  }
  if (NetworkLogDialog* d = app_->networkLogDialog()) d->initialize(app_);
  if (NoTrustedProgramDialog* d = app_->noTrustedProgramDialog()) d->initialize(app_);
  if (app_->isNoCheck()) {
    if (main_dialog_) main_dialog_->updateWindow();
    if (global_) {
      global_->updateDeskToolBar();
      global_->updateTrayIcon();
    }
    if (main_dialog_) {
      main_dialog_->activatePage(0, -1, -1);
      main_dialog_->show();
    }
    return;
  }
  checkSuspiciousFiles();
  if (global_) global_->onSettingChange();
  if (state_) state_->setUnlocked(!state_->isPasswordProtectionOn());
  if (SuspiciousFilesDialog* d = app_->suspiciousFilesDialog()) d->updateState();
  updateTrayState();
  if (main_dialog_) main_dialog_->updateWindow();
  if (global_) {
    if (app_->isSessionLockRequested()) global_->startVirtualMode();
    if (app_->isFileUpdateRequested()) global_->saveFileList();
    if (app_->isEnableRequested()) global_->enableVirusGuard();
    if (app_->isUpdateRequested()) global_->updateDefinitions();
  }
  if (RepairController* repair = app_->repairController()) {
    connect(repair, &RepairController::changeMessages, this,
            &MainDialogAction::handleChangeMessages);
    connect(repair, &RepairController::changeState, this,
            &MainDialogAction::handleRepairChangeState);
  }
  if (mediator_) {
    mediator_->addConfigListener(this);
    mediator_->addProgressListener(this);
    listening_ = true;
  }
  if (global_) {
    global_->updateDeskToolBar();
    global_->updateTrayIcon();
  }
  if (state_ && state_->conditionPrompt().active && app_->messageInfo())
    app_->messageInfo()->addPopup({4, nowMs(), false});
  if (!app_->flags().instAuto && main_dialog_) {
    main_dialog_->activatePage(0, -1, -1);
    main_dialog_->show();
  }
  if (state_ && mediator_ && state_->isVirtualModeActive()) {
    std::u16string root;
    mediator_->acquireRealPartition(root, true);
  }
  if (state_) state_->setMessagesLoading(true);
  if (message_model_) message_model_->readAllMessages();
  registry_watcher_->startWatching();
}

void MainDialogAction::stop() {
  if (global_) global_->stopSessionNotification();
  if (app_ && app_->endSession() == this) app_->setEndSession(nullptr);
  if (mediator_ && listening_) {
    mediator_->removeProgressListener(this);
    mediator_->removeConfigListener(this);
    mediator_->removeMessageListener(this);
    listening_ = false;
  }
}

// ---- service events ----

void MainDialogAction::configurationChanged() {
  ProgressWin* progress = app_ ? app_->progressWin() : nullptr;
  if (progress && progress->isVisible()) {
    config_pending_ = true;
    return;
  }
  if (!state_) return;
  state_->refreshAll();
  if (!state_->isPasswordProtectionOn() && !state_->isUnlocked()) {
    state_->setUnlocked(true);
    if (mediator_) mediator_->changeProductState(static_cast<int>(0xFFFF0004), u"");
  }
  state_->setConditionPrompt(conditions_->currentPrompt());
  if (main_dialog_) main_dialog_->updateWindow();
  if (SuspiciousFilesDialog* d = app_->suspiciousFilesDialog()) d->updateState();
  updateTrayState();
  if (preferences_ && preferences_->isVisible()) preferences_->refresh();
  QTimer::singleShot(1500, this, &MainDialogAction::checkInitialCondition);
}

void MainDialogAction::progress(int kind, int tasks, int current, const char16_t* taskName,
                                int completion, const char16_t* item) {
  ProgressWin* progress = app_ ? app_->progressWin() : nullptr;
  switch (kind) {
    case 2:
    case 3:
    case 4:
      if (progress && progress->updateProgress(kind, taskName, completion, item) &&
          config_pending_) {
        config_pending_ = false;
        configurationChanged();
      }
      break;
    case 11:
      refresh_call_->request();
      break;
    case 12:
    case 13: {
      const bool window = progress && progress->isShown() && progress->operationKind() == 8;
      if (window) {
        int done =
            tasks > 0 ? static_cast<int>(std::ceil(static_cast<double>(current) / tasks * 100)) : 0;
        progress->updateProgress(kind, taskName, done, item);
      } else if (file_saving_receiver_) {
        file_saving_receiver_->progress(kind, tasks, current, taskName, completion, item);
      }
      if (kind == 12 && tasks == 0 && current == -1) {
        if (window) progress->updateProgress(12, taskName, 100, item);
        if (state_) {
          state_->refreshAll();
          state_->refreshFileLists();
        }
        if (main_dialog_) main_dialog_->updatePage(7);
        if (commit_wait_loop_ && commit_wait_loop_->isRunning()) commit_wait_loop_->exit(1);
      }
      break;
    }
    case 1:
      if (app_ && app_->updateFacade())
        app_->updateFacade()->handleProgress(kind, tasks, current, QString::fromUtf16(taskName),
                                             completion, QString::fromUtf16(item));
      break;
    default:
      break;  // 8 the restore wizard comes with its part
  }
}

// The quick scan window tells 0 at the start of a scan, 1 at its cancel
// and 2 when the window ends: the scan button waits from the start on.
void MainDialogAction::quickScanState(int running) {
  if (state_) state_->setScanRunning(running == 0);
  if (main_dialog_) {
    main_dialog_->updatePage(2);
    main_dialog_->updatePage(0);
  }
}

void MainDialogAction::fullRestoreState(int running) {
  if (state_) state_->setFullRestoreRunning(running == 1);
  if (main_dialog_) main_dialog_->updatePage(9);
}

void MainDialogAction::dontShowChanged(int dialogId, bool checked) {
  if (!settings_) return;
  if (dialogId == 0)
    settings_->setDontShowConfirmSaveFilesQueue(checked);
  else if (dialogId == 1)
    settings_->setDontShowConfirmContinueSaveFilesQueue(checked);
}

void MainDialogAction::checkInitialCondition() {
  if (messages_loaded_) checkConditions(4);
}

void MainDialogAction::handleTimerCondition() {
  if (!messages_loaded_) return;
  checkConditions(3);
  checkSuspiciousFiles();
  showPendingSuspiciousFiles();
}

void MainDialogAction::handleChangeReg() {
  if (global_) global_->onSettingChange();
}

void MainDialogAction::onMessagesLoaded() {
  if (!messages_loaded_) {
    if (message_model_) message_model_->deleteCacheCapacityWarning();
    if (mediator_ && listening_) mediator_->addMessageListener(this);
    checkConditions(2);
    messages_loaded_ = true;
    showPendingSuspiciousFiles();
    condition_timer_.start(60000);
  }
  if (state_) state_->setMessagesLoading(false);
  if (main_dialog_)
    for (int page : {0, 1, 4, 10}) main_dialog_->updatePage(page);
}

// ---- the message store ----

void MainDialogAction::newMessagesAvailable() {
  if (message_model_) message_model_->readNewMessages();
}

void MainDialogAction::messagesUnavailable() {
  if (message_model_) message_model_->messagesUnavailable();
}

void MainDialogAction::messagesChanged() {
  if (messages_loaded_) checkConditions(0);
  if (main_dialog_)
    for (int page : {0, 1, 4, 10}) main_dialog_->updatePage(page);
}

void MainDialogAction::messagesLoaded() { onMessagesLoaded(); }

void MainDialogAction::newMessages(const t_vec_messids& ids) {
  // The quick scan window learns its detections from the same reads.
  if (InstallWizard* wizard = app_ ? app_->installWizard() : nullptr) wizard->newMessages(ids);
  if (!messages_loaded_) return;
  checkConditions(5);
  if (std::exchange(new_message_check_pending_, false)) checkConditions(1);
  if (app_ && app_->messageInfo()) app_->messageInfo()->showNewMessages(ids);
  if (RestoreDlg* restore = app_ ? app_->restoreDialog() : nullptr) restore->refreshAnalysis();
}

const std::map<int64_t, MessageRecord>& MainDialogAction::MessageSource::conditionMessages() {
  return store->messages();
}
int64_t MainDialogAction::MessageSource::filesCommitMessageId() {
  return store->filesCommitMessageId();
}
void MainDialogAction::MessageSource::readNewMessages() { store->readNewMessages(); }
const MessageRecord& MainDialogAction::MessageSource::message(int64_t id) {
  return store->message(id);
}
const std::map<int64_t, MessageRecord>& MainDialogAction::MessageSource::messages() {
  return store->messages();
}

void MainDialogAction::checkConditions(int event) {
  const bool wasActive = conditions_->currentPrompt().active;
  conditions_->check(event);
  const ConditionPrompt prompt = conditions_->currentPrompt();
  if (prompt.active == wasActive) return;
  if (state_) state_->setConditionPrompt(prompt);
  updateTrayState();
  if (main_dialog_) main_dialog_->updatePage(0);
  if (event != 2 && prompt.active && app_ && app_->messageInfo())
    app_->messageInfo()->addPopup({4, nowMs(), false});
}

void MainDialogAction::updateTrayState() {
  if (!state_ || !state_->composer() || !app_) return;
  const TrayState tray = state_->composer()->composeTrayState();
  if (app_->deskToolBar()) app_->deskToolBar()->setTrayState(tray);
  if (app_->trayIcon()) app_->trayIcon()->setTrayState(tray);
}

void MainDialogAction::retranslate() {
  if (state_) state_->setConditionPrompt(conditions_->currentPrompt());
  updateTrayState();
}

// ---- operations ----

void MainDialogAction::writeToggle(int id, bool cached) {
  if (mediator_) mediator_->changeProductState(id, cached ? u"0" : u"1");
}

void MainDialogAction::switchVirtualMode() {
  if (!state_ || !global_) return;
  if (state_->isProtectionOn() || state_->isSessionLock())
    global_->stopVirtualMode();
  else
    global_->startVirtualMode();
}

bool MainDialogAction::setProtectionOnBoot(bool on) {
  if (!global_) return false;
  if (on && !global_->warnBeforeProtectionOnBoot()) return false;
  return global_->switchProtectionOnBoot();
}

void MainDialogAction::switchVirusGuard() {
  if (global_) global_->switchVirusGuard();
}
void MainDialogAction::switchNetworkProtection() {
  if (global_) global_->switchNetworkProtection();
}
void MainDialogAction::switchAvdIntegration() {
  if (state_) writeToggle(20219, state_->isAvdIntegrationOn());
}
void MainDialogAction::switchRecoveryMonitor() {
  if (state_) writeToggle(20214, state_->isRecoveryMonitorOn());
}
void MainDialogAction::switchSaveFilesOnLogoff() {
  if (state_) writeToggle(20116, state_->isSaveFilesOnLogoffOn());
}

void MainDialogAction::switchFileProtection() {
  if (!state_ || !mediator_) return;
  if (state_->isFileProtectionOn()) {
    mediator_->changeProductState(20202, u"0");
    return;
  }
  // An empty list is defined first; without entries nothing is switched
  // on.
  if (state_->protectionList().empty()) {
    editFileList(1);
    state_->refreshFileLists();
    if (state_->protectionList().empty()) return;
  }
  mediator_->changeProductState(20202, u"1");
}

void MainDialogAction::setScanSensitivity(int level) {
  if (state_ && mediator_ && level != state_->antiMalwareSettings().scanSensitivityLevel)
    mediator_->changeProductState(20203, QString::number(level).toStdU16String());
}

void MainDialogAction::setAutoSaveInterval(int minutes) {
  if (mediator_) mediator_->changeProductState(20115, QString::number(minutes).toStdU16String());
  if (main_dialog_) main_dialog_->updatePage(7);
}

void MainDialogAction::setVirtualDiskAutoMount(bool on) {
  if (mediator_) mediator_->changeProductState(20111, on ? u"1" : u"0");
}
void MainDialogAction::setVirtualDiskReadOnly(bool on) {
  if (mediator_) mediator_->changeProductState(20112, on ? u"1" : u"0");
}

void MainDialogAction::applyVirtualModeSettings(const VirtualModeSettings& s) {
  if (!state_ || !mediator_) return;
  const VirtualModeSettings& c = state_->virtualModeSettings();
  auto flag = [](bool on) { return std::u16string(on ? u"1" : u"0"); };
  if (s.dropChanges != c.dropChanges)
    mediator_->changeProductState(20106, s.dropChanges ? u"0" : u"1");
  if (s.wipeChangesAtStartup != c.wipeChangesAtStartup)
    mediator_->changeProductState(20113, flag(s.wipeChangesAtStartup));
  if (s.doNotWarnOnExit != c.doNotWarnOnExit && settings_)
    settings_->setDontShowConfirmExitVirtualMode(s.doNotWarnOnExit);
  if (s.freeDiskPercent != c.freeDiskPercent)
    mediator_->changeProductState(20114, QString::number(s.freeDiskPercent).toStdU16String());
  if (s.trustProgramsFromRealDiskOnly != c.trustProgramsFromRealDiskOnly)
    mediator_->changeProductState(20200, flag(s.trustProgramsFromRealDiskOnly));
  if (s.trustServicesFromRealDiskOnly != c.trustServicesFromRealDiskOnly)
    mediator_->changeProductState(20215, flag(s.trustServicesFromRealDiskOnly));
}

void MainDialogAction::applyAntiMalwareSettings(const AntiMalwareSettings& s) {
  if (!state_ || !mediator_) return;
  const AntiMalwareSettings& c = state_->antiMalwareSettings();
  auto flag = [](bool on) { return std::u16string(on ? u"1" : u"0"); };
  auto num = [](int v) { return QString::number(v).toStdU16String(); };
  if (s.scanSensitivityLevel != c.scanSensitivityLevel)
    mediator_->changeProductState(20203, num(s.scanSensitivityLevel));
  if (s.advancedBehaviorAnalysis != c.advancedBehaviorAnalysis)
    mediator_->changeProductState(20220, flag(s.advancedBehaviorAnalysis));
  if (s.informationCollection != c.informationCollection)
    mediator_->changeProductState(20205, flag(s.informationCollection));
  if (s.analysisCollection != c.analysisCollection)
    mediator_->changeProductState(20206, flag(s.analysisCollection));
  if (s.bandwidthLimit != c.bandwidthLimit)
    mediator_->changeProductState(12, num(s.bandwidthLimit));
  if (s.rescanAfterUpdate != c.rescanAfterUpdate)
    mediator_->changeProductState(20212, flag(s.rescanAfterUpdate));
}

void MainDialogAction::startQuickScan() {
  if (global_) global_->startQuickScan();
}
void MainDialogAction::startFullScan() {
  if (global_) global_->startFullScan();
}
void MainDialogAction::openQuarantine() {
  if (global_) global_->openQuarantine(false);
}
void MainDialogAction::showSuspiciousFiles() {
  SuspiciousFilesDialog* d = app_ ? app_->suspiciousFilesDialog() : nullptr;
  if (!d) return;
  if (!d->isVisible()) {
    d->showDialog(true);
    return;
  }
  d->raise();
  d->activateWindow();
}

// Without information collection the upload queue is offered unasked: not
// before feature 20207's time, and at most once per 20208 ms (4 hours)
// after it was last closed.
void MainDialogAction::checkSuspiciousFiles() {
  SuspiciousFilesDialog* d = app_ ? app_->suspiciousFilesDialog() : nullptr;
  ProgressWin* progress = app_ ? app_->progressWin() : nullptr;
  if (!d || d->isVisible() || !state_ || !settings_ || app_->hasModalWindow() ||
      !state_->isUnlocked())
    return;
  if ((progress && progress->isVisible()) || state_->isInformationCollectionOn()) return;
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  int64_t shown = settings_->showSuspiciousFilesDialog();
  if (shown == -1) {
    shown = now;
    settings_->setShowSuspiciousFilesDialog(now);
  }
  auto feature = [this](int id, int64_t fallback) {
    std::u16string v;
    if (!mediator_ || !mediator_->getFeature(id, v) || v.empty()) return fallback;
    bool ok = false;
    const int64_t n = QString::fromStdU16String(v).toLongLong(&ok);
    return ok ? n : fallback;
  };
  if (now > feature(20207, 0) && shown + feature(20208, 14400000) <= now)
    suspicious_pending_ = true;
}

void MainDialogAction::showPendingSuspiciousFiles() {
  if (!std::exchange(suspicious_pending_, false)) return;
  SuspiciousFilesDialog* d = app_ ? app_->suspiciousFilesDialog() : nullptr;
  if (d && d->isHidden()) d->showDialog(false);
}

void MainDialogAction::handleChangeMessages(const t_vec_messids&) {}

void MainDialogAction::handleRepairChangeState(const RepairState& state) {
  if (state.kind == 3) new_message_check_pending_ = true;
}

void MainDialogAction::showFullRestoreWizard() {
  if (global_) global_->showFullRestoreWizard();
}

void MainDialogAction::startFileRecovery() {
  if (global_) global_->startFileRecovery();
  if (state_ && mediator_ && state_->undoSnapshotsAvailable())
    mediator_->changeProductState(static_cast<int>(0xFFFF0021), u"0");
}

void MainDialogAction::updateDefinitions() {
  if (app_ && app_->updateFacade()) app_->updateFacade()->startUpdate();
}

void MainDialogAction::showSavingFiles() {
  if (main_dialog_) main_dialog_->activatePage(7, 0, 0);
}

void MainDialogAction::showFileManager(bool startSaving) {
  if (global_) global_->showMainWindow(7, startSaving ? 256 : 0, 0);
}

void MainDialogAction::showVirtualModePage() {
  if (main_dialog_) main_dialog_->activatePage(6, -1, -1);
}
void MainDialogAction::showMessagesPage() {
  if (main_dialog_) main_dialog_->activatePage(1, -1, -1);
}
void MainDialogAction::showVirusGuardPage() {
  if (main_dialog_) main_dialog_->activatePage(2, -1, -1);
}
void MainDialogAction::showRestorePage() {
  if (main_dialog_) main_dialog_->activatePage(9, -1, -1);
}
void MainDialogAction::showMessage(int64_t id) {
  if (main_dialog_)
    main_dialog_->activatePage(1, static_cast<int>(id & 0xFFFFFFFF),
                               static_cast<int>(static_cast<uint64_t>(id) >> 32));
}

// One dialog at a time: a second request brings the open one forward.
void MainDialogAction::showPreferences() {
  if (preferences_) {
    preferences_->raise();
    preferences_->activateWindow();
    return;
  }
  PreferenceDialog dialog(app_, main_dialog_);
  preferences_ = &dialog;
  execModal(&dialog);
  preferences_ = nullptr;
}

void MainDialogAction::showMainWindowPage(int pageType, int64_t item) {
  if (global_)
    global_->showMainWindow(pageType, static_cast<int>(item & 0xFFFFFFFF),
                            static_cast<int>(static_cast<uint64_t>(item) >> 32));
}

bool MainDialogAction::isRepairRunning() {
  RepairController* repair = app_ ? app_->repairController() : nullptr;
  return repair && repair->isRunning();
}

void MainDialogAction::startRepair(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  if (repair_starter_)
    repair_starter_(ids);
  else if (RepairController* repair = app_ ? app_->repairController() : nullptr)
    repair->startRepair(ids);
}

void MainDialogAction::updateTrayIcon() {
  if (global_) global_->updateTrayIcon();
}
void MainDialogAction::updateDeskToolBar() {
  if (global_) global_->updateDeskToolBar();
}
void MainDialogAction::setDeskToolBarOpacity(int percent) {
  if (DeskToolBar* bar = app_ ? app_->deskToolBar() : nullptr) bar->setOpacityPercent(percent);
}
void MainDialogAction::placeDeskToolBar() {
  if (DeskToolBar* bar = app_ ? app_->deskToolBar() : nullptr) bar->applySettings();
}
void MainDialogAction::disconnectHotKey() {
  if (global_) global_->disconnectHotKey();
}
void MainDialogAction::connectHotKey() {
  if (global_) global_->connectHotKey();
}
void MainDialogAction::applyLanguage() {
  if (app_) app_->applyLanguage();
}
void MainDialogAction::setHelpKeysEnabled(bool on) {
  if (KeyReleaseEater* keys = app_ ? app_->keyFilter() : nullptr) keys->setEnabled(on);
}

void MainDialogAction::reportProblem() { openUrl(webLink(QStringLiteral("report-problem"))); }
void MainDialogAction::openProductPage() { openUrl(webLink(QStringLiteral("prod3"))); }

void MainDialogAction::handleMessageLink(const QString& link) {
  if (link == QLatin1String("savefilequeuecommit"))
    showFileManager(true);
  else
    openUrl(link);
}

void MainDialogAction::switchInterfaceLock() {
  if (!state_) return;
  const bool p = state_->isPasswordProtectionOn(), u = state_->isUnlocked();
  QWidget* parent = static_cast<QWidget*>(main_dialog_);
  if (!p && !u) {
    state_->setUnlocked(true);
  } else if (!p && u) {
    // Protection goes on only once the new password is stored.
    Password dialog(parent);
    if (execModal(&dialog) == 1 && mediator_) mediator_->setPasswordProtection(true);
  } else if (p && u) {
    state_->setUnlocked(false);
  } else {
    UnlockDialog dialog(parent);
    dialog.setDescription(Tr("You must enter a valid password to proceed"));
    if (execModal(&dialog) == 1) state_->setUnlocked(true);
  }
  state_->refreshAll();
  if (main_dialog_) main_dialog_->updateWindow();
}

bool MainDialogAction::confirmNoDataCollection() {
  QMessageBox box(
      QMessageBox::Warning, QCoreApplication::applicationName(),
      Tr("Are you certain you want to do this? By deactivating communications and behavioral "
         "analysis "
         "reporting, you limit our ability to provide you, and all users with the most effective "
         "solutions and protection possible. We need your help and support, so we hope that you "
         "will "
         "reconsider."),
      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
      static_cast<QWidget*>(main_dialog_));
  box.button(QMessageBox::Yes)->setText(Tr("Yes"));
  box.button(QMessageBox::No)->setText(Tr("No"));
  box.button(QMessageBox::Cancel)->setText(Tr("Cancel"));
  box.setDefaultButton(QMessageBox::Yes);
  adjustMessageBoxText(&box);
  execModal(&box);
  return box.clickedButton() == box.button(QMessageBox::Yes);
}

void MainDialogAction::runProviderCommand(int index, bool configure) {
  if (!state_) return;
  auto& providers = state_->restoreProviders();
  if (index < 0 || index >= static_cast<int>(providers.size())) return;
  const QString& command = configure ? providers[static_cast<size_t>(index)].configure
                                     : providers[static_cast<size_t>(index)].about;
  std::vector<std::u16string> args = vyk::win::split_command_line(command.toStdU16String());
  if (args.empty()) return;
  QStringList rest;
  for (size_t i = 1; i < args.size(); ++i) rest << QString::fromStdU16String(args[i]);
  runProgram(nullptr, Settings::hostPath(QString::fromStdU16String(args[0])), rest, false);
}

void MainDialogAction::showRestoreProviderAbout(int index) { runProviderCommand(index, false); }
void MainDialogAction::configureRestoreProvider(int index) { runProviderCommand(index, true); }

void MainDialogAction::resetHiddenMessages() {
  conditions_->resetAll();
  if (messages_loaded_) checkConditions(4);
}

void MainDialogAction::onUpdateFinished() {
  if (state_) state_->refreshAll();
  if (messages_loaded_) checkConditions(4);
}

void MainDialogAction::storePrompt() {
  if (state_) state_->setConditionPrompt(conditions_->currentPrompt());
  updateTrayState();
  if (main_dialog_) main_dialog_->updatePage(0);
}

void MainDialogAction::homePrimaryAction() {
  if (!state_) return;
  if (state_->conditionPrompt().active) {
    conditions_->doAction();
    return storePrompt();
  }
  if (!state_->isNotifyVirtualMode()) {
    if (!state_->isVirusGuardOn())
      switchVirusGuard();
    else
      startFullScan();
    return;
  }
  if (!state_->isVirtualModeActive())
    switchVirtualMode();
  else if (!state_->saveList().empty())
    saveFiles();
  else
    defineSaveList();
}

void MainDialogAction::homeSecondaryAction() {
  if (!state_) return;
  if (state_->conditionPrompt().active) {
    conditions_->secondaryAction();
    return storePrompt();
  }
  if (main_dialog_) main_dialog_->activatePage(state_->isNotifyVirtualMode() ? 6 : 2, -1, -1);
}

void MainDialogAction::refreshMessages() {
  if (main_dialog_) main_dialog_->refreshMessagePages();
}

void MainDialogAction::restartSystem() {
  std::u16string error;
  if (rebootSystem(error)) return;
  QMessageBox box(QMessageBox::Critical, productName(), QString::fromStdU16String(error),
                  QMessageBox::Ok, static_cast<QWidget*>(main_dialog_));
  box.button(QMessageBox::Ok)->setText(Tr("Ok"));
  adjustMessageBoxText(&box);
  execModal(&box);
}

void MainDialogAction::lockInterface() {
  if (!state_ || !state_->isPasswordProtectionOn() || !state_->isUnlocked()) return;
  state_->setUnlocked(false);
  state_->refreshAll();
  if (main_dialog_) main_dialog_->updateWindow();
}

}  // namespace gui
