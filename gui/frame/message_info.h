// The tray pop-up's queue, as far as the frame hands it pop-ups: the
// update flow's results and the condition prompt. Showing them belongs to
// the messages windows; until they exist the queue only holds them.
#pragma once
#include <QObject>
#include <cstdint>
#include <vector>

namespace gui {

struct PopupRecord {
  int kind = 0;  // 0-2 updates, 3 failed update, 4 condition prompt
  int64_t time = 0;
  bool flag = false;
};

class MessageInfo : public QObject {
  Q_OBJECT
 public:
  explicit MessageInfo(QObject* parent = nullptr) : QObject(parent) {}
  // Queues the pop-up: a kind 0 or 3 replaces a queued 0 or 3; a kind
  // already queued is not queued again.
  virtual void addPopup(const PopupRecord& record);
  const std::vector<PopupRecord>& pending() const { return pending_; }
  void clearPending() { pending_.clear(); }

 private:
  std::vector<PopupRecord> pending_;
};

}  // namespace gui
