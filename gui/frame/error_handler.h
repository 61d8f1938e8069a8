// The single error reporter of the user interface: the first failure it
// shows ends the running mode; every later report is dropped.
#pragma once
#include <cstdint>
#include <string>

#include "platform/base/status.h"

namespace gui {

class PageContext;

class IErrorCallBack {
 public:
  virtual void onHResult(const HRESULT& hr) = 0;
  virtual void onError(int code) = 0;
  virtual void showError(const char16_t* text) = 0;
  virtual ~IErrorCallBack() = default;
};

class ErrorHandler : public IErrorCallBack {
 public:
  explicit ErrorHandler(PageContext* app) : app_(app) {}
  // Only Win32 failures (facility 7) are shown.
  void onHResult(const HRESULT& hr) override;
  void onError(int code) override;
  // A critical box, then the current event loop ends.
  void showError(const char16_t* text) override;
  bool isErrorReported() const { return reported_; }

 private:
  PageContext* app_;  // not owned
  bool reported_ = false;
};

}  // namespace gui
