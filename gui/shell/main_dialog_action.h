// The controller behind the main window and its pages: every button, link
// and switch calls one operation here, which checks, asks and then writes
// product features through the service client or hands the work to the
// global actions. It is also the main run's listener of the service's
// events.
#pragma once
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/interfaces.h"
#include "gui/frame/lazy_callback.h"
#include "gui/frame/messages/export_worker.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/page_actions.h"
#include "gui/pages/antimalware/repair_run.h"
#include "gui/pages/preferences/preference_dialog.h"
#include "gui/pages/protection/restore_interfaces.h"
#include "gui/shell/conditions.h"

class ControlState;
struct VirtualModeSettings;
struct AntiMalwareSettings;

namespace gui {

class Application;
class ApplicationMessageModel;
class CMainDialog;
class ConfirmationDialog;
class MEventLoop;
class GlobalAction;
class ManagerConditions;
class RegistryWatcher;
class Settings;

// Asks whose files the list of files to save reaches: 1 all users (an
// elevated instance edits it), 2 my files only (edited here), 0 refused.
using SelectFilesOptionsSeam = int (*)(QWidget* parent);
// Null restores the dialog.
void setSelectFilesOptionsSeam(SelectFilesOptionsSeam seam);

// Asks for the export file (a host path; empty when refused) and gives the
// chosen filter.
using SaveFileNameSeam = QString (*)(QWidget* parent, const QString& caption,
                                     const QString& proposed, const QString& filter,
                                     QString* selectedFilter);
// Null restores the file dialog.
void setSaveFileNameSeam(SaveFileNameSeam seam);

class MainDialogAction : public QObject,
                         public ICallBackConfig,
                         public ICallBackMessage,
                         public ICallBackProgress,
                         public IProgressLastAction,
                         public PageActions,
                         public IState,
                         public IWarningDialogAction,
                         public IEndSession,
                         public IMessageAction {
  Q_OBJECT
 public:
  explicit MainDialogAction(QObject* parent = nullptr);
  ~MainDialogAction() override;

  void configurationChanged() override;
  void newMessagesAvailable() override;
  void messagesUnavailable() override;
  // IMessageAction: the store's notices.
  void messagesChanged() override;
  void messagesLoaded() override;
  void newMessages(const t_vec_messids& ids) override;
  bool skipMessage(const MessageRecord&) override { return false; }
  void progress(int kind, int tasks, int current, const char16_t* taskName, int completion,
                const char16_t* item) override;
  void lastActionFinished(bool failed, const char16_t* text) override;
  // Stops the running message export.
  void cancelLastAction() override;
  void handleLink(const QString&) override {}
  void quickScanState(int running) override;
  void fullRestoreState(int running) override;
  void dontShowChanged(int dialogId, bool checked) override;
  void linkActivated(int, const QString&) override {}

  void init();
  void startMainWindow();
  void stop();

  void switchVirtualMode() override;
  bool setProtectionOnBoot(bool on) override;
  void switchVirusGuard() override;
  void switchNetworkProtection() override;
  void switchAvdIntegration() override;
  void switchRecoveryMonitor() override;
  void switchSaveFilesOnLogoff() override;
  void switchFileProtection() override;
  void setScanSensitivity(int level) override;
  void setAutoSaveInterval(int minutes) override;
  void setVirtualDiskAutoMount(bool on) override;
  void setVirtualDiskReadOnly(bool on) override;
  // The virtual disk tab's links (main_dialog_virtual_disk.cpp): 0 dismount,
  // 1 mount on the drive, 2 remove, 3 create, 4 open; others nothing.
  void virtualDiskAction(int action, const QString& drive) override;
  void setVirtualDiskDriveLetter(const QString& drive) override;
  void exploreVirtualDisk() override;
  int pendingVirtualDiskOperation() const { return pending_virtual_disk_; }
  void applyVirtualModeSettings(const VirtualModeSettings& s) override;
  void applyAntiMalwareSettings(const AntiMalwareSettings& s) override;
  void startQuickScan() override;
  void startFullScan() override;
  void openQuarantine() override;
  void showSuspiciousFiles() override;
  // The unasked offer of the upload queue (its check, and the pending
  // display after it).
  void checkSuspiciousFiles();
  void showPendingSuspiciousFiles();
  bool isSuspiciousFilesPending() const { return suspicious_pending_; }
  bool isNewMessageCheckPending() const { return new_message_check_pending_; }
  void showFullRestoreWizard() override;
  void startFileRecovery() override;
  void updateDefinitions() override;
  void defineSaveList() override;
  // The list editor of that kind over the main window; its result.
  int editFileList(int kind);
  void editExclusionList() override { editFileList(2); }
  void editTrustedList() override { editFileList(6); }
  void defineFileProtectionList() override;
  void manageAdditionalPartitions() override;
  void showNotTrustedPrograms(int itemLow, int itemHigh) override;
  void showNetworkLog(int itemLow, int itemHigh) override;
  void browseRealFiles() override;
  void browseRealRegistry() override;
  void showSavingFiles() override;
  void showFileManager(bool startSaving);
  void showVirtualModePage() override;
  void showMessagesPage() override;
  void showVirusGuardPage() override;
  void showRestorePage() override;
  void showMessage(int64_t id);
  void showPreferences();
  PreferenceDialog* preferenceDialog() const { return preferences_; }
  void reportProblem();
  void openProductPage();
  void handleMessageLink(const QString& link) override;
  // The message pages' actions (main_dialog_messages.cpp).
  void doMessagesAction(const std::vector<int64_t>& ids, int action, QWidget* parent) override;
  void openMessageLink(int64_t id) override;
  // The reason dialog over the parent, then the exclusion; the messages
  // are deleted afterwards when asked.
  void excludeMessages(const t_vec_messids& ids, QWidget* parent, bool deleteAfterwards);
  ExportMessageWorker* exportWorker() const { return export_worker_; }
  // Takes the repairable ids of action 5 in place of the run's repair
  // controller (tests); null gives them to the controller again.
  void setRepairStarter(std::function<void(const t_vec_messids&)> starter) {
    repair_starter_ = std::move(starter);
  }
  void switchInterfaceLock();
  bool confirmNoDataCollection() override;
  void saveFiles() override;
  bool commitFiles();
  void cancelFileSaving() override;
  void onFileSavingFinished() override;
  void setFileSavingProgressReceiver(ICallBackProgress* receiver) override {
    file_saving_receiver_ = receiver;
  }
  void showRestoreProviderAbout(int index) override;
  void configureRestoreProvider(int index) override;
  void resetHiddenMessages() override;
  void showMainWindowPage(int pageType, int64_t item) override;
  bool isRepairRunning() override;
  void startRepair(const std::vector<int64_t>& ids) override;
  void updateTrayIcon() override;
  void updateDeskToolBar() override;
  void setDeskToolBarOpacity(int percent) override;
  void placeDeskToolBar() override;
  void disconnectHotKey() override;
  void connectHotKey() override;
  void applyLanguage() override;
  void setHelpKeysEnabled(bool on) override;
  void onUpdateFinished();
  void homePrimaryAction() override;
  void homeSecondaryAction() override;
  void refreshMessages();
  void restartSystem();
  void lockInterface();
  void retranslate();
  void updateTrayState();
  bool isConfigurationChangePending() const { return config_pending_; }
  // The condition prompts after an event (0 messages changed, 1 pending
  // check, 2 messages loaded, 3 timer, 4 state refresh, 5 new messages).
  void checkConditions(int event);
  // The message model's first full read: conditions from now on.
  void onMessagesLoaded();
  bool areMessagesLoaded() const { return messages_loaded_; }
  ManagerConditions* conditions() const { return conditions_; }
  RegistryWatcher* registryWatcher() const { return registry_watcher_; }

  // The end of the session while Virtual Mode holds unsaved files
  // (main_dialog_session.cpp). window: the one Windows asks through.
  bool queryEndSession() override;
  bool onQueryEndSession(QWidget* window);
  // Mode 0 save?, 1 wait?, 2 changes lost?; the button's result, 0 when a
  // newer request took the dialog over.
  int showConfirmation(int mode, const QString& blockReason);
  // 1 when the save run ended, 0 when the wait was ended otherwise.
  int waitForFileCommit(const QString& blockReason);
  void stopWaitingForFileCommit();
  void blockShutdown(const QString& reason);
  void unblockShutdown();
  int shutdownBlockCount() const { return shutdown_block_count_; }
  ConfirmationDialog* confirmationDialog() const { return confirmation_; }
  bool isWaitingForFileCommit() const { return commit_wait_loop_ != nullptr; }

 public slots:
  void checkInitialCondition();
  void handleChangeMessages(const t_vec_messids& ids);
  void handleRepairChangeState(const RepairState& state);
  void handleTimerCondition();
  void handleChangeReg();
  void handleTimerControlShutdownBlock();
  void handleTimerExportMessages();
  void handleExportChangeState(const gui::ExportState& state);

 private:
  void refreshQueue();
  void storePrompt();
  void writeToggle(int id, bool cached);
  void mountVirtualDisk(const QString& drive);
  void dismountVirtualDisk();
  void createVirtualDisk();
  void openVirtualDisk();
  void removeVirtualDisk();
  // Starts a long virtual disk operation in the service with the progress
  // window; false (and the window reset) when the call was refused.
  bool startVirtualDiskOperation(int kind, int pending, const std::function<bool()>& call);
  bool refusedInVirtualMode(const char* text);
  void virtualDiskMessage(const QString& text, QMessageBox::Icon icon);
  void runProviderCommand(int index, bool configure);
  void exportMessages(const t_vec_messids& ids, QWidget* parent);
  void repairMessages(const t_vec_messids& ids);
  void untrustHosts(const t_vec_messids& ids);
  static QString Tr(const char* text);
  bool confirmExitVirtualMode();
  bool askWaitForRunningSave();
  bool askSaveChangedFiles();
  void startSaveAndWait();

  LazyCallBackHandler<MainDialogAction>* refresh_call_;
  ManagerConditions* conditions_;
  RegistryWatcher* registry_watcher_;
  QTimer condition_timer_;
  Application* app_ = nullptr;
  ControlState* state_ = nullptr;
  ApplicationMessageModel* message_model_ = nullptr;
  // The store as the conditions and the restore wizard read it.
  class MessageSource : public IConditionMessages, public IMessageModel {
   public:
    ApplicationMessageModel* store = nullptr;
    const std::map<int64_t, MessageRecord>& conditionMessages() override;
    int64_t filesCommitMessageId() override;
    void readNewMessages() override;
    const MessageRecord& message(int64_t id) override;
    const std::map<int64_t, MessageRecord>& messages() override;
  };
  MessageSource message_source_;
  HostApiMediator* mediator_ = nullptr;
  Settings* settings_ = nullptr;
  GlobalAction* global_ = nullptr;
  CMainDialog* main_dialog_ = nullptr;
  ICallBackProgress* file_saving_receiver_ = nullptr;
  bool messages_loaded_ = false;
  bool config_pending_ = false;
  // A repair ended: the next new messages run the pending condition check.
  bool new_message_check_pending_ = false;
  bool suspicious_pending_ = false;
  bool listening_ = false;
  // The end of the session.
  ConfirmationDialog* confirmation_ = nullptr;
  MEventLoop* confirmation_loop_ = nullptr;
  int confirmation_nesting_ = 0;
  MEventLoop* commit_wait_loop_ = nullptr;
  int commit_wait_nesting_ = 0;
  int shutdown_block_count_ = 0;
  bool shutdown_blocked_ = false;
  QTimer shutdown_block_timer_;
  int pending_virtual_disk_ = 0;  // 1 mount, 2 dismount, 4 open, 5 mount after removal
  ExportMessageWorker* export_worker_;
  QTimer export_timer_;
  ExportState export_state_;
  std::function<void(const t_vec_messids&)> repair_starter_;
  QPointer<PreferenceDialog> preferences_;
};

}  // namespace gui
