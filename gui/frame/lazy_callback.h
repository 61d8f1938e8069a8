// Timer-driven call deferrers of the user interface thread: the merging
// handler makes the first call of a burst at once and one trailing call
// after it; the postponing handler calls once after a quiet interval.
#pragma once
#include <QObject>
#include <QTimer>

namespace gui {

class BaseLazyCallBackHandler : public QObject {
  Q_OBJECT
 public:
  explicit BaseLazyCallBackHandler(QObject* parent = nullptr);
  ~BaseLazyCallBackHandler() override;
  void setInterval(int ms) { interval_ = ms; }
  int interval() const { return interval_; }
  void request();

 protected:
  virtual void call() = 0;

 private slots:
  void handleTimer();

 private:
  QTimer timer_;
  int interval_ = 0;
  bool idle_ = true;
  bool pending_ = false;
};

class BasePostponeHandler : public QObject {
  Q_OBJECT
 public:
  explicit BasePostponeHandler(QObject* parent = nullptr);
  ~BasePostponeHandler() override;
  void setInterval(int ms) { interval_ = ms; }
  void request();

 protected:
  virtual void call() = 0;

 private slots:
  void handleTimer();

 private:
  QTimer timer_;
  int interval_ = 0;
};

// The owner is the handler's parent and must outlive it.
template <class Owner>
class LazyCallBackHandler : public BaseLazyCallBackHandler {
 public:
  LazyCallBackHandler(Owner* owner, void (Owner::*fn)(), int ms)
      : BaseLazyCallBackHandler(owner), owner_(owner), fn_(fn) {
    setInterval(ms);
  }

 protected:
  void call() override { (owner_->*fn_)(); }

 private:
  Owner* owner_;
  void (Owner::*fn_)();
};

template <class Owner>
class PostponeHandler : public BasePostponeHandler {
 public:
  PostponeHandler(Owner* owner, void (Owner::*fn)(), int ms)
      : BasePostponeHandler(owner), owner_(owner), fn_(fn) {
    setInterval(ms);
  }

 protected:
  void call() override { (owner_->*fn_)(); }

 private:
  Owner* owner_;
  void (Owner::*fn_)();
};

}  // namespace gui
