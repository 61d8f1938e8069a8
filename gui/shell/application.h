// The process-wide application of the user interface: it parses the
// command line, keeps one instance per mode, starts the service
// connection, creates the objects every window shares, runs the chosen
// mode and tears everything down again. Everything runs on the user
// interface thread.
//
// The pages and dialogs of gui/pages reach the shared objects through the
// PageContext the application hands them; the application is that context,
// and the frame's global one while it lives (gui/frame/globals.h). Objects
// that later parts build are held here as null pointers until those parts
// create them; ModeHooks lets a part (or a test driver) join a mode's
// event loop.
#pragma once
#include <QString>
#include <deque>
#include <memory>

#include "gui/frame/interfaces.h"
#include "gui/frame/page_context.h"

class QDialog;
class QWidget;
class ControlState;

namespace gui {

class QModApplication;
class SingletonApp;
class ErrorHandler;
class KeyReleaseEater;
class Settings;
class HostApiCBHandler;
class HostApiMediator;
class CSplashWindow;
class InstallWizard;
class FullScanWindow;
class CMainDialog;
class DeskToolBar;
class SystemTryIcon;
class GlobalAction;
class ProgressWin;
class UpdateFacade;
class ToolTipFacade;
class MessageInfo;
class TranslationManager;
class RestoreDlg;
class ApplicationMessageModel;
class MainDialogAction;
class SuspiciousFilesDialog;
class RepairController;
class ErrorFilesDialog;
class NetworkLogDialog;
class NoTrustedProgramDialog;

enum class RunMode { Main, Wizard, FullScan, FileList, Quarantine, Repair, RegistryBrowser };

// A part's share of a mode: called right before and after the mode's
// event loop (the connection, when the mode has one, is up).
class ModeHooks {
 public:
  virtual void beforeLoop(RunMode mode) = 0;
  virtual void afterLoop(RunMode mode) = 0;
  virtual ~ModeHooks() = default;
};

struct SwitchFlags {
  bool instAuto = false, sessionLock = false, fileUpdate = false, help = false, instWiz = false,
       instPostUiRun = false, wizardOnCommandLine = false, noSplash = false,
       instWizPostponed = false, runMainWindow = true, noCheck = false, active = true,
       defineList = false, browseRegistry = false, fullScan = false, quarantine = false,
       restore = false, unlock = false, checkUnlock = false, enableRequested = false,
       updateRequested = false;
  bool operator==(const SwitchFlags&) const = default;
};

class Application : public PageContext {
 public:
  static Application* instance();
  // Deletes the singleton (main does, after run).
  static void release();

  // The whole life of the process; the exit code.
  int run(int argc, char** argv);

  // Algorithm of the switches; reachable for tests.
  void parseCommandLine(int argc, char** argv);
  const SwitchFlags& flags() const { return flags_; }
  const QString& restoreArgument() const { return restore_argument_; }
  int queuedActionCount() const { return queued_count_; }
  // The single-instance key of the parsed switches.
  QString instanceKey() const;

  QModApplication* modApplication() const { return mod_app_; }
  SingletonApp* singletonApp() const { return singleton_; }
  Settings* settings() const override { return settings_; }
  ErrorHandler* errorHandler() const override { return error_handler_; }
  HostApiMediator* hostApi() const override { return mediator_; }
  HostApiCBHandler* callbackHandler() const { return cb_handler_; }
  KeyReleaseEater* keyFilter() const { return key_filter_; }
  FullScanWindow* fullScanWindow() const { return full_scan_window_; }
  // The configuration wizard; in the main run the quick scan window.
  InstallWizard* installWizard() const { return wizard_; }
  CMainDialog* mainDialog() const { return main_dialog_; }
  SystemTryIcon* trayIcon() const { return tray_icon_; }
  DeskToolBar* deskToolBar() const { return desk_toolbar_; }
  GlobalAction* globalAction() const { return global_action_; }
  ProgressWin* progressWin() const override { return progress_win_; }
  UpdateFacade* updateFacade() const override { return update_facade_; }
  ToolTipFacade* toolTipFacade() const override { return tool_tips_; }
  IMessageInfo* messageInfo() const override;
  MessageInfo* trayPopup() const { return message_info_; }
  ControlState* controlState() const override { return control_state_; }
  ApplicationMessageModel* messageModel() const override { return message_model_; }
  MainDialogAction* mainDialogAction() const { return main_dialog_action_; }
  SuspiciousFilesDialog* suspiciousFilesDialog() const { return suspicious_files_; }
  RepairController* repairController() const { return repair_controller_; }
  ErrorFilesDialog* errorFilesDialog() const override { return error_files_; }
  NetworkLogDialog* networkLogDialog() const { return network_log_; }
  NoTrustedProgramDialog* noTrustedProgramDialog() const { return no_trusted_; }
  RestoreDlg* restoreDialog() const { return restore_dlg_; }

  bool isSessionLockRequested() const { return flags_.sessionLock; }
  bool isFileUpdateRequested() const { return flags_.fileUpdate; }
  bool isEnableRequested() const { return flags_.enableRequested; }
  bool isUpdateRequested() const { return flags_.updateRequested; }
  bool isNoCheck() const { return flags_.noCheck; }
  bool isFullScanWindowOnly() const { return full_scan_window_ && !main_dialog_ && !wizard_; }
  bool isWizardOnly() const { return wizard_ && !full_scan_window_ && !main_dialog_; }
  bool isMainDialogWithWizard() const { return main_dialog_ && wizard_ && !full_scan_window_; }
  void setRunMainWindow(bool on) { flags_.runMainWindow = on; }
  void setActive(bool on) { flags_.active = on; }
  bool isActive() const override { return flags_.active; }

  // Ends the current event loop (nested ones with it).
  void quit() override;

  void pushModalWindow(bool push, QWidget* window) override;
  bool hasModalWindow() const override { return !modal_stack_.empty(); }
  QWidget* topModalWindow() const { return modal_stack_.empty() ? nullptr : modal_stack_.back(); }

  // Installs the stored language's translations.
  void applyLanguage();
  TranslationManager* translationManager() const { return translations_; }
  // Copies the settings file to the real system at the end of a session
  // (not built yet: needs the copy to the real system).
  void saveSettingsToRealSystem(bool quiet);

  // Not owned; must outlive run().
  void setModeHooks(ModeHooks* hooks) { hooks_ = hooks; }
  // The notices of the session and the system go here (the global actions).
  void setSystemNotices(ISystemNotices* n) { system_notices_ = n; }
  ISystemNotices* systemNotices() const { return system_notices_; }
  // The main window actions' say on the end of the session.
  void setEndSession(IEndSession* e) { end_session_ = e; }
  IEndSession* endSession() const { return end_session_; }

  // Window positions: the stored "MainWindow" or "FullScanWindow" place;
  // both 0: centred on the primary screen's available area and stored.
  void placeWindow(QWidget* window, bool fullScan);

  // The rest of the pages' context.
  PageActions* pageActions() const override;
  QWidget* mainWindow() const override;
  void updateMainWindow() override;
  void addCommandListener(IActivate* listener) override;
  void removeCommandListener(IActivate* listener) override;

  // The product name's key for the main instance.
  static QString mainKey();

  // The main run's objects (Algorithm of the main run, its creation and
  // tear-down halves); public for the in-process tests, which also lend
  // the connection and settings with setTestContext (not owned then).
  void createMainRun();
  void destroyMainRun();
  // The run's repair controller (main, full scan, wizard and "/RESTORE").
  void createRepairController();
  void destroyRepairController();
  void setTestContext(HostApiMediator* mediator, Settings* settings);

 private:
  Application();
  virtual ~Application();

  bool init(int& argc, char** argv);
  void tellRunningInstance();
  void setupAppearance();
  // A mode step; true ends the chain, *rc the exit code.
  bool runStandaloneMode(RunMode mode, bool silentWithoutService, const char* closingCommand);
  bool connectStep();
  void createConnection();
  void bindConnection();
  void runMainWindow(int* rc);
  // The "/INST_WIZ" run (and the postponed wizard's).
  void runInstallWizard();
  InstallWizard* createInstallWizard();
  // The "/FULLSCAN" run's window and what it uses.
  void createFullScanRun();
  void destroyFullScanRun();
  // The UNLOCK and CHECKUNLOCK modes: 0 when the interface may be used.
  int runUnlockMode();
  int runLoop(RunMode mode);
  void showSplash();
  void openHelp();
  void cleanup();

  QModApplication* mod_app_ = nullptr;
  SingletonApp* singleton_ = nullptr;
  ErrorHandler* error_handler_ = nullptr;
  KeyReleaseEater* key_filter_ = nullptr;
  Settings* settings_ = nullptr;
  HostApiCBHandler* cb_handler_ = nullptr;
  HostApiMediator* mediator_ = nullptr;
  CSplashWindow* splash_ = nullptr;
  InstallWizard* wizard_ = nullptr;
  FullScanWindow* full_scan_window_ = nullptr;
  CMainDialog* main_dialog_ = nullptr;
  DeskToolBar* desk_toolbar_ = nullptr;
  SystemTryIcon* tray_icon_ = nullptr;
  GlobalAction* global_action_ = nullptr;
  ProgressWin* progress_win_ = nullptr;
  UpdateFacade* update_facade_ = nullptr;
  ToolTipFacade* tool_tips_ = nullptr;
  MessageInfo* message_info_ = nullptr;
  TranslationManager* translations_ = nullptr;
  RestoreDlg* restore_dlg_ = nullptr;
  ControlState* control_state_ = nullptr;
  ApplicationMessageModel* message_model_ = nullptr;
  MainDialogAction* main_dialog_action_ = nullptr;
  SuspiciousFilesDialog* suspicious_files_ = nullptr;
  RepairController* repair_controller_ = nullptr;
  ErrorFilesDialog* error_files_ = nullptr;
  NetworkLogDialog* network_log_ = nullptr;
  NoTrustedProgramDialog* no_trusted_ = nullptr;
  SwitchFlags flags_;
  std::deque<QWidget*> modal_stack_;
  int queued_count_ = 0;
  int queued_[4] = {};
  QString restore_argument_;

  int argc_ = 0;
  bool com_started_ = false;
  ModeHooks* hooks_ = nullptr;
  ISystemNotices* system_notices_ = nullptr;
  IEndSession* end_session_ = nullptr;
};

}  // namespace gui
