#include "gui/pages/protection/file_list_counter.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <deque>

#include "gui/frame/win_helpers.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/transactions.h"

namespace {

constexpr int kBelowNormalNice = 5;  // THREAD_PRIORITY_BELOW_NORMAL
// How often a missing background pause event is looked for again: the
// check runs before every entry, and a look-up per file would cost as much
// as the file's open.
constexpr auto kEventRetry = std::chrono::milliseconds(200);

std::u16string WithSlash(std::u16string p) {
  if (p.empty() || p.back() != u'\\') p += u'\\';
  return p;
}

std::u16string Folded(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = static_cast<char16_t>(std::towupper(c));
  return out;
}

bool SameStart(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  return Folded(std::u16string_view(a).substr(0, n)) == Folded(std::u16string_view(b).substr(0, n));
}

// The host form of a Windows path (a trailing "\" dropped first).
std::string HostOf(std::u16string path, DWORD* error) {
  if (path.size() > 3 && path.back() == u'\\') path.pop_back();
  return vyk::win::host_file_path(path, error);
}

int Win32Error(int e) { return static_cast<int>(vyk::win32_from_errno(e)); }

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::u16string NameAt(const std::vector<uint8_t>& data, size_t offset, size_t bytes) {
  std::u16string out;
  if (offset + bytes > data.size()) return out;
  for (size_t i = 0; i + 1 < bytes; i += 2)
    out += static_cast<char16_t>(data[offset + i] | (data[offset + i + 1] << 8));
  return out;
}

}  // namespace

struct FileListCounter::Matcher {
  QRegularExpression re;
};

// The first pass's status calls: the worker lists the folders in walking
// order (and makes every check) and hands the file names of each folder
// over in batches; a few helper threads ask for the sizes, and the worker
// takes them back in the order it handed them over, so the sizes stay in
// walking order for the second pass. A small batch, or one the helpers
// have not started while many wait, the worker does itself.
struct FileListCounter::StatPool {
  // A listed folder, closed by the last of the worker and its batches.
  struct Folder {
    DIR* dir = nullptr;
    uint64_t device = 0;
    std::atomic<int> refs{1};
  };
  struct Batch {
    Folder* folder = nullptr;
    std::string names;  // each followed by a NUL
    std::vector<uint64_t> inodes;
    std::vector<MeasuredSize> sizes;
    uint64_t bytes = 0;
    bool done = false;  // guarded by mu
  };
  static constexpr size_t kBatch = 128;      // names handed over at once
  static constexpr size_t kHandOver = 8;     // fewer the worker does itself
  static constexpr size_t kQueued = 8;       // more waiting: the worker helps

  explicit StatPool(const std::atomic<int>& nice) : nice_(nice) {
    unsigned cores = std::thread::hardware_concurrency();
    helpers_ = cores > 1 ? std::min(cores - 1, 3u) : 0u;
  }
  ~StatPool() {
    cancel();
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& h : threads_) h.join();
  }

  static void release(Folder* f) {
    if (f && f->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ::closedir(f->dir);
      delete f;
    }
  }

  // The worker enters a listed folder; returns the one it was in.
  Folder* enter(DIR* dir, uint64_t device) {
    flush();
    Folder* outer = folder_;
    folder_ = new Folder;
    folder_->dir = dir;
    folder_->device = device;
    return outer;
  }
  // The worker is done listing (a stopped walk drops the rest of its
  // batch): back to the outer folder.
  void leave(Folder* outer, bool stopped) {
    if (stopped && batch_) {
      release(batch_->folder);
      batch_.reset();
    }
    flush();
    release(folder_);
    folder_ = outer;
  }

  void add(ScanTarget& t, const char* name, uint64_t inode) {
    target_ = &t;
    if (!batch_) {
      batch_ = std::make_unique<Batch>();
      batch_->folder = folder_;
      folder_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    batch_->names.append(name, std::strlen(name) + 1);
    batch_->inodes.push_back(inode);
    if (batch_->inodes.size() >= kBatch) flush();
  }

  // Hands the current folder's batch over (or does it).
  void flush() {
    if (!batch_) return;
    Batch* b = batch_.get();
    bool self = helpers_ == 0 || b->inodes.size() < kHandOver;
    {
      std::lock_guard lock(mu_);
      order_.push_back(std::move(batch_));
      if (!self) queue_.push_back(b);
    }
    if (self) {
      run(*b);
      std::lock_guard lock(mu_);
      b->done = true;
    } else {
      if (threads_.size() < helpers_) threads_.emplace_back([this] { serve(); });
      work_cv_.notify_one();
    }
    for (;;) {
      Batch* own = nullptr;
      {
        std::lock_guard lock(mu_);
        if (queue_.size() > kQueued) {
          own = queue_.front();
          queue_.pop_front();
        }
      }
      if (!own) break;
      run(*own);
      std::lock_guard lock(mu_);
      own->done = true;
    }
    harvest(false);
  }

  // Waits for every batch and gives the target its sizes.
  void finish() {
    flush();
    for (;;) {
      Batch* own = nullptr;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) break;
        own = queue_.front();
        queue_.pop_front();
      }
      run(*own);
      std::lock_guard lock(mu_);
      own->done = true;
    }
    harvest(true);
    target_ = nullptr;
  }

  // A stopped walk: what was not started is dropped, the rest waited for.
  void cancel() {
    std::unique_lock lock(mu_);
    for (Batch* b : queue_) {
      release(b->folder);
      b->folder = nullptr;
      b->done = true;
    }
    queue_.clear();
    done_cv_.wait(lock, [&] { return std::all_of(order_.begin(), order_.end(), [](auto& b) { return b->done; }); });
    order_.clear();
    lock.unlock();
    if (batch_) release(batch_->folder);
    batch_.reset();
    target_ = nullptr;
  }

 private:
  // The batches done at the front, in order, into the target.
  void harvest(bool wait) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (order_.empty()) return;
      if (!order_.front()->done) {
        if (!wait) return;
        done_cv_.wait(lock, [&] { return order_.front()->done; });
      }
      std::unique_ptr<Batch> b = std::move(order_.front());
      order_.pop_front();
      lock.unlock();
      target_->bytes += b->bytes;
      target_->measuredSizes.insert(target_->measuredSizes.end(), b->sizes.begin(), b->sizes.end());
      lock.lock();
    }
  }

  void run(Batch& b) {
    const int dir = ::dirfd(b.folder->dir);
    const uint64_t device = b.folder->device;
    b.sizes.reserve(b.inodes.size());
    const char* name = b.names.c_str();
    for (uint64_t inode : b.inodes) {
      struct stat st {};
      if (::fstatat(dir, name, &st, 0) == 0) {
        b.bytes += static_cast<uint64_t>(st.st_size);
        // Only where the listing's number is the file's own (a file system
        // may list every entry with one made-up number).
        if (st.st_ino == inode && st.st_dev == device)
          b.sizes.push_back({device, inode, static_cast<uint64_t>(st.st_size)});
      }
      name += std::strlen(name) + 1;
    }
    release(b.folder);
    b.folder = nullptr;
  }

  void serve() {
    int nice = getpriority(PRIO_PROCESS, 0);
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      Batch* b = queue_.front();
      queue_.pop_front();
      lock.unlock();
      if (int want = nice_.load(std::memory_order_relaxed); want != nice && setpriority(PRIO_PROCESS, 0, want) == 0)
        nice = want;
      run(*b);
      lock.lock();
      b->done = true;
      done_cv_.notify_all();
    }
  }

  const std::atomic<int>& nice_;
  unsigned helpers_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Batch*> queue_;                   // not started yet; guarded by mu_
  std::deque<std::unique_ptr<Batch>> order_;   // every batch not yet taken back, in order; guarded by mu_
  bool quit_ = false;                          // guarded by mu_
  // The worker's own.
  Folder* folder_ = nullptr;
  std::unique_ptr<Batch> batch_;
  ScanTarget* target_ = nullptr;
};

FileListCounter::FileListCounter() {
  background_event_ = OpenEventW(SYNCHRONIZE, FALSE, kBackgroundPauseEventName);
  stop_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  pause_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  progress_.state = 1;
  stream_lister_ = gui::queryStreams();
  if (stream_lister_) stream_lister_->enableBackupPrivilege();
}

FileListCounter::~FileListCounter() {
  SetEvent(stop_event_);
  if (thread_.joinable()) thread_.join();
  CloseHandle(stop_event_);
  CloseHandle(pause_event_);
  gui::releaseQueryStreams();
  if (background_event_) CloseHandle(background_event_);
}

void FileListCounter::start() {
  {
    std::lock_guard lock(progress_mu_);
    if (progress_.state != 1) return;
    progress_.state = 2;
  }
  if (thread_.joinable()) thread_.join();  // the last run's, which has ended
  ResetEvent(stop_event_);
  ResetEvent(pause_event_);
  run_mode_ = kRun;
  helper_nice_ = 0;  // a new thread starts at normal priority
  pending_flag_ = false;
  pending_.clear();
  {
    std::lock_guard lock(gate_mu_);
    gate_open_ = false;
  }
  tid_ = 0;
  thread_ = std::thread([this] { run(); });
  unsigned tid = 0;
  {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [&] { return tid_.load() != 0; });
    tid = tid_.load();
  }
  if (engine_) engine_->started(tid);
  {
    std::lock_guard lock(gate_mu_);
    gate_open_ = true;
  }
  gate_cv_.notify_all();
  priority_tracked_ = true;
  started_ns_ = NowNs();
}

void FileListCounter::pause() {
  SetEvent(pause_event_);
  signals_.fetch_add(1, std::memory_order_release);
}

void FileListCounter::stop() {
  SetEvent(stop_event_);
  signals_.fetch_add(1, std::memory_order_release);
  priority_tracked_ = false;
}

void FileListCounter::closeThread() {
  bool ended;
  {
    std::lock_guard lock(progress_mu_);
    ended = progress_.state == 1;
  }
  if (ended && thread_.joinable()) thread_.join();
}

void FileListCounter::getProgress(FileListCounterProgress& out) {
  {
    std::lock_guard lock(progress_mu_);
    out = progress_;
  }
  if (out.state != 0 && out.state != 1 && out.state != 5 && priority_tracked_) adjustPriority();
}

void FileListCounter::swapCollected(std::vector<ScanFailure>& other) {
  std::lock_guard lock(failure_mu_);
  failures_.swap(other);
}

// The thread's load since its creation: above 70 % it goes below normal,
// back to normal under 50 %.
void FileListCounter::adjustPriority() {
  unsigned tid = tid_.load();
  if (!tid || !thread_.joinable()) return;
  clockid_t clock;
  timespec cpu{};
  if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &cpu) != 0) return;
  uint64_t wall = NowNs() - started_ns_;
  if (wall == 0) return;
  uint64_t used = std::min<uint64_t>(static_cast<uint64_t>(cpu.tv_sec) * 1000000000ull + cpu.tv_nsec, wall);
  int load = static_cast<int>(std::ceil(100.0 * static_cast<double>(used) / static_cast<double>(wall)));
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, tid);
  if (errno) return;
  // The first pass's helpers follow.
  if (nice == 0 && load > 70) {
    if (setpriority(PRIO_PROCESS, tid, kBelowNormalNice) == 0) helper_nice_ = kBelowNormalNice;
  } else if (nice != 0 && load < 50) {
    if (setpriority(PRIO_PROCESS, tid, 0) == 0) helper_nice_ = 0;  // refused without the right to raise it
  }
}

void FileListCounter::setState(int state) {
  std::lock_guard lock(progress_mu_);
  progress_.state = state;
}

void FileListCounter::run() {
  {
    std::unique_lock lock(gate_mu_);
    tid_ = static_cast<unsigned>(::syscall(SYS_gettid));
    gate_cv_.notify_all();
    gate_cv_.wait(lock, [&] { return gate_open_; });
  }
  loadTargets();
  while (run_mode_ != kStop) {
    if (run_mode_ == kPaused) {
      pausedWait();
      continue;
    }
    measurePass();
    if (!pending_flag_ && run_mode_ == kRun) openPass();
    pending_flag_ = false;
  }
  {
    std::lock_guard lock(progress_mu_);
    progress_.state = 1;
    progress_.waiting = false;
  }
}

void FileListCounter::loadTargets() {
  ScanTargetList list;
  if (engine_) engine_->fill(list);
  if (first_load_ || list.extensionPattern != pattern_) {
    targets_ = std::move(list);
    pattern_ = targets_.extensionPattern;
    filter_ = !targets_.allFiles;
    first_load_ = false;
    matcher_ = std::make_unique<Matcher>();
    matcher_->re = QRegularExpression(QString::fromStdU16String(pattern_),
                                      QRegularExpression::CaseInsensitiveOption);
    return;
  }
  std::vector<ScanTarget> merged, known = std::move(targets_.targets);
  std::vector<bool> taken(list.targets.size(), false);
  for (size_t i = 0; i < list.targets.size(); ++i) {
    const ScanTarget& fresh = list.targets[i];
    if (fresh.kind != 1) continue;
    for (ScanTarget& k : known) {
      if (k.kind == 1 && !k.added && WithSlash(k.path) == WithSlash(fresh.path)) {
        merged.push_back(k);
        taken[i] = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < list.targets.size(); ++i)
    if (!taken[i]) merged.push_back(list.targets[i]);
  size_t listed = merged.size();
  for (ScanTarget& k : known) {
    if (!k.added) continue;
    for (size_t i = 0; i < listed; ++i) {
      if (WithSlash(merged[i].path) == WithSlash(k.origin)) {
        merged.push_back(k);
        break;
      }
    }
  }
  targets_.targets = std::move(merged);
  targets_.allFiles = list.allFiles;
}

bool FileListCounter::backgroundPauseSignalled() {
  if (!background_event_) {
    int64_t now = static_cast<int64_t>(NowNs());
    if (now < next_event_try_ns_) return false;
    next_event_try_ns_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(kEventRetry).count();
    background_event_ = OpenEventW(SYNCHRONIZE, FALSE, kBackgroundPauseEventName);
    if (!background_event_) return false;
  }
  return WaitForSingleObject(background_event_, 0) == WAIT_OBJECT_0;
}

bool FileListCounter::checkStop() {
  bool answer = false;
  const unsigned raised = signals_.load(std::memory_order_acquire);
  DWORD w = WAIT_TIMEOUT;
  if (raised != signals_seen_) {
    signals_seen_ = raised;
    HANDLE events[2] = {stop_event_, pause_event_};
    w = WaitForMultipleObjects(2, events, FALSE, 0);
  }
  if (w == WAIT_OBJECT_0) {
    run_mode_ = kStop;
    answer = true;
  } else if (w == WAIT_OBJECT_0 + 1) {
    setState(5);
    run_mode_ = kPaused;
    answer = true;
  }
  return idleWhileBackgroundPause(answer);
}

// While the background pause event is signalled: a stop ends the idling at
// once, a pause or resume is taken while paused, a run only polls.
bool FileListCounter::idleWhileBackgroundPause(bool answer) {
  bool waited = false;
  while (run_mode_ != kStop && backgroundPauseSignalled()) {
    if (!waited) {
      std::lock_guard lock(progress_mu_);
      progress_.waiting = waited = true;
    }
    if (run_mode_ == kPaused) {
      if (waitEvents(200)) answer = true;
    } else if (run_mode_ == kRun) {
      HANDLE events[2] = {stop_event_, pause_event_};
      DWORD w = WaitForMultipleObjects(2, events, FALSE, 0);
      answer = w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1;
      if (w == WAIT_OBJECT_0) run_mode_ = kStop;
      if (w == WAIT_OBJECT_0 + 1) {
        setState(5);
        run_mode_ = kPaused;
      }
    }
    if (run_mode_ == kStop) break;
    if (WaitForSingleObject(stop_event_, 200) == WAIT_OBJECT_0) {
      run_mode_ = kStop;
      answer = true;
    }
  }
  if (run_mode_ == kStop) answer = true;
  if (waited) {
    std::lock_guard lock(progress_mu_);
    progress_.waiting = false;
  }
  return answer;
}

bool FileListCounter::waitEvents(DWORD ms) {
  HANDLE events[2] = {stop_event_, pause_event_};
  DWORD w = WaitForMultipleObjects(2, events, FALSE, ms);
  if (w == WAIT_OBJECT_0) {
    run_mode_ = kStop;
    return true;
  }
  if (w == WAIT_OBJECT_0 + 1) {
    setState(2);
    loadTargets();
    run_mode_ = kRun;
    return true;
  }
  return false;
}

void FileListCounter::pausedWait() {
  waitEvents(200);
  idleWhileBackgroundPause(false);
}

bool FileListCounter::takes(const std::u16string& name) const {
  if (!filter_) return true;
  return matcher_ && matcher_->re.match(QString::fromStdU16String(name)).hasMatch();
}

void FileListCounter::addFailure(const std::u16string& path, int error) {
  std::lock_guard lock(failure_mu_);
  failures_.push_back({path, error});
}

bool FileListCounter::measurePass() {
  {
    std::lock_guard lock(progress_mu_);
    progress_.state = 3;
    progress_.filesDone = progress_.foldersDone = 0;
    progress_.totalBytes = progress_.bytesDone = 0;
    progress_.numberOfTargets = static_cast<int>(targets_.targets.size());
    progress_.targetsDone = 0;
  }
  bool stopped = false;
  for (size_t i = 0; i < targets_.targets.size() && !stopped; ++i) {
    ScanTarget& t = targets_.targets[i];
    {
      std::lock_guard lock(progress_mu_);
      progress_.currentTarget = t.kind == 2 ? std::u16string() : t.path;
    }
    if (!t.measured) {
      if (t.kind == 1) {
        t.path = WithSlash(t.path);
        std::u16string root = t.path;
        while (root.size() > 3 && !isVolumeRoot(root)) root = root.substr(0, root.rfind(u'\\', root.size() - 2) + 1);
        DWORD flags = 0;
        if (::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
          t.streams = (flags & vyk::win::FILE_NAMED_STREAMS) != 0;
        t.bytes = 0;
        t.measuredSizes.clear();
        uint64_t total = 0, free = 0;
        if (!filter_ && isVolumeRoot(t.path) && ::GetDiskFreeSpaceExW(t.path.c_str(), nullptr, &total, &free)) {
          t.bytes = total - free;
        } else {
          DWORD e = 0;
          std::string host = HostOf(t.path, &e);
          int mode = kModeMeasure;
          if (e) {
            addFailure(t.path, static_cast<int>(e));
          } else {
            if (!stat_pool_) stat_pool_ = std::make_unique<StatPool>(helper_nice_);
            stopped = walkFolder(t.path, host, t, mode, true);
            if (stopped) stat_pool_->cancel();
            else stat_pool_->finish();
          }
        }
      } else {
        t.streams = true;
        t.bytes = 0;
        for (ScanEntry& entry : t.entries) {
          if (checkStop()) {
            stopped = true;
            break;
          }
          WIN32_FILE_ATTRIBUTE_DATA data{};
          if (!GetFileAttributesExW(entry.path.c_str(), GetFileExInfoStandard, &data)) {
            addFailure(entry.path, static_cast<int>(::GetLastError()));
            continue;
          }
          entry.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
          t.bytes += entry.size;
        }
      }
      if (!stopped) {
        t.measured = true;
        t.currentFolder.clear();
        t.bytesDone = 0;
        t.foldersDone = t.filesDone = 0;
        t.checkpointBytes = 0;
        t.checkpointFolders = t.checkpointFiles = 0;
      }
    }
    {
      std::lock_guard lock(progress_mu_);
      ++progress_.targetsDone;
    }
    if (!stopped && pending_flag_) break;
  }
  stat_pool_.reset();  // no idle helpers through the second pass
  if (pending_flag_) {
    appendPending();
    return true;
  }
  return stopped;
}

void FileListCounter::appendPending() {
  for (ScanTarget& p : pending_) targets_.targets.push_back(std::move(p));
  pending_.clear();
}

bool FileListCounter::openPass() {
  uint64_t total = 0;
  for (const ScanTarget& t : targets_.targets) total += t.bytes;
  {
    std::lock_guard lock(progress_mu_);
    progress_.totalBytes = total;
    progress_.state = 4;
    progress_.filesDone = progress_.foldersDone = 0;
    progress_.bytesDone = 0;
    progress_.numberOfTargets = progress_.targetsDone = 0;
  }
  bool stopped = false;
  for (size_t i = 0; i < targets_.targets.size() && !stopped; ++i) {
    ScanTarget& t = targets_.targets[i];
    {
      std::lock_guard lock(progress_mu_);
      progress_.currentTarget = t.path;
    }
    if (t.opened) {
      std::lock_guard lock(progress_mu_);
      progress_.bytesDone += t.bytesDone;
      progress_.foldersDone += t.foldersDone;
      progress_.filesDone += t.filesDone;
      continue;
    }
    const std::u16string saved_folder = t.currentFolder;
    const uint64_t saved_bytes = t.checkpointBytes;
    const int saved_folders = t.checkpointFolders, saved_files = t.checkpointFiles;
    int mode = kModeOpen;
    if (t.kind == 1) {
      t.resumeFolder = t.currentFolder;
      t.currentFolder = t.path;
      t.bytesDone = t.checkpointBytes;
      t.foldersDone = t.checkpointFolders;
      t.filesDone = t.checkpointFiles;
      t.interrupted = false;  // this walk's interruption sets the checkpoint
      t.sizeCursor = 0;
      if (!t.resumeFolder.empty()) {
        mode = kModeCatchUp;
        setState(6);
      }
      DWORD e = 0;
      std::string host = HostOf(t.path, &e);
      if (e) {
        addFailure(t.path, static_cast<int>(e));
      } else {
        if (!isVolumeRoot(t.path) && mode == kModeOpen && t.streams) openFolderStreams(t.path, host);
        stopped = walkFolder(t.path, host, t, mode, true);
      }
    } else {
      for (const ScanEntry& entry : t.entries) {
        if (checkStop()) {
          stopped = true;
          break;
        }
        if (!entry.folder) {
          DWORD e = 0;
          std::string host = vyk::win::host_file_path(entry.path, &e);
          if (e) addFailure(toDevicePath(entry.path), static_cast<int>(e));
          else openFile(entry.path, host, t.streams);
        }
        std::lock_guard lock(progress_mu_);
        if (entry.folder) {
          ++progress_.foldersDone;
        } else {
          ++progress_.filesDone;
          progress_.bytesDone += entry.size;
        }
        progress_.currentFile = entry.path;
      }
    }
    if (!stopped) {
      t.opened = true;
      std::vector<MeasuredSize>().swap(t.measuredSizes);
      t.currentFolder.clear();
      t.checkpointBytes = 0;
      t.checkpointFolders = t.checkpointFiles = 0;
      if (pending_flag_) stopped = true;
    } else if (t.kind == 1 && mode == kModeCatchUp) {
      t.currentFolder = saved_folder;
      t.checkpointBytes = saved_bytes;
      t.checkpointFolders = saved_folders;
      t.checkpointFiles = saved_files;
    } else if (t.kind == 1 && t.currentFolder == t.path) {
      // Stopped in the target's own folder before any sub-folder: a resume
      // folder of the target's own path is never entered by the catching
      // up walk, so the target starts again from its beginning.
      t.currentFolder.clear();
      t.checkpointBytes = 0;
      t.checkpointFolders = t.checkpointFiles = 0;
    }
  }
  if (pending_flag_) {
    appendPending();
    return true;
  }
  if (!stopped) {
    run_mode_ = kStop;
    first_load_ = true;
    std::lock_guard lock(progress_mu_);
    progress_.totalBytes = progress_.bytesDone = total;
  }
  return stopped;
}

bool FileListCounter::walkFolder(const std::u16string& path, const std::string& host, ScanTarget& t, int& mode,
                                 bool own) {
  const uint64_t enter_bytes = t.bytesDone;
  const int enter_folders = t.foldersDone, enter_files = t.filesDone;
  if (!own) {
    t.currentFolder = path;
    if (!t.resumeFolder.empty()) {
      if (path != t.resumeFolder) {
        mode = kModeCatchUp;
        std::lock_guard lock(progress_mu_);
        progress_.state = 6;
        progress_.currentFile = path;
      } else {
        mode = kModeOpen;
        t.resumeFolder.clear();
        std::lock_guard lock(progress_mu_);
        progress_.state = 4;
        progress_.bytesDone += t.bytesDone;
        progress_.foldersDone += t.foldersDone;
        progress_.filesDone += t.filesDone;
      }
    }
  }
  bool stopped = checkStop();
  if (!stopped) {
    DIR* dir = ::opendir(host.c_str());
    if (!dir) {
      addFailure(path, errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32Error(errno));
    } else {
      struct stat folder {};
      ::fstat(::dirfd(dir), &folder);
      const bool measuring = mode == kModeMeasure;
      StatPool::Folder* outer = measuring ? stat_pool_->enter(dir, folder.st_dev) : nullptr;
      for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
          if (errno) addFailure(path, Win32Error(errno));
          break;
        }
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (handleEntry(path, host, ::dirfd(dir), folder.st_dev, e->d_name, type, e->d_ino, t, mode) || checkStop()) {
          stopped = true;
          break;
        }
      }
      if (measuring) stat_pool_->leave(outer, stopped);
      else ::closedir(dir);
    }
  }
  if (own) return stopped;
  if (!stopped && mode != kModeCatchUp) {
    ++t.foldersDone;
    t.checkpointBytes = t.bytesDone;
    t.checkpointFolders = t.foldersDone;
    t.checkpointFiles = t.filesDone;
    {
      std::lock_guard lock(progress_mu_);
      ++progress_.foldersDone;
      progress_.currentFile = path;
    }
    if (mode == kModeOpen && t.streams) openFolderStreams(path, host);
  }
  if (stopped && !t.interrupted) {
    t.interrupted = true;
    if (mode != kModeCatchUp) {
      t.checkpointBytes = enter_bytes;
      t.checkpointFolders = enter_folders;
      t.checkpointFiles = enter_files;
    }
  }
  return stopped;
}

bool FileListCounter::handleEntry(const std::u16string& path, const std::string& host, int dir, uint64_t device,
                                  const char* name, unsigned char type, uint64_t inode, ScanTarget& t, int& mode) {
  bool folder = type == DT_DIR;
  bool link = type == DT_LNK;
  if (link) {
    struct stat st {};
    folder = ::fstatat(dir, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  }
  if (folder) {
    const std::u16string sub = path + vyk::u16(name) + u"\\";
    const std::string sub_host = host + "/" + name;
    if (link) {
      std::u16string target;
      if (resolveReparsePoint(sub_host, true, target)) {
        if (!target.empty()) addJunctionTarget(target, t.path);
        return false;
      }
    }
    return walkFolder(sub, sub_host, t, mode, false);
  }
  if (mode == kModeCatchUp) {
    takeMeasured(t, device, inode);
    return false;
  }
  // The measuring pass without a filter needs no name.
  std::u16string wide;
  if (filter_ || mode != kModeMeasure) wide = vyk::u16(name);
  if (!takes(wide)) return false;
  if (mode == kModeMeasure) {
    stat_pool_->add(t, name, inode);
    return false;
  }
  const MeasuredSize* measured = takeMeasured(t, device, inode);
  const bool known = measured != nullptr;
  uint64_t size = known ? measured->size : 0;
  // Relative to the listed folder: the same host file, without walking its
  // whole path again.
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    addFailure(toDevicePath(path + wide), Win32Error(errno));
    struct stat st {};
    if (!known && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) size = static_cast<uint64_t>(st.st_size);
  } else {
    struct stat st {};
    if (!known && ::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
    if (t.streams) openStreamsOf(fd, path + wide);
    ::close(fd);
  }
  ++t.filesDone;
  t.bytesDone += size;
  std::lock_guard lock(progress_mu_);
  ++progress_.filesDone;
  progress_.bytesDone += size;
  progress_.currentFile.assign(path).append(wide);
  return false;
}

const MeasuredSize* FileListCounter::takeMeasured(ScanTarget& t, uint64_t device, uint64_t inode) {
  constexpr size_t kWindow = 4;
  const std::vector<MeasuredSize>& v = t.measuredSizes;
  for (size_t k = t.sizeCursor; k < v.size() && k < t.sizeCursor + kWindow; ++k) {
    if (v[k].inode == inode && v[k].device == device) {
      t.sizeCursor = k + 1;
      return &v[k];
    }
  }
  return nullptr;
}

// Read access, shared for reading, writing and deleting, closed at once;
// the on-access scanner does the reading.
void FileListCounter::openFile(const std::u16string& path, const std::string& host, bool streams) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    addFailure(toDevicePath(path), Win32Error(errno));
    return;
  }
  if (streams) openStreamsOf(fd, path);
  ::close(fd);
}

// ntfs-3g keeps a named stream as the attribute "user.<name>": taking its
// size opens it.
void FileListCounter::openStreamsOf(int fd, const std::u16string& path) {
  if (!stream_lister_) return;
  for (const QString& stream : stream_lister_->streams(fd)) {
    std::string attr = "user." + stream.mid(1).toStdString();
    if (::fgetxattr(fd, attr.c_str(), nullptr, 0) < 0)
      addFailure(toDevicePath(path + stream.toStdU16String()), Win32Error(errno));
  }
}

void FileListCounter::openFolderStreams(const std::u16string& folder, const std::string& host) {
  std::u16string bare = folder;
  if (!bare.empty() && bare.back() == u'\\') bare.pop_back();
  if (bare.size() == 2 && bare[1] == u':') return;
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    addFailure(toDevicePath(bare), Win32Error(errno));
    return;
  }
  openStreamsOf(fd, bare);
  ::close(fd);
}

// ntfs-3g shows a junction as a symbolic link and its reparse data as the
// attribute "system.ntfs_reparse_data"; a link without it (a host link)
// counts as a symbolic link: neither walked nor added.
bool FileListCounter::resolveReparsePoint(const std::string& host, bool, std::u16string& target) {
  target.clear();
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::vector<uint8_t> data(17000);
  ssize_t n = ::lgetxattr(host.c_str(), "system.ntfs_reparse_data", data.data(), data.size());
  if (n < 8) return true;
  data.resize(static_cast<size_t>(n));
  uint32_t tag = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24);
  if ((tag != 0xA0000003u && tag != 0x80000000u) || data.size() < 16) return true;
  auto u16at = [&](size_t o) { return static_cast<size_t>(data[o] | (data[o + 1] << 8)); };
  std::u16string substitute = NameAt(data, 16 + u16at(8), u16at(10));
  std::u16string print = NameAt(data, 16 + u16at(12), u16at(14));
  if (tag == 0xA0000003u && !print.empty()) {
    target = print;
  } else {
    target = substitute;
    if (tag == 0xA0000003u && target.rfind(u"\\??\\", 0) == 0) target = target.substr(4);
  }
  return true;
}

void FileListCounter::addJunctionTarget(std::u16string target, std::u16string origin) {
  target = WithSlash(target);
  origin = WithSlash(origin);
  for (const ScanTarget& t : targets_.targets)
    if (SameStart(target, WithSlash(t.path))) return;
  for (const ScanTarget& t : pending_)
    if (SameStart(target, WithSlash(t.path))) return;
  ScanTarget added;
  added.kind = 1;
  added.walkedAsFolder = true;
  added.path = target;
  added.added = true;
  added.origin = origin;
  pending_.push_back(std::move(added));
  pending_flag_ = true;
}

bool FileListCounter::isVolumeRoot(const std::u16string& path) {
  std::u16string p = path;
  if (p.rfind(u"\\\\", 0) == 0) {
    if (!p.empty() && p.back() == u'\\') p.pop_back();
    // "\\server\share" and nothing below it.
    size_t server_end = p.find(u'\\', 2);
    return server_end != std::u16string::npos && server_end > 2 && p.find(u'\\', server_end + 1) == std::u16string::npos &&
           server_end + 1 < p.size();
  }
  if (p.size() != 3 || p[1] != u':' || p[2] != u'\\') return false;
  char16_t name[3] = {p[0], u':', 0};
  char16_t target[1024] = {};
  if (!::QueryDosDeviceW(name, target, 1024)) return false;
  std::u16string device(target);
  size_t subst = device.find(u"\\??\\");
  if (subst == std::u16string::npos) return true;
  return isVolumeRoot(WithSlash(device.substr(subst + 4)));
}

std::u16string FileListCounter::toDevicePath(const std::u16string& path) {
  if (path.size() < 2 || path[1] != u':') return path;
  char16_t name[3] = {path[0], u':', 0};
  char16_t target[1024] = {};
  if (!::QueryDosDeviceW(name, target, 1024) || !target[0]) return path;
  return std::u16string(target) + path.substr(2);
}
