#include "gui/pages/messages/messages_pages.h"

#include <QAction>
#include <QCoreApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>

#include "gui/frame/control_state.h"
#include "gui/frame/item_delegates.h"
#include "gui/frame/message_text.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/messages/summaries.h"
#include "gui/frame/messages/table_menu.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"
#include "gui/frame/table_view.h"

namespace gui {

namespace {

const char kInactiveLink[] = "<font color=\"gray\"><u>%1</u></font>";
const char kPrevLink[] = "<a href=\"prev\">%1</a>";
const char kNextLink[] = "<a href=\"next\">%1</a>";
const char kBackLink[] = "<a href=\"back\">%1</a>";

QString TrBase(const char* text) { return QCoreApplication::translate("gui::MessagesPage", text); }

}  // namespace

// ---- what both pages share ----

MessagePageBase::MessagePageBase(QWidget* parent) : QFrame(parent) {}

MessagePageBase::~MessagePageBase() {
  if (loading_timer_) {
    loading_timer_->stop();
    loading_timer_->disconnect(this);
  }
  if (header_) header_->disconnect(this);
  if (list_model_) list_model_->disconnect(this);
  if (c_.table) c_.table->disconnect(this);
  if (c_.text) c_.text->disconnect(this);
  for (QLabel* l : {c_.backLink, c_.prevLink, c_.nextLink})
    if (l) l->disconnect(this);
}

void MessagePageBase::connectPage(const Controls& c, MessagesList* listModel,
                                  MessagesList* detailModel, const int (&widths)[4], int listKind,
                                  int detailKind, bool htmlSubject) {
  c_ = c;
  list_model_ = listModel;
  detail_model_ = detailModel;
  ApplicationMessageModel* store = context_ ? context_->messageModel() : nullptr;

  header_ = new MessageListHeader(Qt::Horizontal, c_.table);
  header_->enableHoverTracking();
  c_.table->setHorizontalHeader(header_);
  c_.table->setModel(list_model_);
  list_model_->setTableView(c_.table);
  c_.table->setItemDelegateForColumn(0, new CheckBoxItemDelegate(c_.table, c_.table, false));
  if (htmlSubject)
    c_.table->setItemDelegateForColumn(2,
                                       new StyledItemHtmlToTextDelegate(c_.table, Qt::ElideRight));
  c_.table->setupHoverTracking();
  for (MTableView* v : {c_.table, c_.detailTable}) {
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->verticalHeader()->hide();
  }
  connect(header_, &MessageListHeader::changeStateAllCheckBox, list_model_,
          &MessagesList::selectAllCheckBox);
  connect(list_model_, &MessagesList::switchHeaderCheckBox, header_,
          &MessageListHeader::switchCheckBox);
  connect(list_model_, &MessagesList::fillItemsChanged, header_,
          &MessageListHeader::handleFillItemsChanged);
  connect(list_model_, &MessagesList::selectionChanged, this,
          &MessagePageBase::handleSelectionChanged);
  connect(c_.table, &QAbstractItemView::clicked, this, &MessagePageBase::handleClicked);
  connect(list_model_, &QAbstractItemModel::rowsInserted, this,
          &MessagePageBase::handleRowsInserted);
  connect(list_model_, &QAbstractItemModel::rowsRemoved, this, &MessagePageBase::handleRowsRemoved);
  list_model_->setMessageData(store, listKind, false);

  c_.detailTable->setModel(detail_model_);
  detail_model_->setTableView(c_.detailTable);
  if (htmlSubject)
    c_.detailTable->setItemDelegateForColumn(
        2, new StyledItemHtmlToTextDelegate(c_.detailTable, Qt::ElideRight));
  detail_model_->setMessageData(store, detailKind, true);
  for (MTableView* v : {c_.table, c_.detailTable}) {
    for (int i = 0; i < 4; ++i) v->horizontalHeader()->resizeSection(i, widths[i]);
    v->horizontalHeader()->setStretchLastSection(true);
  }
  c_.detailTable->hide();
  c_.linksWidget->hide();
  c_.text->hide();

  loading_timer_ = new QTimer(this);
  connect(loading_timer_, &QTimer::timeout, this, &MessagePageBase::handleTimerAnimateLoading);
  connect(c_.backLink, &QLabel::linkActivated, this,
          &MessagePageBase::handleLinkActionBackLinkLabel);
  connect(c_.prevLink, &QLabel::linkActivated, this,
          &MessagePageBase::handleLinkActionPrevLinkLabel);
  connect(c_.nextLink, &QLabel::linkActivated, this,
          &MessagePageBase::handleLinkActionNextLinkLabel);
  c_.text->setOpenLinks(false);
  c_.text->setOpenExternalLinks(false);
  connect(c_.text, &QTextBrowser::anchorClicked, this, &MessagePageBase::handleAnchorClicked);
  c_.text->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(c_.text, &QWidget::customContextMenuRequested, this,
          &MessagePageBase::handleMessageTextContextMenuRequested);
}

void MessagePageBase::updateControls() {
  updateLockBackground();
  updateLoadingAnimation();
  refreshMessageText();
  updateButtons();
  updateNavigationLinks();
  c_.backLink->setText(QString::fromLatin1(kBackLink).arg(backText()));
}

void MessagePageBase::doAction(const t_vec_messids& ids, int action) {
  if (main_actions_) main_actions_->doMessagesAction(ids, action, nullptr);
}

t_vec_messids MessagePageBase::chosenIds() const {
  if (!detail_view_) return list_model_->checkedMessageIds();
  t_vec_messids ids;
  for (int row = 0; row < detail_model_->rowCount(); ++row)
    ids.push_back(detail_model_->messageIdAt(row));
  return ids;
}

void MessagePageBase::showList() {
  if (!detail_view_) return;
  detail_view_ = false;
  updateButtons();
  applyWidgetState(c_.loadingWidget);
  c_.detailTable->hide();
  c_.text->hide();
  c_.table->show();
  c_.linksWidget->hide();
}

void MessagePageBase::openMessage(const QModelIndex& index) {
  const int64_t id = list_model_->messageIdAt(index.row());
  doAction({id}, 2);
  detail_model_->clearMessages();
  t_vec_messids one{id};
  detail_model_->setMessageIds(one);
  ApplicationMessageModel* store = context_ ? context_->messageModel() : nullptr;
  QString text = store ? store->messageText(id) : QString();
  if (!text.isEmpty()) c_.text->setHtml(shownText(text));
}

void MessagePageBase::handleClicked(const QModelIndex& index) {
  if (detail_view_ || !index.isValid() || index.column() == 0) return;
  openMessage(index);
  detail_view_ = true;
  updateButtons();
  updateNavigationLinks();
  c_.loadingWidget->hide();
  c_.table->hide();
  c_.detailTable->show();
  c_.text->show();
  c_.linksWidget->show();
}

int64_t MessagePageBase::currentRow() const {
  QItemSelectionModel* sel = c_.table->selectionModel();
  if (!sel) return -1;
  QModelIndexList rows = sel->selectedRows(0);
  return rows.isEmpty() ? -1 : rows.first().row();
}

void MessagePageBase::updateNavigationLinks() {
  QString prev = QString::fromLatin1(kInactiveLink).arg(TrBase("&lt; prev"));
  QString next = QString::fromLatin1(kInactiveLink).arg(TrBase("next &gt;"));
  const int64_t row = currentRow();
  if (row != -1) {
    if (row > 0) prev = QString::fromLatin1(kPrevLink).arg(TrBase("&lt; prev"));
    if (list_model_->rowCount() != row + 1)
      next = QString::fromLatin1(kNextLink).arg(TrBase("next &gt;"));
  }
  c_.prevLink->setText(prev);
  c_.nextLink->setText(next);
}

void MessagePageBase::selectRow(int row) {
  c_.table->selectRow(row);
  openMessage(list_model_->index(row, 0));
}

void MessagePageBase::handleLinkActionPrevLinkLabel(const QString&) {
  const int64_t row = currentRow();
  if (row > 0) selectRow(static_cast<int>(row - 1));
  updateNavigationLinks();
}

void MessagePageBase::handleLinkActionNextLinkLabel(const QString&) {
  const int64_t row = currentRow();
  if (row != -1 && row < list_model_->rowCount() - 1) selectRow(static_cast<int>(row + 1));
  updateNavigationLinks();
}

void MessagePageBase::handleLinkActionBackLinkLabel(const QString&) { showList(); }
void MessagePageBase::handleBackToInboxActionTriggered() { showList(); }
void MessagePageBase::handleSelectionChanged(bool) { updateButtons(); }
void MessagePageBase::handleRowsInserted(const QModelIndex&, int, int) { updateNavigationLinks(); }
void MessagePageBase::handleRowsRemoved(const QModelIndex&, int, int) { updateNavigationLinks(); }

void MessagePageBase::handleAnchorClicked(const QUrl& url) {
  if (main_actions_) main_actions_->handleMessageLink(url.toString());
}

void MessagePageBase::showItem(int low, int high) {
  const int64_t id = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low));
  showList();
  doAction({id}, 2);
  const int row = list_model_->rowOfMessage(id);
  if (row < 0) return;
  c_.table->selectRow(row);
  c_.table->scrollTo(list_model_->index(row, 0), QAbstractItemView::EnsureVisible);
}

void MessagePageBase::updateLoadingAnimation() {
  if (detail_view_) return;
  applyWidgetState(c_.loadingWidget);
  if (c_.loadingWidget->isHidden()) {
    loading_timer_->stop();
  } else if (!loading_timer_->isActive()) {
    loading_timer_->start(100);
    frame_ = 1;
    c_.pictureWidget->setStyleSheet(
        QStringLiteral(
            "QWidget#PictureWidget{background-image: url(:/main/images/progress/frame%1.png);}")
            .arg(1));
  }
}

void MessagePageBase::handleTimerAnimateLoading() {
  if (frame_ == 8) frame_ = 1;
  c_.pictureWidget->setStyleSheet(
      QStringLiteral(
          "QWidget#PictureWidget{background-image: url(:/main/images/progress/frame%1.png);}")
          .arg(frame_));
  ++frame_;
}

void MessagePageBase::refreshMessageText() {
  if (!detail_view_) return;
  const int64_t id = detail_model_->rowCount() > 0 ? detail_model_->messageIdAt(0) : -1;
  ApplicationMessageModel* store = context_ ? context_->messageModel() : nullptr;
  QString text = id != -1 && store ? store->messageText(id) : QString();
  if (!text.isEmpty()) {
    detail_model_->updateAllRows();
    c_.text->setHtml(shownText(text));
  } else {
    c_.text->setPlainText(TrBase("Message has been removed."));
    detail_model_->clearMessages();
  }
}

void MessagePageBase::prepareTextMenu() {
  if (!text_menu_) {
    text_menu_ = new QMenu(this);
    back_action_ = text_menu_->addAction(QString());
    back_action_->setObjectName(QStringLiteral("BackToInboxAction"));
    connect(back_action_, &QAction::triggered, this,
            &MessagePageBase::handleBackToInboxActionTriggered);
    text_menu_->addSeparator();
    copy_action_ = text_menu_->addAction(QString());
    copy_action_->setObjectName(QStringLiteral("CopyAction"));
    connect(copy_action_, &QAction::triggered, c_.text, &QTextEdit::copy);
    text_menu_->addSeparator();
    select_all_action_ = text_menu_->addAction(QString());
    select_all_action_->setObjectName(QStringLiteral("SelectAllAction"));
    connect(select_all_action_, &QAction::triggered, c_.text, &QTextEdit::selectAll);
  }
  back_action_->setText(TrBase("Back   "));
  copy_action_->setText(TrBase("&Copy") + u'\t' +
                        QKeySequence(QKeySequence::Copy).toString(QKeySequence::NativeText));
  select_all_action_->setText(
      TrBase("Select All") + u'\t' +
      QKeySequence(QKeySequence::SelectAll).toString(QKeySequence::NativeText));
  QTextCursor cursor = c_.text->textCursor();
  copy_action_->setEnabled(cursor.hasSelection());
  const int length = c_.text->toPlainText().size();
  const bool all = length > 0 && cursor.selectionStart() == 0 && cursor.selectionEnd() == length;
  select_all_action_->setEnabled(!all);
}

void MessagePageBase::handleMessageTextContextMenuRequested(const QPoint& pos) {
  prepareTextMenu();
  text_menu_->exec(c_.text->mapToGlobal(pos));
}

// ---- the inbox ----

namespace {
QString TrInbox(const char* text) { return QCoreApplication::translate("gui::MessagesPage", text); }
}  // namespace

MessagesPage::MessagesPage(QWidget* parent) : MessagePageBase(parent) { setupUi(this); }

MessagesPage::~MessagesPage() {
  for (QPushButton* b : {MarkReadPushButton, MarkUnreadPushButton, DeletePushButton}) {
    b->disconnect(this);
    removeToolTip(b);
  }
}

void MessagesPage::connectControls() {
  for (QPushButton* b : {MarkReadPushButton, MarkUnreadPushButton, DeletePushButton}) addToolTip(b);
  static const int kWidths[4] = {26, 100, 200, 105};
  connectPage(
      {LinksDetailViewWidget, BackLinkLabel, PrevLinkLabel, NextLinkLabel, LoadingInfoWidget,
       PictureWidget, MessagesTableView, MessageDetailTableView, MessageText},
      new MessagesList(this), new MessagesList(this), kWidths, 1, 2, true);
  connect(MarkReadPushButton, &QPushButton::clicked, this,
          &MessagesPage::handleClickMarkReadPushButton);
  connect(MarkUnreadPushButton, &QPushButton::clicked, this,
          &MessagesPage::handleClickMarkUnreadPushButton);
  connect(DeletePushButton, &QPushButton::clicked, this,
          &MessagesPage::handleClickDeletePushButton);
}

void MessagesPage::retranslate() {
  retranslateUi(this);
  updateControls();
  list_model_->updateAllRows();
  detail_model_->updateAllRows();
}

void MessagesPage::updateButtons() {
  int reason = 10;
  if (!detail_view_) {
    if (list_model_->hasCheckedMessages()) reason = 0;
  } else {
    const int64_t id = detail_model_->rowCount() > 0 ? detail_model_->messageIdAt(0) : -1;
    ApplicationMessageModel* store = context_ ? context_->messageModel() : nullptr;
    if (id != -1 && store && store->message(id).valid) reason = 0;
  }
  for (QPushButton* b : {MarkReadPushButton, MarkUnreadPushButton, DeletePushButton})
    applyActionButtonState(b, reason);
}

void MessagesPage::applyToMessages(int action) {
  t_vec_messids ids = chosenIds();
  if (!ids.empty()) doAction(ids, action);
  if (action == 1) showList();
}

void MessagesPage::handleClickMarkReadPushButton() { applyToMessages(2); }
void MessagesPage::handleClickMarkUnreadPushButton() { applyToMessages(3); }
void MessagesPage::handleClickDeletePushButton() { applyToMessages(1); }

QString MessagesPage::shownText(const QString& text) const {
  return ServiceMessage().translateMessage(text);
}
QString MessagesPage::backText() const { return TrInbox("&lt;&lt; back to inbox"); }

// ---- More Actions ----

namespace {
QString TrMore(const char* text) {
  return QCoreApplication::translate("gui::MoreActionsMenu", text);
}
}  // namespace

MoreActionsMenu::MoreActionsMenu(QObject* parent) : QObject(parent) {}

MoreActionsMenu::~MoreActionsMenu() {
  if (hide_) hide_->disconnect(this);
  if (export_) export_->disconnect(this);
  delete menu_;
}

void MoreActionsMenu::setAction(IVirusGuardMessagesAction* target) {
  target_ = target;
  hide_ = new QAction(this);
  hide_->setObjectName(QStringLiteral("ActionHideSelections"));
  export_ = new QAction(this);
  export_->setObjectName(QStringLiteral("ActionExportSelections"));
  connect(hide_, &QAction::triggered, this, &MoreActionsMenu::handleActionHideSelections);
  connect(export_, &QAction::triggered, this, &MoreActionsMenu::handleActionExportSelections);
  menu_ = new QMenu();
  menu_->setObjectName(QStringLiteral("MoreActionsMenu"));
  menu_->addAction(hide_);
  menu_->addAction(export_);
  connect(menu_, &QMenu::aboutToHide, this, &MoreActionsMenu::handleAboutToHideMenu);
  connect(menu_, &QMenu::aboutToShow, this, &MoreActionsMenu::handleAboutToShowMenu);
}

void MoreActionsMenu::showForSelection(const QPoint& globalPos) { show(globalPos, false); }
void MoreActionsMenu::showForMessage(const QPoint& globalPos) { show(globalPos, true); }

void MoreActionsMenu::show(const QPoint& globalPos, bool forMessage) {
  if (shown_ || !menu_) return;
  shown_ = true;
  hide_->setText(forMessage ? TrMore("Hide") : TrMore("Hide selected"));
  export_->setText(forMessage ? TrMore("Export") : TrMore("Export selected"));
  menu_->exec(globalPos);
}

void MoreActionsMenu::handleActionHideSelections() {
  if (target_) target_->hideSelections();
}
void MoreActionsMenu::handleActionExportSelections() {
  if (target_) target_->exportSelections();
}
// A click on the button that closed the menu must not open it again.
void MoreActionsMenu::handleAboutToHideMenu() {
  QTimer::singleShot(300, this, &MoreActionsMenu::handleHideMoreActionMenu);
}
void MoreActionsMenu::handleHideMoreActionMenu() { shown_ = false; }

// ---- the security log ----

namespace {
QString TrLog(const char* text) {
  return QCoreApplication::translate("gui::VirusGuardMessagesPage", text);
}
}  // namespace

VirusGuardMessagesPage::VirusGuardMessagesPage(QWidget* parent) : MessagePageBase(parent) {
  setupUi(this);
  table_menu_ = new MsgsTableContextMenuHolder(this);
  more_actions_ = new MoreActionsMenu(this);
}

VirusGuardMessagesPage::~VirusGuardMessagesPage() {
  table_menu_->clearTable();
  for (QPushButton* b : {RepairPushButton, ExcludePushButton, MoreActionsPushButton}) {
    b->disconnect(this);
    removeToolTip(b);
  }
}

void VirusGuardMessagesPage::connectControls() {
  more_actions_->setAction(this);
  for (QPushButton* b : {RepairPushButton, ExcludePushButton, MoreActionsPushButton}) addToolTip(b);
  table_menu_->setContext(context_);
  static const int kWidths[4] = {26, 85, 105, 215};
  connectPage(
      {LinksDetailViewWidget, BackLinkLabel, PrevLinkLabel, NextLinkLabel, LoadingInfoWidget,
       PictureWidget, MessagesTableView, MessageDetailTableView, MessageText},
      new SecurityMessagesList(this), new SecurityMessagesList(this), kWidths, 3, 4, false);
  table_menu_->setTable(MessagesTableView);
  connect(RepairPushButton, &QPushButton::clicked, this,
          &VirusGuardMessagesPage::handleClickRepairPushButton);
  connect(ExcludePushButton, &QPushButton::clicked, this,
          &VirusGuardMessagesPage::handleClickExcludePushButton);
  connect(MoreActionsPushButton, &QPushButton::clicked, this,
          &VirusGuardMessagesPage::handleClickMoreActionsPushButton);
}

void VirusGuardMessagesPage::retranslate() {
  retranslateUi(this);
  updateControls();
  list_model_->updateAllRows();
  detail_model_->updateAllRows();
}

void VirusGuardMessagesPage::updateButtons() {
  ApplicationMessageModel* store = context_ ? context_->messageModel() : nullptr;
  int choose = 10, repair = 8;
  if (!detail_view_) {
    t_vec_messids checked = list_model_->checkedMessageIds();
    if (!checked.empty()) choose = 0;
    if (checked.size() > 1) {
      repair = 0;
    } else if (checked.size() == 1 && store) {
      const MessageRecord& r = store->message(checked.front());
      if (r.valid && !isFileOnRealSystem(r.details)) repair = 0;
    }
  } else {
    const int64_t id = detail_model_->rowCount() > 0 ? detail_model_->messageIdAt(0) : -1;
    const MessageRecord* r = id != -1 && store ? &store->message(id) : nullptr;
    if (r && r->valid) {
      choose = 0;
      repair = isFileOnRealSystem(r->details) ? 8 : 0;
    }
  }
  applyActionButtonState(RepairPushButton, repair);
  applyActionButtonState(ExcludePushButton, choose);
  applyActionButtonState(MoreActionsPushButton, choose);
}

void VirusGuardMessagesPage::applyToMessages(int action) {
  t_vec_messids ids = chosenIds();
  if (action == 4 || action == 1) showList();
  if (!ids.empty()) doAction(ids, action);
}

void VirusGuardMessagesPage::handleClickRepairPushButton() { applyToMessages(5); }
void VirusGuardMessagesPage::handleClickExcludePushButton() { applyToMessages(4); }

void VirusGuardMessagesPage::handleClickMoreActionsPushButton() {
  QPoint at = MoreActionsPushButton->mapToGlobal(QPoint(0, MoreActionsPushButton->height() + 2));
  if (detail_view_)
    more_actions_->showForMessage(at);
  else
    more_actions_->showForSelection(at);
}

QString VirusGuardMessagesPage::backText() const { return TrLog("&lt;&lt; back to virus log"); }

}  // namespace gui
