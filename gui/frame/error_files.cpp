#include "gui/frame/error_files.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/helpers.h"
#include "gui/frame/item_delegates.h"
#include "gui/frame/table_view.h"

namespace gui {

QVariant errorTextData(const FailedFileEntry& entry, int role) {
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
    return QString::fromStdU16String(systemErrorText(entry.error)).trimmed();
  if (role == Qt::FontRole) return QFont();
  return QVariant();
}

void ErrorFilesCommitTableModel::setRows(const std::vector<FailedFileEntry>& rows) {
  int old = rowCount();
  rows_ = rows;
  resetRows(old, rowCount(), true);
}

QVariant ErrorFilesCommitTableModel::cellData(int row, int column, int role) const {
  if (row < 0 || row >= rowCount()) return QVariant();
  const FailedFileEntry& e = rows_[row];
  if (column == 1) {
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
      return QString::fromStdU16String(e.path);
    if (role == Qt::FontRole) return QFont();
    return QVariant();
  }
  if (column == 2) return errorTextData(e, role);
  return QVariant();
}

QVariant ErrorFilesCommitTableModel::headerText(int section, bool) const {
  if (section == 1) return QCoreApplication::translate("gui::ErrorFilesCommitTableModel", "Name");
  if (section == 2) return QCoreApplication::translate("gui::ErrorFilesCommitTableModel", "Error");
  return QString();
}

ErrorFilesDialog::ErrorFilesDialog(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  model_ = new ErrorFilesCommitTableModel(ErrorFilesCommitTableView);
  ErrorFilesCommitTableView->setModel(model_);
  QHeaderView* header = ErrorFilesCommitTableView->horizontalHeader();
  header->resizeSection(0, 26);
  header->resizeSection(1, 300);
  header->resizeSection(2, 150);
  header->setStretchLastSection(true);
  ErrorFilesCommitTableView->setItemDelegateForColumn(
      2, new HtmlItemDelegate(ErrorFilesCommitTableView));
  connect(ClosePushButton, &QPushButton::clicked, this,
          &ErrorFilesDialog::handleClickClosePushButton);
}

void ErrorFilesDialog::setErrorFiles(const std::vector<FailedFileEntry>& entries) {
  model_->setRows(entries);
}

void ErrorFilesDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslateUi(this);
  QDialog::changeEvent(event);
}

void ErrorFilesDialog::handleClickClosePushButton() { hide(); }

}  // namespace gui
