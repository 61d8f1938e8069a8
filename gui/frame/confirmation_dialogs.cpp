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

ConfirmationDialog::ConfirmationDialog(QWidget* parent) : QDialog(parent, Qt::WindowFlags()) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  connect(ConfAction1PushButton, &QPushButton::clicked, this,
          &ConfirmationDialog::handleClickConfAction1PushButton);
  connect(ConfAction2PushButton, &QPushButton::clicked, this,
          &ConfirmationDialog::handleClickConfAction2PushButton);
  connect(ConfAction3PushButton, &QPushButton::clicked, this,
          &ConfirmationDialog::handleClickConfAction3PushButton);
}

void ConfirmationDialog::setMode(int mode) {
  static const char* const kTexts[3][4] = {
      {"Some files configured for Auto Save operation were changed. Do you want to save changed "
       "files to real disk?",
       "Save", "Don't Save", "Cancel"},
      {"Auto Save files is in progress. It's strongly recommended to wait until operation will be "
       "finished. Do you "
       "want to wait till files will be saved?",
       "Wait", "Don't Wait", "Cancel"},
      {"All changes will be lost upon exit from Virtual Mode. If you want to continue shutdown "
       "press button Ok or "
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
    case 1:
      return mode_ == 2 ? 1 : 2;
    case 2:
      return 3;
    default:
      return mode_ == 2 ? 2 : 1;
  }
}

void ConfirmationDialog::end(int button) {
  if (loop_ && loop_->isRunning()) loop_->exit(resultOf(button));
}

void ConfirmationDialog::handleClickConfAction1PushButton() { end(1); }
void ConfirmationDialog::handleClickConfAction2PushButton() { end(2); }
void ConfirmationDialog::handleClickConfAction3PushButton() { end(3); }

void ConfirmationDialog::setIcon(int kind) { setIcon(IconLabel, kind); }
void ConfirmationDialog::setDialogSize(int width, int height) {
  setDialogSize(this, width, height);
}

void ConfirmationDialog::setIcon(QLabel* label, int kind) {
  static const QStyle::StandardPixmap kIcons[] = {
      QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxWarning, QStyle::SP_MessageBoxCritical,
      QStyle::SP_MessageBoxQuestion};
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

ConfirmQuarantineDialog::ConfirmQuarantineDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowFlags()) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  ButtonBox->button(QDialogButtonBox::Yes)->setText(tr("Yes"));
  ButtonBox->button(QDialogButtonBox::No)->setText(tr("No"));
  ButtonBox->button(QDialogButtonBox::Cancel)->setText(tr("Cancel"));
  // No is a reject role in the box already; Yes the accept role.
  connect(ExclusionCheckBox, &QCheckBox::stateChanged, this,
          &ConfirmQuarantineDialog::handleExclusionCheckBoxStateChanged);
}

void ConfirmQuarantineDialog::handleExclusionCheckBoxStateChanged(int state) {
  exclusion_ = state == Qt::Checked;
}

}  // namespace gui
