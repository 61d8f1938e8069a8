#include "service/frame/messages/incoming_commands.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/comm/comm_codec.h"
#include "service/comm/comm_records.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_table.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/msg_store.h"

namespace {

const char* CommErrorText(CommResult code) {
  switch (CommResultClass(code)) {
    case COMM_OK:
      return "OK";
    case COMM_E_MEMORY:
      return "Memory Error";
    case COMM_E_SYSTEM:
      return "System Error";
    case COMM_E_FORMAT:
      return "Invalid record format";
    default:
      return "Unknown ROZUDEV error";
  }
}

std::mutex g_sender_mu;
QueuedMessageCallback g_sender = nullptr;  // guarded by g_sender_mu
void* g_sender_context = nullptr;          // guarded by g_sender_mu

// Serialises FlushStateToDatabase and ReportChangedFeatures.
std::mutex g_report_mu;

// Feature lists in the wire record; the strings point into `values`.
struct WireFeatures {
  std::vector<feature_value> items;
  feature_list list{};
  explicit WireFeatures(const std::vector<FeatureValue>& values) {
    items.reserve(values.size());
    for (const FeatureValue& f : values)
      items.push_back({static_cast<int32_t>(f.id), const_cast<char*>(f.value)});
    list.len = static_cast<u_int>(items.size());
    list.val = items.data();
  }
};

void Post(ServiceQueue* queue, int32_t id, CommandData* record = nullptr) {
  if (queue)
    queue->PostCommand(id, record);
  else
    FreeCommandData(record);
}

}  // namespace

// ---- outgoing messages ----

bool EncodeAndAddMessage(DBHandlerGeneric& db, const char* table, int32_t type,
                         xdrproc_t body_codec, const void* msgid, int32_t priority,
                         int64_t expiration, const void* body, uint32_t body_size,
                         uint32_t msgid_size, int64_t* row_id) {
  const char* func = "EncodeAndAddMessage";
  uint8_t* body_buf = nullptr;
  uint8_t* key_buf = nullptr;
  const uint8_t* body_bytes = static_cast<const uint8_t*>(body);
  const uint8_t* key_bytes = static_cast<const uint8_t*>(msgid);
  uint32_t key_size = msgid_size;
  if (body_codec) {
    CommResult rc = CommEncode(body_codec, body, &body_buf, &body_size);
    if (rc != COMM_OK) {
      applog_write(3, func, "%s", CommErrorText(rc));
      return false;
    }
    body_bytes = body_buf;
  }
  if (msgid_size == 0) {
    message_key none{};
    none.kind = 1;
    const message_key* key = msgid ? static_cast<const message_key*>(msgid) : &none;
    CommResult rc = CommEncode(xdr_message_key, key, &key_buf, &key_size);
    if (rc != COMM_OK) {
      std::free(body_buf);
      applog_write(3, func, "%s", CommErrorText(rc));
      return false;
    }
    key_bytes = key_buf;
  }
  bool ok = AddMessage(db, table, type, key_bytes, key_size, body_bytes, body_size, priority,
                       GetUnixTimeMs(), expiration, -1);
  if (ok && row_id) *row_id = db.lastRowId();
  std::free(body_buf);
  std::free(key_buf);
  return ok;
}

void SetOutgoingSender(QueuedMessageCallback sender, void* context) {
  std::lock_guard<std::mutex> lock(g_sender_mu);
  g_sender = sender;
  g_sender_context = context;
}

void SendOutgoingMessages(DBHandlerGeneric& db) {
  QueuedMessageCallback sender;
  void* context;
  {
    std::lock_guard<std::mutex> lock(g_sender_mu);
    sender = g_sender;
    context = g_sender_context;
  }
  if (sender) FetchMessages(db, kOutgoingTable, sender, context);
}

// ---- product state ----

bool FlushStateToDatabase(DBHandlerGeneric& db, const CallbackSlots* slots) {
  const char* func = "FlushStateToDatabase";
  std::lock_guard<std::mutex> lock(g_report_mu);
  try {
    applog_write(7, func, "Checking for features change");
    if (slots && !slots->SaveStates(db)) return false;
    std::vector<FeatureValue> all;
    if (!db.GetAllFeatures(&all)) return false;
    std::map<uint32_t, const FeatureValue*> reported;
    auto state = db.GetParameter(GetParameterName(kParamClientState));
    std::vector<FeatureValue> state_list;
    if (state) state_list = FeatureListFromBytes(state->data(), state->size());
    for (const FeatureValue& f : state_list) reported.emplace(f.id, &f);
    std::vector<FeatureValue> changed;
    for (const FeatureValue& f : all) {
      auto it = reported.find(f.id);
      if (it == reported.end() || std::strncmp(it->second->value, f.value, 1023) != 0)
        changed.push_back(f);
    }
    if (!changed.empty())
      applog_write(7, func, "Product state change saved %d - %d.",
                   static_cast<int>(changed.front().id), static_cast<int>(changed.back().id));
    // Replaced also when nothing changed: changes that were undone before
    // they were reported must not be reported later.
    return db.SaveConfigChanges(changed);
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
}

bool ReportChangedFeatures(DBHandlerGeneric& db, bool report_all, int32_t priority) {
  const char* func = "ReportChangedFeatures";
  std::lock_guard<std::mutex> lock(g_report_mu);
  try {
    std::vector<FeatureValue> list;
    if (report_all)
      db.GetAllFeatures(&list);
    else
      db.GetConfigChanges(&list, false);
    if (list.empty()) {
      SendOutgoingMessages(db);
      return true;
    }
    if (list.size() > 1024) list.resize(1024);
    applog_write(
        7, func,
        "Product state(s) %d - %d has been changed. Adding CMD_REPORT_PRODUCT_STATE command",
        static_cast<int>(list.front().id), static_cast<int>(list.back().id));
    WireFeatures wire(list);
    int64_t row = 0;
    if (!EncodeAndAddMessage(db, kOutgoingTable, CMD_REPORT_PRODUCT_STATE,
                             CommCodec(xdr_feature_list), nullptr, priority,
                             GetUnixTimeMs() + kDayMs, &wire.list, 0, 0, &row))
      return false;
    SendOutgoingMessages(db);
    if (QueuedRowExists(db, row, kOutgoingTable)) {
      applog_write(7, func, "CMD_REPORT_PRODUCT_STATE sending failed");
      DeleteQueuedRow(db, row, kOutgoingTable);
      return false;
    }
    applog_write(7, func, "CMD_REPORT_PRODUCT_STATE sending succeeded");
    std::vector<FeatureValue> ignored;
    db.GetConfigChanges(&ignored, true);
    // What the server now knows: the last reported state with the values
    // just sent, not whatever the table holds by now.
    std::map<uint32_t, FeatureValue> known;
    if (!report_all) {
      if (auto state = db.GetParameter(GetParameterName(kParamClientState)))
        for (const FeatureValue& f : FeatureListFromBytes(state->data(), state->size()))
          known[f.id] = f;
    }
    for (const FeatureValue& f : list) known[f.id] = f;
    std::vector<FeatureValue> merged;
    merged.reserve(known.size());
    for (auto& [id, f] : known) merged.push_back(f);
    std::vector<uint8_t> bytes = FeatureListToBytes(merged);
    return db.SetParameter(GetParameterName(kParamClientState), bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
}

// ---- command records ----

CommandData* CreateResultData(int32_t code, uint32_t status, const char* text,
                              uint32_t msgid_length, const uint8_t* msgid) {
  if (msgid_length > kMaxCommandPayload - sizeof(ResultDataHead) || (msgid_length && !msgid))
    return nullptr;
  CommandData* record =
      CreateCommandData(static_cast<uint32_t>(sizeof(ResultDataHead)) + msgid_length);
  if (!record) return nullptr;
  auto* head = reinterpret_cast<ResultDataHead*>(record->payload());
  head->code = code;
  head->status = status;
  if (text) std::strncpy(head->text, text, sizeof head->text - 1);
  head->msgid_length = msgid_length;
  if (msgid_length) std::memcpy(head->msgid, msgid, msgid_length);
  return record;
}

void FreeArrivedMessage(void* message) {
  auto* m = static_cast<ArrivedMessage*>(message);
  if (!m) return;
  FreeMsgRecord(m->record);
  delete m;
}

// ---- the handler ----

BLDatabaseHandler::BLDatabaseHandler(ServiceQueue* queue, DBHandlerGeneric* db,
                                     const CallbackSlots* slots)
    : queue_(queue), db_(db), slots_(slots) {}

BLDatabaseHandler::~BLDatabaseHandler() {
  Stop();
  if (completion_) CloseHandle(completion_);
  if (stop_event_) CloseHandle(stop_event_);
}

bool BLDatabaseHandler::AcceptsCommand(int32_t id) {
  switch (id) {
    case QCMD_PING_SERVER:
    case QCMD_NOTIFY_COMMAND_RESULT:
    case QCMD_NOTIFY_CONFIGURATION_CHANGED:
    case QCMD_APPLY_SERVER_FEATURES:
    case QCMD_REPORT_PRODUCT_STATE:
    case QCMD_REPORT_ALL_PRODUCT_STATE:
    case QCMD_PROCESS_INCOMING_MESSAGES:
      return true;
    default:
      return false;
  }
}

bool BLDatabaseHandler::Init() {
  completion_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!completion_ || !stop_event_) return false;
  feature5_ = IsFeatureEnabled(db_, 5);
  Post(queue_, QCMD_PROCESS_INCOMING_MESSAGES);
  return true;
}

void BLDatabaseHandler::PrepareForStop() { stopping_.fetch_add(1); }

void BLDatabaseHandler::Stop() {
  if (stop_event_) SetEvent(stop_event_);
  if (worker_.joinable()) worker_.join();
}

void BLDatabaseHandler::HandleCommand(int32_t id, CommandData* record) {
  const char* func = "BLDatabaseHandler::HandleCommand";
  int32_t expected = 0;
  if (!stopping_.compare_exchange_strong(expected, 0)) {
    if (record) applog_write(2, func, "operation %d has not been processed", id);
    return;
  }
  DBHandlerGeneric& db = *db_;
  switch (id) {
    case QCMD_PING_SERVER: {
      applog_write(7, func, "Sending CMD_PING");
      ping_body ping{const_cast<char*>("")};
      EncodeAndAddMessage(db, kOutgoingTable, CMD_PING, CommCodec(xdr_ping_body), nullptr,
                          kOutgoingPriority, GetUnixTimeMs() + kPingExpiryMs, &ping, 0, 0);
      Complete();
      break;
    }
    case QCMD_NOTIFY_COMMAND_RESULT: {
      if (!record || record->payload_size < sizeof(ResultDataHead)) break;
      applog_write(7, func, "Sending CMD_NOTIFY_COMMAND_RESULT");
      const auto* head = reinterpret_cast<const ResultDataHead*>(record->payload());
      char text[sizeof head->text];
      std::memcpy(text, head->text, sizeof text);
      text[sizeof text - 1] = '\0';
      command_result body{head->code, static_cast<int32_t>(head->status), text};
      // The id bytes are bounded by what the record really holds.
      uint32_t id_len = std::min<uint32_t>(head->msgid_length,
                                           record->payload_size - offsetof(ResultDataHead, msgid));
      EncodeAndAddMessage(db, kOutgoingTable, CMD_NOTIFY_COMMAND_RESULT,
                          CommCodec(xdr_command_result), id_len ? head->msgid : nullptr,
                          kOutgoingPriority, GetUnixTimeMs() + kDayMs, &body, 0, id_len);
      Complete();
      break;
    }
    case QCMD_CONFIGURATION_CHANGED:
      feature5_ = IsFeatureEnabled(db_, 5);
      break;
    case QCMD_NOTIFY_CONFIGURATION_CHANGED:
      FlushStateToDatabase(db, slots_);
      break;
    case QCMD_APPLY_SERVER_FEATURES: {
      if (!record) break;
      std::vector<FeatureValue> list(record->payload_size / sizeof(FeatureValue));
      if (!list.empty())
        std::memcpy(list.data(), record->payload(), list.size() * sizeof(FeatureValue));
      for (FeatureValue& f : list) f.value[FeatureValue::kValueSize - 1] = '\0';
      db.SetFeatures(list);
      FlushStateToDatabase(db, slots_);
      Post(queue_, QCMD_CONFIGURATION_CHANGED);
      Post(queue_, QCMD_REPORT_PRODUCT_STATE);
      Post(queue_, QCMD_NOTIFY_CONFIGURATION_CHANGED);
      break;
    }
    case QCMD_REPORT_PRODUCT_STATE:
    case QCMD_REPORT_ALL_PRODUCT_STATE:
      ReportChangedFeatures(db, id == QCMD_REPORT_ALL_PRODUCT_STATE, kOutgoingPriority);
      Complete();
      break;
    case QCMD_PROCESS_INCOMING_MESSAGES:
      ProcessIncomingMessages();
      break;
    default:
      break;
  }
}

void BLDatabaseHandler::ProcessIncomingMessages() {
  const char* func = "BLDatabaseHandler::HandleCommand";
  applog_write(7, func, "started ProcessIncomingMessage");
  config_refresh_queued_ = false;
  state_refresh_queued_ = false;
  received_.clear();
  FetchMessages(*db_, kIncomingTable, &BLDatabaseHandler::ProcessCMD, this);
  if (!received_.empty()) {
    CommandData* record =
        CreateCommandData(static_cast<uint32_t>(received_.size() * sizeof(FeatureValue)));
    if (record) {
      std::memcpy(record->payload(), received_.data(), received_.size() * sizeof(FeatureValue));
      ++pending_;
      Post(queue_, QCMD_APPLY_SERVER_FEATURES, record);
    } else {
      applog_write(2, func, "%s", "No memory for the received features");
    }
    received_.clear();
  }
  if (pending_ != 0) {
    StartWorker();
  } else {
    applog_write(7, func, "All incoming messages processed successfully");
    Post(queue_, QCMD_SEND_OUTGOING_MESSAGES);
  }
}

void BLDatabaseHandler::StartWorker() {
  if (worker_running_.load()) {
    applog_write(2, "BLDatabaseHandler::HandleCommand",
                 "Previous incoming messages processing is not finished yet");
    return;
  }
  if (worker_.joinable()) worker_.join();
  ResetEvent(completion_);
  worker_running_.store(true);
  try {
    worker_ = std::thread(&BLDatabaseHandler::WaitForMessages, this);
  } catch (const std::exception&) {
    worker_running_.store(false);
    applog_write(2, "BLDatabaseHandler::HandleCommand", "Cannot start worker thread");
  }
}

void BLDatabaseHandler::WaitForMessages() {
  const char* func = "BLDatabaseHandler::WaitForMessages";
  applog_write(1, func, "STARTED THREAD - %i", static_cast<int>(GetCurrentThreadId()));
  HANDLE waits[] = {completion_, stop_event_};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
    applog_write(7, func, "All incoming commands processed successfully");
    Post(queue_, QCMD_SEND_OUTGOING_MESSAGES);
  }
  worker_running_.store(false);
}

void BLDatabaseHandler::Complete() {
  if (pending_ > 0) {
    if (--pending_ == 0) {
      SetEvent(completion_);
      return;
    }
  }
  Post(queue_, QCMD_SEND_OUTGOING_MESSAGES);
  Post(queue_, QCMD_SEND_AND_RECEIVE);
}

bool BLDatabaseHandler::ProcessCMD(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size,
                                   int32_t group, const uint8_t* body, uint32_t body_size,
                                   int32_t priority, int64_t timestamp, int64_t expiration,
                                   DBHandlerGeneric* db, void* context) {
  auto* self = static_cast<BLDatabaseHandler*>(context);
  return self && self->Process(cmd, msgid, msgid_size, group, body, body_size, priority, timestamp,
                               expiration, db);
}

bool BLDatabaseHandler::Process(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size,
                                int32_t group, const uint8_t* body, uint32_t body_size,
                                int32_t priority, int64_t timestamp, int64_t expiration,
                                DBHandlerGeneric* db) {
  const char* func = "BLDatabaseHandler::ProcessCMD";
  const long long ts = static_cast<long long>(timestamp);
  applog_write(7, func, "started for cmd %d created at %lld", cmd, ts);
  DBHandlerGeneric& h = db ? *db : *db_;
  // A body that cannot be decoded is kept aside, so that the rows after it
  // are not held up; it is handled (and deleted) only once it is kept.
  auto undecodable = [&]() {
    applog_write(3, func, "command %d generated at %lld cannot be decoded", cmd, ts);
    return SetAsideIncomingMessage(h, cmd, msgid, msgid_size, group, body, body_size, priority,
                                   timestamp, expiration);
  };
  auto no_memory = [&]() {
    applog_write(2, func, "command %d generated at %lld cannot be processed: No memory", cmd, ts);
    return false;
  };

  switch (cmd) {
    case CMD_DO_CHANGE_PRODUCT_STATE: {
      feature_list list{};
      if (CommDecode(xdr_feature_list, &list, body, body_size) != COMM_OK) {
        CommFree(xdr_feature_list, &list);
        return undecodable();
      }
      for (u_int i = 0; i < list.len; ++i) {
        const uint32_t id = static_cast<uint32_t>(list.val[i].id);
        const char* value = list.val[i].value ? list.val[i].value : "";
        auto wide = vyk::utf8_to_utf16(value);
        const FeatureTableEntry* entry = FindFeatureEntry(id);
        if (!entry || id == kFeatureTableEnd || !(entry->flags & kFeatureFromConfigFile)) {
          applog_write(4, func, "CMD_DO_CHANGE_PRODUCT_STATE: feature %u may not be changed", id);
        } else if (!wide || !IsValidFeatureValue(*wide, id)) {
          applog_write(4, func,
                       "CMD_DO_CHANGE_PRODUCT_STATE: feature value `%s` is not valid for type %d",
                       value, static_cast<int>(id));
        } else {
          received_.emplace_back(id, value);
        }
      }
      CommFree(xdr_feature_list, &list);
      return true;
    }
    case CMD_REFRESH_SERVER: {
      refresh_list list{};
      if (CommDecode(xdr_refresh_list, &list, body, body_size) != COMM_OK) {
        CommFree(xdr_refresh_list, &list);
        return undecodable();
      }
      for (u_int i = 0; i < list.len; ++i) {
        switch (list.val[i]) {
          case 100:
            // Carried out by the configuration handler, which does not
            // report back here: not counted, or the batch would never end.
            if (!config_refresh_queued_) {
              config_refresh_queued_ = true;
              Post(queue_, QCMD_COLLECT_CLIENT_CONFIG);
            }
            break;
          case 101:
            if (!state_refresh_queued_) {
              state_refresh_queued_ = true;
              ++pending_;
              Post(queue_, QCMD_REPORT_ALL_PRODUCT_STATE);
            }
            break;
          case 102:
            Post(queue_, QCMD_CHECK_FOR_UPDATES);
            break;
          case 205:
            Post(queue_, QCMD_SCHEDULER_REPORT_STATUS);
            break;
          case 600:
            Post(queue_, QCMD_RESET_UPLOADED_CHUNKS);
            break;
          default:
            applog_write(4, func,
                         "CMD_REFRESH_SERVER generated at %lld requests unknown refresh %d", ts,
                         list.val[i]);
        }
      }
      CommFree(xdr_refresh_list, &list);
      return true;
    }
    case CMD_MESSAGE_POST: {
      user_message m{};
      if (CommDecode(xdr_user_message, &m, body, body_size) != COMM_OK) {
        CommFree(xdr_user_message, &m);
        return undecodable();
      }
      MsgRecord* r = NewMsgRecord(m.message_id, m.status, m.content, m.activated, m.inactivated,
                                  m.priority, m.duration, 0);
      int32_t* places =
          r ? static_cast<int32_t*>(std::calloc(std::max<u_int>(m.places.len, 1), sizeof(int32_t)))
            : nullptr;
      auto* arrived = places ? new (std::nothrow) ArrivedMessage{r, group} : nullptr;
      CommandData* record =
          arrived ? CreatePointerCommandData(arrived, FreeArrivedMessage) : nullptr;
      if (!record) {
        if (arrived) delete arrived;
        std::free(places);
        FreeMsgRecord(r);
        CommFree(xdr_user_message, &m);
        return no_memory();
      }
      std::free(r->Places);
      r->Places = places;
      r->PlacesCount = static_cast<int32_t>(m.places.len);
      if (m.places.len) std::memcpy(places, m.places.val, m.places.len * sizeof(int32_t));
      const bool scheduler = m.places.len > 0 && m.places.val[0] == kSchedulerPlace;
      CommFree(xdr_user_message, &m);
      Post(queue_, QCMD_MESSAGE_ARRIVED, record);
      if (scheduler) Post(queue_, QCMD_SCHEDULER_SYNCHRONIZE);
      return true;
    }
    case CMD_MESSAGE_UPDATE: {
      message_update u{};
      if (CommDecode(xdr_message_update, &u, body, body_size) != COMM_OK) {
        CommFree(xdr_message_update, &u);
        return undecodable();
      }
      const int64_t id = u.message_id;
      MsgRecord* r = NewMsgRecord(id, u.status, nullptr, 0, 0, 0, 0, 0);
      CommFree(xdr_message_update, &u);
      auto* arrived = r ? new (std::nothrow) ArrivedMessage{r, group} : nullptr;
      CommandData* record =
          arrived ? CreatePointerCommandData(arrived, FreeArrivedMessage) : nullptr;
      if (!record) {
        if (arrived) delete arrived;
        FreeMsgRecord(r);
        return no_memory();
      }
      Post(queue_, QCMD_MESSAGE_UPDATED, record);
      std::vector<int64_t> ids{id};
      std::vector<int32_t> places;
      if (MsgGetArrivalsAndPlacesById(h, ids, nullptr, &places) && !places.empty() &&
          places[0] == kSchedulerPlace)
        Post(queue_, QCMD_SCHEDULER_SYNCHRONIZE);
      return true;
    }
    default:
      return false;
  }
}
