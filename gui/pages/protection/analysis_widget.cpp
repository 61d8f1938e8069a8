#include "gui/pages/protection/analysis_widget.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/page_context.h"
#include "gui/frame/table_view.h"
#include "gui/frame/update_facade.h"
#include "gui/frame/win_helpers.h"

namespace gui {

namespace {

QString DateText(int64_t ms) { return formatDateTime(QDateTime::fromSecsSinceEpoch(ms / 1000)); }

const char* const kColumns[] = {"Status",      "Snapshot Name", "Snapshot Date",
                                "Progress",    "Malware Found", "Last Scan",
                                "Update Used", "Provider Name", "Snapshot Id"};

QTableWidgetItem* Item(QTableWidget* t, int row, int column) {
  QTableWidgetItem* item = t->item(row, column);
  if (!item) {
    item = new QTableWidgetItem();
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    t->setItem(row, column, item);
  }
  return item;
}

}  // namespace

void CustomDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
  if (index.column() != 0) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionViewItem o = option;
  initStyleOption(&o, index);
  o.text.clear();
  o.icon = QIcon();
  QStyle* style = o.widget ? o.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &o, painter, o.widget);
  QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
  QPixmap pm = icon.pixmap(16, 16);
  if (pm.isNull()) return;
  QRect r(QPoint(0, 0), pm.size() / pm.devicePixelRatio());
  r.moveCenter(option.rect.center());
  painter->drawPixmap(r, pm);
}

QString AnalysisWidget::Tr(const char* text) {
  return QCoreApplication::translate("gui::AnalysisWidget", text);
}

QString AnalysisWidget::statusText(int status) {
  switch (status) {
    case kClean:
      return Tr("Clean. No infections found in the snapshot.");
    case kDangerous:
      return Tr("Dangerous. Malware detected in the snapshot.");
    case kExpired:
      return Tr("Expired. Analysis was performed using old Definitions database file.");
    case kUnknown:
      return Tr("Unknown. Analysis of the snapshot was not performed.");
  }
  return {};
}

QString AnalysisWidget::progressText(int progress) {
  static const char* const kTexts[] = {"Queued",     "Analyzing", "Skipped",
                                       "Cancelling", "Completed", "Forced"};
  return progress >= 1 && progress <= 6 ? Tr(kTexts[progress - 1]) : QString();
}

AnalysisWidget::AnalysisWidget(IRestoreDialog* dialog, QWidget* parent)
    : QWidget(parent), dialog_(dialog) {
  static const char* const kStatus[] = {"rst_scan_succes", "rst_scan_fail", "rst_scan_outdate",
                                        "rst_scan_noscan"};
  static const char* const kProgress[] = {"rst_progress_queued",
                                          "rst_progress_analyzing",
                                          "rst_progress_skipped",
                                          "rst_progress_cancelling",
                                          "",
                                          "rst_progress_forced"};
  auto load = [](const char* name) {
    return QPixmap(QStringLiteral(":/main/images/%1.png").arg(QLatin1String(name)));
  };
  for (int i = 0; i < 4; ++i) status_icons_[i] = load(kStatus[i]);
  for (int i = 0; i < 6; ++i)
    if (*kProgress[i]) progress_icons_[i] = load(kProgress[i]);
  completed_clean_ = load("rst_progress_completed_succes");
  completed_fail_ = load("rst_progress_completed_fail");
  setupUi(this);
}

AnalysisWidget::~AnalysisWidget() {
  if (scanning_) stopAnalysis(true);
  if (start_timer_) {
    start_timer_->stop();
    start_timer_->disconnect(this);
  }
  SnapshotsTableWidget->disconnect(this);
}

void AnalysisWidget::init() {
  app_ = dialog_->context();
  mediator_ = app_ ? app_->hostApi() : nullptr;
  state_ = app_ ? app_->controlState() : nullptr;
  settings_ = app_ ? app_->settings() : nullptr;
  activity_ = new TaskListModel(this);
  activity_->setOwner(this);
  ActivityTableView->setModel(activity_);
  ActivityTableView->verticalHeader()->hide();
  delegate_ = new CustomDelegate(this);
  SnapshotsTableWidget->setItemDelegate(delegate_);
  SnapshotsTableWidget->verticalHeader()->hide();
  SnapshotsTableWidget->verticalHeader()->setDefaultSectionSize(24);
  ScanStatusWidget->hide();
  selected_row_ = -1;
  current_index_ = 0;
  scanning_ = stop_requested_ = cancel_sent_ = messages_pending_ = false;
  retranslate();
  start_timer_ = new QTimer(this);
  connect(start_timer_, &QTimer::timeout, this, &AnalysisWidget::handleTimerStartScan);
  connect(SnapshotsTableWidget, &QTableWidget::itemSelectionChanged, this,
          &AnalysisWidget::handleSelectionChanged);
}

void AnalysisWidget::setSnapshotListeners(ICurentSnapshot* details, ICurentSnapshot* instructions) {
  details_ = details;
  instructions_ = instructions;
}

// The service's texts are translated by the message texts' matcher once
// it exists; until then they show as the service sends them.
QString AnalysisWidget::translate(const QString& text) { return text; }

QString AnalysisWidget::descriptionText() const {
  return QStringLiteral("<b>%1</b>")
      .arg(Tr("%1 needs to analyze previously saved states of your system and identify the latest "
              "state that is not "
              "infected by malicious software.<br/><br/>Please wait while the analysis is in "
              "progress. We will then "
              "select the recommended snapshot in the end and you can click Next to "
              "proceed.<br/><br/>Whenever we are "
              "not able to suggest a snapshot automatically, please try to recollect the date when "
              "your system has "
              "worked properly (or before you installed some third-party products that may have "
              "infected your "
              "computer), and select a snapshot that is closest to the date.")
               .arg(productName()));
}

void AnalysisWidget::setTexts() {
  if (!snapshots_.empty()) {
    DescriptionLabel->setText(descriptionText());
    DescriptionLabel->show();
    SnapshotsTableWidget->show();
    StatusLabel->hide();
  } else {
    SnapshotsTableWidget->hide();
    DescriptionLabel->hide();
    StatusLabel->setText(
        Tr("<br/><br/><b>No snapshots are available for analysis and restoration...</b>"));
    StatusLabel->show();
  }
}

void AnalysisWidget::startAnalysis() {
  if (settings_) providers_ = settings_->restoreProviders();
  snapshots_ = mediator_ ? mediator_->querySnapshots(1) : std::vector<SnapshotInfo>();
  revision_ = state_ ? (state_->versionText() + QStringLiteral(".") +
                        QString::number(state_->updateRevision()))
                           .toStdU16String()
                     : std::u16string();
  detections_.assign(snapshots_.size(), {});
  messages_pending_ = false;
  setTexts();
  if (!snapshots_.empty()) {
    mergeSaved();
    collectDetections();
    fillTable();
    selectRow(0);
    if (dialog_) dialog_->enableControls(true);
  } else {
    SnapshotsTableWidget->setRowCount(0);
    if (dialog_) dialog_->enableControls(false);
  }
  start_timer_->start(100);
}

void AnalysisWidget::handleTimerStartScan() {
  start_timer_->stop();
  current_index_ = 0;
  startNextScan();
}

void AnalysisWidget::mergeSaved() {
  std::vector<SnapshotRecord> saved =
      settings_ ? settings_->snapshots() : std::vector<SnapshotRecord>();
  for (SnapshotInfo& s : snapshots_) {
    for (const RestoreProviderInfo& p : providers_)
      if (p.id.toStdU16String() == s.providerId) {
        s.providerKey = p.name.toStdU16String();
        break;
      }
    for (const SnapshotRecord& r : saved) {
      if (r.providerId.toStdU16String() != s.providerId ||
          r.snapshotId.toStdU16String() != s.snapshotId)
        continue;
      if (r.statusScan != kUnknown) {
        s.status = r.statusScan;
        s.malwareCount = r.countMalwares;
        s.lastScan = r.scanDate;
        s.revision = r.revision.toStdU16String();
        s.scanStart = r.startScanDateTime;
        s.progress = kCompleted;
        if (!real_time_ && s.revision != revision_) s.status = kExpired;
      }
      break;
    }
  }
}

void AnalysisWidget::fillTable() {
  QTableWidget* t = SnapshotsTableWidget;
  t->setRowCount(0);
  t->setRowCount(static_cast<int>(snapshots_.size()));
  for (int row = 0; row < t->rowCount(); ++row) {
    const SnapshotInfo& s = snapshots_[static_cast<size_t>(row)];
    QTableWidgetItem* name = Item(t, row, 1);
    name->setText(QString::fromStdU16String(s.name));
    name->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QTableWidgetItem* date = Item(t, row, 2);
    date->setText(QStringLiteral("  %1  ").arg(DateText(s.date)));
    date->setTextAlignment(Qt::AlignCenter);
    Item(t, row, 7)->setText(QString::fromStdU16String(s.providerKey));
    Item(t, row, 8)->setText(QString::fromStdU16String(s.snapshotId));
    for (int c : {7, 8}) t->item(row, c)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    updateRow(row);
  }
  t->resizeColumnsToContents();
}

void AnalysisWidget::updateRow(int row) {
  if (row < 0 || row >= static_cast<int>(snapshots_.size()) ||
      row >= SnapshotsTableWidget->rowCount())
    return;
  const SnapshotInfo& s = snapshots_[static_cast<size_t>(row)];
  QTableWidget* t = SnapshotsTableWidget;
  QTableWidgetItem* status = Item(t, row, 0);
  status->setIcon(s.status >= 1 && s.status <= 4 ? QIcon(status_icons_[s.status - 1]) : QIcon());
  status->setToolTip(statusText(s.status));
  QTableWidgetItem* progress = Item(t, row, 3);
  QPixmap pm;
  if (s.progress == kCompleted)
    pm = s.status == kClean ? completed_clean_ : s.status == kUnknown ? QPixmap() : completed_fail_;
  else if (s.progress >= 1 && s.progress <= 6)
    pm = progress_icons_[s.progress - 1];
  progress->setIcon(pm.isNull() ? QIcon() : QIcon(pm));
  progress->setText(progressText(s.progress));
  Item(t, row, 4)->setText(s.malwareCount == 0 ? Tr("None") : Tr("%1 file(s)").arg(s.malwareCount));
  Item(t, row, 5)->setText(s.lastScan == 0 ? Tr("No scan")
                                           : QStringLiteral("  %1  ").arg(DateText(s.lastScan)));
  Item(t, row, 6)->setText(s.revision.empty() ? Tr("No scan")
                                              : QString::fromStdU16String(s.revision));
}

void AnalysisWidget::selectRow(int row) {
  if (row < 0 || row >= SnapshotsTableWidget->rowCount()) return;
  SnapshotsTableWidget->selectRow(row);
  SnapshotsTableWidget->setCurrentCell(row, 1);
}

void AnalysisWidget::settle(SnapshotInfo& s) {
  s.progress = s.revision.empty() ? kSkipped : kCompleted;
}

void AnalysisWidget::startNextScan() {
  int clean = -1, forced = -1, queued = -1;
  for (int i = 0; i < static_cast<int>(snapshots_.size()); ++i) {
    const SnapshotInfo& s = snapshots_[static_cast<size_t>(i)];
    if (clean < 0 && s.status == kClean && (s.progress == kCompleted || s.progress == kSkipped))
      clean = i;
    if (forced < 0 && s.progress == kForced) forced = i;
    if (queued < 0 && s.progress == kQueued) queued = i;
  }
  if (clean >= 0 && queued >= 0 &&
      snapshots_[static_cast<size_t>(queued)].date > snapshots_[static_cast<size_t>(clean)].date)
    clean = -1;
  int chosen = forced >= 0 ? forced : clean < 0 ? queued : -1;
  // A scan without definitions finds nothing: offer the update instead.
  if (chosen >= 0 && !real_time_) {
    UpdateFacade* updates = app_ ? app_->updateFacade() : nullptr;
    if (updates && !updates->hasVersionInfo()) {
      updates->checkDefinitionsBeforeScan(this, 2);
      chosen = -1;
    }
  }
  if (chosen >= 0) {
    current_index_ = chosen;
    SnapshotInfo& s = snapshots_[static_cast<size_t>(chosen)];
    ScanStatusWidget->show();
    s.progress = kAnalyzing;
    scanning_ = true;
    updateRow(chosen);
    if (QTableWidgetItem* item = SnapshotsTableWidget->item(chosen, 1))
      SnapshotsTableWidget->scrollToItem(item);
    int64_t start = 0;
    int code = mediator_ ? mediator_->startQuickScanOnSnapshot(s, start) : kStartError;
    if (code == kStarted) {
      s.scanStart = start;
      stop_requested_ = cancel_sent_ = false;
      return;
    }
    if (code != kStartAborted) {
      ScanStatusWidget->hide();
      scanning_ = false;
      if (dialog_)
        dialog_->showErrorAndClose(
            Tr("Snapshot Scan cannot be run now. Please wait and start Full Restore again."));
      return;
    }
    s.progress = kQueued;
  }
  ScanStatusWidget->hide();
  selectRow(clean >= 0 ? clean : 0);
  scanning_ = false;
  for (int i = 0; i < static_cast<int>(snapshots_.size()); ++i) {
    SnapshotInfo& s = snapshots_[static_cast<size_t>(i)];
    if (s.progress == kQueued || s.progress == kForced) {
      settle(s);
      updateRow(i);
    }
  }
}

void AnalysisWidget::progress(int progress, int numberOfTasks, int currentTask,
                              const char16_t* currentTaskName, int currentTaskCompletion,
                              const char16_t* analyzedItem) {
  if (progress != 8 || !scanning_) return;
  std::u16string name = currentTaskName ? currentTaskName : u"";
  std::wstring wide(name.begin(), name.end());
  if (currentTaskCompletion == 0) {
    activity_->appendTask(wide);
  } else if (currentTaskCompletion == 100) {
    activity_->appendTask(wide);
    activity_->resetRowsAdded();
    activity_->refresh();
  }
  ActivityProgressBar->setValue(std::clamp(currentTaskCompletion, 0, 100));
  QString item = analyzedItem ? QString::fromStdU16String(analyzedItem) : QString();
  CurrentItemLabel->setText(item.isEmpty() ? QString()
                                           : CurrentItemLabel->fontMetrics().elidedText(
                                                 item, Qt::ElideMiddle, CurrentItemLabel->width()));
  if (currentTask != numberOfTasks || currentTaskCompletion != 100) return;
  if (name == u"Finishing Quick Scan") {
    if (!model_) {
      finishAborted();
      return;
    }
    messages_pending_ = true;
    model_->readNewMessages();
  } else if (name == u"Quick Scan aborted") {
    finishAborted();
  }
}

void AnalysisWidget::finishAborted() {
  if (current_index_ >= 0 && current_index_ < static_cast<int>(snapshots_.size()))
    settle(snapshots_[static_cast<size_t>(current_index_)]);
  saveAll();
  updateRow(current_index_);
  activity_->clear();
  cancel_sent_ = false;
  if (stop_requested_)
    endAnalysis();
  else
    startNextScan();
}

void AnalysisWidget::messagesLoaded() {
  if (!messages_pending_) return;
  collectDetections();
  messages_pending_ = false;
  recordResult();
  activity_->clear();
  cancel_sent_ = false;
  if (stop_requested_)
    endAnalysis();
  else
    startNextScan();
}

void AnalysisWidget::collectDetections() {
  if (!model_) return;
  for (const auto& [id, m] : model_->messages()) {
    const MessageDetails& d = m.details;
    if (!m.valid || m.kind != 1 || d.detectionType != 2 || !d.onSnapshot) continue;
    for (size_t i = 0; i < snapshots_.size(); ++i) {
      const SnapshotInfo& s = snapshots_[i];
      if (s.providerId != d.snapshotRef.provider || s.snapshotId != d.snapshotRef.snapshot)
        continue;
      if (s.scanStart == 0) break;
      bool match = false;
      for (auto it = d.scanDescriptors.rbegin(); it != d.scanDescriptors.rend() && !match; ++it)
        match =
            it->scanType == 4 && (it->start == s.scanStart || (real_time_ && it->on > s.scanStart));
      if (match &&
          std::find(detections_[i].begin(), detections_[i].end(), id) == detections_[i].end())
        detections_[i].push_back(id);
      break;
    }
  }
}

void AnalysisWidget::recordResult() {
  if (current_index_ < 0 || current_index_ >= static_cast<int>(snapshots_.size())) return;
  SnapshotInfo& s = snapshots_[static_cast<size_t>(current_index_)];
  s.malwareCount = static_cast<int>(detections_[static_cast<size_t>(current_index_)].size());
  s.status = s.malwareCount ? kDangerous : kClean;
  s.revision = revision_;
  s.lastScan = QDateTime::currentSecsSinceEpoch() * 1000;
  s.progress = kCompleted;
  saveAll();
  updateRow(current_index_);
  if (current_index_ == selected_row_) notifyListeners();
}

void AnalysisWidget::notifyListeners() {
  if (details_) details_->updateSnapshot();
  if (instructions_) instructions_->updateSnapshot();
}

void AnalysisWidget::saveAll() {
  if (!settings_) return;
  std::vector<SnapshotRecord> list;
  for (const SnapshotInfo& s : snapshots_)
    list.push_back({QString::fromStdU16String(s.providerId),
                    QString::fromStdU16String(s.snapshotId), QString::fromStdU16String(s.name),
                    s.date, s.status, s.malwareCount, s.lastScan,
                    QString::fromStdU16String(s.revision), s.scanStart});
  settings_->setSnapshots(list);
}

void AnalysisWidget::endAnalysis() {
  ScanStatusWidget->hide();
  selected_row_ = -1;
  current_index_ = 0;
  scanning_ = stop_requested_ = cancel_sent_ = false;
  if (dialog_) dialog_->operationFinished();
}

void AnalysisWidget::handleSelectionChanged() {
  int row = SnapshotsTableWidget->currentRow();
  if (row == selected_row_) return;
  if (details_) details_->setCurrentSnapshot(row);
  if (instructions_) instructions_->setCurrentSnapshot(row);
  selected_row_ = row;
}

void AnalysisWidget::handleClickSkipButton() {
  int row = SnapshotsTableWidget->currentRow();
  if (row < 0 || row >= static_cast<int>(snapshots_.size())) return;
  SnapshotInfo& s = snapshots_[static_cast<size_t>(row)];
  if (s.progress == kQueued || s.progress == kForced) {
    settle(s);
    updateRow(row);
  } else if (s.progress == kAnalyzing) {
    s.progress = kCancelling;
    updateRow(row);
    cancelScan();
  }
}

void AnalysisWidget::handleClickCheckButton() {
  int row = SnapshotsTableWidget->currentRow();
  if (row < 0 || row >= static_cast<int>(snapshots_.size())) return;
  SnapshotInfo& s = snapshots_[static_cast<size_t>(row)];
  if (s.progress == kQueued || s.progress == kSkipped || s.progress == kCompleted) {
    s.progress = kForced;
    updateRow(row);
  }
  if (!scanning_) startNextScan();
}

void AnalysisWidget::cancelScan() {
  if (!scanning_ || cancel_sent_) return;
  if (mediator_) mediator_->cancelQuickScanOnSnapshot();
  cancel_sent_ = true;
}

bool AnalysisWidget::stopAnalysis(bool withoutQuestion) {
  if (!withoutQuestion && !askStopOperation(this)) return false;
  cancelScan();
  stop_requested_ = true;
  return true;
}

SnapshotInfo AnalysisWidget::snapshot(int index) {
  if (index < 0 || index >= static_cast<int>(snapshots_.size())) return {};
  return snapshots_[static_cast<size_t>(index)];
}

std::vector<MalwareEntry> AnalysisWidget::malwares(int index) {
  std::vector<MalwareEntry> out;
  if (index < 0 || index >= static_cast<int>(detections_.size()) || !model_) return out;
  for (int64_t id : detections_[static_cast<size_t>(index)]) {
    const MessageRecord& m = model_->message(id);
    if (m.valid) out.push_back({m.details.filePath, m.details.type, m.details.detectionId});
  }
  return out;
}

void AnalysisWidget::retranslate() {
  retranslateUi(this);
  if (!snapshots_.empty()) {
    QList<QTableWidgetItem*> selected = SnapshotsTableWidget->selectedItems();
    int row = selected.isEmpty() ? -1 : selected.first()->row();
    fillTable();
    selectRow(row);
  }
  setTexts();
  QFont font = QApplication::font();
  for (QWidget* w :
       std::initializer_list<QWidget*>{StatusLabel, ActivityDescriptionLabel, DescProgressLabel,
                                       CurrentItemLabel, SnapshotsTableWidget, ActivityTableView})
    w->setFont(font);
  QFont description(font.family(), 9, QFont::Normal);
  description.setStyleStrategy(QFont::PreferAntialias);
  DescriptionLabel->setFont(description);
}

void AnalysisWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ActivityTableView->setColumnWidth(0, ActivityTableView->viewport()->width());
}

}  // namespace gui
