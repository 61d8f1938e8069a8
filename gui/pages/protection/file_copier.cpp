#include "gui/pages/protection/file_copier.h"

#include <QMetaObject>
#include <QRegularExpression>
#include <chrono>
#include <vector>

#include "platform/win/device/device.h"
#include "platform/win/files.h"

namespace {

std::u16string W(const QString& s) { return s.toStdU16String(); }

std::u16string ParentOf(const std::u16string& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// The parent of a root ("Q:") is the root itself.
bool IsFolder(const std::u16string& path) {
  std::u16string p = path;
  if (p.size() == 2 && p[1] == u':') p += u'\\';
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

constexpr DWORD kChunk = 1 << 20;

}  // namespace

// ---- the worker ----

QtCopyThread::QtCopyThread(QtFileCopier* owner) : owner_(owner), thread_([this] { run(); }) {}

QtCopyThread::~QtCopyThread() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

template <typename F>
void QtCopyThread::post(F f) {
  QMetaObject::invokeMethod(owner_, std::move(f), Qt::QueuedConnection);
}

void QtCopyThread::queue(std::vector<Job> jobs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A new run: nothing of the last one's cancel is left over.
    cancel_all_ = false;
    cancelled_.clear();
    for (Job& j : jobs) jobs_.push_back(std::move(j));
  }
  cv_.notify_all();
}

bool QtCopyThread::answer(Answer a) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!waiting_ || answer_ != None) return false;
    answer_ = a;
  }
  cv_.notify_all();
  return true;
}

void QtCopyThread::cancelAll() {
  std::lock_guard<std::mutex> g(mu_);
  cancel_all_ = true;
}

void QtCopyThread::cancel(int id) {
  std::lock_guard<std::mutex> g(mu_);
  cancelled_.insert(id);
}

void QtCopyThread::resetSkip() {
  std::lock_guard<std::mutex> g(mu_);
  skip_all_.clear();
}

void QtCopyThread::resetOverwrite() {
  std::lock_guard<std::mutex> g(mu_);
  overwrite_all_ = false;
}

bool QtCopyThread::cancelled(int id) { return quit_ || cancel_all_ || cancelled_.count(id); }

void QtCopyThread::run() {
  using E = QtFileCopier::Error;
  QtFileCopier* o = owner_;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || !jobs_.empty(); });
    if (quit_) return;
    bool canceled = false, run_error = false;
    while (!jobs_.empty()) {
      if (quit_) return;
      if (cancel_all_) {
        canceled = true;
        break;
      }
      Job job = jobs_.front();
      jobs_.pop_front();
      const int id = job.id;
      if (cancelled_.count(id)) {
        run_error = true;
        post([o, id] {
          o->onError(id, QtFileCopier::Canceled, false);
          o->onFinished(id, true);
        });
        continue;
      }
      post([o, id] { o->onStarted(id); });
      bool overwrite = overwrite_all_;
      for (;;) {
        lk.unlock();
        E e = copyOne(job, overwrite);
        lk.lock();
        if (quit_) return;
        if (cancel_all_) {
          canceled = true;
          break;
        }
        if (e == QtFileCopier::NoError) {
          post([o, id] { o->onFinished(id, false); });
          break;
        }
        if (e == QtFileCopier::Canceled || skip_all_.count(e)) {
          run_error = true;
          post([o, id, e] {
            o->onError(id, e, false);
            o->onFinished(id, true);
          });
          break;
        }
        post([o, id, e] { o->onError(id, e, true); });
        waiting_ = true;
        answer_ = None;
        cv_.wait(lk, [&] { return quit_ || answer_ != None; });
        waiting_ = false;
        const Answer a = std::exchange(answer_, None);
        if (quit_) return;
        if (cancel_all_) {
          canceled = true;
          break;
        }
        if (a == Skip || a == SkipAll) {
          if (a == SkipAll) skip_all_.insert(e);
          run_error = true;
          post([o, id] { o->onFinished(id, true); });
          break;
        }
        if (a == Overwrite) overwrite = true;
        if (a == OverwriteAll) overwrite = overwrite_all_ = true;
        // Retry and the overwrites try the request again from its start.
      }
      if (canceled) break;
    }
    if (canceled) jobs_.clear();
    post([o, canceled, run_error] { o->onRunEnded(canceled, run_error); });
  }
}

QtFileCopier::Error QtCopyThread::copyOne(const Job& job, bool overwrite) {
  const std::u16string& src = job.source;
  const std::u16string& dst = job.destination;
  DWORD a = GetFileAttributesW(src.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return QtFileCopier::SourceNotExists;
  if (a & FILE_ATTRIBUTE_DIRECTORY) return QtFileCopier::SourceDirectoryOmitted;
  if (!IsFolder(ParentOf(dst))) return QtFileCopier::PathToDestinationNotExists;
  DWORD d = GetFileAttributesW(dst.c_str());
  if (d != INVALID_FILE_ATTRIBUTES) {
    if (d & FILE_ATTRIBUTE_DIRECTORY) return QtFileCopier::CannotRemoveDestinationFile;
    if (!overwrite) return QtFileCopier::DestinationExists;
  }
  HANDLE in =
      CreateFileW(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return QtFileCopier::CannotOpenSourceFile;
  // Written aside and renamed at the end: the destination is the old file
  // or the whole new one, never a part.
  const std::u16string temp = dst + u".~vykcopy";
  HANDLE out = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    CloseHandle(in);
    return QtFileCopier::CannotOpenDestinationFile;
  }
  QtFileCopier::Error result = QtFileCopier::NoError;
  std::vector<char> buf(kChunk);
  qint64 total = 0;
  const int id = job.id;
  QtFileCopier* o = owner_;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (cancelled(id)) {
        result = QtFileCopier::Canceled;
        break;
      }
    }
    DWORD got = 0;
    if (!ReadFile(in, buf.data(), kChunk, &got, nullptr)) {
      result = QtFileCopier::CannotReadSourceFile;
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out, buf.data(), got, &put, nullptr) || put != got) {
      result = QtFileCopier::CannotWriteDestinationFile;
      break;
    }
    total += got;
    auto now = std::chrono::steady_clock::now();
    if (now - last >= std::chrono::milliseconds(interval())) {
      last = now;
      post([o, id, total] { emit o->dataTransferProgress(id, total); });
    }
  }
  if (result == QtFileCopier::NoError) {
    FILETIME written{};
    if (GetFileTime(in, nullptr, nullptr, &written)) SetFileTime(out, nullptr, nullptr, &written);
    if (!FlushFileBuffers(out)) result = QtFileCopier::CannotWriteDestinationFile;
  }
  CloseHandle(in);
  CloseHandle(out);
  if (result == QtFileCopier::NoError &&
      !MoveFileExW(temp.c_str(), dst.c_str(), overwrite ? MOVEFILE_REPLACE_EXISTING : 0)) {
    result = GetLastError() == ERROR_ALREADY_EXISTS ? QtFileCopier::DestinationExists
                                                    : QtFileCopier::CannotRemoveDestinationFile;
  }
  if (result != QtFileCopier::NoError) {
    DeleteFileW(temp.c_str());
    return result;
  }
  post([o, id, total] { emit o->dataTransferProgress(id, total); });
  return result;
}

// ---- the copier ----

QtFileCopier::QtFileCopier(QObject* parent) : QObject(parent), thread_(new QtCopyThread(this)) {
  qRegisterMetaType<QtFileCopier::State>("QtFileCopier::State");
  qRegisterMetaType<QtFileCopier::Error>("QtFileCopier::Error");
}

QtFileCopier::~QtFileCopier() { delete thread_; }

qint64 QtFileCopier::fileSize(const QString& path) {
  std::u16string p = W(path);
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size{};
  qint64 out = GetFileSizeEx(h, &size) ? static_cast<qint64>(size.QuadPart) : 0;
  CloseHandle(h);
  return out;
}

bool QtFileCopier::isFolder(const QString& path) { return IsFolder(W(path)); }

QList<int> QtFileCopier::copyFileList(const QStringList& sourcePaths,
                                      const QString& destinationFolder, int flags) {
  (void)flags;  // links are not made here; files are copied as they are
  QList<int> ids;
  if (state_ != Idle || !isFolder(destinationFolder)) return ids;
  QString folder = destinationFolder;
  while (folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/'))) folder.chop(1);
  std::vector<QtCopyThread::Job> jobs;
  for (const QString& source : sourcePaths) {
    if (isFolder(source)) continue;
    QString name = source.section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
    const int id = next_id_++;
    requests_[id] = Request{source, folder + QLatin1Char('\\') + name};
    jobs.push_back({id, W(source), W(requests_[id].destination)});
    ids << id;
  }
  if (ids.isEmpty()) return ids;
  setState(Busy);
  thread_->queue(std::move(jobs));
  return ids;
}

QString QtFileCopier::sourcePath(int id) const {
  auto it = requests_.find(id);
  return it == requests_.end() ? QString() : it->second.source;
}

QString QtFileCopier::destinationPath(int id) const {
  auto it = requests_.find(id);
  return it == requests_.end() ? QString() : it->second.destination;
}

// Folders are never queued as requests of their own.
bool QtFileCopier::isDirectoryRequest(int) const { return false; }
QList<int> QtFileCopier::childRequestIds(int) const { return {}; }

QList<int> QtFileCopier::pendingRequestIds() const {
  QList<int> out;
  for (const auto& [id, r] : requests_)
    if (!r.finished) out << id;
  return out;
}

int QtFileCopier::progressInterval() const { return thread_->interval(); }
void QtFileCopier::setProgressInterval(int ms) { thread_->setInterval(ms); }

void QtFileCopier::setState(State s) {
  // Receivers asking during the signal still get the old state.
  emit stateChanged(s);
  state_ = s;
}

void QtFileCopier::cancelAll() {
  if (state_ != Idle) thread_->cancelAll();
}
void QtFileCopier::cancel(int id) {
  if (state_ != Idle) thread_->cancel(id);
}

void QtFileCopier::answer(int what) {
  if (state_ != WaitingForInteraction) return;
  if (thread_->answer(static_cast<QtCopyThread::Answer>(what))) setState(Busy);
}
void QtFileCopier::skip() { answer(QtCopyThread::Skip); }
void QtFileCopier::skipAll() { answer(QtCopyThread::SkipAll); }
void QtFileCopier::retry() { answer(QtCopyThread::Retry); }
void QtFileCopier::overwrite() { answer(QtCopyThread::Overwrite); }
void QtFileCopier::overwriteAll() { answer(QtCopyThread::OverwriteAll); }
void QtFileCopier::reset() {
  resetSkip();
  resetOverwrite();
}
void QtFileCopier::resetSkip() { thread_->resetSkip(); }
void QtFileCopier::resetOverwrite() { thread_->resetOverwrite(); }

void QtFileCopier::onStarted(int id) {
  current_ = id;
  emit started(id);
}

void QtFileCopier::onError(int id, Error e, bool stopped) {
  emit error(id, e, stopped);
  if (stopped) setState(WaitingForInteraction);
}

void QtFileCopier::onFinished(int id, bool err) {
  auto it = requests_.find(id);
  if (it != requests_.end()) it->second.finished = true;
  if (current_ == id) current_ = -1;
  emit finished(id, err);
}

void QtFileCopier::onRunEnded(bool wasCanceled, bool err) {
  for (auto& [id, r] : requests_) r.finished = true;
  current_ = -1;
  if (auto_reset_) reset();
  if (wasCanceled) emit canceled();
  setState(Idle);
  emit done(wasCanceled ? false : err);
}
