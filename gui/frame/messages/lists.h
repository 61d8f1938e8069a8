// The table models of messages: they hold ids only and read the records
// from the store when a cell is drawn, one row's texts cached. The inbox
// model shows check box, kind, subject and date; the security model
// check box, status, type and location. Rows are a fixed height.
#pragma once
#include <QAbstractTableModel>
#include <QFont>
#include <QString>
#include <set>

#include "gui/frame/messages/store.h"

class QTableView;

namespace gui {

class MessagesList : public QAbstractTableModel, public ITableModel {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 24;

  explicit MessagesList(QObject* parent = nullptr);
  // Leaves the store's listeners.
  ~MessagesList() override;

  // With a store, joins its listeners under the kind; a fixed list gets
  // no ids from it and shows no check boxes.
  void setMessageData(IMessageData* store, int listenerKind, bool fixed);
  // Binds the view used for selection and gives it the fixed row height.
  void setTableView(QTableView* view);
  t_vec_messids checkedMessageIds() const;
  bool hasCheckedMessages() const { return !checked_.empty(); }
  int rowOfMessage(int64_t id) const;
  int64_t messageIdAt(int row) const;
  int listenerKind() const { return listener_kind_; }

  // ITableModel
  void setMessageIds(t_vec_messids& ids) override;
  void addMessageIds(t_vec_messids newIds, t_vec_messids dropIds) override;
  void updateAllRows() override;
  int64_t selectedMessageId() override;
  void selectMessage(int64_t id) override;
  void clearMessages() override;
  bool isFrozen() override { return fixed_; }

  // QAbstractTableModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 signals:
  void switchHeaderCheckBox(bool state, bool isPartial);
  void selectionChanged(bool selected);
  void fillItemsChanged(bool empty);

 public slots:
  void selectAllCheckBox(bool state);

 protected:
  // The row's record, or null when it is not valid (the cache is reset).
  const MessageRecord* rowRecord(int row) const;
  virtual void fillRowCache(const MessageRecord& r) const;
  virtual QVariant cellData(int column, int role) const;
  virtual QString columnTitle(int column) const;
  void resetRowCache() const;
  void rowUpdate(int oldRows);
  void updateHeaderCheckBox();
  static QFont boldFont();

  IMessageData* store_ = nullptr;
  QTableView* view_ = nullptr;
  int listener_kind_ = 1;
  bool fixed_ = false;
  std::set<int64_t> checked_;
  t_vec_messids ids_;
  mutable int cached_row_ = -1;
  mutable int64_t cached_id_ = -1;

 private:
  struct Row {
    QString subject, body;
    int kind = 0, userStatus = 0;
    int64_t arrival = 0;
  };
  mutable Row row_;
};

class SecurityMessagesList : public MessagesList {
  Q_OBJECT
 public:
  explicit SecurityMessagesList(QObject* parent = nullptr);

 protected:
  void fillRowCache(const MessageRecord& r) const override;
  QVariant cellData(int column, int role) const override;
  QString columnTitle(int column) const override;

 private:
  struct Row {
    int status = 0, colorClass = 0;
    QString type;
    bool notTrusted = false;
    QString location;
    int userStatus = 0;
  };
  mutable Row row_;
};

}  // namespace gui
