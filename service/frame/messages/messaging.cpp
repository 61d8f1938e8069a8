#include "service/frame/messages/messaging.h"

#include "common/applog.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"

Messaging& Messaging::Instance() {
  static Messaging instance;
  return instance;
}

void Messaging::Bind(DBHandlerGeneric* db, ServiceQueue* queue) {
  db_ = db;
  queue_ = queue;
}

int64_t Messaging::sendLocalMessage(const char* text, int64_t duration_ms, int32_t priority,
                                    int32_t place, DBHandlerGeneric* db) {
  applog_write(7, "Messaging::sendLocalMessage", "`%s`, %lld, %d, %d", text ? text : "",
               static_cast<long long>(duration_ms), priority, place);
  MsgRecord* record = CreateLocalMessage(text, duration_ms, priority, place, db);
  if (!record) return 0;
  int64_t id = onMessageAvailable(record, -1, false, db) ? record->MsgId : 0;
  FreeMsgRecord(record);
  return id;
}

MsgRecord* Messaging::CreateLocalMessage(const char* text, int64_t duration_ms, int32_t priority,
                                         int32_t place, DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  if (!h) return nullptr;
  int64_t id = MsgNextLocalId(*h);
  if (id == 0) return nullptr;
  int64_t now = GetUnixTimeMs();
  return NewMsgRecord(id, "approved", text ? text : "", now, now + duration_ms, priority, 0, place);
}

bool Messaging::onMessageAvailable(MsgRecord* record, int32_t group, bool by_id,
                                   DBHandlerGeneric* db) {
  applog_write(7, "Messaging::onMessageAvailable", "adding message with id %lld",
               static_cast<long long>(record ? record->MsgId : 0));
  int64_t stored = kNoStoredMsgId;
  StoreMessage(record, group, by_id, &stored, 0, false, db);
  return stored != kNoStoredMsgId;
}

void Messaging::StoreMessage(MsgRecord* record, int32_t group, bool by_id, int64_t* out_id,
                             int64_t rewrite_id, bool skip_search, DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  int64_t stored = kNoStoredMsgId;
  if (h) MsgStoreMessage(*h, record, group, by_id, &stored, rewrite_id, skip_search);
  if (out_id) *out_id = stored;
  int64_t id = out_id ? stored : rewrite_id != 0 ? rewrite_id : record ? record->MsgId : 0;
  NotifyMessageState(id, db);
}

void Messaging::UpdateMessage(const MsgRecord* record, DBHandlerGeneric* db) {
  if (!record) return;
  DBHandlerGeneric* h = Handler(db);
  if (h) MsgUpdateMessage(*h, record);
  NotifyMessageState(record->MsgId, db);
}

void Messaging::SetContent(int64_t id, const char* content, DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  if (h) MsgSetContent(*h, id, content);
  NotifyMessageState(id, db);
}

void Messaging::NotifyMessageState(int64_t id, DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  std::string status;
  int64_t activated = 0, inactivated = 0;
  bool shown = h && MsgGetStatusAndTimes(*h, id, &status, &activated, &inactivated) &&
               status == "approved" && inactivated > GetUnixTimeMs();
  if (queue_)
    queue_->PostCommand(shown ? QCMD_NOTIFY_NEW_MESSAGES : QCMD_NOTIFY_MESSAGES_UNAVAILABLE, 0,
                        nullptr);
}

MsgRecord* Messaging::FetchMessage(int64_t id, DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  return h ? MsgFetchMessage(*h, id, "approved") : nullptr;
}

bool Messaging::SetUserStatus(int64_t id, int32_t status, DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  return h && MsgSetMessageStatus(*h, id, status);
}

bool Messaging::SetUserStatusByContent(const char* text, int32_t status, DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  return h && MsgSetMessageStatusByContent(*h, text, status);
}

bool Messaging::SetMessagesStatus(const std::vector<int64_t>& ids, int32_t status,
                                  DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  return h && MsgSetMessagesStatus(*h, ids, status);
}

void Messaging::ExpireMessages(DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  if (h) MsgExpireMessages(*h, GetUnixTimeMs());
}

std::vector<int64_t> Messaging::ListMessages(const std::vector<int32_t>& places, int64_t timestamp,
                                             DBHandlerGeneric* db) {
  DBHandlerGeneric* h = Handler(db);
  if (!h) return {};
  return MsgListMessagesByCategories(*h, GetUnixTimeMs(), timestamp, places, false);
}
