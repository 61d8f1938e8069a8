// The dialogs that follow a file copier's run: the progress of the run
// (QtCopyDialog) and the two questions it asks when the copier stops on a
// problem, an existing destination (QtOverwriteDialog) and any other error
// (QtOtherDialog). Paths are shown through the owner's IAdaptFileName.
#pragma once
#include <QDialog>
#include <QElapsedTimer>
#include <QMap>
#include <QString>

#include "gui/pages/protection/file_copier.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

class IAdaptFileName {
 public:
  virtual QString adaptFileName(const QString& path) = 0;
  virtual ~IAdaptFileName() = default;
};

// "%1 B" below 1024, else kB, MB or GB with one decimal; from 1024 GB on
// the byte form again.
QString formatCopySize(qint64 bytes);

class QtOverwriteDialog : public QDialog {
  Q_OBJECT
 public:
  enum Result { Cancel = 0, Skip = 1, SkipAll = 2, Overwrite = 3, OverwriteAll = 4 };
  explicit QtOverwriteDialog(QWidget* parent = nullptr);
  // The texts as shown; the sizes of the files at sourceFile and destFile.
  int execute(const QString& source, const QString& destination, const QString& sourceFile,
              const QString& destFile);
  int execute(const QString& source, const QString& destination) {
    return execute(source, destination, source, destination);
  }

 public slots:
  void cancel() { done(Cancel); }
  void skip() { done(Skip); }
  void skipAll() { done(SkipAll); }
  void overwrite() { done(Overwrite); }
  void overwriteAll() { done(OverwriteAll); }

 private:
  QLineEdit* sourceLineEdit;
  QLineEdit* destLineEdit;
  QLabel* sourceFileLabel;
  QLabel* destinationFileLabel;
};

class QtOtherDialog : public QDialog {
  Q_OBJECT
 public:
  enum Result { Cancel = 0, Skip = 1, SkipAll = 2, Retry = 3 };
  explicit QtOtherDialog(QWidget* parent = nullptr);
  int execute(const QString& source, const QString& destination, const QString& title,
              const QString& message);

 public slots:
  void cancel() { done(Cancel); }
  void skip() { done(Skip); }
  void skipAll() { done(SkipAll); }
  void retry() { done(Retry); }

 private:
  QLineEdit* sourceLineEdit;
  QLineEdit* destLineEdit;
  QLabel* messageLabel;
};

class QtCopyDialog : public QDialog {
  Q_OBJECT
  Q_PROPERTY(int minimumDuration READ minimumDuration WRITE setMinimumDuration)
  Q_PROPERTY(bool autoClose READ autoClose WRITE setAutoClose)
 public:
  explicit QtCopyDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  ~QtCopyDialog() override;

  // Ignored for the copier already set and for one that is not idle.
  void setFileCopier(QtFileCopier* copier);
  QtFileCopier* fileCopier() const { return copier_; }
  int minimumDuration() const;
  void setMinimumDuration(int ms);
  bool autoClose() const { return auto_close_; }
  void setAutoClose(bool on) { auto_close_ = on; }
  void setFileNameAdapter(IAdaptFileName* adapter) { adapter_ = adapter; }
  // The message of an error code (context "QtCopyDialog").
  static QString errorMessage(int code);

 public slots:
  void reject() override;

 private slots:
  void error(int id, QtFileCopier::Error error, bool stopped);
  void stateChanged(QtFileCopier::State state);
  void done(bool error);
  void started(int id);
  void dataTransferProgress(int id, qint64 progress);
  void finished(int id, bool error);
  void canceled();
  void showProgress();
  void showDialog();

 private:
  struct RequestInfo {
    QString source, destination;
    qint64 size = 0;
  };
  void ask(int id, QtFileCopier::Error error);
  void collectRequests();
  void queueShowProgress();
  QString shown(const QString& path) const;

  // The form.
  QLineEdit* sourceLineEdit;
  QLineEdit* destLineEdit;
  QProgressBar* currentProgressBar;
  QProgressBar* totalProgressBar;
  QLabel* completedLabel;
  QLabel* filesLabel;
  QLabel* remainingLabel;
  QLabel* dirsLabel;
  QPushButton* cancelButton;
  QPushButton* closeButton;

  QtFileCopier* copier_ = nullptr;  // not owned
  bool auto_close_ = false;
  QTimer* show_timer_;
  QElapsedTimer clock_;
  QMap<int, RequestInfo> requests_;
  int finished_count_ = 0;
  qint64 total_bytes_ = 0;
  qint64 current_bytes_ = 0;
  qint64 done_bytes_ = 0;
  int current_elapsed_ = 0;
  int elapsed_ = 0;
  int dir_count_ = 0;
  int finished_dir_count_ = 0;
  int current_id_ = -1;
  IAdaptFileName* adapter_ = nullptr;  // not owned
};
