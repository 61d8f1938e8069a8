// The main run's actions for the application as a whole: Virtual Mode on
// and off, the real-time switches, relaunches in the stand-alone modes,
// showing and hiding the main window, the commands of other instances and
// the notices of the session and the system.
#pragma once
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "gui/frame/interfaces.h"
#include "gui/frame/lazy_callback.h"

class ControlState;

namespace gui {

class Application;
class ApplicationMessageModel;
class CMainDialog;
class HostApiMediator;
class MainMenu;
class Settings;
struct TrayMenuRequest;

class GlobalAction : public QObject,
                     public IActivate,
                     public IActivateHelp,
                     public IProgressLastAction,
                     public IWarningDialogAction,
                     public ISystemNotices {
  Q_OBJECT
 public:
  explicit GlobalAction(QObject* parent = nullptr);
  ~GlobalAction() override;

  void activate(int code) override;
  void showHelp() override;
  void toggleFullScreen() override;
  void lastActionFinished(bool failed, const char16_t* text) override;
  void cancelLastAction() override {}
  void dontShowChanged(int dialogId, bool checked) override;
  void linkActivated(int, const QString&) override {}

  void init();
  void stopSessionNotification();
  bool isInitialised() const { return initialised_; }

  void showMainWindow(int pageType, int low, int high);
  void showWizard();
  void showFullRestoreWizard();
  void updateTrayIcon();
  void updateDeskToolBar();
  void showTrayMenu(const TrayMenuRequest& request);
  void raiseTrayMenu();
  // The menu-open flag of the desktop toolbar and of the tray icon.
  void setMenuOpen(bool open);
  MainMenu* mainMenu() const { return main_menu_; }
  void setMenuSource(int source) { menu_source_ = source; }
  int menuSource() const { return menu_source_; }
  void connectHotKey();
  void disconnectHotKey();

  void startVirtualMode();
  bool checkFreeSpaceForVirtualMode();
  bool warnBeforeSessionLock();
  bool warnBeforeProtectionOnBoot();
  bool switchProtectionOnBoot();
  void stopVirtualMode();
  void openRealPartition();

  void switchVirusGuard();
  void switchNetworkProtection();
  void enableVirusGuard();

  void startFullScan();
  bool openQuarantine(bool elevated);
  bool startRestore(const std::vector<int64_t>& ids);
  // The same from any run: the list file, then "/RESTORE file", elevated
  // unless a restore instance runs.
  static bool launchRestore(QWidget* parent, const std::vector<int64_t>& ids);
  void startQuickScan();
  void startFileRecovery();
  void saveFileList();

  void refreshState();
  void finishFullScan();
  void updateDefinitions();

  void onSettingChange() override;
  void onSessionLock() override;
  void onConsoleConnect(unsigned sessionId) override;
  void onVolumeArrival(const QString& letter) override;
  void onVolumeRemoval(const QString& letter) override;
  void sendBasicPolicyParameters();
  void sendVolumeArrivals();

  // The password step of an action: unlocked, the action's exemption, or
  // the password prompt.
  bool passPasswordStep(bool exempt, const QString& title, const QString& description);
  size_t queuedCommands() const { return queue_.size(); }

 public slots:
  void handleTimerExternalCommand();
  void showHideProgram();
  void testFullScreen() {}

 private:
  void messageBox(const QString& text);
  void run(int code);
  static QString Tr(const char* text);

  LazyCallBackHandler<GlobalAction>* basic_call_;
  PostponeHandler<GlobalAction>* volume_call_;
  MainMenu* main_menu_ = nullptr;
  std::deque<int> queue_;
  Application* app_ = nullptr;
  ControlState* state_ = nullptr;
  ApplicationMessageModel* message_model_ = nullptr;
  Settings* settings_ = nullptr;
  HostApiMediator* mediator_ = nullptr;
  CMainDialog* main_dialog_ = nullptr;
  int menu_source_ = 4;
  bool initialised_ = false;
  QTimer command_timer_;
  unsigned console_session_ = 0xFFFFFFFF;
  std::set<std::u16string> known_volumes_;
  std::vector<std::u16string> pending_volumes_;
};

}  // namespace gui
