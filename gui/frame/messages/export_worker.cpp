#include "gui/frame/messages/export_worker.h"

#include <QMutexLocker>
#include <QSaveFile>
#include <QTextStream>
#include <QXmlStreamReader>
#include <algorithm>

#include "gui/frame/hostapi_mediator.h"

namespace gui {

ExportMessageWorker::ExportMessageWorker(QObject* parent) : QThread(parent) {
  qRegisterMetaType<gui::ExportState>("gui::ExportState");
}

ExportMessageWorker::~ExportMessageWorker() {
  {
    QMutexLocker lock(&stop_mutex_);
    stop_ = true;
    cancel_ = false;
    ending_ = true;
  }
  {
    QMutexLocker lock(&queue_mutex_);
    wake_.wakeAll();
  }
  wait();
}

void ExportMessageWorker::start(const QString& fileName, const t_vec_messids& ids) {
  if (ids.empty()) return;
  bool exiting = false;
  {
    QMutexLocker lock(&queue_mutex_);
    pending_file_ = fileName;
    pending_ids_.insert(pending_ids_.begin(), ids.begin(), ids.end());
    exiting = exiting_;
    wake_.wakeAll();
  }
  // A thread past its last look at the queue ends first.
  if (exiting) wait();
  if (!isRunning()) QThread::start(QThread::LowPriority);
}

void ExportMessageWorker::cancel() {
  QMutexLocker lock(&stop_mutex_);
  stop_ = true;
  cancel_ = true;
}

bool ExportMessageWorker::isStopped() {
  QMutexLocker lock(&stop_mutex_);
  bool stopped = stop_;
  if (cancel_) stop_ = cancel_ = false;
  return stopped;
}

void ExportMessageWorker::run() {
  {
    // A connection that failed before is tried again: a start that came
    // after it begins clean.
    QMutexLocker lock(&stop_mutex_);
    if (ending_) return;
    if (!cancel_) stop_ = false;
  }
  {
    QMutexLocker lock(&queue_mutex_);
    exiting_ = false;
  }
  HostApiMediator mediator(false);
  host_ = &mediator;
  if (!mediator.isConnected()) {
    QMutexLocker lock(&stop_mutex_);
    stop_ = true;
  }
  for (;;) {
    if (isStopped()) break;
    t_vec_messids ids;
    QString file;
    {
      QMutexLocker lock(&queue_mutex_);
      ids.swap(pending_ids_);
      file.swap(pending_file_);
    }
    if (!ids.empty() && !file.isEmpty()) exportMessages(file, ids);
    if (isStopped()) break;
    QMutexLocker lock(&queue_mutex_);
    if (pending_ids_.empty()) wake_.wait(&queue_mutex_, 1000);
  }
  host_ = nullptr;
  // An export the lost connection left unwritten ends as failed, so that
  // its progress window does not wait for it.
  QMutexLocker lock(&queue_mutex_);
  exiting_ = true;
  if (!pending_ids_.empty()) {
    ExportState s;
    s.total = static_cast<int32_t>(pending_ids_.size());
    s.failed = s.finished = true;
    pending_ids_.clear();
    pending_file_.clear();
    emit changeState(s);
  }
}

QString ExportMessageWorker::contentText(const QString& content) {
  QXmlStreamReader reader(QStringLiteral("<c>") + content + QStringLiteral("</c>"));
  while (!reader.atEnd()) reader.readNext();
  if (!reader.hasError()) return content;
  QString text = content;
  text.replace(QStringLiteral("]]>"), QStringLiteral("]]]]><![CDATA[>"));
  return QStringLiteral("<![CDATA[") + text + QStringLiteral("]]>");
}

void ExportMessageWorker::exportMessages(const QString& fileName, const t_vec_messids& ids) {
  ExportState s;
  s.total = static_cast<int32_t>(ids.size());
  QSaveFile file(fileName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    s.failed = s.finished = true;
    emit changeState(s);
    return;
  }
  QTextStream out(&file);
  out.setEncoding(QStringConverter::Utf16LE);
  out.setGenerateByteOrderMark(true);
  out << "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      << "<Messages version=\"2\">\n";
  for (int64_t id : ids) {
    ++s.done;
    s.currentId = id;
    emit changeState(s);
    MessageRecord r = host_->getMessageDetails(id);
    if (!r.valid && !host_->isConnected()) {
      s.lost = true;
      break;
    }
    if (r.valid && r.userStatus != -1) {
      out << QStringLiteral("    <Security id=\"%1\" utc=\"%2\">\n").arg(id).arg(r.arrival)
          << contentText(QString::fromStdU16String(r.content)) << "\n    </Security>\n";
    }
    if (s.done % 10 == 0 && isStopped()) break;
  }
  out << "</Messages>\n";
  out.flush();
  bool written = out.status() == QTextStream::Ok && file.commit();
  s.done = s.total;
  s.failed = !written || s.lost;
  s.finished = true;
  emit changeState(s);
}

}  // namespace gui
