// The tray pop-up: a small window above the notification area that
// announces, one at a time, repairable detections, programs denied for
// being absent from the real disk, new inbox messages, update results and
// the condition prompt. Detections go first and push the other notices
// off; each notice fades in and out and turns opaque under the mouse; what
// was announced is remembered per form in the settings, so that a restart
// does not announce it again.
#pragma once
#include <QFrame>
#include <QIcon>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "gui/frame/message_info.h"
#include "gui/frame/settings.h"

class ControlState;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QSpacerItem;

namespace gui {

class IMessageData;
class IUserNotificationState;
class PageContext;
struct MessageRecord;

// The pop-up's form.
struct MessagePopupForm {
  QPushButton* ClosePopupPushButton;
  QWidget* PictureWidget;
  QLabel* TitleLabel;
  QLabel* InfoLabel;
  QLabel* ReadMoreLabel;
  QPushButton* RepairPushButton;
  QPushButton* CloseNotrustedPushButton;
  QWidget* InfoAreaWidget;
  QVBoxLayout* InfoAreaVerticalLayout;
  QWidget* HolderWidget;
  QHBoxLayout* HolderWidgetHorizontalLayout;
  QWidget* ButtonWidget;
  QHBoxLayout* ButtonHorizontalLayout;
  QSpacerItem* horizontalSpacer;
  void setupUi(QFrame* frame);
  void retranslateUi(QFrame* frame);
};

// A rich text cut at its last blanks or tags, with the suffix, until a
// text document of that width lays it out within the height.
QString elideHtmlToHeight(const QString& text, int width, int maxHeight, const QString& suffix);

class MessageInfo : public QFrame, public IMessageInfo, public MessagePopupForm {
  Q_OBJECT
 public:
  // Forms: 0 detection, 1 network threat, 2 untrusted program, 3 general
  // notice, 4 new message, 5 none.
  enum { kMalware = 0, kNetwork = 1, kUntrusted = 2, kGeneral = 3, kNewMessage = 4, kNone = 5 };

  MessageInfo();
  ~MessageInfo() override;

  // Takes the state cache, the store, the settings and the actions from
  // the context; probe null: the system's notification state.
  void initialize(PageContext* context, IUserNotificationState* probe = nullptr);

  void addPopup(const PopupRecord& record) override;
  void showNewMessages(const std::vector<int64_t>& ids) override;
  void processQueue() override;
  void setMaximumOpacity(int percent) override;
  void resetUpdateResultTime() override { last_update_result_ = 0; }

  // For tests.
  int currentForm() const { return form_; }
  int64_t currentMessageId() const { return current_id_; }
  int opacity() const { return opacity_; }
  int maximumOpacity() const { return max_opacity_; }
  int opacityStep() const { return step_; }
  bool isAnimating() const { return animating_; }
  const std::vector<int64_t>& malwareQueue() const { return malware_; }
  const std::vector<int64_t>& untrustedQueue() const { return untrusted_; }
  const std::vector<int64_t>& newMessageQueue() const { return new_messages_; }
  const std::vector<int64_t>& networkQueue() const { return network_; }
  const std::deque<PopupRecord>& generalQueue() const { return general_; }
  QTimer& hideTimer() { return hide_timer_; }
  QTimer& animateTimer() { return animate_timer_; }
  QTimer& showNextTimer() { return show_next_timer_; }
  QTimer& checkShowTimer() { return check_show_timer_; }
  QTimer& mouseTimer() { return mouse_timer_; }
  // Where the cursor is; the real cursor unless set.
  void setCursorSource(std::function<QPoint()> source) { cursor_ = std::move(source); }
  // The network-threat form has no feed yet; tests queue into it here.
  void queueNetworkThreats(const std::vector<int64_t>& ids);

 public slots:
  void handleTimerHide();
  void handleTimerAnimate();
  void handleTimerShowNextMessage();
  void handleTimerCheckShow();
  void handleTimerDetectMouseMove();
  void handleClickCloseButton();
  void handleClickRepairPushButton();
  void handleLinkReadMoreLabel(const QString& link);
  void handleLinkInfoLabel(const QString& link);

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void tryMalware();
  void tryNetwork();
  void tryUntrusted();
  void tryGeneral();
  void tryNewMessage();
  int64_t nextCandidate(std::vector<int64_t>& queue, const MsgDisplayedInfo& marker);
  // A detection's or network threat's form takes the place of a shown
  // general notice or new message (forms listed in `over`).
  void pushOff(std::initializer_list<int> over);
  void dropOrClose(int form);
  void dropQueue(int form);
  MsgDisplayedInfo marker(int form);
  void saveMarker(int form, const MsgDisplayedInfo& info);
  std::vector<int64_t>* queueOf(int form);

  void showMalware();
  void showNetwork();
  void showUntrusted();
  void showGeneral();
  void showNewMessage();
  void placeAndFadeIn();
  void setFrameStyle(const char* colour);
  void setPicture(const QString& path);
  void setTexts();
  void setReadMore();
  void malwareTitle();
  void malwareText(const MessageRecord& r);
  void networkTexts(const MessageRecord& r);
  void untrustedText(const MessageRecord& r);
  void generalText();
  void newMessageText(const MessageRecord& r);
  void fadeOut();
  void applyOpacity(int percent);
  void endPopup();
  const MessageRecord& record(int64_t id);
  static QString Tr(const char* text);

  QIcon repair_icon_, checkmark_icon_, blocked_icon_;
  int x_ = 0, y_ = 0;
  PageContext* context_ = nullptr;
  ControlState* state_ = nullptr;
  IMessageData* model_ = nullptr;
  Settings* settings_ = nullptr;
  IUserNotificationState* probe_ = nullptr;
  QTimer hide_timer_, animate_timer_, show_next_timer_, check_show_timer_, mouse_timer_;
  std::vector<int64_t> malware_, untrusted_, new_messages_, network_;
  std::deque<PopupRecord> general_;
  bool fading_in_ = true;
  int opacity_ = 0;
  bool auto_hide_ = true;
  bool mouse_over_ = false, animating_ = false, hide_pending_ = false, closing_ = false;
  int form_ = kNone;
  int64_t current_id_ = -1;
  MsgDisplayedInfo current_marker_;
  int64_t current_id_copy_ = -1;
  PopupRecord current_notice_{6, 0, false};
  int64_t last_update_result_ = 0;
  bool general_pushed_off_ = false;
  int max_opacity_ = 100;
  int step_ = 20;
  std::function<QPoint()> cursor_;
};

}  // namespace gui
