// The full restore wizard's first step: the snapshots of the restore
// providers, newest first, each scanned for malware with the service's
// quick scan on a snapshot until the newest clean one is found and
// selected. Results are kept in the settings file from one analysis to
// the next. User interface thread only.
#pragma once
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>
#include <string>
#include <vector>

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/settings.h"
#include "gui/frame/table_models.h"
#include "gui/pages/protection/restore_interfaces.h"
#include "ui_analysis_widget.h"

class ControlState;
class QGridLayout;
class QLabel;
class QProgressBar;
class QTableWidget;
class QVBoxLayout;

namespace gui {

class PageContext;
class MTableView;

// Column 0 is the item's icon, centred; the others paint as usual.
class CustomDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit CustomDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

class AnalysisWidget : public QWidget,
                       public ITextTranslator,
                       public ICallBackProgress,
                       public IAnalysisSnapshots,
                       public Ui_AnalysisWidget {
  Q_OBJECT
 public:
  enum Status { kClean = 1, kDangerous = 2, kExpired = 3, kUnknown = 4 };
  enum Progress {
    kQueued = 1,
    kAnalyzing = 2,
    kSkipped = 3,
    kCancelling = 4,
    kCompleted = 5,
    kForced = 6
  };

  // dialog is not owned and outlives the widget.
  AnalysisWidget(IRestoreDialog* dialog, QWidget* parent);
  ~AnalysisWidget() override;

  void init();
  // Not owned; null until the steps exist.
  void setSnapshotListeners(ICurentSnapshot* details, ICurentSnapshot* instructions);
  // Not owned. Without a model a finished scan's detections cannot be
  // read, and the snapshot ends as after an abort.
  void setMessageModel(IMessageModel* model) { model_ = model; }
  void setRealTimeIntegration(bool on) { real_time_ = on; }
  void startAnalysis();
  bool isScanning() const { return scanning_; }
  // False when the user declined to stop.
  bool stopAnalysis(bool withoutQuestion);
  void messagesLoaded();
  void retranslate();

  QString translate(const QString& text) override;
  void progress(int progress, int numberOfTasks, int currentTask, const char16_t* currentTaskName,
                int currentTaskCompletion, const char16_t* analyzedItem) override;
  SnapshotInfo snapshot(int index) override;
  std::vector<MalwareEntry> malwares(int index) override;

  int selectedRow() const { return selected_row_; }
  int currentIndex() const { return current_index_; }
  const std::vector<SnapshotInfo>& snapshots() const { return snapshots_; }
  static QString statusText(int status);
  static QString progressText(int progress);

 public slots:
  void handleClickSkipButton();
  void handleClickCheckButton();
  void handleSelectionChanged();
  void handleTimerStartScan();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  static QString Tr(const char* text);
  QString descriptionText() const;
  void setTexts();
  void mergeSaved();
  void fillTable();
  void updateRow(int row);
  void startNextScan();
  void collectDetections();
  void recordResult();
  void endAnalysis();
  void saveAll();
  void cancelScan();
  // Queued or Forced (or an aborted scan's) snapshot: Completed with a
  // revision, else Skipped.
  void settle(SnapshotInfo& s);
  void finishAborted();
  void selectRow(int row);
  void notifyListeners();

  IRestoreDialog* dialog_;
  ICurentSnapshot* details_ = nullptr;
  ICurentSnapshot* instructions_ = nullptr;
  PageContext* app_ = nullptr;
  HostApiMediator* mediator_ = nullptr;
  ControlState* state_ = nullptr;
  Settings* settings_ = nullptr;
  IMessageModel* model_ = nullptr;
  TaskListModel* activity_ = nullptr;
  CustomDelegate* delegate_ = nullptr;

  std::vector<SnapshotInfo> snapshots_;
  std::vector<std::vector<int64_t>> detections_;
  std::vector<RestoreProviderInfo> providers_;
  std::u16string revision_;
  int current_index_ = 0;
  int selected_row_ = -1;
  bool real_time_ = false;
  bool scanning_ = false;
  bool stop_requested_ = false;
  bool cancel_sent_ = false;
  bool messages_pending_ = false;
  QTimer* start_timer_ = nullptr;
  QPixmap status_icons_[4];
  QPixmap progress_icons_[6];
  QPixmap completed_clean_, completed_fail_;
};

}  // namespace gui
