#include "gui/frame/messages/lists.h"

#include <QDateTime>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLocale>
#include <QTableView>
#include <unordered_set>

#include "gui/frame/device_paths.h"
#include "gui/frame/message_text.h"
#include "gui/frame/messages/summaries.h"

namespace gui {

MessagesList::MessagesList(QObject* parent) : QAbstractTableModel(parent) {}

MessagesList::~MessagesList() {
  if (store_) store_->removeListener(this);
}

void MessagesList::setMessageData(IMessageData* store, int listenerKind, bool fixed) {
  if (store_) store_->removeListener(this);
  store_ = store;
  listener_kind_ = listenerKind;
  fixed_ = fixed;
  if (store_) store_->addListener(listenerKind, this);
}

void MessagesList::setTableView(QTableView* view) {
  view_ = view;
  if (!view_) return;
  view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view_->verticalHeader()->setDefaultSectionSize(kRowHeight);
}

t_vec_messids MessagesList::checkedMessageIds() const {
  return t_vec_messids(checked_.begin(), checked_.end());
}

int MessagesList::rowOfMessage(int64_t id) const {
  auto it = std::find(ids_.begin(), ids_.end(), id);
  return it == ids_.end() ? -1 : static_cast<int>(it - ids_.begin());
}

int64_t MessagesList::messageIdAt(int row) const {
  return row >= 0 && row < static_cast<int>(ids_.size()) ? ids_[row] : -1;
}

void MessagesList::resetRowCache() const {
  cached_row_ = -1;
  cached_id_ = -1;
}

void MessagesList::setMessageIds(t_vec_messids& ids) {
  resetRowCache();
  const int old = static_cast<int>(ids_.size());
  ids_.swap(ids);
  rowUpdate(old);
}

void MessagesList::addMessageIds(t_vec_messids newIds, t_vec_messids dropIds) {
  resetRowCache();
  const int old = static_cast<int>(ids_.size());
  if (!dropIds.empty()) {
    const std::unordered_set<int64_t> drop(dropIds.begin(), dropIds.end());
    ids_.erase(
        std::remove_if(ids_.begin(), ids_.end(), [&](int64_t id) { return drop.count(id) != 0; }),
        ids_.end());
  }
  ids_.insert(ids_.begin(), newIds.begin(), newIds.end());
  rowUpdate(old);
}

void MessagesList::rowUpdate(int oldRows) {
  const int rows = static_cast<int>(ids_.size());
  const int diff = rows - oldRows;
  if (diff > 0) {
    beginInsertRows(QModelIndex(), 0, diff - 1);
    endInsertRows();
  } else if (diff < 0) {
    beginRemoveRows(QModelIndex(), 0, -diff - 1);
    endRemoveRows();
  }
  if (!checked_.empty()) {
    const std::unordered_set<int64_t> present(ids_.begin(), ids_.end());
    for (auto it = checked_.begin(); it != checked_.end();)
      it = present.count(*it) ? std::next(it) : checked_.erase(it);
  }
  if (rows > 0) emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1));
  updateHeaderCheckBox();
}

void MessagesList::updateAllRows() {
  resetRowCache();
  const int rows = static_cast<int>(ids_.size());
  if (rows > 0) emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1));
  updateHeaderCheckBox();
}

void MessagesList::updateHeaderCheckBox() {
  const int checked = static_cast<int>(checked_.size());
  emit selectionChanged(checked > 0);
  emit switchHeaderCheckBox(checked > 0, checked > 0 && checked != static_cast<int>(ids_.size()));
  emit fillItemsChanged(ids_.empty());
}

int64_t MessagesList::selectedMessageId() {
  if (!view_ || !view_->selectionModel()) return -1;
  const QModelIndexList rows = view_->selectionModel()->selectedRows(0);
  return rows.isEmpty() ? -1 : messageIdAt(rows.first().row());
}

void MessagesList::selectMessage(int64_t id) {
  if (!view_ || id == -1) return;
  const int row = rowOfMessage(id);
  if (row < 0) {
    view_->clearSelection();
    return;
  }
  view_->selectRow(row);
}

void MessagesList::clearMessages() {
  if (!ids_.empty()) {
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(ids_.size()) - 1);
    checked_.clear();
    ids_.clear();
    endRemoveRows();
  }
  checked_.clear();
  ids_.clear();
  resetRowCache();
  updateHeaderCheckBox();
}

void MessagesList::selectAllCheckBox(bool state) {
  if (state)
    checked_.insert(ids_.begin(), ids_.end());
  else
    checked_.clear();
  emit selectionChanged(state);
  if (!ids_.empty()) emit dataChanged(index(0, 0), index(static_cast<int>(ids_.size()) - 1, 0));
}

int MessagesList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

int MessagesList::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

Qt::ItemFlags MessagesList::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && index.column() == 0 && !fixed_) f |= Qt::ItemIsUserCheckable;
  return f;
}

bool MessagesList::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid()) return false;
  bool done = false;
  if (index.column() == 0 && role == Qt::CheckStateRole) {
    const int64_t id = messageIdAt(index.row());
    if (value.toInt() == Qt::Checked)
      checked_.insert(id);
    else if (value.toInt() == Qt::Unchecked)
      checked_.erase(id);
    emit dataChanged(index, index);
    done = true;
  }
  updateHeaderCheckBox();
  return done;
}

QString MessagesList::columnTitle(int column) const {
  switch (column) {
    case 1:
      return tr("Type");
    case 2:
      return tr("Subject");
    case 3:
      return tr("Date");
    default:
      return QString();
  }
}

QVariant MessagesList::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
    return QVariant();
  if (section == 0) {
    if (fixed_) return QVariant();
    return role == Qt::ToolTipRole ? QVariant(tr("Click to select or unselect all messages"))
                                   : QVariant(QString());
  }
  return columnTitle(section);
}

const MessageRecord* MessagesList::rowRecord(int row) const {
  static const MessageRecord kNone;
  const int64_t id = ids_[row];
  const MessageRecord& r = store_ ? store_->message(id) : kNone;
  if (!r.valid) {
    resetRowCache();
    return nullptr;
  }
  if (row != cached_row_ || id != cached_id_) {
    fillRowCache(r);
    cached_row_ = row;
    cached_id_ = id;
  }
  return &r;
}

QVariant MessagesList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.column() < 0 || ids_.empty() ||
      index.row() >= static_cast<int>(ids_.size()))
    return QVariant();
  if (index.column() == 0) {
    if (role != Qt::CheckStateRole || fixed_) return QVariant();
    return checked_.count(ids_[index.row()]) ? Qt::Checked : Qt::Unchecked;
  }
  if (!rowRecord(index.row())) return QVariant();
  return cellData(index.column(), role);
}

QFont MessagesList::boldFont() {
  QFont f;
  f.setWeight(QFont::Bold);
  return f;
}

void MessagesList::fillRowCache(const MessageRecord& r) const {
  ServiceMessage translator;
  row_.body = translator.translateMessage(QString::fromStdU16String(r.content));
  row_.subject = titleFromHtml(row_.body);
  row_.kind = r.kind;
  row_.userStatus = r.userStatus;
  row_.arrival = r.arrival;
}

QVariant MessagesList::cellData(int column, int role) const {
  const bool unread = row_.userStatus == 2;
  if (role == Qt::FontRole) return unread ? QVariant(boldFont()) : QVariant();
  switch (column) {
    case 1:
      if (role == Qt::DisplayRole) return categoryText(row_.kind);
      if (role == Qt::DecorationRole) {
        // A view draws an icon, not the name of its picture.
        static const QIcon unreadIcon(QStringLiteral(":/main/images/msg_unread.png"));
        static const QIcon readIcon(QStringLiteral(":/main/images/msg_read.png"));
        return unread ? unreadIcon : readIcon;
      }
      return QVariant();
    case 2:
      if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return row_.subject;
      return QVariant();
    case 3: {
      if (role != Qt::DisplayRole) return QVariant();
      const QDateTime at = QDateTime::fromMSecsSinceEpoch(row_.arrival);
      const QLocale locale = QLocale::system();
      if (at.date() == QDate::currentDate())
        return locale.toString(at.time(), QLocale::ShortFormat);
      return locale.toString(at, QLocale::ShortFormat);
    }
    default:
      return QVariant();
  }
}

// ---- the security model ----

SecurityMessagesList::SecurityMessagesList(QObject* parent) : MessagesList(parent) {
  listener_kind_ = 3;
}

QString SecurityMessagesList::columnTitle(int column) const {
  switch (column) {
    case 1:
      return tr("Status");
    case 2:
      return tr("Type");
    case 3:
      return tr("Location");
    default:
      return QString();
  }
}

void SecurityMessagesList::fillRowCache(const MessageRecord& r) const {
  const MessageDetails& d = r.details;
  const DetectionStatus s = detectionStatus(d);
  row_.status = s.status;
  row_.colorClass = s.colorClass;
  row_.notTrusted = d.detectionType == 1;
  row_.type = row_.notTrusted ? QString() : QString::fromStdU16String(d.type);
  row_.location = QString::fromStdU16String(d.filePath);
  if (d.onRealSystem) row_.location = toDisplayPath(row_.location);
  row_.userStatus = r.userStatus;
}

QVariant SecurityMessagesList::cellData(int column, int role) const {
  if (role == Qt::FontRole) return row_.userStatus == 2 ? QVariant(boldFont()) : QVariant();
  const bool text = role == Qt::DisplayRole || role == Qt::ToolTipRole;
  switch (column) {
    case 1:
      if (text) return statusText(row_.status);
      if (role == Qt::ForegroundRole) return statusColor(row_.colorClass);
      return QVariant();
    case 2:
      if (!text) return QVariant();
      if (row_.notTrusted) return tr("Not Trusted");
      return ServiceMessage().translateMessage(row_.type);
    case 3:
      return text ? QVariant(row_.location) : QVariant();
    default:
      return QVariant();
  }
}

}  // namespace gui
