// The files that could not be saved to the real disk, each with the
// system's text of its error.
#pragma once
#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "gui/frame/table_models.h"
#include "ui_error_files_dialog.h"

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace gui {

class MTableView;

struct FailedFileEntry {
  std::u16string path;
  int32_t error = 0;
};

// The error cell of an entry: the trimmed system text for the display and
// tool-tip roles, a default font for the font role.
QVariant errorTextData(const FailedFileEntry& entry, int role);

class ErrorFilesCommitTableModel : public CommonTableModel {
  Q_OBJECT
 public:
  explicit ErrorFilesCommitTableModel(QObject* parent) : CommonTableModel(parent) {}
  void setRows(const std::vector<FailedFileEntry>& rows);
  int columnCount() const override { return 3; }
  int rowCount() const override { return static_cast<int>(rows_.size()); }
  QVariant cellData(int row, int column, int role) const override;
  QVariant itemKey(int) const override { return QVariant(); }
  QVariant headerText(int section, bool toolTip) const override;

 private:
  std::vector<FailedFileEntry> rows_;
};

class ErrorFilesDialog : public QDialog, public Ui_ErrorFilesDialog {
  Q_OBJECT
 public:
  explicit ErrorFilesDialog(QWidget* parent);
  void setErrorFiles(const std::vector<FailedFileEntry>& entries);
  ErrorFilesCommitTableModel* model() const { return model_; }

 protected:
  void changeEvent(QEvent* event) override;

 private slots:
  void handleClickClosePushButton();

 private:
  ErrorFilesCommitTableModel* model_;
};

}  // namespace gui
