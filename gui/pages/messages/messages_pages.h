// The message pages of the main window: the inbox (type 1) and the
// security log (type 4; type 10 is the same page for the restore tab).
// Each lists its messages with check boxes and opens one at a time in a
// detail view (the one-row table, its text, prev and next); the buttons
// act on the checked messages, or on the shown one.
#pragma once
#include <QFrame>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QUrl>
#include <cstdint>

#include "gui/frame/messages/reader.h"  // t_vec_messids
#include "gui/frame/pages.h"
#include "ui_messages_page.h"
#include "ui_virus_guard_messages_page.h"

class QAction;
class QLabel;
class QMenu;
class QModelIndex;
class QTimer;

namespace gui {

class MessageListHeader;
class MessagesList;
class MsgsTableContextMenuHolder;
class MTableView;
class MTextBrowser;

// What the inbox and the log share; the pages bind their form's controls.
class MessagePageBase : public QFrame, public IBasePage {
  Q_OBJECT
 public:
  explicit MessagePageBase(QWidget* parent);
  ~MessagePageBase() override;
  void updateControls() override;
  QWidget* widget() override { return this; }
  void showItem(int low, int high) override;

  MessagesList* listModel() const { return list_model_; }
  MessagesList* detailModel() const { return detail_model_; }
  bool isDetailView() const { return detail_view_; }
  QMenu* textMenu() const { return text_menu_; }
  // Builds and enables the text menu as a right click would, without
  // running it.
  void prepareTextMenu();

  void showList();
  void openMessage(const QModelIndex& index);
  virtual void updateButtons() = 0;
  void updateNavigationLinks();
  void updateLoadingAnimation();
  void refreshMessageText();
  // The checked ids in the list view, else the shown one.
  t_vec_messids chosenIds() const;

 public slots:
  void handleSelectionChanged(bool selected);
  void handleTimerAnimateLoading();
  void handleLinkActionBackLinkLabel(const QString& link);
  void handleLinkActionPrevLinkLabel(const QString& link);
  void handleLinkActionNextLinkLabel(const QString& link);
  void handleAnchorClicked(const QUrl& url);
  void handleClicked(const QModelIndex& index);
  void handleRowsInserted(const QModelIndex& parent, int first, int last);
  void handleRowsRemoved(const QModelIndex& parent, int first, int last);
  void handleMessageTextContextMenuRequested(const QPoint& pos);
  void handleBackToInboxActionTriggered();

 protected:
  struct Controls {
    QWidget* linksWidget;
    QLabel *backLink, *prevLink, *nextLink;
    QWidget *loadingWidget, *pictureWidget;
    MTableView *table, *detailTable;
    MTextBrowser* text;
  };
  // Models, header, delegates and connections over the form's controls.
  void connectPage(const Controls& c, MessagesList* listModel, MessagesList* detailModel,
                   const int (&widths)[4], int listKind, int detailKind, bool htmlSubject);
  void doAction(const t_vec_messids& ids, int action);
  // The store's text of a message as the page shows it.
  virtual QString shownText(const QString& text) const { return text; }
  virtual QString backText() const = 0;
  int64_t currentRow() const;

  Controls c_{};
  MessagesList* list_model_ = nullptr;
  MessagesList* detail_model_ = nullptr;
  MessageListHeader* header_ = nullptr;
  QTimer* loading_timer_ = nullptr;
  QMenu* text_menu_ = nullptr;
  QAction *back_action_ = nullptr, *copy_action_ = nullptr, *select_all_action_ = nullptr;
  bool detail_view_ = false;
  int frame_ = 1;

 private:
  void selectRow(int row);
};

class MessagesPage : public MessagePageBase, public Ui_MessagesPage {
  Q_OBJECT
 public:
  explicit MessagesPage(QWidget* parent);
  ~MessagesPage() override;
  void connectControls() override;
  void retranslate() override;
  void updateButtons() override;
  void applyToMessages(int action);

 public slots:
  void handleClickMarkReadPushButton();
  void handleClickMarkUnreadPushButton();
  void handleClickDeletePushButton();

 protected:
  QString shownText(const QString& text) const override;
  QString backText() const override;
};

// The log's More Actions: Hide and Export.
class IVirusGuardMessagesAction {
 public:
  virtual void hideSelections() = 0;
  virtual void exportSelections() = 0;
  virtual ~IVirusGuardMessagesAction() = default;
};

class MoreActionsMenu : public QObject {
  Q_OBJECT
 public:
  explicit MoreActionsMenu(QObject* parent);
  ~MoreActionsMenu() override;
  void setAction(IVirusGuardMessagesAction* target);
  void showForSelection(const QPoint& globalPos);
  void showForMessage(const QPoint& globalPos);
  QMenu* menu() const { return menu_; }
  bool isShown() const { return shown_; }

 public slots:
  void handleActionHideSelections();
  void handleActionExportSelections();
  void handleAboutToHideMenu();
  void handleAboutToShowMenu() {}
  void handleHideMoreActionMenu();

 private:
  void show(const QPoint& globalPos, bool forMessage);

  QAction* hide_ = nullptr;
  QAction* export_ = nullptr;
  QMenu* menu_ = nullptr;
  IVirusGuardMessagesAction* target_ = nullptr;
  bool shown_ = false;
};

class VirusGuardMessagesPage : public MessagePageBase,
                               public IVirusGuardMessagesAction,
                               public Ui_VirusGuardMessagesPage {
  Q_OBJECT
 public:
  explicit VirusGuardMessagesPage(QWidget* parent);
  ~VirusGuardMessagesPage() override;
  void connectControls() override;
  void retranslate() override;
  void updateButtons() override;
  void applyToMessages(int action);
  void hideSelections() override { applyToMessages(1); }
  void exportSelections() override { applyToMessages(6); }
  MsgsTableContextMenuHolder* tableMenu() const { return table_menu_; }
  MoreActionsMenu* moreActions() const { return more_actions_; }

 public slots:
  void handleClickRepairPushButton();
  void handleClickExcludePushButton();
  void handleClickMoreActionsPushButton();

 protected:
  QString backText() const override;

 private:
  MsgsTableContextMenuHolder* table_menu_ = nullptr;
  MoreActionsMenu* more_actions_ = nullptr;
};

// The restore tab's log: the security log under its own page type.
class RestoreMessagesPage : public VirusGuardMessagesPage {
  Q_OBJECT
 public:
  explicit RestoreMessagesPage(QWidget* parent) : VirusGuardMessagesPage(parent) {}
};

}  // namespace gui
