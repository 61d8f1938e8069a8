// The full restore wizard's second step: the chosen snapshot's provider,
// name, dates, analysis result and recommendation, and the malware the
// analysis found in it. The shown snapshot stays fixed while the page is
// visible.
#pragma once
#include <QAbstractItemModel>
#include <QWidget>
#include <vector>

#include "gui/pages/protection/restore_interfaces.h"
#include "ui_details_widget.h"

class QGridLayout;
class QGroupBox;
class QLabel;
class QTableView;
class QVBoxLayout;

namespace gui {

// The malware of one snapshot: Type, Name, Location.
class MalwaresList : public QAbstractItemModel {
  Q_OBJECT
 public:
  explicit MalwaresList(QObject* parent);
  void clear();
  void setEntries(const std::vector<MalwareEntry>& entries);

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<MalwareEntry> entries_;
};

class DetailsWidget : public QWidget, public ICurentSnapshot, public Ui_DetailsWidget {
  Q_OBJECT
 public:
  DetailsWidget(IRestoreDialog* dialog, QWidget* parent);
  void setAnalysis(IAnalysisSnapshots* source) { source_ = source; }
  void init();
  void refresh();
  void setCurrentSnapshot(int row) override;
  void updateSnapshot() override;
  int shownRow() const { return row_; }
  // The recommendation for a progress (1-6) and a status (1-4); empty out
  // of range.
  static QString recommendation(int progress, int status);

 private:
  void fill();

  IRestoreDialog* dialog_;
  IAnalysisSnapshots* source_ = nullptr;
  MalwaresList* model_ = nullptr;
  int row_ = -1;
};

}  // namespace gui
