#include "gui/frame/volume_ctrl.h"

#include <QHBoxLayout>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace gui {

VolumeCtrl::VolumeCtrl(QWidget* parent) : QFrame(parent) {
  setFixedSize(60, 28);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover, true);
  setMouseTracking(false);
  auto* layout = new QHBoxLayout(this);
  layout->setObjectName(QStringLiteral("VolumeCtrlHorizontalLayout"));
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  for (QFrame*& s : segments_) {
    s = new QFrame(this);
    s->setFixedSize(12, 28);
    s->setMouseTracking(false);
    layout->addWidget(s);
  }
  restyle();
}

int VolumeCtrl::segmentWidth() const {
  return segments_[0]->width() > 0 ? segments_[0]->width() : 12;
}

QString VolumeCtrl::segmentImage(int i) const {
  const char* look = "disabled";
  if (isEnabled()) {
    if (i < level_) look = "enabled";
    if (hovered_ && i <= hovered_segment_) look = "hover";
  }
  return QStringLiteral(":/main/images/volumectrl/%1%2.png").arg(QLatin1String(look)).arg(i + 1);
}

void VolumeCtrl::restyle() {
  for (int i = 0; i < 5; ++i)
    segments_[i]->setStyleSheet(
        QStringLiteral("QFrame { background-repeat: no-repeat; background-position: center; "
                       "background-image:url(%1); }")
            .arg(segmentImage(i)));
  update();
}

void VolumeCtrl::setValue(int level) {
  if (level < 1 || level > 5) return;
  level_ = level;
  restyle();
}

bool VolumeCtrl::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove: {
      if (e->type() == QEvent::HoverEnter) hovered_ = true;
      hovered_segment_ = static_cast<QHoverEvent*>(e)->position().toPoint().x() / segmentWidth();
      restyle();
      break;
    }
    case QEvent::HoverLeave:
      hovered_ = false;
      restyle();
      break;
    default:
      break;
  }
  return QFrame::event(e);
}

void VolumeCtrl::mousePressEvent(QMouseEvent* e) { e->accept(); }
void VolumeCtrl::mouseMoveEvent(QMouseEvent* e) { e->accept(); }

void VolumeCtrl::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !isEnabled()) return;
  const int x = e->position().toPoint().x();
  const int level = x < 0 ? 0 : x / segmentWidth() + 1;
  if (level < 1 || level > 5) return;
  level_ = level;
  restyle();
  emit valueChanged(level_);
  e->accept();
}

void VolumeCtrl::keyReleaseEvent(QKeyEvent* e) {
  if (!isEnabled()) return;
  const int key = e->key();
  int level = level_;
  if (key == Qt::Key_Plus || key == Qt::Key_Right || key == Qt::Key_PageUp) {
    if (level < 5) ++level;
  } else if (key == Qt::Key_Minus || key == Qt::Key_Left || key == Qt::Key_PageDown) {
    if (level > 1) --level;
  } else {
    return;
  }
  if (level == level_) return;
  level_ = level;
  restyle();
  emit valueChanged(level_);
}

void VolumeCtrl::focusInEvent(QFocusEvent* e) {
  QFrame::focusInEvent(e);
  update();
}
void VolumeCtrl::focusOutEvent(QFocusEvent* e) {
  QFrame::focusOutEvent(e);
  update();
}

void VolumeCtrl::paintEvent(QPaintEvent* e) {
  QFrame::paintEvent(e);
  if (!hasFocus()) return;
  QStylePainter painter(this);
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.backgroundColor = palette().color(QPalette::Dark);
  painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
}

void VolumeCtrl::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) restyle();
  QFrame::changeEvent(e);
}

}  // namespace gui
