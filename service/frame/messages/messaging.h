// Messaging: the process's one front end to the message store. Components
// add local notices (sendLocalMessage), the messaging handler stores and
// updates server messages, and after every store, update or content change
// the COM server is told through the queue whether there is something to
// show: QCMD_NOTIFY_NEW_MESSAGES (31) or QCMD_NOTIFY_MESSAGES_UNAVAILABLE (32).
//
// Every method takes an optional database handler last; null uses the bound
// one (the messaging handler's, which only its own thread may use). The
// object has no lock of its own: Bind happens before other threads use it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "service/frame/messages/msg_store.h"

class DBHandlerGeneric;
class ServiceQueue;

class Messaging {
 public:
  static Messaging& Instance();

  Messaging(const Messaging&) = delete;
  Messaging& operator=(const Messaging&) = delete;

  // Either may be null (unbinds).
  void Bind(DBHandlerGeneric* db, ServiceQueue* queue);

  // The id the notice was given (also when it merged into a stored one); 0
  // when nothing was stored (local ids used up, no memory, no handler, the
  // store failed).
  int64_t sendLocalMessage(const char* text, int64_t duration_ms, int32_t priority, int32_t place,
                           DBHandlerGeneric* db = nullptr);
  MsgRecord* CreateLocalMessage(const char* text, int64_t duration_ms, int32_t priority,
                                int32_t place, DBHandlerGeneric* db = nullptr);
  // True when the message was stored.
  bool onMessageAvailable(MsgRecord* record, int32_t group, bool by_id,
                          DBHandlerGeneric* db = nullptr);
  void StoreMessage(MsgRecord* record, int32_t group, bool by_id, int64_t* out_id,
                    int64_t rewrite_id, bool skip_search, DBHandlerGeneric* db = nullptr);
  void UpdateMessage(const MsgRecord* record, DBHandlerGeneric* db = nullptr);
  void SetContent(int64_t id, const char* content, DBHandlerGeneric* db = nullptr);
  void NotifyMessageState(int64_t id, DBHandlerGeneric* db = nullptr);
  MsgRecord* FetchMessage(int64_t id, DBHandlerGeneric* db = nullptr);
  static void FreeMessage(MsgRecord* record) { FreeMsgRecord(record); }
  bool SetUserStatus(int64_t id, int32_t status, DBHandlerGeneric* db = nullptr);
  bool SetUserStatusByContent(const char* text, int32_t status, DBHandlerGeneric* db = nullptr);
  bool SetMessagesStatus(const std::vector<int64_t>& ids, int32_t status,
                         DBHandlerGeneric* db = nullptr);
  void ExpireMessages(DBHandlerGeneric* db = nullptr);
  std::vector<int64_t> ListMessages(const std::vector<int32_t>& places, int64_t timestamp,
                                    DBHandlerGeneric* db = nullptr);

 private:
  Messaging() = default;
  DBHandlerGeneric* Handler(DBHandlerGeneric* db) const { return db ? db : db_; }

  DBHandlerGeneric* db_ = nullptr;
  ServiceQueue* queue_ = nullptr;
};
