#include "gui/frame/message_text.h"

#include "gui/frame/application.h"

QString ServiceMessage::translateMessage(const QString& text) const { return text; }

MessageTextBuilder::~MessageTextBuilder() { delete translator_; }

void MessageTextBuilder::init() {
  application_ = gui::Application::instance()->modApplication();
  delete translator_;
  translator_ = new ServiceMessage();
}
