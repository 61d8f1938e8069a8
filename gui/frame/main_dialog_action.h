// The controller behind the main window and its pages: every button, link
// and switch calls one operation here, which checks, asks and then writes
// product features through the service client or hands the work to the
// global actions. It is also the main run's listener of the service's
// events.
#pragma once
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/interfaces.h"
#include "gui/frame/lazy_callback.h"

class ControlState;
struct VirtualModeSettings;
struct AntiMalwareSettings;

namespace gui {

class Application;
class ApplicationMessageModel;
class CMainDialog;
class GlobalAction;
class Settings;

// Asks whose files the list of files to save reaches: 1 all users (an
// elevated instance edits it), 2 my files only (edited here), 0 refused.
using SelectFilesOptionsSeam = int (*)(QWidget* parent);
// Null restores the dialog.
void setSelectFilesOptionsSeam(SelectFilesOptionsSeam seam);

class MainDialogAction : public QObject,
                         public ICallBackConfig,
                         public ICallBackMessage,
                         public ICallBackProgress,
                         public IProgressLastAction,
                         public ILinkHandler,
                         public IState,
                         public IWarningDialogAction {
  Q_OBJECT
 public:
  explicit MainDialogAction(QObject* parent = nullptr);
  ~MainDialogAction() override;

  void configurationChanged() override;
  void newMessagesAvailable() override {}
  void messagesUnavailable() override {}
  void progress(int kind, int tasks, int current, const char16_t* taskName, int completion,
                const char16_t* item) override;
  void lastActionFinished(bool, const char16_t*) override {}
  void cancelLastAction() override {}
  void handleLink(const QString&) override {}
  void quickScanState(int running) override;
  void fullRestoreState(int running) override;
  void dontShowChanged(int dialogId, bool checked) override;
  void linkActivated(int, const QString&) override {}

  void init();
  void startMainWindow();
  void stop();

  void switchVirtualMode();
  bool setProtectionOnBoot(bool on);
  void switchVirusGuard();
  void switchNetworkProtection();
  void switchAvdIntegration();
  void switchRecoveryMonitor();
  void switchSaveFilesOnLogoff();
  void switchFileProtection();
  void setScanSensitivity(int level);
  void setAutoSaveInterval(int minutes);
  void setVirtualDiskAutoMount(bool on);
  void setVirtualDiskReadOnly(bool on);
  void applyVirtualModeSettings(const VirtualModeSettings& s);
  void applyAntiMalwareSettings(const AntiMalwareSettings& s);
  void startQuickScan();
  void startFullScan();
  void openQuarantine();
  void showFullRestoreWizard();
  void startFileRecovery();
  void updateDefinitions();
  void defineSaveList();
  // The list editor of that kind over the main window; its result.
  int editFileList(int kind);
  void editExclusionList() { editFileList(2); }
  void editTrustedList() { editFileList(6); }
  void defineFileProtectionList();
  void manageAdditionalPartitions();
  void showNotTrustedPrograms(int itemLow, int itemHigh);
  void browseRealFiles();
  void browseRealRegistry();
  void showSavingFiles();
  void showFileManager(bool startSaving);
  void showVirtualModePage();
  void showMessagesPage();
  void showVirusGuardPage();
  void showRestorePage();
  void showMessage(int64_t id);
  void showPreferences();
  void reportProblem();
  void openProductPage();
  void handleMessageLink(const QString& link);
  void switchInterfaceLock();
  bool confirmNoDataCollection();
  void saveFiles();
  void setFileSavingProgressReceiver(ICallBackProgress* receiver) { file_saving_receiver_ = receiver; }
  void showRestoreProviderAbout(int index);
  void configureRestoreProvider(int index);
  void resetHiddenMessages();
  void onUpdateFinished();
  void homePrimaryAction();
  void homeSecondaryAction();
  void refreshMessages();
  void restartSystem();
  void lockInterface();
  void retranslate();
  void updateTrayState();
  bool isConfigurationChangePending() const { return config_pending_; }

 public slots:
  void checkInitialCondition();
  void handleTimerCondition();

 private:
  void refreshQueue();
  void writeToggle(int id, bool cached);
  void runProviderCommand(int index, bool configure);
  static QString Tr(const char* text);

  LazyCallBackHandler<MainDialogAction>* refresh_call_;
  QTimer condition_timer_;
  Application* app_ = nullptr;
  ControlState* state_ = nullptr;
  ApplicationMessageModel* message_model_ = nullptr;
  HostApiMediator* mediator_ = nullptr;
  Settings* settings_ = nullptr;
  GlobalAction* global_ = nullptr;
  CMainDialog* main_dialog_ = nullptr;
  ICallBackProgress* file_saving_receiver_ = nullptr;
  bool messages_loaded_ = false;
  bool config_pending_ = false;
  bool listening_ = false;
};

}  // namespace gui
