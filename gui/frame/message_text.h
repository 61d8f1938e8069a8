// The short-lived object the message model builds a message's long text
// with: the application object and a translator of the service's English
// texts, which it owns.
#pragma once
#include <QObject>
#include <QString>

#include "gui/frame/service_records.h"

class QCoreApplication;

// Translates the service's English message texts: a known text at the
// start of a text becomes its translation in the context
// "ServiceMessage", and "%1" becomes the product family word.
class ServiceMessage : public QObject {
  Q_OBJECT
 public:
  ServiceMessage() = default;
  QString translateMessage(const QString& text) const;
  // The English text of a service text id; empty when the table lacks it.
  static QString knownText(int serviceTextId);
};

class MessageTextBuilder {
 public:
  MessageTextBuilder() = default;
  ~MessageTextBuilder();
  MessageTextBuilder(const MessageTextBuilder&) = delete;
  MessageTextBuilder& operator=(const MessageTextBuilder&) = delete;

  void init();
  // The text is built only while both are set.
  bool canBuild() const { return application_ && translator_; }
  QCoreApplication* application() const { return application_; }
  ServiceMessage* translator() const { return translator_; }
  bool restoreAnalysis() const { return restore_analysis_; }
  void setRestoreAnalysis(bool on) { restore_analysis_ = on; }

  // A detection as an HTML table of facts; empty for any other kind, and
  // while the builder cannot build. Values taken from the content are
  // escaped, so a file name shows as it is and never becomes markup.
  QString detailHtml(const gui::MessageRecord& record) const;

 private:
  QString scanDescription(const gui::ScanDescriptor& d) const;
  QString quarantineStatus(const gui::MessageDetails& d) const;
  QString restoreAnalysisValue(const gui::MessageDetails& d) const;
  QString restoreStatus(const gui::MessageDetails& d) const;
  QString referencedFrom(const gui::MessageDetails& d) const;

  QCoreApplication* application_ = nullptr;
  ServiceMessage* translator_ = nullptr;
  bool restore_analysis_ = true;
};

// The long text of a security message: the builder's detail document.
QString securityMessageDetailHtml(const gui::MessageRecord& record, MessageTextBuilder& builder);
// The same with a builder of its own.
QString securityMessageDetailHtml(const gui::MessageRecord& record);
