#include "gui/pages/protection/progress_commit_widget.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/page_actions.h"
#include "gui/frame/win_helpers.h"

namespace gui {

namespace {

QString Tr(const char* text) {
  return QCoreApplication::translate("gui::ProgressCommitWidget", text);
}

// The product's gradient push button.
}  // namespace

ProgressCommitWidget::ProgressCommitWidget(QWidget* parent) : QWidget(parent) {
  setupUi(this);
  CurrentItemLabel->clear();
  connect(CancelPushButton, &QPushButton::clicked, this,
          &ProgressCommitWidget::handleClickCancelPushButton);
  connect(ViewErrorLabel, &QLabel::linkActivated, this,
          &ProgressCommitWidget::handleLinkViewErrorLabel);
}

ProgressCommitWidget::~ProgressCommitWidget() {
  CancelPushButton->disconnect(this);
  ViewErrorLabel->disconnect(this);
}

void ProgressCommitWidget::setReceivers(QWidget* owner, PageActions* action, QWidget* errorFiles) {
  owner_ = owner;
  action_ = action;
  error_files_ = errorFiles;
}

void ProgressCommitWidget::setManual(bool manual) {
  ProgressFilesCommitGroupBox->setTitle(manual ? Tr("Manual Files Saving in progress")
                                               : Tr("Auto Files Saving in progress"));
  WidgetButton->setVisible(manual);
}

void ProgressCommitWidget::setProgress(int64_t totalBytes, int percent,
                                       const QString& currentFile) {
  SizeFilesQueueLabel->setText(
      Tr("Total size of file to be saved %1").arg(formatFileSize(totalBytes, true)));
  CurrentProgressLabel->setText(Tr("Saving files in progress - %1% done.").arg(percent));
  ProgressBar->setValue(percent);
  QString shown = currentFile;
  if (!shown.isEmpty()) shown.replace(0, 1, QStringLiteral("[RealSystem]"));
  CurrentItemLabel->setText(CurrentItemLabel->fontMetrics().elidedText(shown, Qt::ElideMiddle,
                                                                       CurrentItemLabel->width()));
}

void ProgressCommitWidget::setErrorCount(int errors) {
  ErrorsWidget->setVisible(errors != 0);
  if (errors != 0) DescriptionErrorLabel->setText(Tr("Total errors %1").arg(errors));
}

void ProgressCommitWidget::handleClickCancelPushButton() {
  if (action_) action_->cancelFileSaving();
}

void ProgressCommitWidget::handleLinkViewErrorLabel(const QString&) {
  if (error_files_) error_files_->setVisible(true);
}

}  // namespace gui
