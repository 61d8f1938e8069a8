#include "gui/frame/message_info.h"

namespace gui {

void MessageInfo::addPopup(const PopupRecord& record) {
  const bool replacing = record.kind == 0 || record.kind == 3;
  for (PopupRecord& p : pending_) {
    if (replacing && (p.kind == 0 || p.kind == 3)) {
      p = record;
      return;
    }
    if (p.kind == record.kind) return;
  }
  pending_.push_back(record);
}

}  // namespace gui
