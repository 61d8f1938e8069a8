#include "gui/pages/protection/file_manager_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"
#include "gui/frame/tool_tips.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/protection/progress_commit_widget.h"
#include "platform/win/files.h"

namespace gui {

const int FileManagerPage::kIntervalMinutes[7] = {1, 5, 60, 180, 300, 1440, 0};

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("gui::FileManagerPage", text); }

QFont BoldFont() {
  QFont f;
  f.setBold(true);
  return f;
}

// "Total %1 files and %2 folders are ..." of a service list.
QString CountText(const std::vector<FileListEntry>& list, const char* form) {
  if (list.empty()) return Tr("File and folder list is empty");
  int files = 0, folders = 0;
  for (const FileListEntry& e : list) {
    DWORD a = GetFileAttributesW(e.path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
      ++folders;
    else
      ++files;
  }
  return Tr(form).arg(files).arg(folders);
}

}  // namespace

FileManagerPage::FileManagerPage(QWidget* parent) : BaseToolPage(parent) {
  setupUi(this);
  saved_button_style_ = SaveListPushButton->styleSheet();
  progress_widget_ = new ProgressCommitWidget(ProgressCommitHolderWidget);
  ProgressCommitHolderVerticalLayout->addWidget(progress_widget_);
  ProgressCommitHolderWidget->hide();
  progress_timer_ = new QTimer(this);
  flash_timer_ = new QTimer(this);
  connect(progress_timer_, &QTimer::timeout, this,
          &FileManagerPage::handleTimerProgressFilesQueueCommit);
  connect(flash_timer_, &QTimer::timeout, this, &FileManagerPage::handleTimerFlashButton);
}

std::array<QWidget*, 7> FileManagerPage::connectedControls() const {
  return {DefineFileProtListLabel, SwitchProtectionPushButton, DefineListLabel,
          SaveListPushButton,      SaveFilesLogoffCheckBox,    AutoSaveTimeIntervalComboBox,
          ViewErrorLabel};
}

FileManagerPage::~FileManagerPage() {
  progress_timer_->stop();
  flash_timer_->stop();
  for (QWidget* c : connectedControls()) {
    c->disconnect(this);
    removeToolTip(c);
  }
  progress_timer_->disconnect(this);
  flash_timer_->disconnect(this);
}

void FileManagerPage::connectControls() {
  error_dialog_ = context() ? context()->errorFilesDialog() : nullptr;
  for (QWidget* c : connectedControls()) addToolTip(c);
  fillAutoSaveIntervalComboBox();
  progress_widget_->setReceivers(this, action(), error_dialog_);
  connect(DefineListLabel, &QLabel::linkActivated, this,
          &FileManagerPage::handleLinkDefineListLabel);
  connect(SaveListPushButton, &QPushButton::clicked, this,
          &FileManagerPage::handleClickSaveListPushButton);
  connect(DefineFileProtListLabel, &QLabel::linkActivated, this,
          &FileManagerPage::handleLinkDefineFileProtListLabel);
  connect(SwitchProtectionPushButton, &QPushButton::clicked, this,
          &FileManagerPage::handleClickSwitchProtectionPushButton);
  connect(SaveFilesLogoffCheckBox, &QCheckBox::stateChanged, this,
          &FileManagerPage::handleSaveFilesLogoffCheckBox);
  connect(AutoSaveTimeIntervalComboBox, &QComboBox::currentIndexChanged, this,
          &FileManagerPage::handleCurrentIndexChangedAutoSaveTimeIntervalComboBox);
  connect(ViewErrorLabel, &QLabel::linkActivated, this, &FileManagerPage::handleLinkViewErrorLabel);
}

void FileManagerPage::updateControls() {
  applyFeatureLabelState(DefineListLabel);
  applyLabelState(StatusDefineListLabel);
  updateSaveListLabel();
  applyLabelState(DescFileProtListLabel);
  applyLabelState(StatusSaveListLabel);
  controls_ready_ = false;
  applyCheckBoxState(SaveFilesLogoffCheckBox);
  controls_ready_ = true;
  updateAutoSaveIntervalComboBox();
  applyLabelState(DescSaveFilesLogoffLabel);
  applyLabelState(DescAutoSaveTimeIntervalLabel);
  applyButtonState(SaveListPushButton);
  applyLabelState(SizeFilesQueueLabel);
  applyLabelState(DescSizeFilesQueueLabel);
  updateErrorLabels();
  applyFeatureLabelState(DefineFileProtListLabel);
  applyLabelState(DescSwitchFileProtLabel);
  updateProtectionListLabel();
  applyButtonState(SwitchProtectionPushButton);
  applyWidgetState(FileProtGroupBox);
  applyWidgetState(FileManagerGroupBox);
}

void FileManagerPage::retranslate() {
  retranslateUi(this);
  fillAutoSaveIntervalComboBox();
  updateControls();
  for (QWidget* w : findChildren<QWidget*>()) {
    if (qobject_cast<QLabel*>(w) || qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w) ||
        qobject_cast<QComboBox*>(w))
      w->setFont(QFont());
  }
  FileProtGroupBox->setFont(BoldFont());
  FileManagerGroupBox->setFont(BoldFont());
}

void FileManagerPage::showSubItem(int subItem) {
  if (subItem == 1) flash_timer_->start(200);
}

// ---- the service's events ----

void FileManagerPage::progress(int kind, int numberOfTasks, int currentTask,
                               const char16_t* currentTaskName, int, const char16_t* analyzedItem) {
  if (kind == 12) {
    current_item_ = analyzedItem ? QString::fromUtf16(analyzedItem) : QString();
    total_bytes_ = currentTaskName ? QString::fromUtf16(currentTaskName).toLongLong() : 0;
    total_files_ = numberOfTasks;
    current_file_ = currentTask;
    if (ready_) {
      updateSavingProgress();
      ready_ = false;
      progress_timer_->start(200);
    } else {
      progress_timer_->start(200);  // restarts a running one
      pending_ = true;
    }
  } else if (kind == 13) {
    // The service sends the file's Win32 error as the current task.
    error_files_.push_back(
        {analyzedItem ? std::u16string(analyzedItem) : std::u16string(), currentTask});
    if (error_dialog_) error_dialog_->setErrorFiles(error_files_);
    progress_widget_->setErrorCount(static_cast<int>(error_files_.size()));
    updateErrorLabels();
  }
}

void FileManagerPage::updateSavingProgress() {
  if (first_progress_) {
    if (state() && state()->isFileSavingInProgress()) {
      progress_widget_->setErrorCount(0);
      progress_widget_->setManual(false);
      HolderFileManagerWidget->hide();
      ProgressCommitHolderWidget->show();
    }
    first_progress_ = false;
  }
  if (total_files_ == 0 && current_file_ == 0) {
    progress_widget_->setProgress(total_bytes_, 0, QString());
    error_files_.clear();
    if (error_dialog_) error_dialog_->setErrorFiles(error_files_);
    progress_widget_->setErrorCount(0);
    progress_widget_->setManual(state() && state()->isFileSavingStarted());
    HolderFileManagerWidget->hide();
    ProgressCommitHolderWidget->show();
    updateErrorLabels();
    if (state()) state()->setFileSavingInProgress(true);
  } else if (total_files_ == 0 && current_file_ == -1) {
    ProgressCommitHolderWidget->hide();
    HolderFileManagerWidget->show();
    if (state()) {
      state()->setFileSavingStarted(false);
      state()->setFileSavingInProgress(false);
    }
    if (action()) action()->onFileSavingFinished();
  } else if (total_files_ > 0) {
    const int percent =
        static_cast<int>(std::ceil(static_cast<double>(current_file_) / total_files_ * 100.0));
    progress_widget_->setProgress(total_bytes_, percent, current_item_);
    if (state()) state()->setFileSavingInProgress(true);
  }
  // Events without tasks and another current task are not sent; nothing
  // is shown for them.
}

void FileManagerPage::handleTimerProgressFilesQueueCommit() {
  progress_timer_->stop();
  ready_ = true;
  if (pending_) {
    updateSavingProgress();
    pending_ = false;
  }
}

void FileManagerPage::handleTimerFlashButton() {
  ++flash_count_;
  SaveListPushButton->setStyleSheet(flash_count_ % 2 ? blueButtonFlashStyle()
                                                     : saved_button_style_);
  if (flash_count_ == 6) {
    flash_count_ = 0;
    flash_timer_->stop();
  }
}

// ---- the controls ----

void FileManagerPage::fillAutoSaveIntervalComboBox() {
  static const char* const kTexts[7] = {"1 min",   "5 min",    "1 hour",    "3 hours",
                                        "5 hours", "24 hours", "Switch Off"};
  controls_ready_ = false;
  AutoSaveTimeIntervalComboBox->clear();
  for (const char* t : kTexts) AutoSaveTimeIntervalComboBox->addItem(Tr(t));
  controls_ready_ = true;
}

void FileManagerPage::updateAutoSaveIntervalComboBox() {
  ControlAppearance a;
  if (state() && state()->composer())
    a = state()->composer()->compose(pageType(), AutoSaveTimeIntervalComboBox->objectName());
  controls_ready_ = false;
  const int64_t minutes = state() ? state()->autoSaveInterval() : 0;
  int row = findNearestIndex(static_cast<int>(minutes), kIntervalMinutes, 7);
  AutoSaveTimeIntervalComboBox->setCurrentIndex(row < 0 ? 0 : row);
  controls_ready_ = true;
  AutoSaveTimeIntervalComboBox->setEnabled(a.reason == 0);
  setWidgetAvailability(AutoSaveTimeIntervalComboBox, a.reason, QString(), false);
}

void FileManagerPage::updateErrorLabels() {
  applyFeatureLabelState(ViewErrorLabel);
  applyFeatureLabelState(DescriptionErrorLabel);
  const bool any = !error_files_.empty();
  ViewErrorLabel->setVisible(any);
  DescriptionErrorLabel->setVisible(any);
  if (any) DescriptionErrorLabel->setText(Tr("Total errors %1").arg(error_files_.size()));
}

void FileManagerPage::updateSaveListLabel() {
  if (state())
    StatusDefineListLabel->setText(
        CountText(state()->saveList(), "Total %1 files and %2 folders are defined"));
}

void FileManagerPage::updateProtectionListLabel() {
  if (state())
    DescFileProtListLabel->setText(
        CountText(state()->protectionList(), "Total %1 files and %2 folders are protected"));
}

void FileManagerPage::handleLinkDefineListLabel(const QString&) {
  if (action()) action()->defineSaveList();
  updateSaveListLabel();
  error_files_.clear();
  updateErrorLabels();
}

void FileManagerPage::handleClickSaveListPushButton() {
  if (action()) action()->saveFiles();
}

void FileManagerPage::handleLinkDefineFileProtListLabel(const QString&) {
  if (action()) action()->defineFileProtectionList();
  updateProtectionListLabel();
}

void FileManagerPage::handleClickSwitchProtectionPushButton() {
  if (action()) action()->switchFileProtection();
}

void FileManagerPage::handleSaveFilesLogoffCheckBox(int) {
  if (controls_ready_ && action()) action()->switchSaveFilesOnLogoff();
}

void FileManagerPage::handleCurrentIndexChangedAutoSaveTimeIntervalComboBox(int) {
  const int row = AutoSaveTimeIntervalComboBox->currentIndex();
  if (controls_ready_ && action() && row >= 0 && row < 7)
    action()->setAutoSaveInterval(kIntervalMinutes[row]);
}

void FileManagerPage::handleLinkViewErrorLabel(const QString&) { showErrorFiles(); }

void FileManagerPage::showErrorFiles() {
  if (error_dialog_) error_dialog_->setVisible(true);
}

}  // namespace gui
