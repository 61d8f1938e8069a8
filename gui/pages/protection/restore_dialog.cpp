#include "gui/pages/protection/restore_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableWidget>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/page_context.h"
#include "gui/frame/settings.h"
#include "gui/pages/protection/analysis_widget.h"
#include "gui/pages/protection/details_widget.h"
#include "gui/pages/protection/instruction_widget.h"

namespace gui {

namespace {

const char* const kStepNames[] = {"ANALYZE SYSTEM", "VIEW DETAILS", "START RESTORE"};

}  // namespace

QString RestoreDlg::Tr(const char* text) {
  return QCoreApplication::translate("gui::RestoreDlg", text);
}

RestoreDlg::RestoreDlg(PageContext* context, QWidget* parent) : MDialog(parent), context_(context) {
  setupUi(this);
  // The step titles let the header be dragged through them.
  for (QLabel* l : {Step1Label, Step2Label, Step3Label})
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
  setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMinimizeButtonHint);
  setFixedSize(808, 630);
  setMouseTracking(true);
  RstHeaderWidget->setAttribute(Qt::WA_StyledBackground);
  RstHeaderWidget->setStyleSheet(QStringLiteral(
      "QWidget#RstHeaderWidget { background-image: url(:/main/images/rst_step1.png); }"));
  connect(BackPushButton, &QPushButton::clicked, this, &RestoreDlg::handleClickBackButton);
  connect(NextPushButton, &QPushButton::clicked, this, &RestoreDlg::handleClickNextButton);
  connect(ClosetDlgPushButton, &QPushButton::clicked, this, &QWidget::close);
  connect(RstCloseButton, &QPushButton::clicked, this, &QWidget::close);
  connect(RstMinimizeButton, &QPushButton::clicked, this, &QWidget::showMinimized);
}

RestoreDlg::~RestoreDlg() {
  if (mediator_) mediator_->removeProgressListener(this);
}

void RestoreDlg::initialize() {
  app_ = context_;
  mediator_ = app_ ? app_->hostApi() : nullptr;
  analysis_ = new AnalysisWidget(this, CentralWidget);
  details_ = new DetailsWidget(this, CentralWidget);
  instructions_ = new InstructionWidget(this, CentralWidget);
  for (QWidget* w : std::initializer_list<QWidget*>{analysis_, details_, instructions_})
    w->setGeometry(0, 0, 784, 496);
  analysis_->init();
  details_->init();
  instructions_->initialize();
  analysis_->setSnapshotListeners(details_, instructions_);
  details_->setAnalysis(analysis_);
  instructions_->setAnalysisSnapshots(analysis_);
  analysis_->hide();
  details_->hide();
  instructions_->hide();
  writeStepTexts();
  connect(PrintPushButton, &QPushButton::clicked, instructions_,
          &InstructionWidget::handleClickPrintButton);
  connect(SkipPushButton, &QPushButton::clicked, analysis_, &AnalysisWidget::handleClickSkipButton);
  connect(CheckPushButton, &QPushButton::clicked, analysis_,
          &AnalysisWidget::handleClickCheckButton);
  if (mediator_) mediator_->addProgressListener(this);
}

void RestoreDlg::setMessageModel(IMessageModel* model) {
  if (analysis_) analysis_->setMessageModel(model);
}

void RestoreDlg::refreshAnalysis() {
  if (analysis_) analysis_->messagesLoaded();
}

void RestoreDlg::progress(int progress, int numberOfTasks, int currentTask,
                          const char16_t* currentTaskName, int currentTaskCompletion,
                          const char16_t* analyzedItem) {
  if (analysis_)
    analysis_->progress(progress, numberOfTasks, currentTask, currentTaskName,
                        currentTaskCompletion, analyzedItem);
}

void RestoreDlg::enableControls(bool on) {
  controls_enabled_ = on;
  for (QPushButton* b :
       {PrintPushButton, SkipPushButton, CheckPushButton, BackPushButton, NextPushButton})
    b->setEnabled(on);
}

void RestoreDlg::reportState(int state) {
  if (state_handler_) state_handler_->fullRestoreState(state);
}

void RestoreDlg::operationFinished() {
  setCloseControls(true);
  reportState(2);
}

void RestoreDlg::showErrorAndClose(const QString& text) {
  QMessageBox box(QMessageBox::Critical, productName(), productName(), QMessageBox::NoButton, this);
  box.setInformativeText(text);
  box.addButton(Tr("Ok"), QMessageBox::AcceptRole);
  adjustMessageBoxText(&box);
  execModal(&box);
  reportState(2);
  hide();
}

void RestoreDlg::setCloseControls(bool on) { ClosetDlgPushButton->setEnabled(on); }

void RestoreDlg::writeStepTexts() {
  setWindowTitle(Tr("Start Full Restore Wizard"));
  QLabel* labels[] = {Step1Label, Step2Label, Step3Label};
  for (int i = 0; i < 3; ++i)
    labels[i]->setText(
        QStringLiteral("<font color=\"%1\">%2</font>")
            .arg(QLatin1String(i + 1 == step_ ? "black" : "gray"), Tr(kStepNames[i])));
  NextPushButton->setText(step_ == 3 ? Tr("Restore") : Tr("Next"));
}

void RestoreDlg::setStep(int step) {
  if (!analysis_) return;
  RstHeaderWidget->setStyleSheet(
      QStringLiteral(
          "QWidget#RstHeaderWidget { background-image: url(:/main/images/rst_step%1.png); }")
          .arg(step));
  PrintPushButton->setVisible(step == 3);
  SkipPushButton->setVisible(step == 1);
  CheckPushButton->setVisible(step == 1);
  BackPushButton->setVisible(step != 1);
  if (step != 1) BackPushButton->setEnabled(true);
  NextPushButton->setVisible(true);
  QWidget* pages[] = {analysis_, details_, instructions_};
  for (int i = 0; i < 3; ++i) {
    if (i + 1 == step) {
      pages[i]->show();
      pages[i]->raise();
    } else {
      pages[i]->hide();
    }
  }
  step_ = step;
  writeStepTexts();
}

void RestoreDlg::handleClickNextButton() {
  if (step_ == 1) {
    // The analysis may have moved its selection while a later step showed,
    // which those steps ignore; they take the chosen row now, still hidden.
    int row = analysis_->SnapshotsTableWidget->currentRow();
    details_->setCurrentSnapshot(row);
    instructions_->setCurrentSnapshot(row);
    setStep(2);
    details_->updateSnapshot();
  } else if (step_ == 2) {
    setStep(3);
    instructions_->updateSnapshot();
  } else {
    instructions_->startFullRestore();
    finish();
  }
}

void RestoreDlg::handleClickBackButton() {
  if (step_ == 2) {
    setStep(1);
  } else if (step_ == 3) {
    setStep(2);
    instructions_->updateSnapshot();
  }
}

void RestoreDlg::finish() {
  if (analysis_ && analysis_->isScanning()) {
    analysis_->stopAnalysis(true);
    setCloseControls(false);
    enableControls(false);
    finishing_ = true;
    reportState(1);
  } else {
    reportState(2);
  }
  hide();
}

void RestoreDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (finishing_) return;
  if (analysis_ && analysis_->isScanning()) {
    if (!analysis_->stopAnalysis(false)) return;
    setCloseControls(false);
    enableControls(false);
    finishing_ = true;
    reportState(1);
    hide();
    return;
  }
  reportState(2);
  hide();
}

void RestoreDlg::showDialog() {
  finishing_ = false;
  if (!analysis_) return;
  ControlState* state = app_ ? app_->controlState() : nullptr;
  analysis_->setRealTimeIntegration(state && state->isAvdIntegrationOn());
  SkipPushButton->setEnabled(true);
  CheckPushButton->setEnabled(true);
  setStep(1);
  analysis_->startAnalysis();
  int x = 0, y = 0;
  Settings* settings = app_ ? app_->settings() : nullptr;
  if (settings) settings->restoreWindowPosition(x, y);
  if (x == 0 && y == 0) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    QRect frame = frameGeometry();
    x = area.x() + (area.width() - frame.width()) / 2;
    y = area.y() + (area.height() - frame.height()) / 2;
    if (settings) settings->setRestoreWindowPosition(x, y);
  }
  move(x, y);
  show();
}

void RestoreDlg::retranslate() {
  retranslateUi(this);
  if (analysis_) {
    analysis_->retranslate();
    details_->refresh();
    instructions_->retranslate();
  }
  writeStepTexts();
  QFont font = QApplication::font();
  for (QWidget* w : std::initializer_list<QWidget*>{
           Step1Label, Step2Label, Step3Label, PrintPushButton, SkipPushButton, CheckPushButton,
           BackPushButton, NextPushButton, ClosetDlgPushButton})
    w->setFont(font);
}

int RestoreDlg::stepAt(const QPoint& point) const {
  QLabel* labels[] = {Step1Label, Step2Label, Step3Label};
  for (int i = 0; i < 3; ++i) {
    QRect r(labels[i]->mapTo(this, QPoint(0, 0)), labels[i]->size());
    if (r.contains(point)) return i + 1;
  }
  return -1;
}

void RestoreDlg::mousePressEvent(QMouseEvent* event) {
  if (!app_ || !app_->isActive() || event->button() != Qt::LeftButton)
    return MDialog::mousePressEvent(event);
  drag_offset_ = event->globalPosition().toPoint() - pos();
  event->accept();
  dragging_ = true;
}

void RestoreDlg::mouseMoveEvent(QMouseEvent* event) {
  if (app_ && app_->isActive() && dragging_ && (event->buttons() & Qt::LeftButton)) {
    if (!cursor_saved_) {
      saved_cursor_ = cursor();
      cursor_saved_ = true;
    }
    move(event->globalPosition().toPoint() - drag_offset_);
    event->accept();
  }
  setCursor(stepAt(event->position().toPoint()) > 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void RestoreDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (!app_ || !app_->isActive() || event->button() != Qt::LeftButton)
    return MDialog::mouseReleaseEvent(event);
  if (dragging_) {
    event->accept();
    dragging_ = false;
    if (Settings* settings = app_->settings())
      settings->setRestoreWindowPosition(pos().x(), pos().y());
  }
  int step = stepAt(event->position().toPoint());
  if (step > 0 && controls_enabled_ && step != step_) {
    if (step < step_)
      handleClickBackButton();
    else
      handleClickNextButton();
  }
}

}  // namespace gui
