#include "gui/frame/shaped_dialog.h"

#include <QBitmap>
#include <QPixmap>

namespace gui {

MDialog::MDialog(QWidget* parent) : QDialog(parent, Qt::WindowFlags()) {}
MDialog::~MDialog() = default;

void MDialog::setShapeName(const QString& name) {
  shape_name_ = name;
  if (name.isEmpty()) return;
  QPixmap picture;
  if (picture.load(name)) setMask(picture.mask());
}

}  // namespace gui
