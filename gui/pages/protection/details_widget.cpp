#include "gui/pages/protection/details_widget.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

#include "gui/frame/win_helpers.h"

namespace gui {

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("gui::DetailsWidget", text); }

}  // namespace

// ---- the malware list ----

MalwaresList::MalwaresList(QObject* parent) : QAbstractItemModel(parent) {}

void MalwaresList::clear() {
  beginResetModel();
  entries_.clear();
  endResetModel();
}

void MalwaresList::setEntries(const std::vector<MalwareEntry>& entries) {
  if (entries.empty()) return;
  beginInsertRows(QModelIndex(), 0, static_cast<int>(entries.size()) - 1);
  entries_.insert(entries_.begin(), entries.begin(), entries.end());
  endInsertRows();
}

QModelIndex MalwaresList::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= 3) return {};
  return createIndex(row, column);
}
QModelIndex MalwaresList::parent(const QModelIndex&) const { return {}; }
int MalwaresList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}
int MalwaresList::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant MalwaresList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const MalwareEntry& e = entries_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole) {
    // The type is the service's text; the message texts' matcher will
    // translate it once it exists.
    if (index.column() == 0) return QString::fromStdU16String(e.type);
    if (index.column() == 1) return QString::fromStdU16String(e.name);
    if (index.column() == 2) return QString::fromStdU16String(e.location);
  }
  if (role == Qt::DecorationRole && index.column() == 2)
    return QIcon(QStringLiteral(":/main/images/fsmalware.png"));
  return {};
}

QVariant MalwaresList::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kHeaders[] = {"Type", "Name", "Location"};
  if (section < 0 || section >= 3) return {};
  return QCoreApplication::translate("gui::MalwaresList", kHeaders[section]);
}

// ---- the page ----

DetailsWidget::DetailsWidget(IRestoreDialog* dialog, QWidget* parent)
    : QWidget(parent), dialog_(dialog) {
  setupUi(this);
}

void DetailsWidget::init() {
  model_ = new MalwaresList(MalwaresTableView);
  MalwaresTableView->setModel(model_);
  MalwaresTableView->setColumnWidth(0, 125);
  MalwaresTableView->setColumnWidth(1, 125);
  MalwaresTableView->setColumnWidth(2, 520);
}

QString DetailsWidget::recommendation(int progress, int status) {
  // Rows: progress 1-6; columns: Clean, Dangerous, Expired, Unknown.
  static const int kTable[6][4] = {{0, 1, 4, 4}, {0, 1, 2, 2}, {0, 1, 3, 3},
                                   {0, 1, 4, 4}, {0, 1, 4, 4}, {0, 1, 4, 4}};
  static const char* const kTexts[] = {
      "<font color=\"green\">No malicious programs have been detected in the snapshot. It is "
      "recommended to perform "
      "Full Restore for this snapshot.</font><br/><br/>You will be able to recover current files "
      "when you start your "
      "computer after Full Restore finishes.",
      "<font color=\"red\">Malicious programs have been detected in the snapshot. It is not "
      "recommended to perform "
      "Full Restore for this snapshot.</font><br/><br/>If you need to restore to the snapshot, "
      "please estimate the "
      "risk by reviewing the malicious programs that will be active when you start your computer "
      "after Full Restore "
      "finishes.",
      "Analysis of the snapshot is in progress. Please wait until the analysis is finished to "
      "understand the risk of "
      "performing the Full Restore for this snapshot.<br/><br/>If you need to restore to the "
      "snapshot, please "
      "understand that it may contain malicious  programs that will be active when you start your "
      "computer after "
      "Full Restore finishes.",
      "No analysis has been performed for the snapshot. Please recheck the snapshot to understand "
      "the risk of "
      "performing the Full Restore for this snapshot.<br/><br/>If you need to restore to the "
      "snapshot, please "
      "understand that it may contain malicious programs that will be active when you start your "
      "computer after Full "
      "Restore finishes.",
      "No analysis has been performed for the snapshot. Please wait until the analysis is finished "
      "to understand the "
      "risk of performing the Full Restore to this snapshot.<br/><br/>If you need to restore to "
      "the snapshot, please "
      "understand that it may contain malicious programs that will be active when you start your "
      "computer after Full "
      "Restore finishes."};
  if (progress < 1 || progress > 6 || status < 1 || status > 4) return {};
  return Tr(kTexts[kTable[progress - 1][status - 1]]);
}

void DetailsWidget::fill() {
  if (row_ == -1 || !source_) return;
  SnapshotInfo s = source_->snapshot(row_);
  QString text = recommendation(s.progress, s.status);
  DescriptionLabel->setText(text.isEmpty() ? QString() : QStringLiteral("<b>%1</b>").arg(text));
  static const char* const kStatus[] = {
      "Clean. No infections found in the snapshot.", "Dangerous. Malware detected in the snapshot.",
      "Expired. Analysis was performed using old Definitions database file.",
      "Unknown. Analysis of the snapshot was not performed."};
  StatusSnapshotScanLabel->setText(s.status >= 1 && s.status <= 4 ? Tr(kStatus[s.status - 1])
                                                                  : QString());
  SnapshotNameLabel->setText(QString::fromStdU16String(s.name));
  DateCreationLabel->setText(formatDateTime(QDateTime::fromSecsSinceEpoch(s.date / 1000)));
  DateScanLabel->setText(s.lastScan == 0
                             ? Tr("No scan")
                             : formatDateTime(QDateTime::fromSecsSinceEpoch(s.lastScan / 1000)));
  RevisionLabel->setText(s.revision.empty() ? Tr("No scan")
                                            : QString::fromStdU16String(s.revision));
  CountMalwaresLabel->setText(s.malwareCount == 0 ? Tr("None")
                                                  : Tr("%1 file(s)").arg(s.malwareCount));
  SnapshotIdLabel->setText(QString::fromStdU16String(s.snapshotId));
  ProviderIdLabel->setText(QString::fromStdU16String(s.providerKey));

  if (model_) model_->clear();
  std::vector<MalwareEntry> list = source_->malwares(row_);
  TitleTableLabel->hide();
  MalwaresTableView->hide();
  if (!list.empty()) {
    TitleTableLabel->show();
    MalwaresTableView->show();
    if (model_) model_->setEntries(list);
  }
}

void DetailsWidget::refresh() {
  retranslateUi(this);
  fill();
  QFont font = QApplication::font();
  for (QLabel* l : findChildren<QLabel*>()) l->setFont(font);
  MalwaresTableView->setFont(font);
  QFont description(font.family(), 9, QFont::Normal);
  description.setStyleStrategy(QFont::PreferAntialias);
  DescriptionLabel->setFont(description);
}

void DetailsWidget::setCurrentSnapshot(int row) {
  if (isVisible()) return;
  row_ = row;
}

void DetailsWidget::updateSnapshot() {
  if (isVisible()) fill();
}

}  // namespace gui
