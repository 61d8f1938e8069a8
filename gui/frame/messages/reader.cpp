#include "gui/frame/messages/reader.h"

#include <QDateTime>
#include <QMutexLocker>

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/messages/summaries.h"

namespace gui {
namespace {

constexpr size_t kGroup = 100;     // ids per details call
constexpr size_t kPartial = 1000;  // ids per partial block of a full read
constexpr unsigned long kWaitMs = 1000;

void RegisterBlockType() {
  static const int id =
      qRegisterMetaType<QSharedPointer<BlockMessages>>("QSharedPointer<BlockMessages>");
  (void)id;
}

}  // namespace

std::vector<int> messagePlaces(int readerMode) {
  switch (readerMode) {
    case 0:
      return {3, int(0x80000002u), int(0x80000003u), int(0x80000004u), int(0x80000005u),
              2, int(0x80000006u), int(0x80000007u)};
    case 1:
      return {int(0x80000002u)};
    default:
      return {};
  }
}

// ---- the thread ----

MessageReader::MessageReader(QObject* parent) : QThread(parent) {}

MessageReader::~MessageReader() {
  {
    QMutexLocker stop(&stop_mu_);
    stop_ = true;
  }
  {
    QMutexLocker queue(&queue_mu_);
    wake_.wakeAll();
  }
  wait();
}

void MessageReader::addRequest(const MessageReaderRequest& request) {
  bool start = false;
  {
    QMutexLocker queue(&queue_mu_);
    queue_.push_back(request);
    if (!running_) running_ = start = true;
    wake_.wakeAll();
  }
  if (start) {
    // A body that gave up (no connection) is past its last lock here.
    wait();
    QThread::start(QThread::LowPriority);
  }
}

MessageReaderRequest MessageReader::take() {
  QMutexLocker queue(&queue_mu_);
  if (queue_.empty()) return {};
  MessageReaderRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

bool MessageReader::stopping() {
  QMutexLocker stop(&stop_mu_);
  return stop_;
}

void MessageReader::run() {
  HostApiMediator mediator(false);
  if (!mediator.isConnected()) {
    // Every waiting request ends failed, so the holder's gates open; the
    // next request starts the thread again and connects anew.
    std::deque<MessageReaderRequest> lost;
    {
      QMutexLocker queue(&queue_mu_);
      lost.swap(queue_);
      running_ = false;
    }
    for (const MessageReaderRequest& r : lost)
      if (!stopping()) deliver(r, true, true);
    return;
  }
  mediator_ = &mediator;
  MessageReaderRequest r = take();
  while (!stopping()) {
    if (r.kind != 0) process(r);
    if (stopping()) break;
    {
      QMutexLocker queue(&queue_mu_);
      if (queue_.empty()) {
        QMutexLocker stop(&stop_mu_);
        const bool stopped = stop_;
        stop.unlock();
        if (!stopped) wake_.wait(&queue_mu_, kWaitMs);
      }
    }
    r = take();
  }
  mediator_ = nullptr;
  QMutexLocker queue(&queue_mu_);
  running_ = false;
}

void MessageReader::process(const MessageReaderRequest& request) {
  records_.clear();
  invalid_.clear();
  read_timestamp_ = 0;
  const std::vector<int> places = messagePlaces(mode_);
  std::vector<int64_t> ids;
  if (!places.empty()) {
    read_timestamp_ = QDateTime::currentSecsSinceEpoch() * 1000;
    if (!mediator_->listMessages(places, request.timestamp, &ids)) {
      deliver(request, true, true);
      return;
    }
  }
  if (request.kind == 3) {
    deliver(request, true, false, std::move(ids));
    return;
  }
  std::vector<int64_t> group;
  size_t sincePartial = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    group.push_back(ids[i]);
    if (group.size() == kGroup || i + 1 == ids.size()) {
      bool ok = true;
      std::vector<MessageRecord> got = mediator_->getMessagesDetails(group, &ok);
      if (!ok && !mediator_->isConnected()) {
        deliver(request, true, true);
        return;
      }
      for (size_t k = 0; k < got.size(); ++k) {
        // A failed call leaves the records empty: their ids are gone.
        if (got[k].id == -1 && k < group.size()) got[k].id = group[k];
        checkRecord(got[k]);
      }
      group.clear();
    }
    if (request.kind == 1 && ++sincePartial == kPartial) {
      sincePartial = 0;
      deliver(request, false, false);
    }
    if (stopping()) return;  // no final block
  }
  deliver(request, true, false);
}

void MessageReader::checkRecord(MessageRecord& r) {
  if (!prepareDetectionRecord(r)) {
    invalid_.push_back(r.id);
    return;
  }
  records_.push_back(std::move(r));
}

void MessageReader::deliver(const MessageReaderRequest& request, bool final, bool failed,
                            t_vec_messids ids) {
  QSharedPointer<BlockMessages> block(new BlockMessages);
  block->request = request;
  block->ids = std::move(ids);
  block->records.swap(records_);
  block->invalidIds.swap(invalid_);
  block->final = final;
  block->failed = failed;
  block->readTimestamp = final && !failed ? read_timestamp_ : 0;
  emit deliverBlockMessages(block);
}

// ---- the handler ----

MessageReaderHandler::MessageReaderHandler(QObject* parent)
    : QObject(parent), reader_(new MessageReader(this)) {
  RegisterBlockType();
  connect(reader_, &MessageReader::deliverBlockMessages, this,
          &MessageReaderHandler::handleDeliverBlockMessages, Qt::QueuedConnection);
}

MessageReaderHandler::~MessageReaderHandler() {
  reader_->disconnect();
  delete reader_;
}

void MessageReaderHandler::start(int readerMode, IDeliverBlockMessages* receiver) {
  reader_->setReaderMode(readerMode);
  receiver_ = receiver;
}

void MessageReaderHandler::post(const MessageReaderRequest& request) {
  reader_->addRequest(request);
}

void MessageReaderHandler::handleDeliverBlockMessages(QSharedPointer<BlockMessages> block) {
  if (receiver_) receiver_->deliver(block);
}

// ---- the holder ----

MessageReaderHolder::MessageReaderHolder(QObject* parent)
    : QObject(parent), handler_(new MessageReaderHandler(this)) {}

void MessageReaderHolder::start(ApplicationMessageModel* store, int readerMode) {
  store_ = store;
  handler_->start(readerMode, this);
}

void MessageReaderHolder::readAll() {
  if (full_requested_) return;
  full_requested_ = true;
  handler_->post({1, 0});
}

void MessageReaderHolder::readNewer(int64_t timestamp) {
  if (newer_in_flight_) {
    newer_pending_ = true;
    return;
  }
  handler_->post({2, timestamp});
  newer_in_flight_ = true;
  newer_pending_ = false;
}

void MessageReaderHolder::checkUnavailable() {
  if (unavailable_in_flight_) {
    unavailable_pending_ = true;
    return;
  }
  handler_->post({3, 0});
  unavailable_in_flight_ = true;
  unavailable_pending_ = false;
}

void MessageReaderHolder::deliver(const QSharedPointer<BlockMessages>& block) {
  if (!store_) return;
  BlockMessages& b = *block;
  switch (b.request.kind) {
    case 1:
      if (!b.final) {
        store_->handleBlock(b.records, b.invalidIds, true, false);
        return;
      }
      store_->handleBlock(b.records, b.invalidIds, true, true);
      if (!b.failed) store_->setLastTimestamp(b.readTimestamp);
      store_->notifyMessageAction();
      full_requested_ = false;
      handler_->post({2, store_->lastTimestamp()});
      newer_in_flight_ = true;
      return;
    case 2:
      store_->handleBlock(b.records, b.invalidIds, false, true);
      if (!b.failed) store_->setLastTimestamp(b.readTimestamp);
      settleGates();
      return;
    case 3:
      if (!b.failed) store_->removeStaleMessages(b.ids);
      settleGates();
      return;
    default:
      return;
  }
}

void MessageReaderHolder::settleGates() {
  if (newer_pending_) {
    handler_->post({2, store_->lastTimestamp()});
    newer_pending_ = false;
  } else {
    newer_in_flight_ = false;
  }
  if (unavailable_pending_) {
    handler_->post({3, 0});
    unavailable_pending_ = false;
  } else {
    unavailable_in_flight_ = false;
  }
}

}  // namespace gui
