// One feature read or written before any window exists, from inside the
// application's event loop: the postponed wizard's mark (write and read)
// and the interface password protection of the unlock modes.
#pragma once
#include <QObject>

#include "gui/frame/hostapi_mediator.h"

namespace gui {

class Application;

class CheckerPostpone : public QObject,
                        public ICallBackConfig,
                        public ICallBackMessage,
                        public ICallBackProgress {
 public:
  explicit CheckerPostpone(QObject* parent = nullptr);
  ~CheckerPostpone() override;

  // Mode 1: writes the mark; false.
  bool postpone(bool value);
  // Modes 2 and 3: the answer in *out; true when an error was reported
  // meanwhile.
  bool readPostponed(bool* out);
  bool readPasswordProtection(bool* out);

  void runOnce();

  // Events that come meanwhile are dropped.
  void configurationChanged() override {}
  void newMessagesAvailable() override {}
  void messagesUnavailable() override {}
  void progress(int, int, int, const char16_t*, int, const char16_t*) override {}

 private:
  bool run(int mode, bool* out);

  Application* app_;
  HostApiMediator* mediator_;
  bool value_ = false;
  int mode_ = 0;
};

}  // namespace gui
