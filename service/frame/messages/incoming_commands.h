// Server traffic of the frame: the incoming-command handler that turns rows
// of table incoming into service commands, EncodeAndAddMessage (the one way
// to queue a message for the servers), and the product state reports.
#pragma once
#include <rpc/xdr.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/sync/handle.h"
#include "service/frame/core/command_handler.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/messages/queue_store.h"

class CallbackSlots;
class DBHandlerGeneric;
class ServiceQueue;
struct CommandData;
struct MsgRecord;

// Server message types.
constexpr int32_t CMD_PING = 1;
constexpr int32_t CMD_REPORT_PRODUCT_CONFIG = 100;
constexpr int32_t CMD_REPORT_PRODUCT_STATE = 101;
constexpr int32_t CMD_NOTIFY_COMMAND_RESULT = 200;
constexpr int32_t CMD_DO_CHANGE_PRODUCT_STATE = 201;
constexpr int32_t CMD_REFRESH_SERVER = 204;
constexpr int32_t CMD_MESSAGE_POST = 300;
constexpr int32_t CMD_MESSAGE_UPDATE = 301;

constexpr int32_t kOutgoingPriority = 2;
constexpr int64_t kPingExpiryMs = 3600000;
constexpr int64_t kDayMs = 86400000;
// Place of messages for the script scheduler.
constexpr int32_t kSchedulerPlace = 5;

// Queues one message in `table` with timestamp now and group -1.
// body_codec non-null: `body` is the object it encodes; else `body` is
// body_size raw bytes. msgid_size 0: `msgid` is a message_key object (null:
// kind 1, no id); else msgid_size raw bytes. *row_id (optional) gets the new
// row's id. False on an encoding or database failure.
bool EncodeAndAddMessage(DBHandlerGeneric& db, const char* table, int32_t type,
                         xdrproc_t body_codec, const void* msgid, int32_t priority,
                         int64_t expiration, const void* body, uint32_t body_size,
                         uint32_t msgid_size, int64_t* row_id = nullptr);

// The server session's sender of outgoing rows (the web server handler's
// message callback); installed by it, null when there is none. Without one
// nothing is sent.
void SetOutgoingSender(QueuedMessageCallback sender, void* context);
// Walks table outgoing with the installed sender.
void SendOutgoingMessages(DBHandlerGeneric& db);

// Both take one process-wide lock, so that reports and state flushes never
// interleave: a change made while a report is on its way is kept for the
// next one.
bool FlushStateToDatabase(DBHandlerGeneric& db, const CallbackSlots* slots);
bool ReportChangedFeatures(DBHandlerGeneric& db, bool report_all, int32_t priority);

// Payload of QCMD_NOTIFY_COMMAND_RESULT: the head, whose msgid runs on for
// msgid_length bytes; the payload is 528 + msgid_length bytes.
struct ResultDataHead {
  int32_t code;  // 501 reboot request, 502 protection status
  uint32_t status;
  char text[512];  // NUL-terminated
  uint32_t msgid_length;
  uint8_t msgid[4];
};
static_assert(sizeof(ResultDataHead) == 528);
static_assert(offsetof(ResultDataHead, msgid_length) == 520);
static_assert(offsetof(ResultDataHead, msgid) == 524);
CommandData* CreateResultData(int32_t code, uint32_t status, const char* text,
                              uint32_t msgid_length, const uint8_t* msgid);

// Payload object of QCMD_MESSAGE_ARRIVED (29) and QCMD_MESSAGE_UPDATED (30),
// owned by the record (CommandPointer reads it; the record frees it unless
// taken with TakeCommandPointer, then FreeArrivedMessage). For 30 the
// record holds only MsgId and Status.
struct ArrivedMessage {
  MsgRecord* record;
  int32_t group;
};
void FreeArrivedMessage(void* message);

class BLDatabaseHandler : public CommandHandler {
 public:
  // db and queue must outlive the handler; slots may be null.
  BLDatabaseHandler(ServiceQueue* queue, DBHandlerGeneric* db, const CallbackSlots* slots);
  ~BLDatabaseHandler() override;

  bool AcceptsCommand(int32_t id) override;
  void HandleCommand(int32_t id, CommandData* record) override;
  // Creates the completion event, caches feature 5 and queues the
  // processing of rows left from the previous run.
  bool Init() override;
  void PrepareForStop() override;
  // Stops and joins the worker thread.
  void Stop() override;

  // The callback of FetchMessages over incoming; context is the handler.
  static bool ProcessCMD(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size, int32_t group,
                         const uint8_t* body, uint32_t body_size, int32_t priority,
                         int64_t timestamp, int64_t expiration, DBHandlerGeneric* db,
                         void* context);

  int32_t pendingCount() const { return pending_; }
  bool workerRunning() const { return worker_running_.load(); }

 private:
  bool Process(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size, int32_t group,
               const uint8_t* body, uint32_t body_size, int32_t priority, int64_t timestamp,
               int64_t expiration, DBHandlerGeneric* db);
  void ProcessIncomingMessages();
  void Complete();
  void StartWorker();
  void WaitForMessages();

  ServiceQueue* queue_;
  DBHandlerGeneric* db_;
  const CallbackSlots* slots_;
  std::atomic<int32_t> stopping_{0};
  // Command loop thread only, like everything below but the worker's.
  int32_t pending_ = 0;
  bool config_refresh_queued_ = false;
  bool state_refresh_queued_ = false;
  bool feature5_ = false;
  std::vector<FeatureValue> received_;
  HANDLE completion_ = nullptr;  // manual reset
  HANDLE stop_event_ = nullptr;  // manual reset; ends the worker
  std::thread worker_;
  std::atomic<bool> worker_running_{false};
};
