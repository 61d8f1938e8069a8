// The additional partitions: virtualization of non-system drives switched
// now and after a restart, and the interface's own binding choice per
// drive, all applied together.
#pragma once
#include <QAbstractItemModel>
#include <QDialog>
#include <string>
#include <vector>
#include "ui_virtual_partition_settings_dialog.h"

class QDialogButtonBox;
class QLabel;
class QVBoxLayout;

namespace gui {

class PageContext;

class HostApiMediator;
class MTableView;
class Settings;

struct PartitionRow {
  std::u16string drive;
  bool sessionLock = false;
  bool protectOnReboot = false;
  bool bindState = false;
  bool operator==(const PartitionRow&) const = default;
};

class VirtualPartitionTableModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  explicit VirtualPartitionTableModel(QObject* parent);
  void setRows(const std::vector<PartitionRow>& rows);
  const std::vector<PartitionRow>& loadedRows() const { return loaded_; }
  const std::vector<PartitionRow>& editedRows() const { return edited_; }

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 signals:
  void partitionSettingsChanged(const QString& drive);

 private:
  bool valid(const QModelIndex& index) const;
  std::vector<PartitionRow> loaded_;
  std::vector<PartitionRow> edited_;
};

class VirtualPartitionSettingsDialog : public QDialog, public Ui_VirtualPartitionSettingsDialog {
  Q_OBJECT
 public:
  // context: not owned, outlives the dialog.
  VirtualPartitionSettingsDialog(PageContext* context, QWidget* parent);
  VirtualPartitionTableModel* model() const { return model_; }
  void accept() override;

 private slots:
  void handlePartitionSettingsChanged(const QString& drive);

 private:
  void updateApplyButton();

  VirtualPartitionTableModel* model_;
  HostApiMediator* mediator_;
  Settings* settings_;
};

}  // namespace gui
