#include "gui/pages/protection/partitions_dialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/item_delegates.h"
#include "gui/frame/page_context.h"
#include "gui/frame/settings.h"
#include "gui/frame/table_view.h"

namespace gui {

namespace {
QString Tr(const char* text) {
  return QCoreApplication::translate("VirtualPartitionSettingsDialog", text);
}
QString ModelTr(const char* text) {
  return QCoreApplication::translate("gui::VirtualPartitionTableModel", text);
}
}  // namespace

VirtualPartitionTableModel::VirtualPartitionTableModel(QObject* parent)
    : QAbstractItemModel(parent) {}

void VirtualPartitionTableModel::setRows(const std::vector<PartitionRow>& rows) {
  if (!edited_.empty()) {
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(edited_.size()) - 1);
    loaded_.clear();
    edited_.clear();
    endRemoveRows();
  }
  if (rows.empty()) return;
  beginInsertRows(QModelIndex(), 0, static_cast<int>(rows.size()) - 1);
  loaded_ = rows;
  edited_ = rows;
  endInsertRows();
  emit dataChanged(index(0, 0), index(static_cast<int>(rows.size()) - 1, 3));
}

QModelIndex VirtualPartitionTableModel::index(int row, int column, const QModelIndex&) const {
  return createIndex(row, column);
}
QModelIndex VirtualPartitionTableModel::parent(const QModelIndex&) const { return QModelIndex(); }
int VirtualPartitionTableModel::rowCount(const QModelIndex&) const {
  return static_cast<int>(edited_.size());
}
int VirtualPartitionTableModel::columnCount(const QModelIndex&) const { return 4; }

bool VirtualPartitionTableModel::valid(const QModelIndex& i) const {
  return i.isValid() && i.row() >= 0 && static_cast<size_t>(i.row()) < edited_.size() &&
         i.column() >= 0 && i.column() < 4;
}

QVariant VirtualPartitionTableModel::data(const QModelIndex& i, int role) const {
  if (!valid(i)) return QVariant();
  const PartitionRow& e = edited_[i.row()];
  const PartitionRow& l = loaded_[i.row()];
  auto check = [](bool on) { return QVariant(int(on ? Qt::Checked : Qt::Unchecked)); };
  switch (i.column()) {
    case 0:
      if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return QString::fromStdU16String(e.drive);
      if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
      return QVariant();
    case 1:
      if (role == Qt::DisplayRole) return e.sessionLock ? ModelTr("On") : ModelTr("Off");
      if (role == Qt::CheckStateRole) return check(e.sessionLock);
      if (role == kChangedRole) return e.sessionLock != l.sessionLock;
      return QVariant();
    case 2:
      if (role == Qt::CheckStateRole) return check(e.protectOnReboot);
      if (role == kChangedRole) return e.protectOnReboot != l.protectOnReboot;
      return QVariant();
    default:
      if (role == Qt::CheckStateRole) return check(e.bindState);
      if (role == kChangedRole) return e.bindState != l.bindState;
      return QVariant();
  }
}

bool VirtualPartitionTableModel::setData(const QModelIndex& i, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || !value.isValid() || !valid(i) || i.column() < 1) return false;
  PartitionRow& e = edited_[i.row()];
  bool on = value.toInt() == Qt::Checked;
  if (i.column() == 1)
    e.sessionLock = on;
  else if (i.column() == 2)
    e.protectOnReboot = on;
  else
    e.bindState = on;
  emit partitionSettingsChanged(QString::fromStdU16String(e.drive));
  return true;
}

QVariant VirtualPartitionTableModel::headerData(int section, Qt::Orientation orientation,
                                                int role) const {
  if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
    return QVariant();
  switch (section) {
    case 0:
      return ModelTr("Drive");
    case 1:
      return ModelTr("Virtual Mode");
    case 2:
      return ModelTr("Enable Virtualization\nafter reboot");
    case 3:
      return ModelTr("Bind Virtualization\nstate");
    default:
      return QVariant();
  }
}

Qt::ItemFlags VirtualPartitionTableModel::flags(const QModelIndex& i) const {
  Qt::ItemFlags f = QAbstractItemModel::flags(i);
  if (i.isValid() && i.column() >= 1 && i.column() <= 3) f |= Qt::ItemIsUserCheckable;
  return f;
}

VirtualPartitionSettingsDialog::VirtualPartitionSettingsDialog(PageContext* context,
                                                               QWidget* parent)
    : QDialog(parent) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  mediator_ = context ? context->hostApi() : nullptr;
  settings_ = context ? context->settings() : nullptr;
  model_ = new VirtualPartitionTableModel(PartitionsTableView);
  PartitionsTableView->setModel(model_);
  PartitionsTableView->setItemDelegateForColumn(
      1, new VirtualStateItemDelegate(PartitionsTableView, PartitionsTableView, true));
  auto* boxes = new CheckBoxChangedItemDelegate(PartitionsTableView, PartitionsTableView, true);
  PartitionsTableView->setItemDelegateForColumn(2, boxes);
  PartitionsTableView->setItemDelegateForColumn(3, boxes);
  PartitionsTableView->setupHoverTracking();
  QHeaderView* header = PartitionsTableView->horizontalHeader();
  // The columns share the view's width: no scroll bar for a pixel or two.
  header->setSectionResizeMode(QHeaderView::Stretch);
  connect(model_, &VirtualPartitionTableModel::partitionSettingsChanged, this,
          &VirtualPartitionSettingsDialog::handlePartitionSettingsChanged);
  QPushButton* apply = ButtonBox->button(QDialogButtonBox::Ok);
  apply->setEnabled(false);

  std::vector<AdditionalPartitionEntry> found;
  std::vector<PartitionRow> rows;
  if (mediator_ && mediator_->isConnected() && mediator_->additionalPartitionEnum(found)) {
    for (const AdditionalPartitionEntry& p : found) {
      PartitionRow r;
      r.drive = p.drive;
      r.sessionLock = p.protectedNow;
      r.protectOnReboot = p.protectOnReboot;
      r.bindState = settings_ && settings_->partitionBindState(QString::fromStdU16String(p.drive));
      rows.push_back(r);
    }
  }
  model_->setRows(rows);
  apply->setText(Tr("Apply"));
  ButtonBox->button(QDialogButtonBox::Close)->setText(Tr("Close"));
}

void VirtualPartitionSettingsDialog::handlePartitionSettingsChanged(const QString&) {
  updateApplyButton();
}

void VirtualPartitionSettingsDialog::updateApplyButton() {
  QPushButton* apply = ButtonBox->button(QDialogButtonBox::Ok);
  bool changed = model_->editedRows() != model_->loadedRows();
  apply->setEnabled(changed);
  apply->setToolTip(changed ? QCoreApplication::translate("gui::VirtualPartitionSettingsDialog",
                                                          "Changes need to be saved to take effect")
                            : QString());
}

void VirtualPartitionSettingsDialog::accept() {
  ButtonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const auto& loaded = model_->loadedRows();
  const auto& edited = model_->editedRows();
  for (size_t i = 0; i < edited.size() && i < loaded.size(); ++i) {
    const PartitionRow& e = edited[i];
    const PartitionRow& l = loaded[i];
    if (e.bindState != l.bindState && settings_)
      settings_->setPartitionBindState(QString::fromStdU16String(e.drive), e.bindState);
    if (!mediator_) continue;
    if (e.protectOnReboot != l.protectOnReboot)
      mediator_->additionalPartitionProtectOnReboot(e.drive, e.protectOnReboot);
    if (e.sessionLock != l.sessionLock)
      mediator_->additionalPartitionSessionLock(e.drive, e.sessionLock);
  }
  QApplication::restoreOverrideCursor();
  QDialog::accept();
}

}  // namespace gui
