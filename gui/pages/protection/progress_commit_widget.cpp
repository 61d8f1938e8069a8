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

QString Tr(const char* text) { return QCoreApplication::translate("gui::ProgressCommitWidget", text); }

QLabel* Label(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  return l;
}

// The product's gradient push button.
const char kCancelStyle[] =
    "QPushButton { color: rgb(30, 60, 90); border: 1px solid rgba(133, 162, 176, 255); border-radius: 4px; "
    "padding: 0 12px; background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(255, 255, "
    "255, 255), stop:1 rgba(202, 224, 248, 255)); }";

}  // namespace

void Ui_ProgressCommitWidget::setupUi(QWidget* widget) {
  if (widget->objectName().isEmpty()) widget->setObjectName(QStringLiteral("ProgressCommitWidget"));
  widget->resize(452, 158);
  ProgressCommitVerticalLayout = new QVBoxLayout(widget);
  ProgressCommitVerticalLayout->setObjectName(QStringLiteral("ProgressCommitVerticalLayout"));
  ProgressCommitVerticalLayout->setContentsMargins(0, 0, 0, 0);
  ProgressFilesCommitGroupBox = new QGroupBox(widget);
  ProgressFilesCommitGroupBox->setObjectName(QStringLiteral("ProgressFilesCommitGroupBox"));
  GroupBoxVerticalLayout = new QVBoxLayout(ProgressFilesCommitGroupBox);
  GroupBoxVerticalLayout->setObjectName(QStringLiteral("GroupBoxVerticalLayout"));
  SizeFilesQueueLabel = Label(ProgressFilesCommitGroupBox, "SizeFilesQueueLabel");
  CurrentProgressLabel = Label(ProgressFilesCommitGroupBox, "CurrentProgressLabel");
  ProgressBar = new QProgressBar(ProgressFilesCommitGroupBox);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setFixedHeight(14);
  ProgressBar->setFormat(QStringLiteral("%p%"));
  ProgressBar->setStyleSheet(QStringLiteral(
      "QProgressBar\n{\n border: 1px solid grey;\n border-radius: 2px;\n margin: 0px;\n}\nQProgressBar::chunk\n{\n"
      "background-color:qlineargradient(spread:pad, x1:0.466, y1:1, x2:0.483091, y2:0.023, stop:0.318182 rgba(0, "
      "155, 171, 255), stop:1 rgba(255, 255, 255, 255));\n margin: 0px;\n}"));
  CurrentItemLabel = Label(ProgressFilesCommitGroupBox, "CurrentItemLabel");
  WidgetButton = new QWidget(ProgressFilesCommitGroupBox);
  WidgetButton->setObjectName(QStringLiteral("WidgetButton"));
  WidgetButtonHorizontalLayout = new QHBoxLayout(WidgetButton);
  WidgetButtonHorizontalLayout->setObjectName(QStringLiteral("WidgetButtonHorizontalLayout"));
  WidgetButtonHorizontalLayout->setContentsMargins(0, 0, 0, 0);
  CancelPushButton = new QPushButton(WidgetButton);
  CancelPushButton->setObjectName(QStringLiteral("CancelPushButton"));
  CancelPushButton->setMinimumHeight(22);
  CancelPushButton->setStyleSheet(QLatin1String(kCancelStyle));
  WidgetButtonHorizontalLayout->addWidget(CancelPushButton);
  WidgetButtonHorizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  ErrorsWidget = new QWidget(ProgressFilesCommitGroupBox);
  ErrorsWidget->setObjectName(QStringLiteral("ErrorsWidget"));
  ErrorsGridLayout = new QGridLayout(ErrorsWidget);
  ErrorsGridLayout->setObjectName(QStringLiteral("ErrorsGridLayout"));
  ErrorsGridLayout->setContentsMargins(0, 0, 0, 0);
  ViewErrorLabel = Label(ErrorsWidget, "ViewErrorLabel");
  ViewErrorLabel->setTextFormat(Qt::RichText);
  DescriptionErrorLabel = Label(ErrorsWidget, "DescriptionErrorLabel");
  ErrorsGridLayout->addWidget(ViewErrorLabel, 0, 0);
  ErrorsGridLayout->addWidget(DescriptionErrorLabel, 0, 1);
  ErrorsGridLayout->setColumnStretch(0, 35);
  ErrorsGridLayout->setColumnStretch(1, 65);
  for (QWidget* w : std::initializer_list<QWidget*>{SizeFilesQueueLabel, CurrentProgressLabel, ProgressBar,
                                                    CurrentItemLabel, WidgetButton, ErrorsWidget})
    GroupBoxVerticalLayout->addWidget(w);
  ProgressCommitVerticalLayout->addWidget(ProgressFilesCommitGroupBox);
  retranslateUi(widget);
}

void Ui_ProgressCommitWidget::retranslateUi(QWidget* widget) {
  auto tr = [](const char* t) { return QCoreApplication::translate("ProgressCommitWidget", t); };
  widget->setWindowTitle(tr("Form"));
  CancelPushButton->setText(tr("Cancel"));
  ViewErrorLabel->setText(tr("<a href=\"viewerror\"><font color=red>View error</font></a>"));
}

ProgressCommitWidget::ProgressCommitWidget(QWidget* parent) : QWidget(parent) {
  setupUi(this);
  CurrentItemLabel->clear();
  connect(CancelPushButton, &QPushButton::clicked, this, &ProgressCommitWidget::handleClickCancelPushButton);
  connect(ViewErrorLabel, &QLabel::linkActivated, this, &ProgressCommitWidget::handleLinkViewErrorLabel);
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

void ProgressCommitWidget::setProgress(int64_t totalBytes, int percent, const QString& currentFile) {
  SizeFilesQueueLabel->setText(Tr("Total size of file to be saved %1").arg(formatFileSize(totalBytes, true)));
  CurrentProgressLabel->setText(Tr("Saving files in progress - %1% done.").arg(percent));
  ProgressBar->setValue(percent);
  QString shown = currentFile;
  if (!shown.isEmpty()) shown.replace(0, 1, QStringLiteral("[RealSystem]"));
  CurrentItemLabel->setText(
      CurrentItemLabel->fontMetrics().elidedText(shown, Qt::ElideMiddle, CurrentItemLabel->width()));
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
