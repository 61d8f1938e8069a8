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

template <class W>
W* Make(QWidget* parent, const char* name) {
  auto* w = new W(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

QLabel* Centred(QWidget* parent, const char* name) {
  auto* l = Make<QLabel>(parent, name);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

QLabel* Left(QWidget* parent, const char* name) {
  auto* l = Make<QLabel>(parent, name);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

QFont BoldFont() {
  QFont f;
  f.setBold(true);
  return f;
}

QGridLayout* Grid(QGroupBox* box, const char* name) {
  auto* g = new QGridLayout(box);
  g->setObjectName(QLatin1String(name));
  g->setContentsMargins(20, 5, 0, 10);
  g->setColumnStretch(0, 35);
  g->setColumnStretch(1, 65);
  return g;
}

// "Total %1 files and %2 folders are ..." of a service list.
QString CountText(const std::vector<FileListEntry>& list, const char* form) {
  if (list.empty()) return Tr("File and folder list is empty");
  int files = 0, folders = 0;
  for (const FileListEntry& e : list) {
    DWORD a = GetFileAttributesW(e.path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) ++folders;
    else ++files;
  }
  return Tr(form).arg(files).arg(folders);
}

}  // namespace

void Ui_FileManagerPage::setupUi(QWidget* page) {
  if (page->objectName().isEmpty()) page->setObjectName(QStringLiteral("FileManagerPage"));
  page->resize(442, 380);
  page->setStyleSheet(QString());
  verticalLayout = new QVBoxLayout(page);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setContentsMargins(5, 10, 5, 5);
  DescFileManagerLabel = Left(page, "DescFileManagerLabel");
  DescFileManagerLabel->setWordWrap(true);
  verticalLayout->addWidget(DescFileManagerLabel);
  SeparatorWidget = Make<QWidget>(page, "SeparatorWidget");
  SeparatorWidget->setFixedHeight(5);
  verticalLayout->addWidget(SeparatorWidget);

  HolderFileManagerWidget = Make<QWidget>(page, "HolderFileManagerWidget");
  HolderFileManagerVerticalLayout = new QVBoxLayout(HolderFileManagerWidget);
  HolderFileManagerVerticalLayout->setObjectName(QStringLiteral("HolderFileManagerVerticalLayout"));
  HolderFileManagerVerticalLayout->setContentsMargins(0, 0, 0, 0);
  FileManagerGroupBox = Make<QGroupBox>(HolderFileManagerWidget, "FileManagerGroupBox");
  FileManagerGroupBox->setFont(BoldFont());
  FileMnagerGroupBoxGridLayout = Grid(FileManagerGroupBox, "FileMnagerGroupBoxGridLayout");
  FileMnagerGroupBoxGridLayout->setHorizontalSpacing(10);
  FileMnagerGroupBoxGridLayout->setVerticalSpacing(8);
  QGroupBox* g = FileManagerGroupBox;
  DefineListLabel = Centred(g, "DefineListLabel");
  DefineListLabel->setTextFormat(Qt::RichText);
  DefineListLabel->setText(QStringLiteral("<a href=\"localdefinelist\">Define list</a>"));
  StatusDefineListLabel = Left(g, "StatusDefineListLabel");
  SaveFilesLogoffCheckBox = Make<QCheckBox>(g, "SaveFilesLogoffCheckBox");
  SaveFilesLogoffCheckBox->setMinimumHeight(20);
  SaveFilesLogoffCheckBox->setStyleSheet(QStringLiteral("QCheckBox\n{\npadding-left: 60px;\n}\n"));
  DescSaveFilesLogoffLabel = Make<QLabel>(g, "DescSaveFilesLogoffLabel");
  DescSaveFilesLogoffLabel->setWordWrap(true);
  AutoSaveTimeIntervalComboBox = Make<QComboBox>(g, "AutoSaveTimeIntervalComboBox");
  AutoSaveTimeIntervalComboBox->setMinimumHeight(21);
  AutoSaveTimeIntervalComboBox->setStyleSheet(
      QStringLiteral("QComboBox\n{ \nmargin-left: 25px;\nmargin-right: 25px;\n}\n\n"));
  DescAutoSaveTimeIntervalLabel = Make<QLabel>(g, "DescAutoSaveTimeIntervalLabel");
  SaveListPushButton = Make<QPushButton>(g, "SaveListPushButton");
  SaveListPushButton->setFixedHeight(24);
  QFont normal;
  normal.setBold(false);
  SaveListPushButton->setFont(normal);
  SaveListPushButton->setStyleSheet(blueButtonStyle());
  StatusSaveListLabel = Left(g, "StatusSaveListLabel");
  SizeFilesQueueLabel = Centred(g, "SizeFilesQueueLabel");
  SizeFilesQueueLabel->setText(QStringLiteral("10 Mb"));
  DescSizeFilesQueueLabel = Make<QLabel>(g, "DescSizeFilesQueueLabel");
  ViewErrorLabel = Make<QLabel>(g, "ViewErrorLabel");
  ViewErrorLabel->setText(QStringLiteral("<a href=\"viewerror\"><font color=red>View error</font></a>"));
  DescriptionErrorLabel = Make<QLabel>(g, "DescriptionErrorLabel");
  QGridLayout* grid = FileMnagerGroupBoxGridLayout;
  grid->addWidget(DefineListLabel, 0, 0);
  grid->addWidget(StatusDefineListLabel, 0, 1);
  grid->addWidget(SaveFilesLogoffCheckBox, 1, 0);
  grid->addWidget(DescSaveFilesLogoffLabel, 1, 1);
  grid->addWidget(AutoSaveTimeIntervalComboBox, 3, 0);
  grid->addWidget(DescAutoSaveTimeIntervalLabel, 3, 1);
  grid->addWidget(SaveListPushButton, 5, 0);
  grid->addWidget(StatusSaveListLabel, 5, 1);
  grid->addWidget(SizeFilesQueueLabel, 6, 0);
  grid->addWidget(DescSizeFilesQueueLabel, 6, 1);
  grid->addWidget(ViewErrorLabel, 7, 0);
  grid->addWidget(DescriptionErrorLabel, 7, 1);
  HolderFileManagerVerticalLayout->addWidget(FileManagerGroupBox);
  verticalLayout->addWidget(HolderFileManagerWidget);

  ProgressCommitHolderWidget = Make<QWidget>(page, "ProgressCommitHolderWidget");
  ProgressCommitHolderVerticalLayout = new QVBoxLayout(ProgressCommitHolderWidget);
  ProgressCommitHolderVerticalLayout->setObjectName(QStringLiteral("ProgressCommitHolderVerticalLayout"));
  ProgressCommitHolderVerticalLayout->setContentsMargins(0, 0, 0, 0);
  verticalLayout->addWidget(ProgressCommitHolderWidget);

  FileProtGroupBox = Make<QGroupBox>(page, "FileProtGroupBox");
  FileProtGroupBox->setFont(BoldFont());
  FileProtGroupBoxGridLayout = Grid(FileProtGroupBox, "FileProtGroupBoxGridLayout");
  DefineFileProtListLabel = Centred(FileProtGroupBox, "DefineFileProtListLabel");
  DefineFileProtListLabel->setMaximumHeight(28);
  DefineFileProtListLabel->setTextFormat(Qt::RichText);
  DefineFileProtListLabel->setText(QStringLiteral("<a href=\"exclusiondefinelist\">Define list</a>"));
  DescFileProtListLabel = Left(FileProtGroupBox, "DescFileProtListLabel");
  SwitchProtectionPushButton = Make<QPushButton>(FileProtGroupBox, "SwitchProtectionPushButton");
  SwitchProtectionPushButton->setFixedHeight(24);
  SwitchProtectionPushButton->setStyleSheet(blueButtonStyle());
  DescSwitchFileProtLabel = Make<QLabel>(FileProtGroupBox, "DescSwitchFileProtLabel");
  FileProtGroupBoxGridLayout->addWidget(DefineFileProtListLabel, 0, 0);
  FileProtGroupBoxGridLayout->addWidget(DescFileProtListLabel, 0, 1);
  FileProtGroupBoxGridLayout->addWidget(SwitchProtectionPushButton, 1, 0);
  FileProtGroupBoxGridLayout->addWidget(DescSwitchFileProtLabel, 1, 1);
  verticalLayout->addWidget(FileProtGroupBox);
  verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  retranslateUi(page);
}

void Ui_FileManagerPage::retranslateUi(QWidget*) {
  auto tr = [](const char* t) { return QCoreApplication::translate("FileManagerPage", t); };
  DescFileManagerLabel->setText(
      tr("When the Virtual Mode feature is ON you can still easily save your frequently edited content to your "
         "computer's real hard-disk using the File Manager. The files and/or folders you select and save will remain "
         "after restart. To begin, click the \"Define List\" link below:"));
  FileManagerGroupBox->setTitle(tr("File Manager:"));
  SaveListPushButton->setText(tr("Save Files Now"));
  DescSizeFilesQueueLabel->setText(tr("File Manager queue size "));
  DescSaveFilesLogoffLabel->setText(tr("Save list items to disk on shutdown or log-off "));
  DescAutoSaveTimeIntervalLabel->setText(tr("Autosave interval"));
  FileProtGroupBox->setTitle(tr("File Protection:"));
  SwitchProtectionPushButton->setText(tr("Enable Protection"));
  DescSwitchFileProtLabel->setText(tr("Activate File Protection"));
}

FileManagerPage::FileManagerPage(QWidget* parent) : BaseToolPage(parent) {
  setupUi(this);
  saved_button_style_ = SaveListPushButton->styleSheet();
  progress_widget_ = new ProgressCommitWidget(ProgressCommitHolderWidget);
  ProgressCommitHolderVerticalLayout->addWidget(progress_widget_);
  ProgressCommitHolderWidget->hide();
  progress_timer_ = new QTimer(this);
  flash_timer_ = new QTimer(this);
  connect(progress_timer_, &QTimer::timeout, this, &FileManagerPage::handleTimerProgressFilesQueueCommit);
  connect(flash_timer_, &QTimer::timeout, this, &FileManagerPage::handleTimerFlashButton);
}

std::array<QWidget*, 7> FileManagerPage::connectedControls() const {
  return {DefineFileProtListLabel, SwitchProtectionPushButton, DefineListLabel, SaveListPushButton,
          SaveFilesLogoffCheckBox, AutoSaveTimeIntervalComboBox, ViewErrorLabel};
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
  connect(DefineListLabel, &QLabel::linkActivated, this, &FileManagerPage::handleLinkDefineListLabel);
  connect(SaveListPushButton, &QPushButton::clicked, this, &FileManagerPage::handleClickSaveListPushButton);
  connect(DefineFileProtListLabel, &QLabel::linkActivated, this, &FileManagerPage::handleLinkDefineFileProtListLabel);
  connect(SwitchProtectionPushButton, &QPushButton::clicked, this,
          &FileManagerPage::handleClickSwitchProtectionPushButton);
  connect(SaveFilesLogoffCheckBox, &QCheckBox::stateChanged, this, &FileManagerPage::handleSaveFilesLogoffCheckBox);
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

void FileManagerPage::progress(int kind, int numberOfTasks, int currentTask, const char16_t* currentTaskName, int,
                               const char16_t* analyzedItem) {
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
    error_files_.push_back({analyzedItem ? std::u16string(analyzedItem) : std::u16string(), currentTask});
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
    const int percent = static_cast<int>(std::ceil(static_cast<double>(current_file_) / total_files_ * 100.0));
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
  SaveListPushButton->setStyleSheet(flash_count_ % 2 ? blueButtonFlashStyle() : saved_button_style_);
  if (flash_count_ == 6) {
    flash_count_ = 0;
    flash_timer_->stop();
  }
}

// ---- the controls ----

void FileManagerPage::fillAutoSaveIntervalComboBox() {
  static const char* const kTexts[7] = {"1 min", "5 min", "1 hour", "3 hours", "5 hours", "24 hours", "Switch Off"};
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
  if (state()) StatusDefineListLabel->setText(CountText(state()->saveList(), "Total %1 files and %2 folders are defined"));
}

void FileManagerPage::updateProtectionListLabel() {
  if (state())
    DescFileProtListLabel->setText(CountText(state()->protectionList(), "Total %1 files and %2 folders are protected"));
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
  if (controls_ready_ && action() && row >= 0 && row < 7) action()->setAutoSaveInterval(kIntervalMinutes[row]);
}

void FileManagerPage::handleLinkViewErrorLabel(const QString&) { showErrorFiles(); }

void FileManagerPage::showErrorFiles() {
  if (error_dialog_) error_dialog_->setVisible(true);
}

}  // namespace gui
