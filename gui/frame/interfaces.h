// The interfaces through which the frame reaches the windows and services
// of the other parts of the interface. Each pointer the frame holds may be
// null until the part that implements it plugs it in; callers skip null
// ones.
#pragma once
#include <QString>

namespace gui {

// A command passed between instances (codes 1 to 9; 0 for any other text).
class IActivate {
 public:
  virtual void activate(int code) = 0;
  virtual ~IActivate() = default;
};

// F1 and F11.
class IActivateHelp {
 public:
  virtual void showHelp() = 0;
  virtual void toggleFullScreen() = 0;
  virtual ~IActivateHelp() = default;
};

// The session and system notices the application-wide actions handle.
class ISystemNotices {
 public:
  virtual void onSettingChange() = 0;
  virtual void onSessionLock() = 0;
  virtual void onConsoleConnect(unsigned sessionId) = 0;
  virtual void onVolumeArrival(const QString& letter) = 0;
  virtual void onVolumeRemoval(const QString& letter) = 0;
  virtual ~ISystemNotices() = default;
};

// The main window actions' say on the end of the session.
class IEndSession {
 public:
  // False refuses the end of the session.
  virtual bool queryEndSession() = 0;
  virtual ~IEndSession() = default;
};

}  // namespace gui
