#include "gui/pages/preferences/message_info.h"

#include <QAbstractTextDocumentLayout>
#include <QBitmap>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <unordered_set>

#include "gui/frame/control_state.h"
#include "gui/frame/device_paths.h"
#include "gui/frame/helpers.h"
#include "gui/frame/message_text.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/messages/summaries.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"
#include "gui/frame/tool_tips.h"
#include "gui/frame/win_helpers.h"

namespace gui {

namespace {

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

constexpr int64_t kSixHours = 21600000;

const char kReadMoreLink[] = "<a href=\"readmore\"><font color=\"black\">%1</font></a>";
const char kReadMoreGrey[] = "<font color=\"gray\"><u>%1</u></font>";

// The ids of the list, newest first, go before the queue; an id already
// queued moves with them.
void mergeInto(std::vector<int64_t>& queue, const std::vector<int64_t>& list) {
  if (list.empty()) return;
  if (!queue.empty()) {
    std::unordered_set<int64_t> incoming(list.begin(), list.end());
    std::erase_if(queue, [&](int64_t id) { return incoming.count(id) != 0; });
  }
  queue.insert(queue.begin(), list.begin(), list.end());
}

}  // namespace

QString elideHtmlToHeight(const QString& text, int width, int maxHeight, const QString& suffix) {
  QTextDocument doc;
  doc.setTextWidth(width);
  QString result = text;
  QString working = text;
  static const QRegularExpression kCut(QStringLiteral("[ <]"));
  for (;;) {
    doc.setHtml(result);
    if (std::lround(doc.documentLayout()->documentSize().height()) <= maxHeight) break;
    const int at = working.lastIndexOf(kCut);
    if (at < 0) break;
    working.truncate(at);
    result = working + suffix;
  }
  return result;
}

// ---- the form ----

void MessagePopupForm::setupUi(QFrame* frame) {
  frame->setObjectName(QStringLiteral("MessagePopupFrame"));
  auto* outer = new QVBoxLayout(frame);
  outer->setContentsMargins(14, 8, 12, 10);
  outer->setSpacing(4);
  auto* top = new QHBoxLayout();
  TitleLabel = new QLabel(frame);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  QFont bold = TitleLabel->font();
  bold.setWeight(QFont::Bold);
  TitleLabel->setFont(bold);
  TitleLabel->setStyleSheet(QStringLiteral("color: white;"));
  TitleLabel->setFixedHeight(22);
  top->addWidget(TitleLabel, 1);
  ClosePopupPushButton = new QPushButton(frame);
  ClosePopupPushButton->setObjectName(QStringLiteral("ClosePopupPushButton"));
  ClosePopupPushButton->setFlat(true);
  ClosePopupPushButton->setIcon(QIcon(QStringLiteral(":/main/images/close_popup.png")));
  ClosePopupPushButton->setFixedSize(20, 20);
  top->addWidget(ClosePopupPushButton);
  outer->addLayout(top);

  HolderWidget = new QWidget(frame);
  HolderWidget->setObjectName(QStringLiteral("HolderWidget"));
  HolderWidgetHorizontalLayout = new QHBoxLayout(HolderWidget);
  HolderWidgetHorizontalLayout->setObjectName(QStringLiteral("HolderWidgetHorizontalLayout"));
  HolderWidgetHorizontalLayout->setContentsMargins(0, 0, 0, 0);
  PictureWidget = new QWidget(HolderWidget);
  PictureWidget->setObjectName(QStringLiteral("PictureWidget"));
  PictureWidget->setFixedSize(64, 64);
  HolderWidgetHorizontalLayout->addWidget(PictureWidget, 0, Qt::AlignTop);
  InfoAreaWidget = new QWidget(HolderWidget);
  InfoAreaWidget->setObjectName(QStringLiteral("InfoAreaWidget"));
  InfoAreaVerticalLayout = new QVBoxLayout(InfoAreaWidget);
  InfoAreaVerticalLayout->setObjectName(QStringLiteral("InfoAreaVerticalLayout"));
  InfoAreaVerticalLayout->setContentsMargins(0, 0, 0, 0);
  InfoAreaVerticalLayout->setSpacing(2);
  InfoLabel = new QLabel(InfoAreaWidget);
  InfoLabel->setObjectName(QStringLiteral("InfoLabel"));
  InfoLabel->setTextFormat(Qt::RichText);
  InfoLabel->setWordWrap(true);
  InfoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  InfoLabel->setFixedHeight(62);
  InfoLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  InfoAreaVerticalLayout->addWidget(InfoLabel);
  ReadMoreLabel = new QLabel(InfoAreaWidget);
  ReadMoreLabel->setObjectName(QStringLiteral("ReadMoreLabel"));
  ReadMoreLabel->setTextFormat(Qt::RichText);
  ReadMoreLabel->setStyleSheet(QStringLiteral("color: black; background-color: white;"));
  ReadMoreLabel->setText(
      QStringLiteral("<a href=\"readmore\"><font color=\"black\">read more</font></a>"));
  InfoAreaVerticalLayout->addWidget(ReadMoreLabel, 0, Qt::AlignLeft);
  InfoAreaVerticalLayout->addStretch(1);
  HolderWidgetHorizontalLayout->addWidget(InfoAreaWidget, 1);
  outer->addWidget(HolderWidget, 1);

  ButtonWidget = new QWidget(frame);
  ButtonWidget->setObjectName(QStringLiteral("ButtonWidget"));
  ButtonHorizontalLayout = new QHBoxLayout(ButtonWidget);
  ButtonHorizontalLayout->setObjectName(QStringLiteral("ButtonHorizontalLayout"));
  ButtonHorizontalLayout->setContentsMargins(0, 0, 0, 0);
  horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  ButtonHorizontalLayout->addItem(horizontalSpacer);
  RepairPushButton = new QPushButton(ButtonWidget);
  RepairPushButton->setObjectName(QStringLiteral("RepairPushButton"));
  RepairPushButton->setIcon(QIcon(QStringLiteral(":/main/images/movetoquarantine.png")));
  ButtonHorizontalLayout->addWidget(RepairPushButton);
  CloseNotrustedPushButton = new QPushButton(ButtonWidget);
  CloseNotrustedPushButton->setObjectName(QStringLiteral("CloseNotrustedPushButton"));
  ButtonHorizontalLayout->addWidget(CloseNotrustedPushButton);
  ButtonWidget->setFixedHeight(28);
  outer->addWidget(ButtonWidget);
  retranslateUi(frame);
}

void MessagePopupForm::retranslateUi(QFrame* frame) {
  frame->setWindowTitle(QCoreApplication::translate("MessagePopupFrame", "Message popup"));
  RepairPushButton->setText(QCoreApplication::translate("gui::MessageInfo", "Repair"));
  CloseNotrustedPushButton->setText(QCoreApplication::translate("MessagePopupFrame", "Close"));
}

// ---- the window ----

QString MessageInfo::Tr(const char* text) {
  return QCoreApplication::translate("gui::MessageInfo", text);
}

MessageInfo::MessageInfo() : QFrame(nullptr) {
  setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  QPixmap shape(QStringLiteral(":/main/images/popup_blue.png"));
  if (!shape.isNull()) setMask(shape.mask());
  setWindowTitle(productShortName() + QStringLiteral(" Popup Window"));
  setFixedSize(370, 170);
  for (QWidget* w : findChildren<QWidget*>()) w->setMouseTracking(true);
  setMouseTracking(true);
  repair_icon_ = QIcon(QStringLiteral(":/main/images/movetoquarantine.png"));
  checkmark_icon_ = QIcon(QStringLiteral(":/main/images/checkmark.png"));
  blocked_icon_ = QIcon(QStringLiteral(":/main/images/fsblocked.png"));
  for (QTimer* t :
       {&hide_timer_, &animate_timer_, &show_next_timer_, &check_show_timer_, &mouse_timer_})
    t->setParent(this);
  connect(&hide_timer_, &QTimer::timeout, this, &MessageInfo::handleTimerHide);
  connect(&animate_timer_, &QTimer::timeout, this, &MessageInfo::handleTimerAnimate);
  connect(&show_next_timer_, &QTimer::timeout, this, &MessageInfo::handleTimerShowNextMessage);
  connect(&check_show_timer_, &QTimer::timeout, this, &MessageInfo::handleTimerCheckShow);
  connect(&mouse_timer_, &QTimer::timeout, this, &MessageInfo::handleTimerDetectMouseMove);
  connect(ClosePopupPushButton, &QPushButton::clicked, this, &MessageInfo::handleClickCloseButton);
  connect(CloseNotrustedPushButton, &QPushButton::clicked, this,
          &MessageInfo::handleClickCloseButton);
  connect(RepairPushButton, &QPushButton::clicked, this, &MessageInfo::handleClickRepairPushButton);
  connect(ReadMoreLabel, &QLabel::linkActivated, this, &MessageInfo::handleLinkReadMoreLabel);
  connect(InfoLabel, &QLabel::linkActivated, this, &MessageInfo::handleLinkInfoLabel);
  layout()->activate();
}

MessageInfo::~MessageInfo() {
  if (isVisible() && current_marker_.dateTime != -1 &&
      (form_ == kMalware || form_ == kUntrusted || form_ == kNewMessage || form_ == kNetwork))
    saveMarker(form_, current_marker_);
  hide();
  for (QTimer* t :
       {&hide_timer_, &animate_timer_, &show_next_timer_, &check_show_timer_, &mouse_timer_}) {
    t->stop();
    t->disconnect(this);
  }
  ClosePopupPushButton->disconnect(this);
  CloseNotrustedPushButton->disconnect(this);
  RepairPushButton->disconnect(this);
  ReadMoreLabel->disconnect(this);
  InfoLabel->disconnect(this);
  if (ToolTipFacade* tips = context_ ? context_->toolTipFacade() : nullptr)
    tips->removeToolTipForWidget(RepairPushButton);
}

void MessageInfo::initialize(PageContext* context, IUserNotificationState* probe) {
  context_ = context;
  state_ = context ? context->controlState() : nullptr;
  model_ = context ? context->messageModel() : nullptr;
  settings_ = context ? context->settings() : nullptr;
  probe_ = probe ? probe : userNotificationState();
  if (ToolTipFacade* tips = context ? context->toolTipFacade() : nullptr)
    tips->addToolTipForWidget(RepairPushButton, context->pageActions());
  if (settings_) setMaximumOpacity(settings_->transparencyToolbar());
}

void MessageInfo::setMaximumOpacity(int percent) {
  max_opacity_ = percent;
  step_ = percent / 5;
}

const MessageRecord& MessageInfo::record(int64_t id) {
  static const MessageRecord kNoRecord;
  return model_ ? model_->message(id) : kNoRecord;
}

// ---- queues ----

void MessageInfo::showNewMessages(const std::vector<int64_t>& ids) {
  std::vector<int64_t> malware, untrusted, fresh;
  for (int64_t id : ids) {
    const MessageRecord& r = record(id);
    if (!r.valid) continue;
    switch (r.kind) {
      case 1:
        if ((isRealtimeScanDetection(r) || isMiniScanDetection(r)) &&
            (hasNoQuarantineResult(r.details) || canRestoreFromAnalysis(r.details)) &&
            !r.details.fixed)
          malware.push_back(id);
        break;
      case 8:
        untrusted.push_back(id);
        break;
      case 6:
        break;
      default:
        fresh.push_back(id);
    }
  }
  PageActions* actions = context_ ? context_->pageActions() : nullptr;
  if (!malware.empty()) {
    if (actions && actions->isRepairRunning())
      actions->startRepair(malware);
    else
      mergeInto(malware_, malware);
  }
  mergeInto(untrusted_, untrusted);
  mergeInto(new_messages_, fresh);
  processQueue();
}

void MessageInfo::queueNetworkThreats(const std::vector<int64_t>& ids) {
  mergeInto(network_, ids);
  processQueue();
}

void MessageInfo::addPopup(const PopupRecord& n) {
  // The notice on the screen no longer waits: a result merged into it
  // would go with it unseen.
  const bool showing = form_ == kGeneral && !general_.empty();
  for (auto it = general_.begin() + (showing ? 1 : 0); it != general_.end(); ++it) {
    PopupRecord& queued = *it;
    if ((n.kind == 0 || n.kind == 3) && (queued.kind == 0 || queued.kind == 3)) {
      queued.kind = n.kind;
      processQueue();
      return;
    }
    if (queued.kind == n.kind) {
      processQueue();
      return;
    }
  }
  general_.push_back(n);
  processQueue();
}

void MessageInfo::processQueue() {
  if (!settings_) return;
  if (settings_->dontShowMessagePopup()) {
    for (int form : {kMalware, kNetwork, kUntrusted, kNewMessage, kGeneral}) dropQueue(form);
    return;
  }
  const bool modal = context_ && context_->hasModalWindow();
  if (modal || (probe_ && !probe_->acceptsNotifications())) {
    if (!check_show_timer_.isActive()) check_show_timer_.start(30000);
    return;
  }
  tryMalware();
  tryNetwork();
  tryUntrusted();
  tryGeneral();
  tryNewMessage();
}

int64_t MessageInfo::nextCandidate(std::vector<int64_t>& queue, const MsgDisplayedInfo& m) {
  while (!queue.empty()) {
    const int64_t id = queue.back();
    const MessageRecord& r = record(id);
    if (id == -1 || !r.valid) {
      queue.pop_back();
      continue;
    }
    if (m.dateTime == -1 || r.arrival > m.dateTime) return id;
    if (r.arrival < m.dateTime || id == m.msgId) {
      queue.pop_back();
      continue;
    }
    return id;
  }
  return -1;
}

std::vector<int64_t>* MessageInfo::queueOf(int form) {
  switch (form) {
    case kMalware:
      return &malware_;
    case kNetwork:
      return &network_;
    case kUntrusted:
      return &untrusted_;
    case kNewMessage:
      return &new_messages_;
    default:
      return nullptr;
  }
}

MsgDisplayedInfo MessageInfo::marker(int form) {
  switch (form) {
    case kMalware:
      return settings_->securityMsgDisplayedInfo();
    case kNetwork:
      return settings_->networkMsgDisplayedInfo();
    case kUntrusted:
      return settings_->noTrustedMsgDisplayedInfo();
    default:
      return settings_->baseMsgDisplayedInfo();
  }
}

void MessageInfo::saveMarker(int form, const MsgDisplayedInfo& info) {
  if (!settings_) return;
  switch (form) {
    case kMalware:
      settings_->setSecurityMsgDisplayedInfo(info);
      break;
    case kNetwork:
      settings_->setNetworkMsgDisplayedInfo(info);
      break;
    case kUntrusted:
      settings_->setNoTrustedMsgDisplayedInfo(info);
      break;
    case kNewMessage:
      settings_->setBaseMsgDisplayedInfo(info);
      break;
  }
}

void MessageInfo::dropQueue(int form) {
  if (form == kGeneral) {
    general_.clear();
    return;
  }
  std::vector<int64_t>* q = queueOf(form);
  if (!q || q->empty()) return;
  const MessageRecord& r = record(q->front());
  if (r.valid) saveMarker(form, {r.arrival + 1, r.id});
  q->clear();
}

void MessageInfo::dropOrClose(int form) {
  if (isVisible() && form_ == form) {
    if (!closing_) handleClickCloseButton();
    return;
  }
  dropQueue(form);
}

void MessageInfo::pushOff(std::initializer_list<int> over) {
  if (!isVisible()) return;
  for (int f : over)
    if (form_ == f) {
      hide_timer_.stop();
      animate_timer_.stop();
      hide();
      animating_ = closing_ = hide_pending_ = false;
      ClosePopupPushButton->setEnabled(true);
      // Its six hours were counted when it first showed.
      if (form_ == kGeneral) general_pushed_off_ = true;
      form_ = kNone;
      current_id_ = -1;
      current_marker_ = {};
      return;
    }
}

void MessageInfo::tryMalware() {
  if (!state_ || !(state_->isVirusGuardOn() || state_->isAvdIntegrationOn())) {
    dropOrClose(kMalware);
    return;
  }
  const int64_t id = nextCandidate(malware_, marker(kMalware));
  if (id == -1 || !record(id).valid) return;
  pushOff({kNewMessage, kGeneral});
  if (form_ != kNone && form_ != kMalware) return;
  const MessageRecord& front = record(malware_.front());
  if (front.valid) current_marker_ = {front.arrival + 1, front.id};
  form_ = kMalware;
  current_id_ = id;
  showMalware();
}

void MessageInfo::tryNetwork() {
  if (!state_ || !state_->isNetworkProtectionOn()) {
    dropOrClose(kNetwork);
    return;
  }
  const int64_t id = nextCandidate(network_, marker(kNetwork));
  if (id == -1 || !record(id).valid) return;
  pushOff({kUntrusted, kGeneral, kNewMessage});
  if (form_ != kNone) return;
  const MessageRecord& r = record(id);
  current_marker_ = {r.arrival, id};
  form_ = kNetwork;
  current_id_ = id;
  showNetwork();
}

void MessageInfo::tryUntrusted() {
  if (!state_ || !(state_->isSessionLock() || state_->isProtectionOn())) {
    dropOrClose(kUntrusted);
    return;
  }
  const int64_t id = nextCandidate(untrusted_, marker(kUntrusted));
  if (id == -1 || !record(id).valid) return;
  pushOff({kNewMessage, kGeneral});
  if (form_ != kNone) return;
  const MessageRecord& r = record(id);
  current_marker_ = {r.arrival, id};
  form_ = kUntrusted;
  current_id_ = id;
  showUntrusted();
}

void MessageInfo::tryGeneral() {
  while (!general_.empty()) {
    PopupRecord& n = general_.front();
    if (n.kind >= 0 && n.kind <= 3 && !general_pushed_off_) {
      if (n.flag) {
        last_update_result_ = n.time;
      } else if (n.time > last_update_result_ + kSixHours) {
        last_update_result_ = n.time;
      } else {
        general_.pop_front();
        continue;
      }
    }
    if (isVisible() || form_ != kNone) return;
    general_pushed_off_ = false;
    form_ = kGeneral;
    current_notice_ = n;
    showGeneral();
    return;
  }
}

void MessageInfo::tryNewMessage() {
  int64_t id = -1;
  for (;;) {
    id = nextCandidate(new_messages_, marker(kNewMessage));
    if (id == -1) return;
    if (!Q(record(id).content).trimmed().isEmpty()) break;
    // A blank one is never shown; kept, it would hold back every newer one.
    new_messages_.pop_back();
  }
  const MessageRecord& r = record(id);
  if (isVisible() || form_ != kNone) return;
  current_marker_ = {r.arrival, id};
  form_ = kNewMessage;
  current_id_ = id;
  showNewMessage();
}

// ---- showing ----

void MessageInfo::setFrameStyle(const char* colour) {
  setStyleSheet(
      QStringLiteral("QFrame#MessagePopupFrame{background-image:url(:/main/images/popup_%1.png);}")
          .arg(QLatin1String(colour)));
}

void MessageInfo::setPicture(const QString& path) {
  PictureWidget->setStyleSheet(
      QStringLiteral("QWidget{ background-image: url(%1);background-repeat: no-repeat;"
                     "background-position: center;}")
          .arg(path));
}

void MessageInfo::showMalware() {
  malwareTitle();
  if (isVisible()) return;
  setFrameStyle("red");
  setPicture(QStringLiteral(":/main/images/malware_detected.png"));
  PictureWidget->show();
  CloseNotrustedPushButton->hide();
  RepairPushButton->show();
  RepairPushButton->setIcon(repair_icon_);
  int reason = 0;
  if (state_ && !state_->isUnlocked())
    reason = 2;
  else if (malware_.size() == 1 && isFileOnRealSystem(record(malware_.front()).details))
    reason = 8;
  setWidgetAvailability(RepairPushButton, reason, QString(), false);
  if (ToolTipFacade* tips = context_ ? context_->toolTipFacade() : nullptr)
    tips->setReasonToolTip(RepairPushButton, reason, QString());
  auto_hide_ = false;
  placeAndFadeIn();
  setTexts();
}

void MessageInfo::showNetwork() {
  setFrameStyle("red");
  setPicture(QStringLiteral(":/main/images/malware_detected.png"));
  PictureWidget->show();
  RepairPushButton->hide();
  CloseNotrustedPushButton->hide();
  auto_hide_ = true;
  placeAndFadeIn();
  setTexts();
}

void MessageInfo::showUntrusted() {
  setFrameStyle("red");
  setPicture(QStringLiteral(":/main/images/malware_detected.png"));
  PictureWidget->show();
  RepairPushButton->hide();
  CloseNotrustedPushButton->show();
  auto_hide_ = false;
  placeAndFadeIn();
  setTexts();
}

void MessageInfo::showGeneral() {
  PictureWidget->show();
  RepairPushButton->hide();
  CloseNotrustedPushButton->hide();
  switch (current_notice_.kind) {
    case 3:
      setFrameStyle("red");
      setPicture(QStringLiteral(":/main/images/unexpected_error.png"));
      break;
    case 4:
      setFrameStyle("red");
      setPicture(QStringLiteral(":/main/images/requires_attention.png"));
      break;
    default:
      setFrameStyle("green");
      setPicture(QStringLiteral(":/main/images/update_not_needed.png"));
  }
  auto_hide_ = true;
  placeAndFadeIn();
  setTexts();
}

void MessageInfo::showNewMessage() {
  setFrameStyle("blue");
  PictureWidget->hide();
  RepairPushButton->hide();
  CloseNotrustedPushButton->hide();
  auto_hide_ = true;
  placeAndFadeIn();
  setTexts();
}

void MessageInfo::placeAndFadeIn() {
  layout()->activate();
  if (isVisible()) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  x_ = area.left() + area.width() - width() - 40;
  y_ = area.top() + area.height() - height() - 60;
  move(x_, y_);
  animate_timer_.start(100);
  fading_in_ = true;
  opacity_ = 0;
  animating_ = true;
  setWindowOpacity(0);
  show();
  raise();
}

void MessageInfo::setReadMore() {
  const bool grey = closing_ || (form_ == kUntrusted && state_ && !state_->isUnlocked());
  ReadMoreLabel->setText(
      QString::fromLatin1(grey ? kReadMoreGrey : kReadMoreLink).arg(Tr("read more")));
}

void MessageInfo::setTexts() {
  layout()->activate();
  setReadMore();
  const MessageRecord& r = record(current_id_);
  switch (form_) {
    case kMalware:
      malwareTitle();
      if (r.valid) malwareText(r);
      RepairPushButton->setText(Tr("Repair"));
      break;
    case kNetwork:
      if (r.valid) networkTexts(r);
      break;
    case kUntrusted:
      if (r.valid) untrustedText(r);
      break;
    case kGeneral:
      generalText();
      break;
    case kNewMessage:
      if (r.valid) newMessageText(r);
      break;
  }
}

void MessageInfo::malwareTitle() {
  TitleLabel->setText(malware_.size() == 1
                          ? Tr("Warning! Malware Detected!")
                          : Tr("Warning! Malwares Detected (%1)!").arg(malware_.size()));
}

// Values from the message are escaped: a file may name itself with markup.
void MessageInfo::malwareText(const MessageRecord& r) {
  const MessageDetails& d = r.details;
  const QFontMetrics fm(InfoLabel->font());
  const int width = InfoLabel->width();
  ServiceMessage translator;
  const QString typeLabel = Tr("Type: ");
  QString type = d.type.empty() ? Tr("Unknown") : translator.translateMessage(Q(d.type));
  type = fm.elidedText(type, Qt::ElideRight, std::max(0, width - fm.horizontalAdvance(typeLabel)));
  QString text = typeLabel + type.toHtmlEscaped();
  const QString id = Q(d.detectionId).toHtmlEscaped();
  if (!d.accuracy.empty()) {
    const QString shown =
        d.fid.empty()
            ? id
            : QStringLiteral("<a href=\"%1\">%2</a>").arg(QStringLiteral("threatdetail"), id);
    text += QStringLiteral(" (%1, %2)")
                .arg(shown, translator.translateMessage(Q(d.accuracy)).toHtmlEscaped());
  } else {
    text += QStringLiteral(" (%1)").arg(id);
  }
  text += QStringLiteral("<br/>");
  const QString fileLabel = Tr("File: ");
  QString file = d.onRealSystem ? toDisplayPath(Q(d.filePath)) : Q(d.filePath);
  if (!d.object.empty()) file += QStringLiteral(" (%1)").arg(Q(d.object));
  file = fm.elidedText(file, Qt::ElideLeft, std::max(0, width - fm.horizontalAdvance(fileLabel)));
  text += fileLabel + file.toHtmlEscaped();
  InfoLabel->setText(text);
}

void MessageInfo::networkTexts(const MessageRecord& r) {
  const NetworkThreatInfo& n = r.details.networkThreat;
  const NetworkEvent first = n.events.empty() ? NetworkEvent{} : n.events.front();
  const bool outgoing = first.direction == 2;
  TitleLabel->setText(outgoing ? Tr("Malicious Host Accessed!") : Tr("Network Attack Blocked!"));
  const QString here = outgoing ? Tr("To:") : Tr("From:");
  const QString there = outgoing ? Tr("From:") : Tr("To:");
  QString text =
      here + QStringLiteral("&nbsp;") +
      QStringLiteral("<a href=\"whoisipaddr\">%1</a>").arg(Q(n.remoteIp).toHtmlEscaped()) +
      QStringLiteral("<br/><br/>") + there + QStringLiteral("&nbsp;");
  text += first.productName.empty() ? Tr("Unknown product") : Q(first.productName).toHtmlEscaped();
  text += QStringLiteral("<br/>");
  if (!first.displayName.empty())
    text += QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;") + Q(first.displayName).toHtmlEscaped() +
            QStringLiteral("<br/>");
  text += QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;(%1)")
              .arg(first.signerName.empty() ? Tr("Unknown publisher")
                                            : Q(first.signerName).toHtmlEscaped());
  InfoLabel->setText(text);
}

void MessageInfo::untrustedText(const MessageRecord& r) {
  TitleLabel->setText(Tr("Untrustworthy program detected!"));
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(r.arrival);
  const bool today = at.date() == QDateTime::fromMSecsSinceEpoch(nowMs()).date();
  const QFontMetrics fm(InfoLabel->font());
  const QString locationLabel = Tr("Location: ");
  const QString path =
      fm.elidedText(Q(r.details.filePath), Qt::ElideLeft,
                    std::max(0, InfoLabel->width() - fm.horizontalAdvance(locationLabel)));
  InfoLabel->setText(Tr("Date: ") + (today ? formatTime(at) : formatDateTime(at)) +
                     QStringLiteral("<br/>") + Tr("Status: ") +
                     Tr("Denied execution for program that is absent from real disk.") +
                     QStringLiteral("<br/>") + locationLabel + path.toHtmlEscaped());
}

void MessageInfo::generalText() {
  TitleLabel->clear();
  QString text;
  switch (current_notice_.kind) {
    case 0:
      text = Tr("New updates were successfully downloaded.");
      break;
    case 1:
      text = Tr("Update is not necessary. Definitions database is current.");
      break;
    case 2:
      text = Tr("New updates were successfully downloaded.") + QLatin1Char(' ') +
             Tr("Quick Scan of your system will be now performed in a background. You should not "
                "notice any system performance changes.");
      break;
    case 3:
      text =
          Tr("Unexpected error during download of updates (may indicate loss of network "
             "connection or the Internet may be temporarily unavailable). The update check will "
             "be performed later. You may try again manually in a few minutes.");
      break;
    case 4:
      text = Tr("System requires your attention");
      break;
  }
  InfoLabel->setText(QStringLiteral("<font color=\"black\">%1</font>").arg(text));
}

void MessageInfo::newMessageText(const MessageRecord& r) {
  TitleLabel->setText(Tr("New messages in %1").arg(productShortName()));
  ServiceMessage translator;
  const QString text = translator.translateMessage(Q(r.content)).trimmed();
  InfoLabel->setText(elideHtmlToHeight(text, InfoLabel->width(), InfoLabel->height(),
                                       QStringLiteral("<br/>.&nbsp;.&nbsp;.&nbsp;")));
}

// ---- fading ----

void MessageInfo::applyOpacity(int percent) {
  if (percent >= 0 && percent <= 100) setWindowOpacity(percent / 100.0);
}

void MessageInfo::handleTimerAnimate() {
  // A step of 0 (a maximum below 5) would never reach the target.
  const int step = auto_hide_ ? std::max(1, step_) : 20;
  const int target = auto_hide_ ? max_opacity_ : 100;
  if (fading_in_) {
    opacity_ += step;
    raise();
  } else {
    opacity_ -= step;
  }
  applyOpacity(opacity_);
  if (fading_in_ && opacity_ >= target) {
    opacity_ = target;
    applyOpacity(opacity_);
    animate_timer_.stop();
    animating_ = false;
    hide_timer_.start(form_ == kNetwork ? 8000 : popupDisplayTime());
  } else if (!fading_in_ && opacity_ <= 0) {
    opacity_ = 0;
    animate_timer_.stop();
    endPopup();
  }
}

void MessageInfo::handleTimerHide() {
  hide_timer_.stop();
  if (!auto_hide_) return;
  if (form_ == kNetwork && mouse_over_) {
    hide_pending_ = true;
    return;
  }
  fadeOut();
}

void MessageInfo::fadeOut() {
  animate_timer_.start(100);
  hide_timer_.stop();
  fading_in_ = false;
  if (auto_hide_) opacity_ = max_opacity_;
  animating_ = true;
  applyOpacity(opacity_);
}

void MessageInfo::mouseMoveEvent(QMouseEvent*) {
  if (!auto_hide_ || animating_) return;
  applyOpacity(100);
  mouse_timer_.start(200);
  mouse_over_ = true;
}

void MessageInfo::mouseReleaseEvent(QMouseEvent*) {}

void MessageInfo::handleTimerDetectMouseMove() {
  mouse_timer_.stop();
  if (!isVisible()) return;
  const QPoint at = cursor_ ? cursor_() : QCursor::pos();
  if (geometry().contains(at)) {
    mouse_timer_.start(200);
    mouse_over_ = true;
    return;
  }
  if (auto_hide_) applyOpacity(max_opacity_);
  mouse_over_ = false;
  if (hide_pending_) fadeOut();
}

void MessageInfo::endPopup() {
  hide();
  hide_pending_ = closing_ = false;
  const int form = form_;
  switch (form) {
    case kMalware:
      if (current_marker_.dateTime != -1) saveMarker(kMalware, current_marker_);
      malware_.clear();
      break;
    case kNetwork:
    case kUntrusted:
    case kNewMessage:
      if (current_marker_.dateTime != -1) saveMarker(form, current_marker_);
      break;
    case kGeneral:
      if (!general_.empty()) general_.pop_front();
      general_pushed_off_ = false;
      break;
  }
  show_next_timer_.start(form == kGeneral && !general_.empty() ? 500 : popupDisplayTime());
  current_id_ = -1;
  current_marker_ = {};
  form_ = kNone;
  current_notice_ = {6, 0, false};
  ClosePopupPushButton->setEnabled(true);
}

void MessageInfo::handleTimerShowNextMessage() {
  show_next_timer_.stop();
  processQueue();
}

void MessageInfo::handleTimerCheckShow() {
  check_show_timer_.stop();
  processQueue();
}

// ---- the user's clicks ----

void MessageInfo::handleClickCloseButton() {
  ClosePopupPushButton->setEnabled(false);
  animating_ = true;
  closing_ = true;
  setReadMore();
  fadeOut();
}

void MessageInfo::handleClickRepairPushButton() {
  const std::vector<int64_t> ids = malware_;
  const int form = form_;
  handleClickCloseButton();
  if (form != kMalware) return;
  if (PageActions* actions = context_ ? context_->pageActions() : nullptr)
    actions->startRepair(ids);
}

void MessageInfo::handleLinkReadMoreLabel(const QString&) {
  if (closing_) return;
  PageActions* actions = context_ ? context_->pageActions() : nullptr;
  if (actions) {
    if (current_id_ != -1) {
      switch (form_) {
        case kMalware:
          actions->showMainWindowPage(4, current_id_);
          break;
        case kUntrusted:
          if (state_ && !state_->isUnlocked()) return;
          actions->showNotTrustedPrograms(
              static_cast<int>(current_id_ & 0xFFFFFFFF),
              static_cast<int>(static_cast<uint64_t>(current_id_) >> 32));
          break;
        case kNewMessage:
          actions->showMainWindowPage(1, current_id_);
          break;
        case kNetwork:
          actions->showNetworkLog(static_cast<int>(current_id_ & 0xFFFFFFFF),
                                  static_cast<int>(static_cast<uint64_t>(current_id_) >> 32));
          break;
      }
    } else if (form_ == kGeneral && !general_.empty()) {
      actions->showMainWindowPage(current_notice_.kind == 4 ? 0 : 12, -1);
    }
  }
  handleClickCloseButton();
}

void MessageInfo::handleLinkInfoLabel(const QString& link) {
  PageActions* actions = context_ ? context_->pageActions() : nullptr;
  if (link == QLatin1String("threatdetail")) {
    if (actions) actions->openMessageLink(current_id_);
    return;
  }
  if (link == QLatin1String("whoisipaddr") && form_ == kNetwork) {
    openUrl(
        webLink(QStringLiteral("ipinfo/") + Q(record(current_id_).details.networkThreat.remoteIp)));
    return;
  }
  if (form_ == kNewMessage) {
    const QUrl url(link);
    if (url.isValid()) openUrl(link);
  }
}

void MessageInfo::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    retranslateUi(this);
    setWindowTitle(productShortName() + QStringLiteral(" Popup Window"));
    if (form_ != kNone) setTexts();
    QFont font = QGuiApplication::font();
    for (QWidget* w :
         {static_cast<QWidget*>(InfoLabel), static_cast<QWidget*>(ReadMoreLabel),
          static_cast<QWidget*>(CloseNotrustedPushButton), static_cast<QWidget*>(RepairPushButton)})
      w->setFont(font);
    font.setWeight(QFont::Bold);
    TitleLabel->setFont(font);
  }
  QFrame::changeEvent(event);
}

}  // namespace gui
