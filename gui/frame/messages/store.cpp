#include "gui/frame/messages/store.h"

#include <QFileInfo>
#include <algorithm>
#include <unordered_set>

#include "gui/frame/control_state.h"
#include "gui/frame/device_paths.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/message_text.h"
#include "gui/frame/messages/images.h"
#include "gui/frame/messages/summaries.h"

namespace gui {
namespace {

constexpr size_t kKeptWithoutPictures = 15;  // of a store that a full read refreshes
constexpr size_t kProcessImages = 100;
constexpr int kDoNotNotifyProperty = 100;
constexpr int kTrustedHostsList = 24;
constexpr int kCacheCapacityWarning = 27;  // the service's text id

bool InboxKind(int kind) { return kind == 2 || kind == 3 || kind == 4 || kind == 5 || kind == 7; }

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

std::u16string DosPath(const std::u16string& native) {
  return DevicePathResolver::instance()->toDosPath(Q(native)).toStdU16String();
}

// Erases the listed ids from `ids` (and the parallel keys), keeping the
// order of the rest.
template <typename Keys>
void EraseIds(t_vec_messids& ids, Keys& keys, const t_vec_messids& gone) {
  if (gone.empty()) return;
  const std::unordered_set<int64_t> set(gone.begin(), gone.end());
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](int64_t id) { return set.count(id) != 0; }),
            ids.end());
  keys.erase(
      std::remove_if(keys.begin(), keys.end(), [&](const auto& k) { return set.count(k.id) != 0; }),
      keys.end());
}

}  // namespace

t_vec_messids filterMessageIds(const t_vec_messids& ids, IMessageData* store, int kind) {
  t_vec_messids kept;
  if (!store) return kept;
  for (int64_t id : ids) {
    const MessageRecord& r = store->message(id);
    if (!r.valid) continue;
    const int type = r.details.detectionType;
    bool keep = false;
    switch (kind) {
      case 1:
      case 2:
        keep = InboxKind(r.kind);
        break;
      case 3:
      case 4:
      case 5:
      case 6:
        keep = r.kind == 1 && type != 3;
        break;
      case 7:
        keep = r.kind == 1 && type == 3;
        break;
      case 8:
        keep = r.kind == 8;
        break;
      default:
        break;
    }
    if (keep) kept.push_back(id);
  }
  return kept;
}

ApplicationMessageModel::ApplicationMessageModel() = default;

ApplicationMessageModel::~ApplicationMessageModel() {
  holder_.reset();  // joins the reader before the records go
}

void ApplicationMessageModel::initialize(int readerMode, HostApiMediator* hostApi,
                                         ControlState* state) {
  host_ = hostApi;
  state_ = state;
  mode_ = readerMode;
  holder_ = std::make_unique<MessageReaderHolder>();
  holder_->start(this, readerMode);
}

const MessageRecord& ApplicationMessageModel::message(int64_t id) {
  static const MessageRecord kEmpty;
  auto it = index_.find(id);
  return it == index_.end() ? kEmpty : *it->second;
}

void ApplicationMessageModel::addListener(int listenerKind, ITableModel* model) {
  if (!model) return;
  listeners_.emplace(listenerKind, model);
  if (!all_ids_.empty() && !model->isFrozen()) {
    t_vec_messids ids = filterMessageIds(all_ids_, this, listenerKind);
    model->setMessageIds(ids);
  }
}

void ApplicationMessageModel::removeListener(ITableModel* model) {
  for (auto it = listeners_.begin(); it != listeners_.end();)
    it = it->second == model ? listeners_.erase(it) : std::next(it);
}

void ApplicationMessageModel::readAllMessages() {
  loading_ = true;
  if (holder_) holder_->readAll();
}

void ApplicationMessageModel::readNewMessages() {
  if (holder_) holder_->readNewer(last_timestamp_);
}

void ApplicationMessageModel::messagesUnavailable() {
  if (holder_) holder_->checkUnavailable();
}

void ApplicationMessageModel::notifyMessageAction() {
  if (action_) {
    action_->messagesLoaded();
    action_->newMessages(all_ids_);
  }
  if (snapshot_taken_) {
    restoreSnapshot();
    snapshot_.clear();
    loading_ = false;
    snapshot_taken_ = false;
  }
}

// ---- blocks ----

void ApplicationMessageModel::handleBlock(std::vector<MessageRecord>& records,
                                          const t_vec_messids& invalidIds, bool fullRead,
                                          bool final) {
  if (loading_ && !snapshot_taken_) {
    takeSnapshot();
    // Keep what the pictures need and a few others while the read runs.
    std::map<int64_t, MessageRecord> kept;
    size_t others = 0;
    for (auto& [id, r] : messages_) {
      if (!r.imageResource && others++ >= kKeptWithoutPictures) continue;
      kept.emplace(id, std::move(r));
    }
    messages_.swap(kept);
    index_.clear();
    for (auto& [id, r] : messages_) index_.emplace(id, &r);
    recount();
    all_ids_.clear();
    all_keys_.clear();
    for (const auto& [id, r] : messages_) {
      all_ids_.push_back(id);
      all_keys_.push_back({id, r.arrival});
    }
    rebuildNotices();
    refreshListeners(true);
    snapshot_taken_ = true;
  }
  mergeBlock(records, invalidIds, fullRead, final);
  if (!removed_ids_.empty() || !new_ids_.empty()) {
    countMessages();
    if (!loading_) takeSnapshot();
    refreshListeners(fullRead && final);
    if (!loading_) restoreSnapshot();
    if (action_) action_->messagesChanged();
  }
  new_ids_.clear();
  new_keys_.clear();
  removed_ids_.clear();
  changed_ids_.clear();
}

void ApplicationMessageModel::mergeBlock(std::vector<MessageRecord>& records,
                                         const t_vec_messids& invalidIds, bool fullRead,
                                         bool final) {
  for (MessageRecord& r : records) {
    if (!(action_ && action_->skipMessage(r))) {
      const int64_t id = r.id;
      new_ids_.push_back(id);
      new_keys_.push_back({id, r.arrival});
      auto it = messages_.find(id);
      if (it == messages_.end()) {
        MessageRecord& stored = messages_.emplace(id, std::move(r)).first->second;
        index_.emplace(id, &stored);
        prepareRecord(stored);
        account(stored, 1);
      } else {
        account(it->second, -1);
        std::swap(it->second, r);
        prepareRecord(it->second);
        account(it->second, 1);
        changed_ids_.push_back(id);
      }
    }
    releaseMessageResource(r.imageResource);  // the replaced record's
  }
  t_vec_messids gone = invalidIds;
  protectCurrentNotice(gone);
  removed_ids_.insert(removed_ids_.end(), gone.begin(), gone.end());
  removeIds(gone);
  if (!removed_ids_.empty() || !new_ids_.empty()) rebuildNotices();

  EraseIds(all_ids_, all_keys_, changed_ids_);
  auto byDisplay = [](const SortKey& a, const SortKey& b) {
    return a.arrival != b.arrival ? a.arrival > b.arrival : a.id > b.id;
  };
  auto rewrite = [](t_vec_messids& ids, const std::vector<SortKey>& keys) {
    ids.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) ids[i] = keys[i].id;
  };
  if (fullRead && final) {
    all_ids_.insert(all_ids_.begin(), new_ids_.begin(), new_ids_.end());
    all_keys_.insert(all_keys_.begin(), new_keys_.begin(), new_keys_.end());
    std::sort(all_keys_.begin(), all_keys_.end(), byDisplay);
    std::sort(new_keys_.begin(), new_keys_.end(), byDisplay);
    rewrite(all_ids_, all_keys_);
    rewrite(new_ids_, new_keys_);
  } else {
    std::sort(new_keys_.begin(), new_keys_.end(), byDisplay);
    rewrite(new_ids_, new_keys_);
    all_keys_.insert(all_keys_.begin(), new_keys_.begin(), new_keys_.end());
    all_ids_.insert(all_ids_.begin(), new_ids_.begin(), new_ids_.end());
  }
  if (!fullRead) arrived_ids_.insert(arrived_ids_.end(), new_ids_.begin(), new_ids_.end());
  if (!fullRead && action_) action_->newMessages(new_ids_);
}

void ApplicationMessageModel::prepareRecord(MessageRecord& r) {
  MessageDetails& d = r.details;
  if (r.kind != 1 && r.kind != 8) {
    QString html = Q(r.content);
    if (!hasEmbeddedImages(html)) return;
    QByteArray bundle;
    if (!embedMessageImages(html, r.id, &bundle)) return;
    if (auto resource = MessageImageResource::create(std::move(bundle))) {
      r.imageResource = std::move(resource);
      r.content = html.toStdU16String();
    }
    return;
  }
  if (r.kind == 1 && d.detectionType == 3) {
    std::u16string value;
    if (host_ && host_->getMessageProperty(r.id, kDoNotNotifyProperty, value))
      d.networkThreat.doNotNotify = value == u"On";
    auto& events = d.networkThreat.events;
    std::stable_sort(events.begin(), events.end(),
                     [](const NetworkEvent& a, const NetworkEvent& b) { return a.time > b.time; });
    for (NetworkEvent& e : events) resolveProcessImage(e);
    return;
  }
  if (r.kind == 1) {
    if (!d.filePath.empty() && !d.onRealSystem) d.filePath = DosPath(d.filePath);
    if (!d.firstAccessingProcessImage.empty())
      d.firstAccessingProcessImage = DosPath(d.firstAccessingProcessImage);
    if (!d.lastAccessingProcessImage.empty())
      d.lastAccessingProcessImage = DosPath(d.lastAccessingProcessImage);
    return;
  }
  if (!d.filePath.empty()) d.filePath = DosPath(d.filePath);  // kind 8
}

void ApplicationMessageModel::resolveProcessImage(NetworkEvent& e) {
  if (e.processImage.empty()) return;
  for (auto it = image_cache_.begin(); it != image_cache_.end(); ++it) {
    if (it->nativePath != e.processImage) continue;
    e.processPath = it->processPath;
    e.productName = it->productName;
    e.signerName = it->signerName;
    e.displayName = it->displayName;
    ProcessImage hit = std::move(*it);
    image_cache_.erase(it);
    image_cache_.push_front(std::move(hit));
    return;
  }
  e.processPath = DosPath(e.processImage);
  if (!e.processPath.empty()) {
    DevicePathResolver* paths = DevicePathResolver::instance();
    e.productName = paths->productName(Q(e.processPath)).toStdU16String();
    e.signerName = paths->signerName(Q(e.processPath)).toStdU16String();
  }
  if (e.productName.empty()) {
    if (!e.processPath.empty()) {
      const size_t slash = e.processPath.find_last_of(u"\\/");
      e.displayName =
          slash == std::u16string::npos ? e.processPath : e.processPath.substr(slash + 1);
    } else {
      const size_t slash = e.processImage.rfind(u'\\');
      e.displayName =
          slash == std::u16string::npos ? e.processImage : e.processImage.substr(slash + 1);
    }
  }
  image_cache_.push_front(
      {e.processImage, e.processPath, e.productName, e.signerName, e.displayName});
  if (image_cache_.size() > kProcessImages) image_cache_.pop_back();
}

// ---- removal ----

void ApplicationMessageModel::protectCurrentNotice(t_vec_messids& ids) {
  if (current_notice_ == -1) return;
  auto it = std::find(ids.begin(), ids.end(), current_notice_);
  if (it == ids.end()) return;
  ids.erase(std::remove(ids.begin(), ids.end(), current_notice_), ids.end());
  current_notice_removed_ = true;
}

void ApplicationMessageModel::removeIds(const t_vec_messids& ids) {
  t_vec_messids stored;
  for (int64_t id : ids) {
    auto it = messages_.find(id);
    if (it == messages_.end()) continue;
    releaseMessageResource(it->second.imageResource);
    if (it->second.kind == 6) notice_shown_.erase(id);
    account(it->second, -1);
    index_.erase(id);
    messages_.erase(it);
    stored.push_back(id);
  }
  EraseIds(all_ids_, all_keys_, stored);
}

void ApplicationMessageModel::afterRemoval() {
  rebuildNotices();
  countMessages();
  takeSnapshot();
  refreshListeners(true);
  restoreSnapshot();
  if (action_) action_->messagesChanged();
}

void ApplicationMessageModel::removeStaleMessages(const t_vec_messids& listed) {
  t_vec_messids sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  t_vec_messids stale;
  for (const auto& [id, r] : messages_)
    if (!std::binary_search(sorted.begin(), sorted.end(), id)) stale.push_back(id);
  protectCurrentNotice(stale);
  if (stale.empty()) return;
  removeIds(stale);
  afterRemoval();
}

void ApplicationMessageModel::setMessagesStatus(const t_vec_messids& ids, int userStatus) {
  t_vec_messids changed;
  for (int64_t id : ids) {
    auto it = messages_.find(id);
    if (it == messages_.end() || it->second.userStatus == userStatus) continue;
    account(it->second, -1);
    it->second.userStatus = userStatus;
    account(it->second, 1);
    changed.push_back(id);
  }
  if (changed.empty()) return;
  if (host_) host_->setMessagesStatus(changed, userStatus);
  countMessages();
  for (auto& [kind, model] : listeners_) model->updateAllRows();
  if (action_) action_->messagesChanged();
}

void ApplicationMessageModel::deleteMessages(const t_vec_messids& ids) {
  if (ids.empty()) return;
  if (host_) host_->setMessagesStatus(ids, 3);
  if (std::find(ids.begin(), ids.end(), current_notice_) != ids.end())
    current_notice_removed_ = false;  // gone now
  removeIds(ids);
  afterRemoval();
}

void ApplicationMessageModel::dropAllMessages() {
  if (all_ids_.empty() && messages_.empty()) return;
  t_vec_messids all;
  for (const auto& [id, r] : messages_) all.push_back(id);
  removeIds(all);
  afterRemoval();
}

void ApplicationMessageModel::removeNewMessages() {
  t_vec_messids arrived;
  arrived.swap(arrived_ids_);
  std::sort(arrived.begin(), arrived.end());
  arrived.erase(std::unique(arrived.begin(), arrived.end()), arrived.end());
  arrived.erase(
      std::remove_if(arrived.begin(), arrived.end(), [&](int64_t id) { return !index_.count(id); }),
      arrived.end());
  if (arrived.empty()) return;
  removeIds(arrived);
  afterRemoval();
}

// ---- notices, counts, listeners ----

void ApplicationMessageModel::rebuildNotices() {
  if (mode_ != 0) return;
  std::vector<const MessageRecord*> notices;
  for (int64_t id : notice_set_) notices.push_back(&messages_.at(id));
  std::sort(notices.begin(), notices.end(), [](const MessageRecord* a, const MessageRecord* b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    if (a->arrival != b->arrival) return a->arrival > b->arrival;
    return a->id > b->id;
  });
  notice_ids_.clear();
  for (const MessageRecord* r : notices) {
    notice_ids_.push_back(r->id);
    notice_shown_.emplace(r->id, false);
  }
}

int64_t ApplicationMessageModel::nextNotice() {
  if (current_notice_removed_ && current_notice_ != -1) {
    removeIds({current_notice_});
    current_notice_ = -1;
    rebuildNotices();
  }
  current_notice_removed_ = false;
  if (notice_ids_.empty()) return current_notice_ = -1;
  if (current_notice_ == -1) return current_notice_ = notice_ids_.front();
  if (messages_.count(current_notice_)) notice_shown_[current_notice_] = true;
  for (int64_t id : notice_ids_)
    if (!notice_shown_[id]) return current_notice_ = id;
  auto it = std::find(notice_ids_.begin(), notice_ids_.end(), current_notice_);
  if (it == notice_ids_.end() || ++it == notice_ids_.end())
    return current_notice_ = notice_ids_.front();
  return current_notice_ = *it;
}

void ApplicationMessageModel::account(const MessageRecord& r, int sign) {
  if (r.kind == 6) {
    if (sign > 0)
      notice_set_.insert(r.id);
    else
      notice_set_.erase(r.id);
  }
  if (!InboxKind(r.kind)) return;
  total_ += sign;
  if (r.userStatus == 2) unread_ += sign;
}

void ApplicationMessageModel::recount() {
  total_ = unread_ = 0;
  notice_set_.clear();
  for (const auto& [id, r] : messages_) account(r, 1);
}

void ApplicationMessageModel::countMessages() {
  if (!state_) return;
  state_->setMessageCount(total_);
  state_->setUnreadMessageCount(unread_);
}

void ApplicationMessageModel::refreshListeners(bool fullReset) {
  t_vec_messids drop;
  if (!fullReset) {
    drop = changed_ids_;
    drop.insert(drop.end(), removed_ids_.begin(), removed_ids_.end());
  }
  for (auto& [kind, model] : listeners_) {
    if (model->isFrozen()) continue;
    if (fullReset) {
      t_vec_messids ids = filterMessageIds(all_ids_, this, kind);
      model->setMessageIds(ids);
    } else {
      model->addMessageIds(filterMessageIds(new_ids_, this, kind),
                           filterMessageIds(drop, this, kind));
    }
  }
}

void ApplicationMessageModel::takeSnapshot() {
  snapshot_.clear();
  for (auto& [kind, model] : listeners_)
    if (!model->isFrozen()) snapshot_.emplace(kind, model->selectedMessageId());
}

void ApplicationMessageModel::restoreSnapshot() {
  for (auto& [kind, model] : listeners_) {
    if (model->isFrozen()) continue;
    auto it = snapshot_.find(kind);
    if (it != snapshot_.end()) model->selectMessage(it->second);
  }
}

// ---- single messages ----

QString ApplicationMessageModel::messageText(int64_t id) {
  const MessageRecord& r = message(id);
  if (!r.valid) return QString();
  if (r.kind >= 2 && r.kind <= 7) return Q(r.content);
  if (r.kind == 1 && r.details.detectionType != 3) {
    MessageTextBuilder builder;
    builder.init();
    return securityMessageDetailHtml(r, builder);
  }
  return QString();
}

bool ApplicationMessageModel::isHostTrusted(int64_t id) {
  const MessageRecord& r = message(id);
  if (!r.valid || r.kind != 1 || r.details.detectionType != 3 || !host_) return false;
  return host_->fileListItemExists(kTrustedHostsList, r.details.networkThreat.remoteIp);
}

void ApplicationMessageModel::setDoNotNotifyHost(int64_t id, bool on) {
  auto it = messages_.find(id);
  if (it == messages_.end() || it->second.details.detectionType != 3) return;
  it->second.details.networkThreat.doNotNotify = on;
  if (host_) host_->changeMessageProperty(id, kDoNotNotifyProperty, on ? u"On" : u"Off");
}

int64_t ApplicationMessageModel::filesCommitMessageId() {
  if (!state_ || !(state_->isProtectionOn() || state_->isSessionLock())) return -1;
  for (const auto& [id, r] : messages_)
    if (r.kind == 7 && r.userStatus != 3) return id;
  return -1;
}

void ApplicationMessageModel::deleteCacheCapacityWarning() {
  const std::u16string warning = ServiceMessage::knownText(kCacheCapacityWarning).toStdU16String();
  for (const auto& [id, r] : messages_) {
    if (r.valid && r.kind == 4 && r.content == warning) {
      deleteMessages({id});
      return;
    }
  }
}

}  // namespace gui
