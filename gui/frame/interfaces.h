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

// The owner of a long operation that the progress window follows.
class IProgressLastAction {
 public:
  // failed with the translated error text, else an empty text.
  virtual void lastActionFinished(bool failed, const char16_t* text) = 0;
  virtual void cancelLastAction() = 0;
  virtual ~IProgressLastAction() = default;
};

// Who hears a warning dialog's check box and links.
class IWarningDialogAction {
 public:
  virtual void dontShowChanged(int dialogId, bool checked) = 0;
  virtual void linkActivated(int dialogId, const QString& link) = 0;
  virtual ~IWarningDialogAction() = default;
};

// Links inside tool tips.
class ILinkHandler {
 public:
  virtual void handleLink(const QString& link) = 0;
  virtual ~ILinkHandler() = default;
};

// The running state of the quick scan and of the full restore wizard.
class IState {
 public:
  virtual void quickScanState(int running) = 0;
  virtual void fullRestoreState(int running) = 0;
  virtual ~IState() = default;
};

}  // namespace gui
