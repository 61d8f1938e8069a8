// The flat table model of the program's lists, whose column 0 is a check
// box per row driving a select-all header, and the one-column list of a
// running task's lines.
#pragma once
#include <QAbstractItemModel>
#include <QVariant>
#include <string>
#include <vector>

class QHeaderView;

namespace gui {

// Turns a text into its translation.
class ITextTranslator {
 public:
  virtual QString translate(const QString& text) = 0;
  virtual ~ITextTranslator() = default;
};

// What a concrete list supplies to CommonTableModel.
class ICommonTableModel {
 public:
  // Including column 0, the check-box column.
  virtual int columnCount() const = 0;
  virtual int rowCount() const = 0;
  // Columns from 1 up for the display, decoration, tool tip and font
  // roles; column 0 with the display role gives a row's initial check
  // state (see resetRows).
  virtual QVariant cellData(int row, int column, int role) const = 0;
  // Invalid when the row has no key.
  virtual QVariant itemKey(int row) const = 0;
  virtual QVariant headerText(int section, bool toolTip) const = 0;
  virtual ~ICommonTableModel() = default;
};

// A derived model changes its rows only through resetRows, which keeps the
// check states as many as the rows.
class CommonTableModel : public QAbstractItemModel, public ICommonTableModel {
  Q_OBJECT
 public:
  explicit CommonTableModel(QObject* parent);
  ~CommonTableModel() override;

  // No notification.
  void setCheckable(bool checkable) { checkable_ = checkable; }
  bool checkable() const { return checkable_; }
  // "header" must be a MessageListHeader; the window connects its
  // changeStateAllCheckBox(bool) to selectAllCheckBox(bool) itself.
  void setHeaderView(QHeaderView* header);
  // The derived model has replaced its rows; check states are rebuilt.
  void resetRows(int oldCount, int newCount, bool allUnchecked);
  // The keys of the rows in that state, in row order, skipping rows
  // without a key.
  std::vector<QVariant> checkedItems(int checkState) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent) const override;
  int columnCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  using ICommonTableModel::columnCount;
  using ICommonTableModel::rowCount;

 signals:
  void selectionChanged(bool selected);
  void switchHeaderCheckBox(bool state, bool partial);
  void fillItemsChanged(bool aEmpty);

 public slots:
  void selectAllCheckBox(bool aState);

 private:
  bool anyInState(int state) const;
  bool validIndex(const QModelIndex& index) const;

  QHeaderView* header_ = nullptr;
  std::vector<int> checkStates_;
  bool checkable_ = true;
};

// The task lines of a running scan or analysis; the newest is bold while
// rows are being added.
class TaskListModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  explicit TaskListModel(QObject* parent);
  // Not owned; null shows the lines as they are.
  void setOwner(ITextTranslator* translator) { translator_ = translator; }
  // A line equal to the last one is ignored.
  void appendTask(const std::wstring& line);
  void clear();
  void refresh();
  void resetRowsAdded() { rowsAdded_ = false; }
  const std::vector<std::wstring>& lines() const { return lines_; }

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  ITextTranslator* translator_ = nullptr;
  std::vector<std::wstring> lines_;
  bool rowsAdded_ = false;
};

}  // namespace gui
