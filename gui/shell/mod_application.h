// The Qt application object of every mode, the F1/F11 key filter and the
// accessible text of labels.
//
// Session and system notices arrive in the Windows message forms the
// actions expect, through one seam: the native event filter of type
// kNoticeEventType, fed by Qt's session manager (end of session), the
// drive table (volume arrival and removal), the machine's device-change
// broadcast (a service's new drive, at once) and logind over the system bus
// (suspend, session lock) where one exists. Tests feed it directly with
// QAbstractEventDispatcher::filterNativeEvent.
#pragma once
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QFileSystemWatcher>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <set>

#include "gui/frame/interfaces.h"
#include "platform/win/paths/device_notice.h"

class QSessionManager;

namespace gui {

class Application;

inline constexpr char kNoticeEventType[] = "vyk_notice";

enum : unsigned {
  WM_QUERYENDSESSION = 17,
  WM_SETTINGCHANGE = 26,
  WM_COPYDATA = 74,
  WM_POWERBROADCAST = 536,
  WM_DEVICECHANGE = 537,
  WM_WTSSESSION_CHANGE = 689,
  PBT_APMSUSPEND = 4,
  DBT_DEVICEARRIVAL = 0x8000,
  DBT_DEVICEREMOVECOMPLETE = 0x8004,
  DBT_DEVTYP_VOLUME = 2,
  WTS_CONSOLE_CONNECT = 1,
  WTS_SESSION_LOCK = 7,
};

// One notice. For WM_DEVICECHANGE, deviceType and unitMask are the
// volume broadcast's fields.
struct NativeNotice {
  unsigned message = 0;
  uintptr_t wParam = 0;
  unsigned deviceType = 0;
  unsigned unitMask = 0;
};

// Sends a notice through the seam; true when handled, *result its answer.
bool postNativeNotice(const NativeNotice& notice, qintptr* result);

class QModApplication : public QApplication, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  QModApplication(int& argc, char** argv);
  ~QModApplication() override;

  // 1: save the settings file on quit; set before every mode's loop.
  void setMode(int mode);
  int mode() const { return mode_; }
  bool endOfSession() const { return end_of_session_ != 0; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 protected:
  bool event(QEvent* e) override;
  void timerEvent(QTimerEvent* e) override;

 private slots:
  void handleAboutToQuit();
  void handleCommitData(QSessionManager& manager);
  void pollDrives();
  void readDeviceNotices();
  void onPrepareForSleep(bool start);
  void onSessionLock();

 private:
  bool handleNotice(const NativeNotice& n, qintptr* result);
  void watchLogind();
  void watchNoticeFolder();

  int activation_timer_ = 0;
  bool quit_saved_ = false;
  bool session_saved_ = false;
  int mode_ = 2;
  int end_of_session_ = 0;
  Application* app_ = nullptr;
  QTimer drive_timer_;
  std::set<char16_t> drives_;
  QFileSystemWatcher notice_watcher_;
  vyk::win::DeviceNoticeReader device_notices_;
};

class KeyReleaseEater : public QObject {
  Q_OBJECT
 public:
  KeyReleaseEater() = default;
  void setTarget(IActivateHelp* target) { target_ = target; }
  IActivateHelp* target() const { return target_; }
  void setEnabled(bool on) { enabled_ = on; }
  bool isEnabled() const { return enabled_; }
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  IActivateHelp* target_ = nullptr;  // not owned
  bool enabled_ = true;
};

void installLabelAccessibility();
void removeLabelAccessibility();

}  // namespace gui
