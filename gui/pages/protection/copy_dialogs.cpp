#include "gui/pages/protection/copy_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace {

QString T(const char* context, const char* text) {
  return QCoreApplication::translate(context, text);
}

QLineEdit* ReadOnlyEdit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QLatin1String(name));
  e->setReadOnly(true);
  return e;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  return l;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoDefault(false);
  return b;
}

QLabel* WarningIcon(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(QStringLiteral("iconLabel"));
  int size = parent->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, parent);
  l->setPixmap(parent->style()
                   ->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, parent)
                   .pixmap(size, size));
  return l;
}

}  // namespace

QString formatCopySize(qint64 bytes) {
  const char* units[] = {"%1 kB", "%1 MB", "%1 GB"};
  if (bytes >= 1024) {
    double unit = 1024.0;
    for (const char* u : units) {
      double q = static_cast<double>(bytes) / unit;
      if (q < 1024.0) return T("QtOverwriteDialog", u).arg(q, 0, 'f', 1);
      unit *= 1024.0;
    }
  }
  return T("QtOverwriteDialog", "%1 B").arg(bytes);
}

// ---- QtOverwriteDialog ----

QtOverwriteDialog::QtOverwriteDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("QtOverwriteDialog"));
  resize(439, 125);
  setWindowTitle(T("QtOverwriteDialog", "Copy Warning"));
  auto* outer = new QVBoxLayout(this);
  auto* widget = new QWidget(this);
  widget->setObjectName(QStringLiteral("widget"));
  auto* hbox = new QHBoxLayout(widget);
  hbox->setObjectName(QStringLiteral("hboxLayout"));
  hbox->addWidget(WarningIcon(this));
  auto* grid = new QGridLayout();
  grid->setObjectName(QStringLiteral("gridLayout"));
  grid->addWidget(Label(widget, "label", T("QtOverwriteDialog", "Source")), 0, 0);
  sourceLineEdit = ReadOnlyEdit(widget, "sourceLineEdit");
  grid->addWidget(sourceLineEdit, 0, 1);
  sourceFileLabel = Label(widget, "sourceFileLabel", QStringLiteral("[sourceFile]"));
  grid->addWidget(sourceFileLabel, 0, 2);
  grid->addWidget(Label(widget, "label_3", T("QtOverwriteDialog", "Destination")), 1, 0);
  destLineEdit = ReadOnlyEdit(widget, "destLineEdit");
  grid->addWidget(destLineEdit, 1, 1);
  destinationFileLabel = Label(widget, "destinationFileLabel", QStringLiteral("[destinationFile]"));
  grid->addWidget(destinationFileLabel, 1, 2);
  hbox->addLayout(grid);
  outer->addWidget(widget);
  outer->addWidget(Label(this, "label_2", T("QtOverwriteDialog", "Destination already exists.")));
  auto* buttons = new QHBoxLayout();
  buttons->setObjectName(QStringLiteral("hboxLayout1"));
  buttons->addItem(new QSpacerItem(48, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
  struct {
    const char* name;
    const char* text;
    void (QtOverwriteDialog::*slot)();
  } rows[] = {{"skipButton", "Skip", &QtOverwriteDialog::skip},
              {"skipAllButton", "Skip All", &QtOverwriteDialog::skipAll},
              {"overwriteButton", "Overwrite", &QtOverwriteDialog::overwrite},
              {"overwriteAllButton", "Overwrite All", &QtOverwriteDialog::overwriteAll},
              {"cancelButton", "Cancel", &QtOverwriteDialog::cancel}};
  for (const auto& r : rows) {
    QPushButton* b = Button(this, r.name, T("QtOverwriteDialog", r.text));
    connect(b, &QPushButton::clicked, this, r.slot);
    buttons->addWidget(b);
  }
  buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  outer->addLayout(buttons);
}

int QtOverwriteDialog::execute(const QString& source, const QString& destination,
                               const QString& sourceFile, const QString& destFile) {
  sourceLineEdit->setText(source);
  destLineEdit->setText(destination);
  sourceFileLabel->setText(formatCopySize(QtFileCopier::fileSize(sourceFile)));
  destinationFileLabel->setText(formatCopySize(QtFileCopier::fileSize(destFile)));
  return exec();
}

// ---- QtOtherDialog ----

QtOtherDialog::QtOtherDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("QtOtherDialog"));
  resize(356, 123);
  setWindowTitle(T("QtOtherDialog", "File already exists"));
  auto* outer = new QVBoxLayout(this);
  outer->setObjectName(QStringLiteral("vboxLayout"));
  auto* grid = new QGridLayout();
  grid->setObjectName(QStringLiteral("GridLayout"));
  grid->addWidget(WarningIcon(this), 0, 0, 2, 1);
  grid->addWidget(Label(this, "SourceLabel", T("QtOtherDialog", "Source")), 0, 1);
  sourceLineEdit = ReadOnlyEdit(this, "sourceLineEdit");
  grid->addWidget(sourceLineEdit, 0, 2);
  grid->addWidget(Label(this, "DestinationLabel", T("QtOtherDialog", "Destination")), 1, 1);
  destLineEdit = ReadOnlyEdit(this, "destLineEdit");
  grid->addWidget(destLineEdit, 1, 2);
  outer->addLayout(grid);
  messageLabel =
      Label(this, "messageLabel", T("QtOtherDialog", "Destination file already exists."));
  outer->addWidget(messageLabel);
  auto* buttons = new QHBoxLayout();
  buttons->setObjectName(QStringLiteral("ButtonHBoxLayout"));
  buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  struct {
    const char* name;
    const char* text;
    void (QtOtherDialog::*slot)();
  } rows[] = {{"retryButton", "Retry", &QtOtherDialog::retry},
              {"skipButton", "Skip", &QtOtherDialog::skip},
              {"skipAllButton", "Skip All", &QtOtherDialog::skipAll},
              {"cancelButton", "Cancel", &QtOtherDialog::cancel}};
  for (const auto& r : rows) {
    QPushButton* b = Button(this, r.name, T("QtOtherDialog", r.text));
    connect(b, &QPushButton::clicked, this, r.slot);
    buttons->addWidget(b);
  }
  outer->addLayout(buttons);
}

int QtOtherDialog::execute(const QString& source, const QString& destination, const QString& title,
                           const QString& message) {
  sourceLineEdit->setText(source);
  destLineEdit->setText(destination);
  messageLabel->setText(message);
  setWindowTitle(title);
  return exec();
}

// ---- QtCopyDialog ----

QtCopyDialog::QtCopyDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  setObjectName(QStringLiteral("QtCopyDialog"));
  resize(428, 147);
  auto* vbox = new QVBoxLayout(this);
  vbox->setObjectName(QStringLiteral("vboxLayout"));
  vbox->setContentsMargins(8, 8, 8, 8);
  auto* grid = new QGridLayout();
  grid->setObjectName(QStringLiteral("gridLayout"));
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(Label(this, "sourceLabel", T("QtCopyDialog", "Source")), 0, 0);
  sourceLineEdit = ReadOnlyEdit(this, "sourceLineEdit");
  grid->addWidget(sourceLineEdit, 0, 1);
  grid->addWidget(Label(this, "destLabel", T("QtCopyDialog", "Destination")), 1, 0);
  destLineEdit = ReadOnlyEdit(this, "destLineEdit");
  grid->addWidget(destLineEdit, 1, 1);
  vbox->addLayout(grid);
  currentProgressBar = new QProgressBar(this);
  currentProgressBar->setObjectName(QStringLiteral("currentProgressBar"));
  currentProgressBar->setValue(24);
  vbox->addWidget(currentProgressBar);
  totalProgressBar = new QProgressBar(this);
  totalProgressBar->setObjectName(QStringLiteral("totalProgressBar"));
  totalProgressBar->setValue(24);
  vbox->addWidget(totalProgressBar);
  auto* grid1 = new QGridLayout();
  grid1->setObjectName(QStringLiteral("gridLayout1"));
  grid1->setContentsMargins(0, 0, 0, 0);
  completedLabel = Label(this, "completedLabel", T("QtCopyDialog", "10 MB of 100 MB completed"));
  grid1->addWidget(completedLabel, 0, 0);
  filesLabel = Label(this, "filesLabel", T("QtCopyDialog", "2 / 5 files"));
  filesLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid1->addWidget(filesLabel, 0, 1);
  remainingLabel = Label(this, "remainingLabel", T("QtCopyDialog", "5 MB/s (00:00:15 remaining)"));
  grid1->addWidget(remainingLabel, 1, 0);
  dirsLabel = Label(this, "dirsLabel", T("QtCopyDialog", "0 / 1 dirs"));
  dirsLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid1->addWidget(dirsLabel, 1, 1);
  vbox->addLayout(grid1);
  auto* hbox = new QHBoxLayout();
  hbox->setObjectName(QStringLiteral("hboxLayout"));
  hbox->setContentsMargins(0, 0, 0, 0);
  hbox->addItem(new QSpacerItem(221, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
  cancelButton = Button(this, "cancelButton", T("QtCopyDialog", "Cancel"));
  cancelButton->setEnabled(false);
  hbox->addWidget(cancelButton);
  closeButton = Button(this, "closeButton", T("QtCopyDialog", "Close"));
  hbox->addWidget(closeButton);
  vbox->addLayout(hbox);
  setWindowTitle(T("QtCopyDialog", "24% of 100MB (Copying...)"));
  connect(cancelButton, &QPushButton::clicked, this, &QtCopyDialog::reject);
  connect(closeButton, &QPushButton::clicked, this, &QtCopyDialog::reject);

  qRegisterMetaType<qint64>("qint64");
  show_timer_ = new QTimer(this);
  show_timer_->setSingleShot(true);
  show_timer_->setInterval(2000);
  connect(show_timer_, &QTimer::timeout, this, &QtCopyDialog::showDialog);
}

QtCopyDialog::~QtCopyDialog() { show_timer_->stop(); }

int QtCopyDialog::minimumDuration() const { return show_timer_->interval(); }
void QtCopyDialog::setMinimumDuration(int ms) { show_timer_->setInterval(ms); }

void QtCopyDialog::setFileCopier(QtFileCopier* copier) {
  if (copier == copier_) return;
  if (copier && copier->currentState() != QtFileCopier::Idle) return;
  if (copier_) disconnect(copier_, nullptr, this, nullptr);
  copier_ = copier;
  if (!copier_) return;
  connect(copier_, &QtFileCopier::error, this, &QtCopyDialog::error);
  connect(copier_, &QtFileCopier::stateChanged, this, &QtCopyDialog::stateChanged);
  connect(copier_, &QtFileCopier::started, this, &QtCopyDialog::started);
  connect(copier_, &QtFileCopier::done, this, &QtCopyDialog::done);
  connect(copier_, &QtFileCopier::dataTransferProgress, this, &QtCopyDialog::dataTransferProgress);
  connect(copier_, &QtFileCopier::finished, this, &QtCopyDialog::finished);
  connect(copier_, &QtFileCopier::canceled, this, &QtCopyDialog::canceled);
}

void QtCopyDialog::reject() {
  if (copier_ && copier_->currentState() != QtFileCopier::Idle) copier_->cancelAll();
  QDialog::reject();
}

QString QtCopyDialog::shown(const QString& path) const {
  return adapter_ ? adapter_->adaptFileName(path) : path;
}

void QtCopyDialog::queueShowProgress() { QTimer::singleShot(0, this, &QtCopyDialog::showProgress); }

void QtCopyDialog::collectRequests() {
  current_id_ = -1;
  finished_count_ = dir_count_ = finished_dir_count_ = 0;
  total_bytes_ = current_bytes_ = done_bytes_ = 0;
  current_elapsed_ = elapsed_ = 0;
  requests_.clear();
  for (int id : copier_->pendingRequestIds()) {
    RequestInfo info{copier_->sourcePath(id), copier_->destinationPath(id), 0};
    if (copier_->isDirectoryRequest(id))
      ++dir_count_;
    else
      info.size = QtFileCopier::fileSize(info.source);
    total_bytes_ += info.size;
    requests_.insert(id, info);
  }
}

void QtCopyDialog::stateChanged(QtFileCopier::State state) {
  if (!copier_) return;
  switch (state) {
    case QtFileCopier::Busy:
      if (copier_->currentState() == QtFileCopier::Idle) {
        collectRequests();
        showProgress();
        show_timer_->start();
      }
      clock_.restart();
      cancelButton->setEnabled(true);
      closeButton->setEnabled(false);
      break;
    case QtFileCopier::Idle:
      show_timer_->stop();
      showProgress();
      setWindowTitle(T("QtCopyDialog", "100% of %1 (Done)").arg(formatCopySize(total_bytes_)));
      cancelButton->setEnabled(false);
      closeButton->setEnabled(true);
      break;
    case QtFileCopier::WaitingForInteraction:
      show_timer_->stop();
      cancelButton->setEnabled(true);
      closeButton->setEnabled(false);
      break;
  }
}

void QtCopyDialog::started(int id) {
  clock_.restart();
  current_id_ = id;
  current_bytes_ = 0;
  current_elapsed_ = 0;
  if (requests_.contains(id)) {
    RequestInfo& info = requests_[id];
    qint64 size =
        copier_ && copier_->isDirectoryRequest(id) ? 0 : QtFileCopier::fileSize(info.source);
    if (size != info.size) {
      total_bytes_ += size - info.size;
      info.size = size;
    }
  }
  queueShowProgress();
}

void QtCopyDialog::dataTransferProgress(int, qint64 progress) {
  current_elapsed_ = static_cast<int>(clock_.elapsed());
  current_bytes_ = progress;
  queueShowProgress();
}

void QtCopyDialog::finished(int id, bool error) {
  ++finished_count_;
  const bool dir = copier_ && copier_->isDirectoryRequest(id);
  if (dir) ++finished_dir_count_;
  total_bytes_ -= requests_.value(id).size;
  if (error) {
    if (dir && copier_) {
      QList<int> children = copier_->childRequestIds(id);
      while (!children.isEmpty()) {
        int child = children.takeFirst();
        ++finished_count_;
        if (copier_->isDirectoryRequest(child)) {
          ++finished_dir_count_;
          children += copier_->childRequestIds(child);
        }
        total_bytes_ -= requests_.value(child).size;
      }
    }
  } else {
    elapsed_ += current_elapsed_;
    done_bytes_ += current_bytes_;
    total_bytes_ += current_bytes_;
  }
  int next = copier_ ? copier_->currentRequestId() : -1;
  current_id_ = next >= 0 ? next : id;
  current_elapsed_ = 0;
  current_bytes_ = 0;
  queueShowProgress();
}

void QtCopyDialog::canceled() {
  total_bytes_ = done_bytes_;
  finished_dir_count_ = dir_count_;
  showProgress();
}

void QtCopyDialog::done(bool) {
  if (auto_close_) accept();
}

void QtCopyDialog::showProgress() {
  filesLabel->setText(T("QtCopyDialog", "%1 / %2 files")
                          .arg(finished_count_ - finished_dir_count_)
                          .arg(requests_.size() - dir_count_));
  dirsLabel->setText(
      dir_count_ > 0 ? T("QtCopyDialog", "%1 / %2 dirs").arg(finished_dir_count_).arg(dir_count_)
                     : QString());
  const qint64 done = done_bytes_ + current_bytes_;
  const qint64 time = elapsed_ + current_elapsed_;
  completedLabel->setText(T("QtCopyDialog", "%1 of %2 completed")
                              .arg(formatCopySize(done), formatCopySize(total_bytes_)));
  const int percent =
      total_bytes_ <= 0
          ? 100
          : static_cast<int>(std::lround(static_cast<double>(done) * 100.0 / total_bytes_));
  totalProgressBar->setValue(percent);
  const bool busy = copier_ && copier_->currentState() != QtFileCopier::Idle;
  setWindowTitle(T("QtCopyDialog", "%1% of %2 (%3)")
                     .arg(percent)
                     .arg(formatCopySize(total_bytes_))
                     .arg(busy ? T("QtCopyDialog", "Copying...") : T("QtCopyDialog", "Done")));
  const QString rate = time == 0 ? formatCopySize(0) : formatCopySize(done * 1000 / time);
  QString remaining = QStringLiteral("00:00:00");
  if (done != 0) {
    qint64 ms =
        std::llround(static_cast<double>(time) * static_cast<double>(total_bytes_) / done - time);
    if (ms < 0) ms = 0;
    remaining = QStringLiteral("%1:%2:%3")
                    .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
                    .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
                    .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'));
  }
  remainingLabel->setText(T("QtCopyDialog", "%1/s ( %2 remaining )").arg(rate, remaining));
  if (current_id_ == -1) {
    currentProgressBar->setValue(0);
    sourceLineEdit->clear();
    destLineEdit->clear();
    return;
  }
  const RequestInfo info = requests_.value(current_id_);
  int current = 100;
  if (copier_ && copier_->currentRequestId() >= 0)
    current = info.size == 0 ? 0
                             : static_cast<int>(std::lround(static_cast<double>(current_bytes_) *
                                                            100.0 / info.size));
  currentProgressBar->setValue(current);
  sourceLineEdit->setText(shown(info.source));
  destLineEdit->setText(shown(info.destination));
}

void QtCopyDialog::showDialog() {
  show();
  raise();
}

QString QtCopyDialog::errorMessage(int code) {
  static const char* const kTexts[] = {nullptr,
                                       "Source doesn't exist.",
                                       nullptr,
                                       "Source file is a directory. Omitting source directory.",
                                       "Source directory is a file. Omitting source file.",
                                       "Path to destination does not exist.",
                                       "Cannot create destination directory.",
                                       "Cannot open source file. Please check permissions.",
                                       "Cannot open destination file. Please check permissions.",
                                       "Force: Cannot remove destination file.",
                                       "Cannot create symbolic link targeting to source.",
                                       "Cannot read source file.",
                                       "Cannot write destination file.",
                                       "Cannot remove source."};
  if (code >= 1 && code <= 13 && kTexts[code]) return T("QtCopyDialog", kTexts[code]);
  return T("QtCopyDialog", "Error code: %1").arg(code);
}

void QtCopyDialog::error(int id, QtFileCopier::Error error, bool stopped) {
  if (!stopped || !copier_) return;
  // Asked from the event loop: the copier turns to waiting for the answer
  // right after this signal.
  QTimer::singleShot(0, this, [this, id, error] { ask(id, error); });
}

void QtCopyDialog::ask(int id, QtFileCopier::Error error) {
  if (!copier_ || copier_->currentState() != QtFileCopier::WaitingForInteraction) return;
  showProgress();
  showDialog();
  const QString source = copier_->sourcePath(id), destination = copier_->destinationPath(id);
  if (error == QtFileCopier::DestinationExists) {
    QtOverwriteDialog dialog(this);
    switch (dialog.execute(shown(source), shown(destination), source, destination)) {
      case QtOverwriteDialog::Cancel:
        copier_->cancelAll();
        copier_->retry();
        break;
      case QtOverwriteDialog::Skip:
        copier_->skip();
        break;
      case QtOverwriteDialog::SkipAll:
        copier_->skipAll();
        break;
      case QtOverwriteDialog::Overwrite:
        copier_->overwrite();
        break;
      case QtOverwriteDialog::OverwriteAll:
        copier_->overwriteAll();
        break;
      default:
        copier_->retry();
        break;
    }
    return;
  }
  QtOtherDialog dialog(this);
  switch (dialog.execute(shown(source), shown(destination), T("QtCopyDialog", "Copy Warning"),
                         errorMessage(static_cast<int>(error)))) {
    case QtOtherDialog::Cancel:
      copier_->cancelAll();
      copier_->retry();
      break;
    case QtOtherDialog::Skip:
      copier_->skip();
      break;
    case QtOtherDialog::SkipAll:
      copier_->skipAll();
      break;
    default:
      copier_->retry();
      break;
  }
}
