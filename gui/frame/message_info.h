// The tray pop-up as the frame and the pages reach it: the update flow
// hands it update results, the main window's actions the condition prompt
// and newly arrived messages, the preferences its opacity. The window
// itself lives in gui/pages/preferences.
#pragma once
#include <cstdint>
#include <vector>

namespace gui {

// A notice without a message: 0 updates downloaded, 1 update not needed,
// 2 updates downloaded and a quick scan follows, 3 update error, 4 the
// system requires attention.
struct PopupRecord {
  int kind = 0;
  int64_t time = 0;   // ms since 1970
  bool flag = false;  // forced: the user asked for it
};

class IMessageInfo {
 public:
  // Queues a notice: a kind 0 or 3 turns a queued 0 or 3 into its kind
  // (keeping that one's time and flag); a kind already queued is not
  // queued again.
  virtual void addPopup(const PopupRecord& record) = 0;
  virtual void showNewMessages(const std::vector<int64_t>& ids) = 0;
  // Shows what waits, when it may be shown now.
  virtual void processQueue() = 0;
  virtual void setMaximumOpacity(int percent) = 0;
  virtual void resetUpdateResultTime() = 0;

 protected:
  ~IMessageInfo() = default;
};

}  // namespace gui
