#include "gui/frame/message_text.h"

#include <QCoreApplication>

QString ServiceMessage::translateMessage(const QString& text) const { return text; }

MessageTextBuilder::~MessageTextBuilder() { delete translator_; }

void MessageTextBuilder::init() {
  application_ = QCoreApplication::instance();
  delete translator_;
  translator_ = new ServiceMessage();
}
