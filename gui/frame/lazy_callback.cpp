#include "gui/frame/lazy_callback.h"

namespace gui {

BaseLazyCallBackHandler::BaseLazyCallBackHandler(QObject* parent) : QObject(parent) {
  // Coarse timers may fire 5 % early; the intervals are the contract.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &BaseLazyCallBackHandler::handleTimer);
}

BaseLazyCallBackHandler::~BaseLazyCallBackHandler() {
  timer_.stop();
  timer_.disconnect();
}

void BaseLazyCallBackHandler::request() {
  if (idle_) {
    idle_ = false;
    timer_.start(interval_);
    call();
    return;
  }
  timer_.stop();
  timer_.start(interval_);
  pending_ = true;
}

void BaseLazyCallBackHandler::handleTimer() {
  timer_.stop();
  idle_ = true;
  if (pending_) {
    pending_ = false;
    call();
    idle_ = false;
    timer_.start(interval_);
  }
}

BasePostponeHandler::BasePostponeHandler(QObject* parent) : QObject(parent) {
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &BasePostponeHandler::handleTimer);
}

BasePostponeHandler::~BasePostponeHandler() {
  timer_.stop();
  timer_.disconnect();
}

void BasePostponeHandler::request() {
  timer_.stop();
  timer_.start(interval_);
}

void BasePostponeHandler::handleTimer() {
  timer_.stop();
  call();
}

}  // namespace gui
