// The interface's copy of the service's messages: records by id in a
// display order, fed block by block by the message reader, observed by
// the table models (listeners by kind) and by one receiver of notices.
// It changes user statuses in the service, rotates the home page's
// notices, resolves the process images of network threats and writes
// the message counts into the state cache. User interface thread only.
#pragma once
#include <QString>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "gui/frame/messages/reader.h"
#include "gui/frame/service_records.h"

class ControlState;

namespace gui {

class HostApiMediator;

// What a table model of message ids offers the store.
class ITableModel {
 public:
  // Takes the list over as the whole content.
  virtual void setMessageIds(t_vec_messids& ids) = 0;
  // Drops the second list, then puts the first at the top.
  virtual void addMessageIds(t_vec_messids newIds, t_vec_messids dropIds) = 0;
  virtual void updateAllRows() = 0;
  virtual int64_t selectedMessageId() = 0;
  virtual void selectMessage(int64_t id) = 0;
  virtual void clearMessages() = 0;
  // A fixed list is filled by its owner, not by the store.
  virtual bool isFrozen() = 0;
  virtual ~ITableModel() = default;
};

class IMessageData {
 public:
  // The shared empty record for an unknown id.
  virtual const MessageRecord& message(int64_t id) = 0;
  virtual const std::map<int64_t, MessageRecord>& messages() = 0;
  virtual void addListener(int listenerKind, ITableModel* model) = 0;
  // A model leaves the store's listeners when it is destroyed.
  virtual void removeListener(ITableModel* model) = 0;
  virtual ~IMessageData() = default;
};

// The one receiver of the store's notices.
class IMessageAction {
 public:
  virtual void messagesChanged() = 0;
  virtual void messagesLoaded() = 0;
  // Ids that arrived; after a full read every id.
  virtual void newMessages(const t_vec_messids& ids) = 0;
  // True keeps an arriving record out of the store.
  virtual bool skipMessage(const MessageRecord& r) = 0;
  virtual ~IMessageAction() = default;
};

// The ids of `ids` whose record passes the listener kind's test, in order:
// 1, 2 inbox kinds (2, 3, 4, 5, 7); 3 to 6 security detections other than
// network threats; 7 network threats; 8 untrusted programs.
t_vec_messids filterMessageIds(const t_vec_messids& ids, IMessageData* store, int listenerKind);

class ApplicationMessageModel : public IMessageData {
 public:
  ApplicationMessageModel();
  // Stops the reader thread.
  ~ApplicationMessageModel() override;
  ApplicationMessageModel(const ApplicationMessageModel&) = delete;
  ApplicationMessageModel& operator=(const ApplicationMessageModel&) = delete;

  // Mode 0 all places (the main window), 1 the security place (the full
  // scan window, the wizard). The mediator and state cache are borrowed;
  // either may be null.
  void initialize(int readerMode, HostApiMediator* hostApi, ControlState* state);
  void setMessageAction(IMessageAction* action) { action_ = action; }
  int readerMode() const { return mode_; }

  // IMessageData
  const MessageRecord& message(int64_t id) override;
  const std::map<int64_t, MessageRecord>& messages() override { return messages_; }
  void addListener(int listenerKind, ITableModel* model) override;
  void removeListener(ITableModel* model) override;

  void readAllMessages();
  void readNewMessages();
  void messagesUnavailable();
  bool isLoading() const { return loading_; }
  int64_t lastTimestamp() const { return last_timestamp_; }
  void setLastTimestamp(int64_t ms) { last_timestamp_ = ms; }
  void notifyMessageAction();

  // The reader's blocks.
  void handleBlock(std::vector<MessageRecord>& records, const t_vec_messids& invalidIds,
                   bool fullRead, bool final);
  // Drops the stored messages the service no longer lists.
  void removeStaleMessages(const t_vec_messids& listed);

  void setMessagesStatus(const t_vec_messids& ids, int userStatus);
  void deleteMessages(const t_vec_messids& ids);
  void dropAllMessages();
  // Drops the messages that arrived after the first full read from the
  // store (not from the service): a window's previous run's detections.
  void removeNewMessages();

  QString messageText(int64_t id);
  bool isHostTrusted(int64_t id);
  void setDoNotNotifyHost(int64_t id, bool on);
  int64_t filesCommitMessageId();
  void deleteCacheCapacityWarning();
  // The home page's next notice (kind 6), -1 for none.
  int64_t nextNotice();

  const t_vec_messids& allIds() const { return all_ids_; }
  const t_vec_messids& noticeIds() const { return notice_ids_; }
  struct ProcessImage {
    std::u16string nativePath, processPath, productName, signerName, displayName;
  };
  const std::deque<ProcessImage>& processImageCache() const { return image_cache_; }

 private:
  struct SortKey {
    int64_t id;
    int64_t arrival;
  };

  void mergeBlock(std::vector<MessageRecord>& records, const t_vec_messids& invalidIds,
                  bool fullRead, bool final);
  void prepareRecord(MessageRecord& r);
  void resolveProcessImage(NetworkEvent& e);
  void protectCurrentNotice(t_vec_messids& ids);
  void removeIds(const t_vec_messids& ids);
  void rebuildNotices();
  void countMessages();
  // Keeps the counts and the notice ids as records come and go.
  void account(const MessageRecord& r, int sign);
  void recount();
  void refreshListeners(bool fullReset);
  void takeSnapshot();
  void restoreSnapshot();
  void afterRemoval();

  std::unique_ptr<MessageReaderHolder> holder_;
  int mode_ = 2;
  HostApiMediator* host_ = nullptr;
  ControlState* state_ = nullptr;
  IMessageAction* action_ = nullptr;
  std::multimap<int, ITableModel*> listeners_;
  std::map<int64_t, MessageRecord> messages_;
  // The same records by id for the lookups of every drawn cell and
  // filter (map nodes do not move).
  std::unordered_map<int64_t, MessageRecord*> index_;
  t_vec_messids all_ids_, new_ids_, removed_ids_, notice_ids_, changed_ids_;
  std::map<int64_t, bool> notice_shown_;
  std::vector<SortKey> all_keys_, new_keys_;
  int64_t current_notice_ = -1;
  bool current_notice_removed_ = false;
  bool loading_ = false;
  bool snapshot_taken_ = false;
  std::map<int, int64_t> snapshot_;
  int64_t last_timestamp_ = 0;
  std::deque<ProcessImage> image_cache_;  // most recently used first
  int total_ = 0, unread_ = 0;            // inbox kinds stored, and of those unread
  std::set<int64_t> notice_set_;          // the stored kind-6 ids
  t_vec_messids arrived_ids_;             // taken in by reads of new messages
};

}  // namespace gui
