// The full system restore wizard: three steps (analyse the snapshots, view
// the chosen one's details, start the restore) in a dialog with its own
// picture header. One per main run; it is only ever hidden and shown
// again, each showing starting at step 1 with a fresh analysis. It tells
// the main window actions its state: 1 a restore was started and the
// wizard still finishes its analysis, 2 closed or idle.
#pragma once
#include <QCursor>
#include <QPoint>

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/interfaces.h"
#include "gui/frame/shaped_dialog.h"
#include "gui/pages/protection/restore_interfaces.h"
#include "ui_restore_dialog.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace gui {

class AnalysisWidget;
class PageContext;
class DetailsWidget;
class InstructionWidget;

class RestoreDlg : public MDialog,
                   public ICallBackProgress,
                   public IRestoreDialog,
                   public Ui_RestoreDialog {
  Q_OBJECT
 public:
  // context: not owned, outlives the wizard.
  RestoreDlg(PageContext* context, QWidget* parent = nullptr);
  ~RestoreDlg() override;

  // Once, after the main window was first shown.
  void initialize();
  // Not owned.
  void setStateHandler(IState* handler) { state_handler_ = handler; }
  // Not owned; the analysis reads the detections through it.
  void setMessageModel(IMessageModel* model);
  // New messages arrived.
  void refreshAnalysis();
  void showDialog();
  void retranslate();
  int currentStep() const { return step_; }
  bool controlsEnabled() const { return controls_enabled_; }
  AnalysisWidget* analysisWidget() const { return analysis_; }
  DetailsWidget* detailsWidget() const { return details_; }
  InstructionWidget* instructionWidget() const { return instructions_; }
  // The step label under a point of the dialog: 1-3, else -1.
  int stepAt(const QPoint& point) const;

  void progress(int progress, int numberOfTasks, int currentTask, const char16_t* currentTaskName,
                int currentTaskCompletion, const char16_t* analyzedItem) override;
  void enableControls(bool on) override;
  void reportState(int state) override;
  void operationFinished() override;
  void showErrorAndClose(const QString& text) override;
  PageContext* context() const override { return context_; }

 public slots:
  void handleClickBackButton();
  void handleClickNextButton();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  static QString Tr(const char* text);
  void setStep(int step);
  void writeStepTexts();
  // After a restore start or a confirmed close.
  void finish();
  void setCloseControls(bool on);

  PageContext* context_ = nullptr;
  // The context once initialize() ran.
  PageContext* app_ = nullptr;
  HostApiMediator* mediator_ = nullptr;
  AnalysisWidget* analysis_ = nullptr;
  DetailsWidget* details_ = nullptr;
  InstructionWidget* instructions_ = nullptr;
  IState* state_handler_ = nullptr;
  int step_ = 1;
  bool controls_enabled_ = false;
  bool finishing_ = false;
  bool dragging_ = false;
  QPoint drag_offset_;
  QCursor saved_cursor_;
  bool cursor_saved_ = false;
};

}  // namespace gui
