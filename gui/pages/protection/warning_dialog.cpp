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
  connect(DontshowDialogCheckBox, &QCheckBox::stateChanged, this, &ProtectionWarningDialog::handleClickCheckBox);
  connect(DesriptionLabel, &QLabel::linkActivated, this, &ProtectionWarningDialog::handleClickDesriptionLabel);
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

std::u16string realSystemDeviceName() { return u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F"; }

bool isRealSystemPath(const std::u16string& path) {
  std::u16string name = toUpper(realSystemDeviceName());
  std::u16string upper = toUpper(path);
  if (upper.compare(0, name.size(), name) != 0) return false;
  return upper.size() == name.size() || upper[name.size()] == u'\\';
}

QString toDisplayPath(const QString& path) {
  const int n = static_cast<int>(realSystemDeviceName().size());
  return QStringLiteral("[%1]").arg(QCoreApplication::translate("gui::BrowseDialog", "Real system partition")) +
         path.mid(n);
}

}  // namespace gui
