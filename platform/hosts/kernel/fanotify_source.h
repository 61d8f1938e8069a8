// The kernel host's source of file operations for the Filter Manager
// stand-in: one fanotify group (content class, thread ids) with a mount mark
// on each drive letter's host mount that has a filter instance. An open of a
// program at the letter waits while the filters see it as a create, in the
// opener's thread and process; a refusal fails the open ("Operation not
// permitted"). What fanotify cannot report on these mounts is in
// platform/kernel/flt/README.md.
//
// An open the core monitoring stand-in allowed and declared repeatable
// (VykDeclareRepeatableOpen) puts an ignore mark for open events on the file,
// which the kernel drops at the file's next modification; every such mark
// goes when the stand-in asks (VykFlushRepeatableOpens).
//
// The thread that reads the group never touches a watched file: it answers
// the kernel host's own opens itself at once (they are not reported) and
// queues the others in two bounded lanes: one for the open events, which
// wait for their answer, one for the closes after writes; in each, one event
// of a thread at a time and in order. A close's filters may look a path up,
// which waits while a program's creating open in that folder waits for its
// answer (the kernel keeps the folder locked meanwhile), so no open may ever
// wait behind a close.
//
// The open lane's threads take turns at reading: the one that read an open
// hands the reading to an idle one and handles that open itself, so an
// opener waits for no second thread to wake. With no idle thread it keeps
// reading, and the open waits for the next free one: there is always a
// reader that touches no watched file.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/flt/frame.h"

namespace vyk::hosts {

class FanotifySource {
 public:
  explicit FanotifySource(vyk::flt::FilterManager& manager, unsigned workers = 4);
  // stop()
  ~FanotifySource();
  FanotifySource(const FanotifySource&) = delete;
  FanotifySource& operator=(const FanotifySource&) = delete;

  // 0, or the errno of fanotify_init (the machine then runs unfiltered).
  int start();
  // Answers what waits (allowed), ends the threads and the group.
  void stop();

  // A letter's host mount was made / is about to go (HostMounts' watch).
  void mounted(const std::u16string& device, const std::filesystem::path& folder);
  void unmounting(const std::u16string& device);

  // The mounts marked now (host folders).
  std::vector<std::filesystem::path> marked() const;

 private:
  struct Event {
    int fd;
    pid_t tid;
    uint64_t mask;
  };
  // The open events (answered) and the closes after writes.
  enum LaneId { kOpens = 0, kCloses = 1 };
  struct Lane {
    std::map<pid_t, std::deque<Event>> queues;  // per opener thread; guarded by mu_
    std::deque<pid_t> ready;                    // threads with work and no worker; guarded by mu_
    std::set<pid_t> busy;                       // guarded by mu_
    std::condition_variable cv;
    std::vector<std::thread> workers;
  };
  // The open lane's threads: reading in turns, handling opens between.
  void open_loop();
  // One poll and read of the group: the kernel host's own opens answered,
  // the others queued. False when the source stops.
  bool read_events(std::vector<char>& buf);
  // Takes the next ready event of the lane (mu_ held by lock) and handles it.
  void take_and_handle(Lane& lane, std::unique_lock<std::mutex>& lock);
  void work(Lane& lane);
  // Runs the event through the filters, the replayed open's cleanup and
  // close included; for an open, whether to allow it (not yet answered).
  bool handle(const Event& e);
  void answer(int fd, bool allow);
  void mark(const std::u16string& device, bool on);  // mu_ not held
  void flush_ignored();                              // mu_ not held

  vyk::flt::FilterManager& manager_;
  const unsigned worker_count_;
  int group_ = -1;
  int wake_ = -1;
  pid_t self_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
  bool reading_ = false;   // an open thread reads the group; guarded by mu_
  unsigned idle_ = 0;      // open threads waiting for work; guarded by mu_
  Lane lanes_[2];
  std::map<std::u16string, std::filesystem::path>
      folders_;                      // mounted letters' volumes; guarded by mu_
  std::set<std::u16string> marked_;  // guarded by mu_
  uint64_t flushes_ = 0;             // guarded by mu_
};

}  // namespace vyk::hosts
