// The short-lived object the message model builds a message's long text
// with: the application object and a translator of the service's English
// texts, which it owns.
#pragma once
#include <QObject>
#include <QString>

class QCoreApplication;

// Translates the service's English message texts. The messages windows
// bring the table of known texts; until then a text passes unchanged.
class ServiceMessage : public QObject {
  Q_OBJECT
 public:
  ServiceMessage() = default;
  QString translateMessage(const QString& text) const;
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

 private:
  QCoreApplication* application_ = nullptr;
  ServiceMessage* translator_ = nullptr;
  bool restore_analysis_ = true;
};
