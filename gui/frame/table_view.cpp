#include "gui/frame/table_view.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>

#include "gui/frame/item_delegates.h"

namespace gui {

QRect checkBoxRect(const QStyleOptionViewItem& option) {
  QStyleOptionButton button;
  QRect indicator =
      QApplication::style()->subElementRect(QStyle::SE_CheckBoxIndicator, &button, nullptr);
  return centeredRect(option, indicator.size());
}

QRect centeredRect(const QStyleOptionViewItem& option, QSize size) {
  const QRect& r = option.rect;
  return QRect(r.x() + r.width() / 2 - size.width() / 2, r.y() + r.height() / 2 - size.height() / 2,
               size.width(), size.height());
}

MessageListHeader::MessageListHeader(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent) {}

void MessageListHeader::enableHoverTracking() {
  hoverTracking_ = true;
  setAttribute(Qt::WA_Hover);
  installEventFilter(this);
}

QRect MessageListHeader::boxRect() const {
  QStyleOptionViewItem option;
  option.rect = QRect(sectionViewportPosition(0), 0, sectionSize(0) - 2, height());
  return checkBoxRect(option);
}

void MessageListHeader::switchCheckBox(bool aState, bool aIsPartial) {
  checked_ = aState;
  partial_ = aIsPartial;
  viewport()->update();
}

void MessageListHeader::handleFillItemsChanged(bool aEmpty) {
  empty_ = aEmpty;
  viewport()->update();
}

void MessageListHeader::mousePressEvent(QMouseEvent* event) {
  if (!empty_ && event->button() == Qt::LeftButton &&
      boxRect().contains(event->position().toPoint()))
    pressed_ = true;
  QHeaderView::mousePressEvent(event);
}

void MessageListHeader::mouseMoveEvent(QMouseEvent* event) {
  if (!empty_) {
    pressed_ = false;
    if (hoverTracking_) {
      bool inside = boxRect().contains(event->position().toPoint());
      if (inside != hovered_) {
        hovered_ = inside;
        viewport()->update();
      }
    }
  }
  QHeaderView::mouseMoveEvent(event);
}

void MessageListHeader::mouseReleaseEvent(QMouseEvent* event) {
  if (!empty_ && event->button() == Qt::LeftButton &&
      boxRect().contains(event->position().toPoint()) && pressed_) {
    checked_ = !checked_;
    if (checked_) partial_ = false;
    pressed_ = false;
    updateSection(0);
    emit changeStateAllCheckBox(checked_);
  }
  QHeaderView::mouseReleaseEvent(event);
}

bool MessageListHeader::eventFilter(QObject* watched, QEvent* event) {
  if (hoverTracking_ && watched == this && event->type() == QEvent::Leave) {
    hovered_ = false;
    viewport()->update();
  }
  return QHeaderView::eventFilter(watched, event);
}

void MessageListHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  painter->save();
  QHeaderView::paintSection(painter, rect, logicalIndex);
  painter->restore();
  if (logicalIndex != 0 || !rect.isValid()) return;
  QStyleOptionViewItem cell;
  cell.rect = QRect(rect.x(), rect.y(), rect.width() - 2, rect.height());
  QStyleOptionButton box;
  box.rect = checkBoxRect(cell);
  box.state = !checked_ ? QStyle::State_Off : partial_ ? QStyle::State_NoChange : QStyle::State_On;
  if (hovered_) box.state |= QStyle::State_MouseOver | QStyle::State_Enabled;
  style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter);
}

MTableView::MTableView(QWidget* parent) : QTableView(parent) {}

MTableView::~MTableView() { delegates_.clear(); }

void MTableView::setupHoverTracking() {
  setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  viewport()->installEventFilter(this);
  connect(this, &QAbstractItemView::entered, this, &MTableView::handleEntered);
}

void MTableView::setHandCursor(bool hand) {
  setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void MTableView::registerHoverDelegate(HoveredItemDelegate* delegate) {
  delegates_.push_back(delegate);
}

void MTableView::clearHover(HoveredItemDelegate* delegate) {
  QModelIndex was = delegate->hoveredIndex();
  delegate->clearHover();
  if (was.isValid()) update(was);
}

void MTableView::clearAllHovers() {
  for (HoveredItemDelegate* d : delegates_) clearHover(d);
}

void MTableView::handleEntered(const QModelIndex& arIndex) {
  if (!arIndex.isValid()) return;
  clearAllHovers();
  auto* delegate = qobject_cast<HoveredItemDelegate*>(itemDelegateForIndex(arIndex));
  if (!delegate) return;
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualRect(arIndex);
  QPointF pos = viewport()->mapFromGlobal(QCursor::pos());
  QMouseEvent move(QEvent::MouseMove, pos, viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  if (delegate->editorEvent(&move, model(), option, arIndex)) update(arIndex);
}

bool MTableView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == viewport()) {
    if (event->type() == QEvent::MouseMove) {
      auto* move = static_cast<QMouseEvent*>(event);
      if (!indexAt(move->position().toPoint()).isValid()) clearAllHovers();
    } else if (event->type() == QEvent::Leave) {
      clearAllHovers();
    }
  }
  return QTableView::eventFilter(watched, event);
}

}  // namespace gui
