// The main run's life in the notification area and on the desktop: the
// tray icon, the tray menu both controls open, and the desktop toolbar.
// User interface thread only.
#pragma once
#include <QFrame>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <cstdint>
#include <functional>

#include "gui/frame/composer.h"

class ControlState;
class QAction;
class QLabel;
class QMenu;
class QTimer;

namespace gui {

class Application;
class DeskToolBar;
class GlobalAction;
class MainDialogAction;
class Settings;

struct TrayMenuRequest {
  int mode = 0;  // 0 popup, 1 run modally
  bool shiftHeld = false;
  int x = 0, y = 0;
};

struct TrayMenuState {
  bool noModalWindow, unlocked, virtualModeWithoutPassword, virusGuardOn, protectionOn, sessionLock,
      fileSavingWithoutPassword, passwordProtectionOn, showDesktopToolbar;
};

// The Shift key state as GetKeyState gives it (bit 15 held) and the
// cursor position.
uint16_t shiftKeyState();

class SystemTryIcon : public QObject {
  Q_OBJECT
 public:
  explicit SystemTryIcon(QObject* parent = nullptr);
  ~SystemTryIcon() override;

  void init();
  void showIcon(bool visible);
  void setTrayState(const TrayState& state);
  void setMenuOpen(bool open) { menu_open_ = open; }
  bool isMenuOpen() const { return menu_open_; }
  QSystemTrayIcon* trayIcon() const { return tray_icon_; }
  bool isClickPending() const;
  // The error of a show that left the icon hidden (the thread's last
  // error on Windows): 1460 while no notification area is there. Tests
  // replace it.
  void setShowErrorSource(std::function<int()> source) { show_error_ = std::move(source); }

 public slots:
  void handleActivated(QSystemTrayIcon::ActivationReason reason);
  void handleTimerLeftClick();
  void showTryIconAgain();

 private:
  void storeClick();
  void showMenu();

  QSystemTrayIcon* tray_icon_;
  QTimer* click_timer_;
  GlobalAction* global_ = nullptr;
  bool click_accepted_ = true;
  bool menu_open_ = false;
  uint16_t shift_state_ = 0;
  int cursor_x_ = 0, cursor_y_ = 0;
  std::function<int()> show_error_;
};

class MainMenu : public QObject {
  Q_OBJECT
 public:
  explicit MainMenu(QObject* parent = nullptr);
  ~MainMenu() override;

  void init();
  void popupMenu(const TrayMenuRequest& request);
  void raiseIfOpen();
  QMenu* menu() const { return menu_; }
  bool isOpen() const { return menu_open_; }
  TrayMenuState takeState() const;

 public slots:
  void showPreferencesDialog();
  void showPasswordDialogs();
  void showSwitchVirtualModeDialogs();
  void showStartFullScanDialog();
  void showSaveFilesDialog();
  void showStatusAndUpdate();
  void handleTimerExitApp();
  void handleActionOpenProduct();
  void handleActionChangePreferences();
  void handleActionSwitchRtVirusProtect();
  void handleActionStartFullScan();
  void handleActionViewLog();
  void handleActionSwitchVirtualMode();
  void handleActionSaveFileToRealDisk();
  void handleActionCheckForUpdates();
  void handleActionEnablePasswordProtect();
  void handleActionShowDesktopToolbar();
  void handleActionExitFromApplication();
  void hideContextMenu();
  void handleAboutToHideMenu();
  void handleAboutToShowMenu();

 private:
  void refreshItems(const TrayMenuState& s);
  static QString Tr(const char* text);

  Application* app_ = nullptr;
  ControlState* state_ = nullptr;
  Settings* settings_ = nullptr;
  MainDialogAction* main_actions_ = nullptr;
  GlobalAction* global_ = nullptr;
  DeskToolBar* toolbar_ = nullptr;
  QAction* open_product_ = nullptr;
  QAction* change_preferences_ = nullptr;
  QAction* switch_rt_ = nullptr;
  QAction* start_full_scan_ = nullptr;
  QAction* view_log_ = nullptr;
  QAction* switch_virtual_mode_ = nullptr;
  QAction* save_files_ = nullptr;
  QAction* check_updates_ = nullptr;
  QAction* password_ = nullptr;
  QAction* show_toolbar_ = nullptr;
  QAction* exit_ = nullptr;
  QAction* separators_[5] = {};
  QMenu* menu_ = nullptr;
  bool exit_visible_ = false;
  bool menu_open_ = false;
};

class DeskToolBar : public QFrame {
  Q_OBJECT
 public:
  explicit DeskToolBar(QWidget* parent = nullptr);
  ~DeskToolBar() override;

  void init();
  void applySettings();
  void setOpacityPercent(int percent);
  void setTrayState(const TrayState& state);
  void setMenuOpen(bool open) { menu_open_ = open; }
  bool isMenuOpen() const { return menu_open_; }
  bool isClickPending() const;
  QLabel* stateLabel() const { return state_label_; }

 public slots:
  void handleTimerCheck();
  void handleTimerLeftClick();
  void handleDesktopResized(int screen);
  void handleDesktopWorkAreaResized(int screen);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void storeClick();
  void openMenu();
  void bringToTop();
  void watchScreens();
  // Top right of the area: the last column 20 left of its last, 10 down.
  void moveToTopRight(const QRect& area);

  Application* app_ = nullptr;
  GlobalAction* global_ = nullptr;
  QLabel* state_label_ = nullptr;
  QTimer* check_timer_ = nullptr;
  QTimer* click_timer_ = nullptr;
  bool dragging_ = false;
  int drag_x_ = 0, drag_y_ = 0;
  uint16_t shift_state_ = 0;
  int cursor_x_ = 0, cursor_y_ = 0;
  int screen_ = 0;
  bool menu_open_ = false;
};

}  // namespace gui
