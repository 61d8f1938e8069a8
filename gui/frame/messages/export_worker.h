// Writes chosen messages to an export file on a low-priority thread with
// its own service connection: each message is fetched again and its
// content written in a "Security" element, in the order given. The file
// is UTF-16 with a byte order mark and replaces the old one only when it
// is whole (also after a cancel, with what was written so far).
#pragma once
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <cstdint>

#include "gui/frame/messages/reader.h"  // t_vec_messids

namespace gui {

class HostApiMediator;

struct ExportState {
  int32_t done = 0;
  int32_t total = 0;
  int64_t currentId = -1;
  // The last state of an export: its file is written (or it failed).
  bool finished = false;
  // The file could not be written, or the service not reached; nothing
  // replaced the old file.
  bool failed = false;
  // The service stopped answering: the file holds what came before.
  bool lost = false;
};

class ExportMessageWorker : public QThread {
  Q_OBJECT
 public:
  explicit ExportMessageWorker(QObject* parent = nullptr);
  // Stops the thread and waits for it.
  ~ExportMessageWorker() override;

  // Nothing for an empty list; the ids go before those still pending.
  void start(const QString& fileName, const t_vec_messids& ids);
  // Ends the running export after at most ten more messages.
  void cancel();

  // The element text of one content: as it is when it is well-formed
  // inside an element, else a CDATA section.
  static QString contentText(const QString& content);

 signals:
  void changeState(const gui::ExportState& state);

 protected:
  void run() override;

 private:
  bool isStopped();
  void exportMessages(const QString& fileName, const t_vec_messids& ids);

  QMutex queue_mutex_;
  QMutex stop_mutex_;
  QWaitCondition wake_;
  HostApiMediator* host_ = nullptr;
  t_vec_messids pending_ids_;
  QString pending_file_;
  bool stop_ = false;
  bool cancel_ = false;
  bool ending_ = false;   // under the stop mutex: the destructor runs
  bool exiting_ = false;  // under the queue mutex: the thread takes no more
};

}  // namespace gui

Q_DECLARE_METATYPE(gui::ExportState)
