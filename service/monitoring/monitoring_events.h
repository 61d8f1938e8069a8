// What the monitoring engine does with the core monitoring driver's event
// records and the antivirus driver's notices: each record is decoded, the
// rule ids the driver matched are walked, detections, untrusted programs
// and network threats become message documents posted to the monitoring
// handler (command 46), and one behaviour event per record waits in the
// event queue for the behaviour store. Start-up modules are counted here
// too.
//
// OnRecord runs on the event channel's reader thread, AVDetect on the
// antivirus client's; both only post commands. The queue and the start-up
// module map have their own locks.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/comm/xml_report.h"
#include "service/monitoring/event_record.h"
#include "service/monitoring/file_signature.h"

struct CommandData;
class DBHandlerGeneric;

// One monitored event for the behaviour store.
struct BehaviourEvent {
  int64_t pid = 0;
  int64_t process_start = 0;   // FILETIME
  std::vector<int32_t> rules;  // ascending
  int64_t time = 0;            // FILETIME
  std::string path;            // UTF-8; empty: no file
  FileSignature signature;
};

// The events waiting for the behaviour store, at most kLimit; the rest are
// dropped, and the loss is logged once until an event is accepted again.
class EventQueue {
 public:
  static constexpr size_t kLimit = 50000;
  // False when the event was dropped.
  bool Push(BehaviourEvent event);
  // Takes all waiting events when at most `most` wait, else the oldest `most`.
  std::vector<BehaviourEvent> Take(size_t most);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<BehaviourEvent> events_;  // guarded by mu_
  bool overflowed_ = false;            // guarded by mu_
};

// What the event handling needs of the engine.
class EventHost {
 public:
  virtual ~EventHost() = default;
  // A record that answers a driver request (parameter -3).
  virtual void OnDriverRequestAnswer(uint64_t number) = 0;
  // The detection callback registered for the thread, when there is one,
  // called with the report under the thread-callback lock.
  virtual void CallThreadCallback(uint32_t thread_id, AVDetectReport* report) = 0;
  // The scan context of a scanning thread; false for others.
  virtual bool GetScanContext(uint32_t thread_id, ScanDescriptor* out) = 0;
  virtual int32_t GetProtectionLevel() = 0;
  // The engine's start, ms since 1970.
  virtual int64_t StartTime() = 0;
  // Thread-safe; takes the record in every case.
  virtual bool PostCommand(int32_t id, CommandData* record) = 0;
  // (provider, snapshot) of the mounted snapshot that holds the path, both
  // empty when none does.
  virtual std::pair<std::u16string, std::u16string> FindMountedSnapshot(
      const std::u16string& path) = 0;
};

// Start-up module signatures: modules loaded while the system starts,
// counted by the key of their first digest, up to a limit of counted
// events; the keys are kept in table sb_startup_first_modules.
class StartupModules {
 public:
  static constexpr int32_t kMaxLimit = 100000;
  static constexpr uint32_t kSaved = 0x80000000u;

  // The key of a module: FNV-1 of a signature image holding only slot 0.
  static uint32_t Key(const FileSignature& module);

  // At the engine's start: with no interactive session at service start
  // the stored keys are loaded and counting starts; otherwise nothing is
  // ever counted.
  void Load(int32_t limit, bool no_user_at_start, DBHandlerGeneric* db);
  // One module event (reader thread). *first: the key was new; the answer
  // is true when the counter reached the limit now (command 69 is due).
  bool Count(uint32_t key, bool* first);
  // Command 69 and the engine's stop (main thread).
  void Save(DBHandlerGeneric& db);

  size_t size() const;
  int32_t limit() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::unordered_map<uint32_t, uint32_t> counts_;
  size_t saved_ = 0;
  uint32_t counter_ = 0x7FFFFFFF;
  int32_t limit_ = 0;
};

class MonitoringEvents {
 public:
  explicit MonitoringEvents(EventHost& host) : host_(host) {}
  MonitoringEvents(const MonitoringEvents&) = delete;
  MonitoringEvents& operator=(const MonitoringEvents&) = delete;

  // One record of the event channel. Always false: the channel releases
  // the record.
  bool OnRecord(const void* data, uint32_t size);
  // A notice of the antivirus driver: 0 for an empty path, else 1.
  int AVDetect(const char16_t* path);

  EventQueue& queue() { return queue_; }
  StartupModules& startup_modules() { return startup_; }

  // "W64/RCP_Generic.<letter>!<hash>" for a behaviour rule; empty for
  // other rules.
  static std::string GeneratedName(int32_t rule, const FileSignature& b);

 private:
  enum class Handled { none, detection, queued };
  void Walk(EventRecord& e);
  // The tail of a detection: thread callback, accessing process, object,
  // scan descriptor and the document; false when no text came out.
  bool DetectionTail(const EventRecord& e, AVDetectReport* report, std::string* xml);
  void Post(std::unique_ptr<AVDetectReport> report, int32_t kind, std::string xml);

  EventHost& host_;
  EventQueue queue_;
  StartupModules startup_;
};
