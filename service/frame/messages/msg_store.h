// The message store: tables messaging and messaging_props, the message
// operations of the database handler, and the client groups they are
// addressed to. Every operation takes an open handler, catches and logs the
// wrapper's exceptions under its own name and answers its failure value.
//
// Messages are MsgRecords on the process heap (calloc / malloc texts), freed
// with FreeMsgRecord. Times are ms since 1970-01-01 UTC.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class DBHandlerGeneric;

enum _UserMsgStatus : int32_t { MSG_READ = 0, MSG_UNREAD = 1, MSG_DELETED = 2 };

struct MsgRecord {
  int64_t MsgId;
  char* Status;
  char* Content;
  int64_t Activated;
  int64_t Inactivated;
  int32_t Priority;
  int64_t Duration;
  int32_t PlacesCount;
  int32_t* Places;  // Places[0] is the Category
  // Filled only by MsgFetchMessage.
  int32_t UserStatus;
  int64_t Arrival;
  int32_t Count;
};

constexpr int64_t kFirstLocalMsgId = 0x80000001LL;
constexpr int64_t kLastLocalMsgId = 0xFFFFFFFFLL;
constexpr int64_t kNoStoredMsgId = 0x7FFFFFFFFFFFFFFFLL;
constexpr int32_t kMsgPropClientGroup = 3;
constexpr size_t kMaxDetailsRows = 1000;

// A zeroed record with copies of the texts and one place; null when memory
// runs out (nothing leaks).
MsgRecord* NewMsgRecord(int64_t id, const char* status, const char* content, int64_t activated,
                        int64_t inactivated, int32_t priority, int64_t duration, int32_t place);
// Frees Content, Status, Places and the record. Null does nothing.
void FreeMsgRecord(MsgRecord* record);

// ---- client groups ----

// The process's client group match (the web server handler's list of the
// client's groups): the position of `name` in it, or -1. Until one is
// installed no group matches. Thread-safe.
using ClientGroupMatcher = std::function<int32_t(const char* name)>;
void SetClientGroupMatcher(ClientGroupMatcher matcher);
int32_t MatchClientGroup(const char* name);

// The id of the group of that name (case-insensitive ASCII), adding it when
// missing; -1 for null or on failure.
int32_t AddClientGroupIfNeeded(DBHandlerGeneric& db, const char* name);
// Empty when absent. Throws SQLiteException.
std::string GetClientGroupName(DBHandlerGeneric& db, int32_t id);

// ---- message operations ----

// 0x80000001 for a store without local ids; 0 when they are used up or on
// failure.
int64_t MsgNextLocalId(DBHandlerGeneric& db);

// Inserts or merges the record (see msg_store.cpp). The search and the
// store run in one write transaction, and a local message (not by id, id in
// the local range) that is inserted takes the next local id there, so two
// concurrent stores can neither both insert the same text nor share an id;
// record->MsgId is then the id taken. *out_id: the stored message's id, or
// kNoStoredMsgId when nothing was stored.
void MsgStoreMessage(DBHandlerGeneric& db, MsgRecord* record, int32_t group, bool by_id,
                     int64_t* out_id, int64_t rewrite_id, bool skip_search);
void MsgUpdateMessage(DBHandlerGeneric& db, const MsgRecord* record);
void MsgSetContent(DBHandlerGeneric& db, int64_t id, const char* content);
void MsgSetPlace(DBHandlerGeneric& db, int64_t id, int32_t place);
bool MsgSetMessageStatus(DBHandlerGeneric& db, int64_t id, int32_t status);
// Every message whose content equals the text, ignoring ASCII case.
bool MsgSetMessageStatusByContent(DBHandlerGeneric& db, const char* text, int32_t status);
bool MsgSetMessagesStatus(DBHandlerGeneric& db, const std::vector<int64_t>& ids, int32_t status);
std::string MsgGetContent(DBHandlerGeneric& db, int64_t id);
bool MsgGetStatusAndTimes(DBHandlerGeneric& db, int64_t id, std::string* status, int64_t* activated,
                          int64_t* inactivated);
// Status null: any status. Null when absent or on failure.
MsgRecord* MsgFetchMessage(DBHandlerGeneric& db, int64_t id, const char* status);

struct MessageDetails {
  std::vector<std::u16string> contents, statuses;
  std::vector<int32_t> priorities;
  std::vector<int64_t> durations, activated, inactivated;
  std::vector<int32_t> categories;
  std::vector<int64_t> arrivals;
  std::vector<int32_t> counts, user_statuses;
};
// At most kMaxDetailsRows, newest arrival first; `ids` is refilled with the
// found ids in that order.
bool GetMessagesDetails(DBHandlerGeneric& db, std::vector<int64_t>& ids, MessageDetails* out);
void MsgExpireMessages(DBHandlerGeneric& db, int64_t time_ms);
// Rows not deleted by the user among `ids`; refilled in result order.
bool MsgGetArrivalsAndPlacesById(DBHandlerGeneric& db, std::vector<int64_t>& ids,
                                 std::vector<int64_t>* arrivals, std::vector<int32_t>* places);
// Place-4 messages shown now; each record holds MsgId, Content, Priority and
// Inactivated. offset and limit -1: all.
std::vector<MsgRecord*> MsgListDataReqMessages(DBHandlerGeneric& db, int64_t time_ms,
                                               int64_t offset, int64_t limit);
bool MsgListMessagesByPlaces(DBHandlerGeneric& db, const std::vector<int32_t>& places,
                             std::vector<int64_t>* ids);
bool MsgListMessagesContentsByPlaces(DBHandlerGeneric& db, const std::vector<int32_t>& places,
                                     std::vector<int64_t>* ids,
                                     std::vector<std::u16string>* contents);
std::vector<int64_t> MsgListMessagesByCategories(DBHandlerGeneric& db, int64_t time_ms,
                                                 int64_t arrived_after,
                                                 const std::vector<int32_t>& categories,
                                                 bool include_deleted);

bool SetMessageProps(DBHandlerGeneric& db, int64_t id, const std::vector<int32_t>& prop_ids,
                     const std::vector<std::u16string>& values);
bool SetMessageProp(DBHandlerGeneric& db, int64_t id, int32_t prop_id, const std::u16string& value);
bool GetMessageProps(DBHandlerGeneric& db, int64_t id, std::vector<int32_t>& prop_ids,
                     std::vector<std::u16string>* values);
bool GetMessageProp(DBHandlerGeneric& db, int64_t id, int32_t prop_id, std::u16string* value);
bool IsMessageActualForClient(DBHandlerGeneric& db, int64_t id);

// The indexes the content lookups need; run once per database file and
// process before the first content lookup (idempotent, never fails a store).
void EnsureMessageIndexes(DBHandlerGeneric& db);
