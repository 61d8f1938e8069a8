// The monitoring handler's event messages: each detection (kind 0) and
// network threat (kind 1) of the monitoring engine becomes a user message,
// and later events of the same file or remote address merge into the
// message that already reports it, found through an object cache. Other
// kinds are stored as they come.
//
// Used on the service's main thread; the message lock of the restoration
// side orders it against the analysis worker's rewrites.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class AVDetectReport;
class DBHandlerGeneric;
struct CommandData;

constexpr int32_t kEventDetection = 0;
constexpr int32_t kEventNetworkThreat = 1;
constexpr int64_t kNoMessageId = 0x7FFFFFFFFFFFFFFF;
constexpr int64_t kEventMessageMs = 2678400000;
constexpr int32_t kEventMessagePriority = 20001;
constexpr size_t kMaxNetworkEvents = 50;

// QCMD_ADD_EVENT_MESSAGE: the record owns the report and the text until
// the handler takes them (TakeEventMessageData).
struct EventMessageData {
  std::unique_ptr<AVDetectReport> report;  // kind 0, else null
  int32_t kind = 0;
  std::string content;  // UTF-8 XML
  ~EventMessageData();
};
CommandData* CreateEventMessageData(std::unique_ptr<AVDetectReport> report, int32_t kind,
                                    std::string content);
// Null when the record holds none; the caller frees it.
EventMessageData* TakeEventMessageData(CommandData* record);

class EventMessages {
 public:
  explicit EventMessages(DBHandlerGeneric* db) : db_(db) {}

  // Command 46: stores or merges the event; gives the report back when it
  // is to be analysed (its message id set), else null.
  std::unique_ptr<AVDetectReport> Handle(EventMessageData& event);

  // The message id stored or rewritten, or kNoMessageId. *analyse is
  // cleared when the report took over a finished analysis.
  int64_t AddEventMessage(int32_t kind, AVDetectReport* report, std::string* content,
                          int64_t duration_ms, int32_t priority, int32_t place, bool* analyse,
                          int64_t* out_id);

  // The object cache: a message id by the hash of a file path or remote
  // address (collisions are not resolved).
  void LoadCache();
  int64_t Lookup(const std::u16string& text) const;
  void Insert(int64_t id, const std::u16string& text);

 private:
  DBHandlerGeneric* db_;
  bool loaded_ = false;
  std::map<uint32_t, int64_t> cache_;
};
