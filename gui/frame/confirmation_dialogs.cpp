#include "gui/frame/confirmation_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/frame/helpers.h"

namespace gui {

IconTextRow makeIconTextRow(QDialog* dialog, const char* textLayoutName) {
  IconTextRow r;
  r.layout = new QHBoxLayout();
  r.layout->setObjectName(QStringLiteral("HorizontalLayout"));
  r.iconWidget = new QWidget(dialog);
  r.iconWidget->setObjectName(QStringLiteral("IconWidget"));
  r.iconLayout = new QVBoxLayout(r.iconWidget);
  r.iconLayout->setObjectName(QStringLiteral("IconWidgetVerticalLayout"));
  r.icon = new QLabel(r.iconWidget);
  r.icon->setObjectName(QStringLiteral("IconLabel"));
  r.icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  r.iconLayout->addWidget(r.icon);
  r.layout->addWidget(r.iconWidget);
  r.textWidget = new QWidget(dialog);
  r.textWidget->setObjectName(QStringLiteral("WidgetText"));
  r.textLayout = new QVBoxLayout(r.textWidget);
  r.textLayout->setObjectName(QLatin1String(textLayoutName));
  r.description = new QLabel(r.textWidget);
  r.description->setObjectName(QStringLiteral("DesriptionLabel"));
  r.description->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  r.description->setWordWrap(true);
  r.textLayout->addWidget(r.description);
  r.layout->addWidget(r.textWidget, 1);
  return r;
}

void Ui_ConfirmationDialog::setupUi(QDialog* dialog) {
  if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("ConfirmationDialog"));
  dialog->resize(465, 125);
  ConfirmationDialogVerticalLayout = new QVBoxLayout(dialog);
  ConfirmationDialogVerticalLayout->setObjectName(QStringLiteral("ConfirmationDialogVerticalLayout"));
  ConfirmationDialogVerticalLayout->setContentsMargins(10, 5, 10, 5);
  IconTextRow row = makeIconTextRow(dialog, "WidgetTextVerticalLayout");
  HorizontalLayout = row.layout;
  IconWidget = row.iconWidget;
  IconWidgetVerticalLayout = row.iconLayout;
  IconLabel = row.icon;
  WidgetText = row.textWidget;
  WidgetTextVerticalLayout = row.textLayout;
  DesriptionLabel = row.description;
  HorizontalLayout->setContentsMargins(0, 0, -1, -1);
  IconWidgetVerticalLayout->setContentsMargins(10, 10, 10, 0);
  WidgetTextVerticalLayout->setContentsMargins(0, 0, 0, 0);
  ConfirmationDialogVerticalLayout->addLayout(HorizontalLayout);
  WidgetButtons = new QWidget(dialog);
  WidgetButtons->setObjectName(QStringLiteral("WidgetButtons"));
  WidgetButtonsHorizontalLayout = new QHBoxLayout(WidgetButtons);
  WidgetButtonsHorizontalLayout->setObjectName(QStringLiteral("WidgetButtonsHorizontalLayout"));
  ConfAction1PushButton = new QPushButton(WidgetButtons);
  ConfAction1PushButton->setObjectName(QStringLiteral("ConfAction1PushButton"));
  ConfAction2PushButton = new QPushButton(WidgetButtons);
  ConfAction2PushButton->setObjectName(QStringLiteral("ConfAction2PushButton"));
  ConfAction3PushButton = new QPushButton(WidgetButtons);
  ConfAction3PushButton->setObjectName(QStringLiteral("ConfAction3PushButton"));
  WidgetButtonsHorizontalLayout->addWidget(ConfAction1PushButton);
  WidgetButtonsHorizontalLayout->addWidget(ConfAction2PushButton);
  WidgetButtonsHorizontalLayout->addWidget(ConfAction3PushButton);
  ConfirmationDialogVerticalLayout->addWidget(WidgetButtons);
  retranslateUi(dialog);
}

void Ui_ConfirmationDialog::retranslateUi(QDialog*) {
  ConfAction1PushButton->setText(QCoreApplication::translate("ConfirmationDialog", "Ok"));
  ConfAction3PushButton->setText(QCoreApplication::translate("ConfirmationDialog", "Cancel"));
}

ConfirmationDialog::ConfirmationDialog(QWidget* parent) : QDialog(parent, Qt::WindowFlags()) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  connect(ConfAction1PushButton, &QPushButton::clicked, this, &ConfirmationDialog::handleClickConfAction1PushButton);
  connect(ConfAction2PushButton, &QPushButton::clicked, this, &ConfirmationDialog::handleClickConfAction2PushButton);
  connect(ConfAction3PushButton, &QPushButton::clicked, this, &ConfirmationDialog::handleClickConfAction3PushButton);
}

void ConfirmationDialog::setMode(int mode) {
  static const char* const kTexts[3][4] = {
      {"Some files configured for Auto Save operation were changed. Do you want to save changed files to real disk?",
       "Save", "Don't Save", "Cancel"},
      {"Auto Save files is in progress. It's strongly recommended to wait until operation will be finished. Do you "
       "want to wait till files will be saved?",
       "Wait", "Don't Wait", "Cancel"},
      {"All changes will be lost upon exit from Virtual Mode. If you want to continue shutdown press button Ok or "
       "Cancel to interrupt action.",
       "Ok", nullptr, "Cancel"},
  };
  if (mode < 0 || mode > 2) return;
  mode_ = mode;
  setIcon(2);
  resize(465, 120);
  setWindowTitle(productName());
  auto tr = [](const char* t) { return QCoreApplication::translate("gui::ConfirmationDialog", t); };
  DesriptionLabel->setText(tr(kTexts[mode][0]));
  ConfAction1PushButton->setText(tr(kTexts[mode][1]));
  ConfAction2PushButton->setVisible(kTexts[mode][2] != nullptr);
  if (kTexts[mode][2]) ConfAction2PushButton->setText(tr(kTexts[mode][2]));
  ConfAction3PushButton->setText(tr(kTexts[mode][3]));
}

int ConfirmationDialog::resultOf(int button) const {
  switch (button) {
    case 1: return mode_ == 2 ? 1 : 2;
    case 2: return 3;
    default: return mode_ == 2 ? 2 : 1;
  }
}

void ConfirmationDialog::end(int button) {
  if (loop_ && loop_->isRunning()) loop_->exit(resultOf(button));
}

void ConfirmationDialog::handleClickConfAction1PushButton() { end(1); }
void ConfirmationDialog::handleClickConfAction2PushButton() { end(2); }
void ConfirmationDialog::handleClickConfAction3PushButton() { end(3); }

void ConfirmationDialog::setIcon(int kind) { setIcon(IconLabel, kind); }
void ConfirmationDialog::setDialogSize(int width, int height) { setDialogSize(this, width, height); }

void ConfirmationDialog::setIcon(QLabel* label, int kind) {
  static const QStyle::StandardPixmap kIcons[] = {QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxWarning,
                                                  QStyle::SP_MessageBoxCritical, QStyle::SP_MessageBoxQuestion};
  if (kind < 1 || kind > 4) {
    label->setPixmap(QPixmap());
    return;
  }
  QStyle* style = label->style();
  int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, label);
  label->setPixmap(style->standardIcon(kIcons[kind - 1], nullptr, label).pixmap(size, size));
}

void ConfirmationDialog::setDialogSize(QDialog* dialog, int width, int height) {
  if (width <= 0 || height <= 0) return;
  dialog->resize(width, height);
  dialog->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  dialog->setMinimumSize(width, height);
}

void Ui_ConfirmQuarantineDialog::setupUi(QDialog* dialog) {
  if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("ConfirmQuarantineDialog"));
  dialog->resize(380, 120);
  dialog->setMinimumSize(380, 120);
  verticalLayout = new QVBoxLayout(dialog);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(10);
  verticalLayout->setContentsMargins(10, 10, 10, 10);
  DesriptionLabel = new QLabel(dialog);
  DesriptionLabel->setObjectName(QStringLiteral("DesriptionLabel"));
  DesriptionLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  DesriptionLabel->setWordWrap(true);
  verticalLayout->addWidget(DesriptionLabel);
  ExclusionCheckBox = new QCheckBox(dialog);
  ExclusionCheckBox->setObjectName(QStringLiteral("ExclusionCheckBox"));
  verticalLayout->addWidget(ExclusionCheckBox);
  verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
  ButtonBox = new QDialogButtonBox(dialog);
  ButtonBox->setObjectName(QStringLiteral("ButtonBox"));
  ButtonBox->setOrientation(Qt::Horizontal);
  ButtonBox->setStandardButtons(QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Cancel);
  verticalLayout->addWidget(ButtonBox);
  retranslateUi(dialog);
  QObject::connect(ButtonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(ButtonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void Ui_ConfirmQuarantineDialog::retranslateUi(QDialog* dialog) {
  auto tr = [](const char* t) { return QCoreApplication::translate("ConfirmQuarantineDialog", t); };
  dialog->setWindowTitle(tr("Confirm restoration from Quarantine"));
  DesriptionLabel->setText(tr("Are you sure you want to restore a potentially malicious item?"));
  ExclusionCheckBox->setText(tr("Add to Exclusion List to prevent further recognition"));
}

ConfirmQuarantineDialog::ConfirmQuarantineDialog(QWidget* parent) : QDialog(parent, Qt::WindowFlags()) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  ButtonBox->button(QDialogButtonBox::Yes)->setText(tr("Yes"));
  ButtonBox->button(QDialogButtonBox::No)->setText(tr("No"));
  ButtonBox->button(QDialogButtonBox::Cancel)->setText(tr("Cancel"));
  // No is a reject role in the box already; Yes the accept role.
  connect(ExclusionCheckBox, &QCheckBox::stateChanged, this,
          &ConfirmQuarantineDialog::handleExclusionCheckBoxStateChanged);
}

void ConfirmQuarantineDialog::handleExclusionCheckBoxStateChanged(int state) { exclusion_ = state == Qt::Checked; }

}  // namespace gui
