#include "gui/pages/protection/warning_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/confirmation_dialogs.h"
#include "gui/frame/win_helpers.h"

namespace gui {

ProtectionWarningDialog::ProtectionWarningDialog(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  ButtonBox->button(QDialogButtonBox::Ok)->setText(tr("Ok"));
  ButtonBox->button(QDialogButtonBox::Cancel)->setText(tr("Cancel"));
  connect(DontshowDialogCheckBox, &QCheckBox::stateChanged, this,
          &ProtectionWarningDialog::handleClickCheckBox);
  connect(DesriptionLabel, &QLabel::linkActivated, this,
          &ProtectionWarningDialog::handleClickDesriptionLabel);
}

ProtectionWarningDialog::~ProtectionWarningDialog() { DontshowDialogCheckBox->disconnect(); }

void ProtectionWarningDialog::setDescription(const QString& text) {
  DesriptionLabel->setText(text);
  DontshowDialogCheckBox->setText(tr("Do not show this message again"));
}

void ProtectionWarningDialog::setWarningDialogAction(int dialogId, IWarningDialogAction* listener) {
  if (dialogId == -1 || !listener) return;
  id_ = dialogId;
  listener_ = listener;
}

void ProtectionWarningDialog::handleClickCheckBox(int state) {
  if (listener_) listener_->dontShowChanged(id_, state == Qt::Checked);
}

void ProtectionWarningDialog::handleClickDesriptionLabel(const QString& link) {
  if (listener_) listener_->linkActivated(id_, link);
}

}  // namespace gui
