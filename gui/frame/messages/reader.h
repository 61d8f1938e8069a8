// The message reader: a low-priority thread with a service connection of
// its own lists the ids of the wanted message places, fetches their
// records in groups of 100, parses detection contents and hands the
// results to the user interface thread in blocks, through a queued signal
// carrying a shared pointer. The holder serialises the store's requests.
#pragma once
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QThread>
#include <QWaitCondition>
#include <cstdint>
#include <deque>
#include <vector>

#include "gui/frame/service_records.h"

namespace gui {

class ApplicationMessageModel;
class HostApiMediator;

using t_vec_messids = std::vector<int64_t>;

// Kind 1 full read (time stamp 0), 2 messages newer than the time stamp,
// 3 unavailable check; 0 none.
struct MessageReaderRequest {
  int32_t kind = 0;
  int64_t timestamp = 0;
};

struct BlockMessages {
  MessageReaderRequest request;
  t_vec_messids ids;  // kind 3: what the service lists now
  std::vector<MessageRecord> records;
  t_vec_messids invalidIds;  // not returned, or no longer active
  bool final = false;
  // The service could not be asked (no connection, a failed call): the
  // block is final and carries no new time stamp.
  bool failed = false;
  int64_t readTimestamp = 0;  // final blocks: when the ids were listed
};

// The places a reader mode reads: 0 all, 1 the security place only.
std::vector<int> messagePlaces(int readerMode);

class MessageReader : public QThread {
  Q_OBJECT
 public:
  explicit MessageReader(QObject* parent = nullptr);
  // Stops the thread after its current id and waits for it.
  ~MessageReader() override;
  void setReaderMode(int mode) { mode_ = mode; }
  // Starts the thread (low priority) when it does not run; any thread.
  void addRequest(const MessageReaderRequest& request);

 signals:
  void deliverBlockMessages(QSharedPointer<BlockMessages> block);

 protected:
  void run() override;

 private:
  MessageReaderRequest take();
  bool stopping();
  void process(const MessageReaderRequest& request);
  void checkRecord(MessageRecord& r);
  void deliver(const MessageReaderRequest& request, bool final, bool failed,
               t_vec_messids ids = {});

  QMutex queue_mu_;  // guards queue_ and running_
  QMutex stop_mu_;   // guards stop_
  QWaitCondition wake_;
  HostApiMediator* mediator_ = nullptr;  // the thread's own, made on it
  bool stop_ = false;
  std::deque<MessageReaderRequest> queue_;
  bool running_ = false;  // a started body has not yet given up its queue
  // The thread's own collections.
  std::vector<MessageRecord> records_;
  t_vec_messids invalid_;
  int64_t read_timestamp_ = 0;
  int mode_ = 0;
};

class IDeliverBlockMessages {
 public:
  // On the user interface thread.
  virtual void deliver(const QSharedPointer<BlockMessages>& block) = 0;
  virtual ~IDeliverBlockMessages() = default;
};

class IMessageReaderHandler {
 public:
  virtual void start(int readerMode, IDeliverBlockMessages* receiver) = 0;
  virtual void post(const MessageReaderRequest& request) = 0;
  virtual ~IMessageReaderHandler() = default;
};

// Owns the reader; passes its blocks to the receiver on the user
// interface thread.
class MessageReaderHandler : public QObject, public IMessageReaderHandler {
  Q_OBJECT
 public:
  explicit MessageReaderHandler(QObject* parent = nullptr);
  // Disconnects the reader, then stops it; queued blocks are dropped.
  ~MessageReaderHandler() override;
  void start(int readerMode, IDeliverBlockMessages* receiver) override;
  void post(const MessageReaderRequest& request) override;

 private slots:
  void handleDeliverBlockMessages(QSharedPointer<BlockMessages> block);

 private:
  MessageReader* reader_;
  IDeliverBlockMessages* receiver_ = nullptr;
};

// The store's side: at most one full read per request, one newer read
// and one unavailable check in flight, one more of each remembered.
class MessageReaderHolder : public QObject, public IDeliverBlockMessages {
  Q_OBJECT
 public:
  explicit MessageReaderHolder(QObject* parent = nullptr);
  void start(ApplicationMessageModel* store, int readerMode);
  void readAll();
  void readNewer(int64_t timestamp);
  void checkUnavailable();
  void deliver(const QSharedPointer<BlockMessages>& block) override;

 private:
  void settleGates();

  ApplicationMessageModel* store_ = nullptr;
  IMessageReaderHandler* handler_;
  bool full_requested_ = false;
  bool newer_in_flight_ = false, newer_pending_ = false;
  bool unavailable_in_flight_ = false, unavailable_pending_ = false;
};

}  // namespace gui

Q_DECLARE_METATYPE(QSharedPointer<gui::BlockMessages>)
