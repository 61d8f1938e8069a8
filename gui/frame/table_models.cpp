#include "gui/frame/table_models.h"

#include <QFont>
#include <QHeaderView>

#include "gui/frame/table_view.h"

namespace gui {

CommonTableModel::CommonTableModel(QObject* parent) : QAbstractItemModel(parent) {}

CommonTableModel::~CommonTableModel() { disconnect(); }

void CommonTableModel::setHeaderView(QHeaderView* header) {
  header_ = header;
  auto* h = qobject_cast<MessageListHeader*>(header);
  if (!h) return;
  connect(this, &CommonTableModel::switchHeaderCheckBox, h, &MessageListHeader::switchCheckBox);
  connect(this, &CommonTableModel::fillItemsChanged, h, &MessageListHeader::handleFillItemsChanged);
}

bool CommonTableModel::anyInState(int state) const {
  for (int s : checkStates_)
    if (s == state) return true;
  return false;
}

bool CommonTableModel::validIndex(const QModelIndex& index) const {
  return index.isValid() && index.row() >= 0 && index.column() >= 0 && index.model() == this;
}

void CommonTableModel::resetRows(int oldCount, int newCount, bool allUnchecked) {
  if (oldCount > 0) {
    beginRemoveRows(QModelIndex(), 0, oldCount - 1);
    checkStates_.clear();
    endRemoveRows();
  }
  emit switchHeaderCheckBox(false, false);
  checkStates_.assign(newCount > 0 ? newCount : 0, Qt::Unchecked);
  if (newCount > 0) {
    beginInsertRows(QModelIndex(), 0, newCount - 1);
    if (!allUnchecked) {
      for (int row = 0; row < newCount; ++row) {
        QVariant initial = cellData(row, 0, Qt::DisplayRole);
        checkStates_[row] = initial.isValid() && initial.toBool() ? Qt::Checked : Qt::Unchecked;
      }
    }
    emit dataChanged(createIndex(0, 0), createIndex(newCount - 1, 0));
    endInsertRows();
  }
  emit fillItemsChanged(rowCount() == 0);
}

std::vector<QVariant> CommonTableModel::checkedItems(int checkState) const {
  std::vector<QVariant> keys;
  for (size_t row = 0; row < checkStates_.size(); ++row) {
    if (checkStates_[row] != checkState) continue;
    QVariant key = itemKey(static_cast<int>(row));
    if (key.isValid()) keys.push_back(key);
  }
  return keys;
}

QModelIndex CommonTableModel::index(int row, int column, const QModelIndex&) const {
  return createIndex(row, column);
}

QModelIndex CommonTableModel::parent(const QModelIndex&) const { return QModelIndex(); }

int CommonTableModel::rowCount(const QModelIndex&) const { return rowCount(); }

int CommonTableModel::columnCount(const QModelIndex&) const { return columnCount(); }

QVariant CommonTableModel::data(const QModelIndex& index, int role) const {
  if (!validIndex(index)) return QVariant();
  if (index.column() == 0) {
    if (role != Qt::CheckStateRole || !checkable_) return QVariant();
    if (static_cast<size_t>(index.row()) >= checkStates_.size()) return QVariant();
    return checkStates_[index.row()];
  }
  switch (role) {
    case Qt::DisplayRole:
    case Qt::DecorationRole:
    case Qt::ToolTipRole:
    case Qt::FontRole:
      return cellData(index.row(), index.column(), role);
    default:
      return QVariant();
  }
}

bool CommonTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!validIndex(index) || index.column() != 0 || role != Qt::CheckStateRole || !checkable_)
    return false;
  if (static_cast<size_t>(index.row()) >= checkStates_.size()) return false;
  checkStates_[index.row()] = value.toInt();
  bool anyChecked = anyInState(Qt::Checked);
  emit selectionChanged(anyChecked);
  emit switchHeaderCheckBox(anyChecked, anyInState(Qt::Unchecked));
  return true;
}

QVariant CommonTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
    return QVariant();
  if (section == 0 && !checkable_) return QVariant();
  return headerText(section, role == Qt::ToolTipRole);
}

Qt::ItemFlags CommonTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractItemModel::flags(index);
  if (validIndex(index) && index.column() == 0 && checkable_) f |= Qt::ItemIsUserCheckable;
  return f;
}

void CommonTableModel::selectAllCheckBox(bool aState) {
  for (int& s : checkStates_) s = aState ? Qt::Checked : Qt::Unchecked;
  if (!checkStates_.empty())
    emit dataChanged(createIndex(0, 0), createIndex(static_cast<int>(checkStates_.size()) - 1, 0));
  emit selectionChanged(anyInState(Qt::Checked));
}

TaskListModel::TaskListModel(QObject* parent) : QAbstractItemModel(parent) {}

void TaskListModel::appendTask(const std::wstring& line) {
  if (!lines_.empty() && lines_.back() == line) return;
  int row = static_cast<int>(lines_.size());
  beginInsertRows(QModelIndex(), row, row);
  lines_.push_back(line);
  rowsAdded_ = true;
  endInsertRows();
  emit dataChanged(createIndex(row, 0), createIndex(row, 0));
}

void TaskListModel::clear() {
  if (!lines_.empty()) {
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(lines_.size()) - 1);
    lines_.clear();
    endRemoveRows();
  }
  lines_.shrink_to_fit();
}

void TaskListModel::refresh() {
  if (lines_.empty()) return;
  emit dataChanged(createIndex(0, 0), createIndex(static_cast<int>(lines_.size()) - 1, 0));
}

QModelIndex TaskListModel::index(int row, int column, const QModelIndex&) const {
  return createIndex(row, column);
}

QModelIndex TaskListModel::parent(const QModelIndex&) const { return QModelIndex(); }

int TaskListModel::rowCount(const QModelIndex&) const { return static_cast<int>(lines_.size()); }

int TaskListModel::columnCount(const QModelIndex&) const { return 1; }

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || lines_.empty() || index.row() < 0 ||
      static_cast<size_t>(index.row()) >= lines_.size())
    return QVariant();
  if (role == Qt::FontRole) {
    QFont font;
    if (rowsAdded_ && static_cast<size_t>(index.row()) == lines_.size() - 1)
      font.setWeight(QFont::Bold);
    return font;
  }
  if (role == Qt::DisplayRole) {
    QString text = QString::fromStdWString(lines_[index.row()]);
    return translator_ ? translator_->translate(text) : text;
  }
  return QVariant();
}

}  // namespace gui
