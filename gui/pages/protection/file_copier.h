// The file copier of the browse dialog: copy requests queued on the user
// interface thread, copied one after the other on a worker thread, reported
// back through queued signals. On every problem the worker stops and waits
// on a condition until one of the answer slots is called.
//
// Paths are Windows-form and go through the file API. A destination is
// written under a temporary name beside it and renamed into place at the
// end, so a cancelled or failed copy leaves an existing destination whole.
//
// Order of signals in a run: stateChanged(Busy) while currentState() still
// answers Idle; per request started, dataTransferProgress..., finished; a
// problem gives error(stopped true) and stateChanged(WaitingForInteraction).
// At the end stateChanged(Idle) and done(error); a cancel of everything
// gives canceled, stateChanged(Idle) and done(false). The copier is used
// from the thread that created it only.
#pragma once
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

class QtCopyThread;

class QtFileCopier : public QObject {
  Q_OBJECT
  Q_PROPERTY(int progressInterval READ progressInterval WRITE setProgressInterval)
  Q_PROPERTY(bool autoReset READ autoReset WRITE setAutoReset)
 public:
  enum State { Idle = 0, Busy = 1, WaitingForInteraction = 2 };
  Q_ENUM(State)
  enum Error {
    NoError = 0,
    SourceNotExists = 1,
    DestinationExists = 2,
    SourceDirectoryOmitted = 3,
    SourceFileOmitted = 4,
    PathToDestinationNotExists = 5,
    CannotCreateDestinationDirectory = 6,
    CannotOpenSourceFile = 7,
    CannotOpenDestinationFile = 8,
    CannotRemoveDestinationFile = 9,
    CannotCreateSymLink = 10,
    CannotReadSourceFile = 11,
    CannotWriteDestinationFile = 12,
    CannotRemoveSource = 13,
    Canceled = 14,
  };
  Q_ENUM(Error)
  enum CopyFlag { NonInteractive = 0x01, Force = 0x02, MakeLinks = 0x04, FollowLinks = 0x08 };

  explicit QtFileCopier(QObject* parent = nullptr);
  ~QtFileCopier() override;
  QtFileCopier(const QtFileCopier&) = delete;
  QtFileCopier& operator=(const QtFileCopier&) = delete;

  // Idle and an existing destination folder: one request per source that
  // is no folder, copied into the folder under its own name; the new ids.
  // Otherwise nothing is queued and the list is empty.
  QList<int> copyFileList(const QStringList& sourcePaths, const QString& destinationFolder,
                          int flags);

  State currentState() const { return state_; }
  QString sourcePath(int id) const;
  QString destinationPath(int id) const;
  bool isDirectoryRequest(int id) const;
  QList<int> childRequestIds(int id) const;
  QList<int> pendingRequestIds() const;
  int currentRequestId() const { return current_; }

  int progressInterval() const;
  void setProgressInterval(int ms);
  bool autoReset() const { return auto_reset_; }
  void setAutoReset(bool on) { auto_reset_ = on; }

  // The size of a file (0 for a folder or a missing file), through the file API.
  static qint64 fileSize(const QString& path);
  static bool isFolder(const QString& path);

 public slots:
  void cancelAll();
  void cancel(int id);
  void skip();
  void skipAll();
  void retry();
  void overwrite();
  void overwriteAll();
  void reset();
  void resetSkip();
  void resetOverwrite();

 signals:
  void started(int id);
  void dataTransferProgress(int id, qint64 progress);
  void finished(int id, bool error);
  void error(int id, QtFileCopier::Error error, bool stopped);
  void stateChanged(QtFileCopier::State state);
  void done(bool error);
  void canceled();

 private:
  friend class QtCopyThread;
  struct Request {
    QString source, destination;
    bool finished = false;
  };
  void answer(int what);
  void setState(State s);
  // From the worker, on this thread.
  void onStarted(int id);
  void onError(int id, Error e, bool stopped);
  void onFinished(int id, bool error);
  void onRunEnded(bool canceled, bool error);

  QtCopyThread* thread_;
  State state_ = Idle;
  bool auto_reset_ = true;
  int next_id_ = 0;
  int current_ = -1;
  std::map<int, Request> requests_;
};

Q_DECLARE_METATYPE(QtFileCopier::State)
Q_DECLARE_METATYPE(QtFileCopier::Error)

// The copier's worker: the queue, the answers and the choices that last
// for the run, all under one lock.
class QtCopyThread {
 public:
  enum Answer { None, Retry, Skip, SkipAll, Overwrite, OverwriteAll };
  explicit QtCopyThread(QtFileCopier* owner);
  ~QtCopyThread();  // stops and joins

  struct Job {
    int id;
    std::u16string source, destination;
  };
  void queue(std::vector<Job> jobs);
  // True when the worker waited for an answer and takes this one.
  bool answer(Answer a);
  void cancelAll();
  void cancel(int id);
  void resetSkip();
  void resetOverwrite();
  int interval() const { return interval_ms_.load(); }
  void setInterval(int ms) { interval_ms_.store(ms); }

 private:
  void run();
  // One request to its end: error code, or NoError.
  QtFileCopier::Error copyOne(const Job& job, bool overwrite);
  bool cancelled(int id);  // lock held by the caller
  template <typename F>
  void post(F f);

  QtFileCopier* owner_;
  std::atomic<int> interval_ms_{200};
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool quit_ = false;
  bool cancel_all_ = false;
  std::set<int> cancelled_;
  bool waiting_ = false;
  Answer answer_ = None;
  std::set<int> skip_all_;  // errors skipped for the rest of the run
  bool overwrite_all_ = false;
  std::thread thread_;
};
