// A stand-in of the core service's automation object for the user
// interface's tests: every method of the service's table with its dispid
// and shapes, product features kept in memory with the service's feature
// table and validation, the five events on demand, scripted progress per
// method (the service's own texts by default), injected failures (an
// HRESULT for the next n calls, a call that blocks until released, a
// disconnect), a log of every call as JSON lines and a control socket.
//
// Served over platform/com in process, or by the program vyk-fakehost on
// a machine folder's run/hostapi.sock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/com/server.h"
#include "platform/com/sinks.h"

namespace vyk::gui_test {

struct ProgressStep {
  int32_t kind = 0, tasks = 0, current = 0;
  std::u16string name;
  int32_t completion = 0;
  std::u16string item;
};

class FakeHost {
 public:
  struct Options {
    std::string socket_path;   // empty: VYK_ROOT/run/hostapi.sock
    std::string control_path;  // empty: no control socket
    std::string log_path;      // empty: no call log
  };

  explicit FakeHost(Options options);
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost();  // stop(false)

  HRESULT start();
  // With `announce`, ServiceShutsDown first (as the service's stop does);
  // then every client is disconnected. Idempotent.
  void stop(bool announce);
  bool stopped() const { return stopped_.load(); }
  // The control line "stop" asks the owner to stop (it cannot stop the
  // host from the control thread itself).
  bool stopRequested() const { return stop_requested_.load(); }

  // The five events.
  HRESULT fire(int32_t dispid);
  HRESULT fireProgress(const ProgressStep& step);

  // The next `count` calls of `method` ("*": any) answer hr.
  void failNext(const std::string& method, HRESULT hr, int count);
  // The next call of `method` waits until release().
  void blockNext(const std::string& method);
  void release();
  // Lets the waiting call go and holds the next call of `method`, in one
  // step, so that a test lets a run of calls through one at a time.
  void releaseAndBlockNext(const std::string& method);
  // Replaces the progress a method fires after its call.
  void setScript(const std::string& method, std::vector<ProgressStep> steps);

  // The out values the next calls of `method` answer, in the order of its
  // [out] and [in,out] parameters (replacing what the stand-in computes);
  // an empty list removes them.
  void setAnswer(const std::string& method, std::vector<vyk::com::Variant> outs);
  // The numbered file lists as SetFileList left them.
  std::vector<std::pair<std::u16string, bool>> fileList(int32_t id);

  void setFeature(uint32_t id, const std::string& utf8);
  std::string feature(uint32_t id);
  size_t sinkCount() const { return sinks_.count(); }
  size_t connectionCount() const { return server_.connection_count(); }
  // Calls served so far.
  uint64_t callCount() const { return calls_.load(); }

  // One control line ("event 1", "fail * 0x80070005 1", ...); its answer.
  // The message store's lines: "msg add {json}" (fields id, content,
  // priority, duration, status, activated, inactivated, category,
  // arrival, count, user_status; missing times make an active message
  // that arrives now), "msg bulk N KIND", "msg status ID S" and
  // "msg clear"; each fires NewMessagesAvailable or MessagesUnavailable
  // as the service does. The quarantine's lines (two items at start):
  // "quarantine clear", "quarantine add {json}" (guid, date, name,
  // purpose, size), "quarantine bulk N", "quarantine result GUID CODE"
  // (what RestoreQuarantine answers for it; 0 restores and drops it),
  // "analysis N" (GetSecurityAnalysisStatus answers N, then one less at
  // each call down to 0), "restore fixed|denied" (how MoveToQuarantine
  // with Restore TRUE marks an analysed detection); the upload queue's
  // (two items at start): "upload clear", "upload add {json}" (id, name,
  // approved, required, sent).
  // "answer METHOD VALUES" sets setAnswer's values (i4:N, i8:N, s:TEXT);
  // "marker echo|hold|drop|release" decides what becomes of PostMarker's
  // echo.
  std::string control(const std::string& line);

 private:
  HRESULT serve(const std::string& method, std::span<VARIANT> params);
  // The stand-in's data in the service's answer forms.
  HRESULT serveData(const std::string& method, std::span<VARIANT> p, bool* handled);
  // The virtual disk calls (fake_host_vdisk.cpp): their state, and the
  // script that tells the outcome unless a test set one; whether features
  // changed.
  bool serveVirtualDisk(const std::string& method, std::span<VARIANT> p, bool scripted,
                        std::vector<ProgressStep>& script);
  void logCall(const std::string& method, std::span<VARIANT> params);
  void controlLoop();

  Options options_;
  vyk::com::Server server_;
  vyk::com::SinkTable sinks_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<uint64_t> calls_{0};

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::map<uint32_t, std::string> features_;
  struct Failure {
    std::string method;
    HRESULT hr;
    int count;
  };
  std::vector<Failure> failures_;
  std::string block_method_;
  bool blocked_ = false;  // a call waits in blockNext's method
  std::map<std::string, std::vector<ProgressStep>> scripts_;
  std::map<std::string, std::vector<vyk::com::Variant>> answers_;
  std::map<int32_t, std::vector<std::pair<std::u16string, bool>>> lists_;
  // The message store: by id, so that large stores answer in constant
  // time per id.
  struct StoredMessage {
    int64_t id = 0;
    std::u16string content;
    int32_t priority = 0;
    int64_t duration = 0;
    std::u16string status = u"approved";
    int64_t activated = 0, inactivated = 0;
    int32_t category = 0;
    int64_t arrival = 0;
    int32_t count = 1, user_status = 1;  // MSG_UNREAD
    std::map<int32_t, std::u16string> properties;
  };
  std::unordered_map<int64_t, StoredMessage> messages_;
  int64_t next_message_id_ = 10;
  // Stores a message from the control line's JSON; its id, or an error.
  std::string addMessage(const std::string& json);
  // The quarantine, the analysis count and the upload queue (the
  // quarantine section of fake_host.cpp).
  struct QuarantineEntry {
    std::u16string guid;
    int64_t date = 0;
    std::u16string name, purpose;
    int64_t size = 0;
  };
  std::vector<QuarantineEntry> quarantine_;
  std::map<std::u16string, int32_t> restore_results_;
  int analysis_pending_ = -1;  // -1: as many as asked about
  bool restore_denied_ = false;
  std::vector<std::tuple<int64_t, std::u16string, bool, int32_t, int32_t>> uploads_;
  // Serves the quarantine's and the upload queue's methods; false for
  // others.
  bool serveQuarantine(const std::string& method, std::span<VARIANT> p);
  // The control lines of that section; empty when the verb is not one.
  std::string controlQuarantine(const std::string& verb, std::istringstream& in);
  std::string snapshot_scan_ = "run";  // the control line "snapscan"
  bool snapshot_scan_held_ = false;
  // The control line "marker": "echo" answers a marker at once, "hold"
  // keeps the echoes for "marker release", "drop" loses them.
  std::string marker_mode_ = "echo";
  std::vector<int32_t> held_markers_;
  std::mutex log_mu_;  // one line at a time

  int control_fd_ = -1;
  int wake_fd_ = -1;
  std::thread control_thread_;
};

}  // namespace vyk::gui_test
