#include "gui/frame/messages/reason_exclusion_dialog.h"

#include <QCoreApplication>
#include <QPushButton>
#include <algorithm>

namespace gui {

ReasonExclusionDlg::ReasonExclusionDlg(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  if (QPushButton* ok = ButtonBox->button(QDialogButtonBox::Ok))
    ok->setText(QCoreApplication::translate("ReasonExclusionDlg", "Add"));
  resize(400, 189);
  ReasonTextHolderWidget->hide();
  SpaceWidget->show();
  ReasonComboBox->setCurrentIndex(reason_);
  connect(ReasonComboBox, &QComboBox::currentIndexChanged, this,
          &ReasonExclusionDlg::handelCurrentIndexChanged);
}

ReasonExclusionDlg::~ReasonExclusionDlg() { ReasonComboBox->disconnect(this); }

void ReasonExclusionDlg::setObjects(const std::vector<std::u16string>& objects) {
  for (const std::u16string& o : objects) ObjectsListWidget->addItem(QString::fromStdU16String(o));
}

QString ReasonExclusionDlg::comment() const { return ReasonTextEdit->toPlainText(); }

void ReasonExclusionDlg::handelCurrentIndexChanged(int index) {
  reason_ = index;
  if (index == 1) {
    ReasonTextHolderWidget->show();
    SpaceWidget->hide();
    resize(width(), std::max(height(), 320));
  } else {
    ReasonTextHolderWidget->hide();
    SpaceWidget->show();
    resize(width(), 189);
  }
}

}  // namespace gui
