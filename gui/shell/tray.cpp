#include "gui/shell/tray.h"

#include <QAction>
#include <QBitmap>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "gui/shell/application.h"
#include "gui/shell/global_action.h"
#include "gui/shell/main_dialog_action.h"

namespace gui {
namespace {
const char kGreyShield[] = ":/main/images/shield_karvesto_grey_16.png";
const char kToolbarPicture[] = ":/main/images/toolbox_bar.png";
constexpr int kErrorSuccess = 0, kErrorFileNotFound = 2, kErrorNotOwner = 288, kErrorTimeout = 1460;
}  // namespace

uint16_t shiftKeyState() {
  return (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier) ? 0x8000 : 0;
}

// ---- the tray icon ----

SystemTryIcon::SystemTryIcon(QObject* parent)
    : QObject(parent), tray_icon_(new QSystemTrayIcon(this)), click_timer_(new QTimer(this)) {
  tray_icon_->setIcon(QIcon(QPixmap(QLatin1String(kGreyShield))));
  tray_icon_->setToolTip(QString());
  connect(tray_icon_, &QSystemTrayIcon::activated, this, &SystemTryIcon::handleActivated);
  connect(click_timer_, &QTimer::timeout, this, &SystemTryIcon::handleTimerLeftClick);
  // Without a notification area the show has failed as a time-out would.
  show_error_ = [] { return kErrorTimeout; };
}

SystemTryIcon::~SystemTryIcon() {
  click_timer_->stop();
  tray_icon_->disconnect(this);
  click_timer_->disconnect(this);
  tray_icon_->hide();
}

void SystemTryIcon::init() { global_ = Application::instance()->globalAction(); }

bool SystemTryIcon::isClickPending() const { return click_timer_->isActive(); }

void SystemTryIcon::showIcon(bool visible) {
  tray_icon_->setVisible(visible);
  if (!visible || (tray_icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable())) return;
  const int error = show_error_();
  if (error == kErrorSuccess || error == kErrorFileNotFound || error == kErrorNotOwner ||
      error == kErrorTimeout) {
    tray_icon_->hide();
    QTimer::singleShot(4000, Qt::PreciseTimer, this, &SystemTryIcon::showTryIconAgain);
    return;
  }
  tray_icon_->hide();
}

void SystemTryIcon::showTryIconAgain() { showIcon(true); }

void SystemTryIcon::setTrayState(const TrayState& state) {
  tray_icon_->setIcon(QIcon(QPixmap(state.iconPath)));
  tray_icon_->setToolTip(state.toolTip);
}

void SystemTryIcon::storeClick() {
  shift_state_ = shiftKeyState();
  const QPoint p = QCursor::pos();
  cursor_x_ = p.x();
  cursor_y_ = p.y();
}

void SystemTryIcon::handleActivated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Context:
      storeClick();
      if (global_) global_->setMenuSource(1);
      showMenu();
      break;
    case QSystemTrayIcon::DoubleClick:
      if (click_timer_->isActive()) {
        click_timer_->stop();
        click_accepted_ = false;
      }
      if (global_) global_->showMainWindow(16, -1, -1);
      break;
    case QSystemTrayIcon::Trigger:
      storeClick();
      if (!click_accepted_) {
        click_accepted_ = true;
        return;
      }
      if (!menu_open_) {
        if (global_) global_->setMenuSource(3);
        click_timer_->stop();
        click_timer_->start(600);
      }
      break;
    default:
      break;
  }
}

void SystemTryIcon::handleTimerLeftClick() {
  click_timer_->stop();
  if (global_ && global_->menuSource() == 3) showMenu();
}

void SystemTryIcon::showMenu() {
  TrayMenuRequest r;
  r.mode = 0;
  r.shiftHeld = (shift_state_ & 0x8000) != 0;
  r.x = cursor_x_;
  r.y = cursor_y_;
  shift_state_ = 0;
  cursor_x_ = cursor_y_ = 0;
  menu_open_ = true;
  if (global_) global_->showTrayMenu(r);
}

// ---- the tray menu ----

QString MainMenu::Tr(const char* text) {
  return QCoreApplication::translate("gui::MainMenu", text);
}

MainMenu::MainMenu(QObject* parent) : QObject(parent) {}

MainMenu::~MainMenu() { delete menu_; }

void MainMenu::init() {
  app_ = Application::instance();
  state_ = app_->controlState();
  settings_ = app_->settings();
  main_actions_ = app_->mainDialogAction();
  global_ = app_->globalAction();
  toolbar_ = app_->deskToolBar();
  struct Item {
    QAction** action;
    const char* name;
    void (MainMenu::*slot)();
  } items[] = {
      {&open_product_, "OpenProductAction", &MainMenu::handleActionOpenProduct},
      {&change_preferences_, "ChangePreferencesAction", &MainMenu::handleActionChangePreferences},
      {&switch_rt_, "SwitchRtVirusProtectAction", &MainMenu::handleActionSwitchRtVirusProtect},
      {&start_full_scan_, "StartFullScanAction", &MainMenu::handleActionStartFullScan},
      {&view_log_, "ViewLogAction", &MainMenu::handleActionViewLog},
      {&switch_virtual_mode_, "SwitchVirtualModeAction", &MainMenu::handleActionSwitchVirtualMode},
      {&save_files_, "SaveFileToRealDiskAction", &MainMenu::handleActionSaveFileToRealDisk},
      {&check_updates_, "CheckForUpdatesAction", &MainMenu::handleActionCheckForUpdates},
      {&password_, "EnablePasswordProtectAction", &MainMenu::handleActionEnablePasswordProtect},
      {&show_toolbar_, "ShowDesktopToolbarAction", &MainMenu::handleActionShowDesktopToolbar},
      {&exit_, "ExitFromApplicationAction", &MainMenu::handleActionExitFromApplication},
  };
  for (const Item& i : items) {
    *i.action = new QAction(this);
    (*i.action)->setObjectName(QLatin1String(i.name));
    connect(*i.action, &QAction::triggered, this, i.slot);
  }
  show_toolbar_->setCheckable(true);
  // The standard actions carry the icon theme's pictures.
  change_preferences_->setIcon(actionIcon("preferences-system"));
  start_full_scan_->setIcon(actionIcon("edit-find"));
  save_files_->setIcon(actionIcon("document-save"));
  check_updates_->setIcon(actionIcon("view-refresh"));
  exit_->setIcon(actionIcon("application-exit"));
  menu_ = new QMenu();
  menu_->setObjectName(QStringLiteral("TrayMenu"));
  auto separator = [this](int n) { separators_[n] = menu_->addSeparator(); };
  menu_->addAction(open_product_);
  menu_->addAction(change_preferences_);
  separator(0);
  menu_->addAction(switch_rt_);
  menu_->addAction(start_full_scan_);
  menu_->addAction(view_log_);
  separator(1);
  menu_->addAction(switch_virtual_mode_);
  menu_->addAction(save_files_);
  separator(2);
  menu_->addAction(check_updates_);
  separator(3);
  menu_->addAction(password_);
  menu_->addAction(show_toolbar_);
  separator(4);
  menu_->addAction(exit_);
  separators_[4]->setVisible(false);
  exit_->setVisible(false);
  menu_->setDefaultAction(open_product_);
  connect(menu_, &QMenu::aboutToHide, this, &MainMenu::handleAboutToHideMenu);
  connect(menu_, &QMenu::aboutToShow, this, &MainMenu::handleAboutToShowMenu);
}

TrayMenuState MainMenu::takeState() const {
  TrayMenuState s{};
  s.noModalWindow = !app_->hasModalWindow();
  if (state_) {
    s.unlocked = state_->isUnlocked();
    s.virtualModeWithoutPassword = state_->isVirtualModeWithoutPassword();
    s.virusGuardOn = state_->isVirusGuardOn();
    s.protectionOn = state_->isProtectionOn();
    s.sessionLock = state_->isSessionLock();
    s.fileSavingWithoutPassword = state_->isFileManagerWithoutPassword();
    s.passwordProtectionOn = state_->isPasswordProtectionOn();
  }
  s.showDesktopToolbar = settings_ && settings_->showDesktopToolbar();
  return s;
}

void MainMenu::refreshItems(const TrayMenuState& s) {
  const bool free = s.noModalWindow;
  QString open = Tr("Open ") + productName();
  const int key = settings_ ? settings_->shortcutKeys() : 0;
  if (key != 0)
    open += QStringLiteral("             ") + QKeySequence(key).toString(QKeySequence::NativeText);
  open_product_->setText(open);
  open_product_->setVisible(true);
  open_product_->setEnabled(true);
  change_preferences_->setText(Tr("Change preferences..."));
  change_preferences_->setVisible(free);
  change_preferences_->setEnabled(true);
  separators_[0]->setVisible(free);
  switch_rt_->setText(s.virusGuardOn ? Tr("Turn OFF Real-time Protection")
                                     : Tr("Turn ON Real-time Protection"));
  switch_rt_->setVisible(free);
  switch_rt_->setEnabled(s.unlocked);
  start_full_scan_->setText(Tr("Start Full scan"));
  start_full_scan_->setVisible(free);
  start_full_scan_->setEnabled(s.unlocked);
  view_log_->setText(Tr("View log "));
  view_log_->setVisible(free);
  view_log_->setEnabled(true);
  separators_[1]->setVisible(free);
  const bool virtualMode = s.protectionOn || s.sessionLock;
  switch_virtual_mode_->setText(virtualMode ? Tr("Stop Virtual Mode") : Tr("Start Virtual Mode"));
  switch_virtual_mode_->setVisible(free);
  switch_virtual_mode_->setEnabled(s.unlocked || s.virtualModeWithoutPassword);
  save_files_->setText(Tr("Save files to real disk"));
  save_files_->setVisible(free);
  save_files_->setEnabled((s.unlocked || s.fileSavingWithoutPassword) && virtualMode && free);
  separators_[2]->setVisible(free);
  check_updates_->setText(Tr("Check for updates..."));
  check_updates_->setVisible(free);
  check_updates_->setEnabled(s.unlocked);
  separators_[3]->setVisible(free);
  if (!s.passwordProtectionOn)
    password_->setText(Tr("Enable password protection"));
  else
    password_->setText(s.unlocked ? Tr("Lock the interface") : Tr("Unlock the interface"));
  password_->setVisible(free);
  password_->setEnabled(true);
  show_toolbar_->setText(Tr("Show desktop bar"));
  show_toolbar_->setVisible(free);
  show_toolbar_->setEnabled(s.unlocked);
  show_toolbar_->setChecked(s.showDesktopToolbar);
  separators_[4]->setVisible(exit_visible_);
  exit_->setText(Tr("&Exit the program"));
  exit_->setVisible(exit_visible_);
  exit_->setEnabled(true);
}

void MainMenu::popupMenu(const TrayMenuRequest& request) {
  if (!menu_) return;
  const QPoint at(request.x, request.y);
  exit_visible_ = request.shiftHeld;
  refreshItems(takeState());
  if (request.mode == 1) {
    menu_->exec(at);
  } else {
    menu_->popup(at);
    menu_->activateWindow();
  }
}

void MainMenu::raiseIfOpen() {
  if (menu_open_ && menu_) menu_->raise();
}

void MainMenu::handleAboutToShowMenu() {
  if (global_) global_->setMenuSource(4);
  menu_open_ = true;
}

void MainMenu::handleAboutToHideMenu() {
  menu_open_ = false;
  QTimer::singleShot(300, this, &MainMenu::hideContextMenu);
}

void MainMenu::hideContextMenu() {
  if (global_) global_->setMenuOpen(false);
}

void MainMenu::handleActionOpenProduct() {
  if (global_) global_->showHideProgram();
}
void MainMenu::handleActionChangePreferences() {
  QTimer::singleShot(10, this, &MainMenu::showPreferencesDialog);
}
void MainMenu::handleActionSwitchRtVirusProtect() {
  if (main_actions_) main_actions_->switchVirusGuard();
}
void MainMenu::handleActionStartFullScan() {
  QTimer::singleShot(10, this, &MainMenu::showStartFullScanDialog);
}
void MainMenu::handleActionViewLog() {
  if (global_) global_->showMainWindow(4, -1, -1);
}
void MainMenu::handleActionSwitchVirtualMode() {
  QTimer::singleShot(10, this, &MainMenu::showSwitchVirtualModeDialogs);
}
void MainMenu::handleActionSaveFileToRealDisk() {
  QTimer::singleShot(10, this, &MainMenu::showSaveFilesDialog);
}
void MainMenu::handleActionCheckForUpdates() {
  QTimer::singleShot(10, this, &MainMenu::showStatusAndUpdate);
}
void MainMenu::handleActionEnablePasswordProtect() {
  QTimer::singleShot(10, this, &MainMenu::showPasswordDialogs);
}
void MainMenu::handleActionShowDesktopToolbar() {
  if (!settings_) return;
  settings_->setShowDesktopToolbar(!settings_->showDesktopToolbar());
  if (global_) global_->updateDeskToolBar();
}
void MainMenu::handleActionExitFromApplication() {
  QTimer::singleShot(200, this, &MainMenu::handleTimerExitApp);
}

void MainMenu::showPreferencesDialog() {
  if (main_actions_) main_actions_->showPreferences();
}
void MainMenu::showPasswordDialogs() {
  if (main_actions_) main_actions_->switchInterfaceLock();
}
void MainMenu::showSwitchVirtualModeDialogs() {
  if (main_actions_) main_actions_->switchVirtualMode();
}
void MainMenu::showStartFullScanDialog() {
  if (main_actions_) main_actions_->startFullScan();
}
void MainMenu::showSaveFilesDialog() {
  if (main_actions_) main_actions_->saveFiles();
}
void MainMenu::showStatusAndUpdate() {
  if (main_actions_) main_actions_->updateDefinitions();
  if (global_) global_->showMainWindow(12, -1, -1);
}
void MainMenu::handleTimerExitApp() {
  if (app_) app_->quit();
}

// ---- the desktop toolbar ----

DeskToolBar::DeskToolBar(QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("DeskToolBar"));
  setAttribute(Qt::WA_AlwaysShowToolTips);
  setWindowTitle(productShortName() + QStringLiteral(" Desktop Toolbar"));
  state_label_ = new QLabel(this);
  state_label_->setObjectName(QStringLiteral("StateLabel"));
  state_label_->setGeometry(3, 3, 16, 16);
  state_label_->setPixmap(QPixmap(QLatin1String(kGreyShield)));
  QPixmap picture{QString::fromLatin1(kToolbarPicture)};
  if (!picture.isNull()) setMask(picture.mask());
  setStyleSheet(QStringLiteral(
      "QFrame#DeskToolBar { background-image:url(:/main/images/toolbox_bar.png); } "));
  setFixedSize(114, 22);
}

DeskToolBar::~DeskToolBar() {
  if (check_timer_) {
    check_timer_->stop();
    check_timer_->disconnect(this);
  }
  if (click_timer_) {
    click_timer_->stop();
    click_timer_->disconnect(this);
  }
  if (app_) {
    disconnect(qGuiApp, nullptr, this, nullptr);
    for (QScreen* s : QGuiApplication::screens()) s->disconnect(this);
  }
}

void DeskToolBar::init() {
  app_ = Application::instance();
  global_ = app_->globalAction();
  check_timer_ = new QTimer(this);
  click_timer_ = new QTimer(this);
  connect(check_timer_, &QTimer::timeout, this, &DeskToolBar::handleTimerCheck);
  connect(click_timer_, &QTimer::timeout, this, &DeskToolBar::handleTimerLeftClick);
  watchScreens();
  connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen*) {
    watchScreens();
    handleDesktopResized(-1);
  });
  check_timer_->start(3000);
}

// The desktop's resized and work-area signals, screen by screen.
void DeskToolBar::watchScreens() {
  for (QScreen* s : QGuiApplication::screens()) {
    s->disconnect(this);
    connect(s, &QScreen::geometryChanged, this, [this] { handleDesktopResized(-1); });
    connect(s, &QScreen::availableGeometryChanged, this,
            [this] { handleDesktopWorkAreaResized(-1); });
  }
}

bool DeskToolBar::isClickPending() const { return click_timer_ && click_timer_->isActive(); }

void DeskToolBar::moveToTopRight(const QRect& area) { move(area.right() - width() - 19, 10); }

namespace {
// The screen that holds the point, else the nearest one (as the desktop's
// screen number of a point answers).
int NearestScreen(const QPoint& p) {
  const QList<QScreen*> screens = QGuiApplication::screens();
  int best = -1;
  long long bestDistance = -1;
  for (int i = 0; i < screens.size(); ++i) {
    const QRect g = screens[i]->geometry();
    if (g.contains(p)) return i;
    const long long dx =
        p.x() < g.left() ? g.left() - p.x() : (p.x() > g.right() ? p.x() - g.right() : 0);
    const long long dy =
        p.y() < g.top() ? g.top() - p.y() : (p.y() > g.bottom() ? p.y() - g.bottom() : 0);
    const long long d = dx * dx + dy * dy;
    if (best < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}
QRect AvailableArea(int index) {
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (index >= 0 && index < screens.size()) return screens[index]->availableGeometry();
  QScreen* primary = QGuiApplication::primaryScreen();
  return primary ? primary->availableGeometry() : QRect();
}
}  // namespace

void DeskToolBar::applySettings() {
  Settings* settings = app_ ? app_->settings() : nullptr;
  if (!settings) return;
  int x = 0, y = 0, vx = 0, vy = 0;
  settings->toolbarPosition(x, y, vx, vy);
  auto store = [&] {
    x = frameGeometry().x();
    y = frameGeometry().y();
    vx = geometry().x();
    vy = geometry().y();
    settings->setToolbarPosition(x, y, vx, vy);
  };
  if (x == 0 && y == 0) {
    moveToTopRight(AvailableArea(-1));
    store();
  }
  int index = NearestScreen(QPoint(vx, vy));
  const QRect area = AvailableArea(index);
  if (!area.contains(QPoint(vx, vy)) || !area.contains(QPoint(vx + width(), vy + height()))) {
    moveToTopRight(area);
    store();
  }
  screen_ = index < 0 ? 0 : index;
  move(x, y);
  setOpacityPercent(settings->transparencyToolbar());
  if (settings->showDesktopToolbar()) {
    show();
    bringToTop();
  } else {
    hide();
  }
}

void DeskToolBar::setOpacityPercent(int percent) { setWindowOpacity(percent / 100.0); }

void DeskToolBar::setTrayState(const TrayState& state) {
  state_label_->setPixmap(QPixmap(state.iconPath));
  setToolTip(state.toolTip);
  bringToTop();
}

void DeskToolBar::bringToTop() {
  IUserNotificationState* n = userNotificationState();
  if (n && !n->acceptsNotifications()) return;
  if (isVisible()) raise();
  if (global_) global_->raiseTrayMenu();
}

void DeskToolBar::handleTimerCheck() {
  if (screen_ >= QGuiApplication::screens().size()) applySettings();
}

void DeskToolBar::handleDesktopResized(int) { applySettings(); }
void DeskToolBar::handleDesktopWorkAreaResized(int) { applySettings(); }

void DeskToolBar::storeClick() {
  shift_state_ = shiftKeyState();
  const QPoint p = QCursor::pos();
  cursor_x_ = p.x();
  cursor_y_ = p.y();
}

void DeskToolBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint offset = event->globalPosition().toPoint() - frameGeometry().topLeft();
  drag_x_ = offset.x();
  drag_y_ = offset.y();
  event->accept();
  dragging_ = true;
  if (!menu_open_) {
    storeClick();
    if (global_) global_->setMenuSource(2);
    if (click_timer_) {
      click_timer_->stop();
      click_timer_->start(600);
    }
  }
}

void DeskToolBar::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || !dragging_) return;
  move(event->globalPosition().toPoint() - QPoint(drag_x_, drag_y_));
  event->accept();
  if (click_timer_) click_timer_->stop();
}

void DeskToolBar::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (dragging_) {
    event->accept();
    dragging_ = false;
  }
  if (app_ && app_->settings())
    app_->settings()->setToolbarPosition(frameGeometry().x(), frameGeometry().y(), geometry().x(),
                                         geometry().y());
}

void DeskToolBar::mouseDoubleClickEvent(QMouseEvent*) {
  if (click_timer_) click_timer_->stop();
  if (global_) global_->showMainWindow(16, 0, 0);
}

void DeskToolBar::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  storeClick();
  if (global_) global_->setMenuSource(0);
  openMenu();
}

void DeskToolBar::handleTimerLeftClick() {
  if (click_timer_) click_timer_->stop();
  if (global_ && global_->menuSource() == 2) openMenu();
}

void DeskToolBar::openMenu() {
  TrayMenuRequest r;
  r.mode = 1;
  r.shiftHeld = (shift_state_ & 0x8000) != 0;
  r.x = cursor_x_;
  r.y = cursor_y_;
  shift_state_ = 0;
  cursor_x_ = cursor_y_ = 0;
  menu_open_ = true;
  if (global_) global_->showTrayMenu(r);
}

}  // namespace gui
