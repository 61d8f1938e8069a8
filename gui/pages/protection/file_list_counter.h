// The file enumeration worker of the full scan: one thread walks the scan
// targets twice, first measuring the bytes to do, then opening every file
// (and its named streams where the volume has them) for reading, so that
// the on-access scanner examines it. It pauses and resumes at folder
// granularity, idles while the system-wide background pause event is
// signalled, and records what it could not open.
//
// Threads: the worker thread is the only writer of the targets; the owner
// (the full scan's logic, on the interface thread) reaches it only through
// start, pause, stop, getProgress and swapCollected. progress_mu_ guards
// progress_, failure_mu_ guards failures_; no call takes both. While the
// first pass lists the folders, a few helper threads make the files' status
// calls (they open nothing and touch no target: the worker takes their
// sizes back in listing order).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/sync/sync.h"

namespace gui {
class IQueryStreams;
}

struct ScanEntry {
  std::u16string path;
  uint64_t size = 0;
  bool folder = false;  // only counted
};

// A file's size as the first pass found it, by the listed folder's device
// and the file's inode number.
struct MeasuredSize {
  uint64_t device = 0, inode = 0, size = 0;
};

struct ScanTarget {
  int kind = 0;  // 1 a folder or drive root, 2 a list of single entries
  std::u16string path;
  std::vector<ScanEntry> entries;
  bool walkedAsFolder = false;
  bool streams = false;
  uint64_t bytes = 0;
  bool measured = false;
  bool opened = false;
  bool added = false;  // the target of a junction, added by the worker
  std::u16string origin;
  std::u16string currentFolder;
  uint64_t bytesDone = 0;
  int foldersDone = 0, filesDone = 0;
  bool interrupted = false;
  std::u16string resumeFolder;
  uint64_t checkpointBytes = 0;
  int checkpointFolders = 0, checkpointFiles = 0;
  // The first pass's file sizes in the order it met them: Linux lists a
  // folder without sizes, so the second pass, walking in the same order,
  // takes a file's size from the cursor's place and asks for its status
  // only when the file is not there (new since the first pass).
  std::vector<MeasuredSize> measuredSizes;
  size_t sizeCursor = 0;
};

struct ScanTargetList {
  std::vector<ScanTarget> targets;
  std::u16string extensionPattern;
  bool allFiles = true;
};

// States: 1 idle (also after the thread ended), 2 starting or resuming,
// 3 measuring, 4 opening, 5 paused, 6 catching up to the resume folder.
struct FileListCounterProgress {
  int state = 0;
  std::u16string currentFile;
  std::u16string currentTarget;
  uint64_t totalBytes = 0;
  uint64_t bytesDone = 0;
  int numberOfTargets = 0;
  int targetsDone = 0;
  int filesDone = 0;
  int foldersDone = 0;
  bool waiting = false;  // idling while the background pause event is signalled
};

struct ScanFailure {
  std::u16string path;
  int error = 0;  // Win32 code
  bool operator==(const ScanFailure&) const = default;
};

namespace gui {

class IDataEngine {
 public:
  virtual void fill(ScanTargetList& list) = 0;
  // The worker thread's id (gettid) before it does anything.
  virtual int started(unsigned threadId) = 0;
  virtual ~IDataEngine() = default;
};

}  // namespace gui

// The system-wide event during which scans pause.
inline constexpr char16_t kBackgroundPauseEventName[] = u"{7F77EEDA-95AB-43BC-8C1C-1CB3A81495B5}";

class FileListCounter {
 public:
  FileListCounter();
  // Stops the thread and waits for it.
  ~FileListCounter();
  FileListCounter(const FileListCounter&) = delete;
  FileListCounter& operator=(const FileListCounter&) = delete;

  // Not owned; set before start.
  void setDataEngine(gui::IDataEngine* engine) { engine_ = engine; }
  // Only when idle: a new thread, which waits until the data engine was
  // told its id.
  void start();
  // Pauses; the next pause resumes.
  void pause();
  // The thread ends at its next check, also while the background pause
  // event is signalled. The priority is no longer adjusted.
  void stop();
  // Joins an ended thread (the owner calls it once the state is 1).
  void closeThread();
  void getProgress(FileListCounterProgress& out);
  void swapCollected(std::vector<ScanFailure>& other);

  // The thread's id while it runs, else 0.
  unsigned threadId() const { return tid_.load(); }

  // Windows-form paths of the walk.
  static bool isVolumeRoot(const std::u16string& path);
  // "X:\a" as "\Device\HarddiskVolumeN\a"; other paths as they are.
  static std::u16string toDevicePath(const std::u16string& path);

 private:
  enum { kStop = 1, kPaused = 2, kRun = 3 };
  enum { kModeMeasure = 1, kModeOpen = 2, kModeCatchUp = 3 };

  void run();
  void loadTargets();
  bool checkStop();
  bool idleWhileBackgroundPause(bool answer);
  bool backgroundPauseSignalled();
  bool waitEvents(DWORD ms);
  void pausedWait();
  bool measurePass();
  bool openPass();
  void appendPending();
  // path ends with "\"; host is its host path (with "/").
  bool walkFolder(const std::u16string& path, const std::string& host, ScanTarget& t, int& mode, bool own);
  // dir: the listed folder's descriptor, for the entry's status, and its
  // device; inode: the listing's number of the entry.
  bool handleEntry(const std::u16string& path, const std::string& host, int dir, uint64_t device, const char* name,
                   unsigned char type, uint64_t inode, ScanTarget& t, int& mode);
  void openFile(const std::u16string& path, const std::string& host, bool streams);
  void openFolderStreams(const std::u16string& folder, const std::string& host);
  void openStreamsOf(int fd, const std::u16string& path);
  bool resolveReparsePoint(const std::string& host, bool folder, std::u16string& target);
  void addJunctionTarget(std::u16string target, std::u16string origin);
  void addFailure(const std::u16string& path, int error);
  bool takes(const std::u16string& name) const;
  // The first pass's entry of the file at the cursor (or a few places on,
  // past files gone since), moving the cursor past it; null when none.
  static const MeasuredSize* takeMeasured(ScanTarget& t, uint64_t device, uint64_t inode);
  void setState(int state);
  void adjustPriority();

  gui::IDataEngine* engine_ = nullptr;  // not owned
  HANDLE background_event_ = nullptr;   // SYNCHRONIZE only; reopened while missing
  HANDLE stop_event_ = nullptr;         // auto-reset
  HANDLE pause_event_ = nullptr;        // auto-reset
  gui::IQueryStreams* stream_lister_ = nullptr;

  std::thread thread_;
  std::atomic<unsigned> tid_{0};
  bool priority_tracked_ = false;  // interface thread only
  uint64_t started_ns_ = 0;        // interface thread only
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;  // guarded by gate_mu_

  std::mutex progress_mu_;
  FileListCounterProgress progress_;  // guarded by progress_mu_
  std::mutex failure_mu_;
  std::vector<ScanFailure> failures_;  // guarded by failure_mu_

  // The worker thread's own.
  ScanTargetList targets_;
  std::u16string pattern_;
  struct Matcher;
  std::unique_ptr<Matcher> matcher_;
  struct StatPool;
  std::unique_ptr<StatPool> stat_pool_;  // the first pass's helpers
  // The nice value the helpers follow (set beside the worker's own).
  std::atomic<int> helper_nice_{0};
  bool filter_ = false;
  std::atomic<int> run_mode_{0};
  // Bumped after every SetEvent of the stop or pause event: a check polls
  // the events only when it moved, as most checks find neither signalled.
  std::atomic<unsigned> signals_{0};
  unsigned signals_seen_ = 0;
  bool first_load_ = true;
  bool pending_flag_ = false;
  int64_t next_event_try_ns_ = 0;
  std::vector<ScanTarget> pending_;
};
