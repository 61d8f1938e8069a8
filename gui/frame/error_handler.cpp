#include "gui/frame/error_handler.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include "gui/frame/globals.h"
#include "gui/frame/helpers.h"
#include "gui/frame/page_context.h"

namespace gui {

void ErrorHandler::onHResult(const HRESULT& hr) {
  if (reported_) return;
  if (((static_cast<uint32_t>(hr) >> 16) & 0x1FFF) != 7) return;
  std::u16string text = hresultText(hr);
  showError(text.c_str());
}

void ErrorHandler::onError(int code) {
  if (reported_) return;
  std::u16string text = systemErrorText(code);
  showError(text.c_str());
}

void ErrorHandler::showError(const char16_t* text) {
  if (reported_) return;
  // Set first: the box's own loop may deliver further failures.
  reported_ = true;
  QMessageBox box(QMessageBox::Critical, productName(), QString::fromUtf16(text ? text : u""),
                  QMessageBox::Ok);
  box.button(QMessageBox::Ok)->setText(QCoreApplication::translate("gui::Application", "Ok"));
  adjustMessageBoxText(&box);
  execModal(&box);
  if (app_) app_->quit();
}

}  // namespace gui
