#include "gui/frame/item_delegates.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QTextDocument>

#include "gui/frame/table_view.h"

namespace gui {

namespace {

const char kMarkerPicture[] = ":main/images/marker_change.png";
const char kBlockedImage[] = "<img src=\":/main/images/fsblocked.png\"/>";

QString linkHtml(const QModelIndex& index) {
  return QStringLiteral("<a href=\"changestate\">%1</a>")
      .arg(index.data(Qt::DisplayRole).toString());
}

QStyle* styleOf(const QStyleOptionViewItem& option) {
  return option.widget ? option.widget->style() : QApplication::style();
}

}  // namespace

HoveredItemDelegate::HoveredItemDelegate(QObject* parent, ITableViewHelper* helper, bool handCursor)
    : QStyledItemDelegate(parent), helper_(helper), handCursor_(handCursor) {
  if (helper_) helper_->registerHoverDelegate(this);
}

void HoveredItemDelegate::clearHover() {
  hoveredIndex_ = QModelIndex();
  hovered_ = false;
  updateCursor();
}

bool HoveredItemDelegate::setHover(bool inside, const QModelIndex& index) {
  if (inside == hovered_ && hoveredIndex_.isValid()) return false;
  hovered_ = inside;
  hoveredIndex_ = index;
  updateCursor();
  return true;
}

void HoveredItemDelegate::updateCursor() {
  if (helper_ && handCursor_) helper_->setHandCursor(hovered_);
}

bool ToggleItemDelegate::isHovered(const QModelIndex& index) const {
  return hoveredIndex().isValid() && hoveredIndex() == index && hovered();
}

bool ToggleItemDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
  Qt::ItemFlags f = model->flags(index);
  if (!(f & Qt::ItemIsUserCheckable) || !(f & Qt::ItemIsEnabled)) return false;
  QVariant value = index.data(Qt::CheckStateRole);
  if (!value.isValid()) return false;
  if (option.rect != lastCellRect_ || index != lastIndex_) {
    lastCellRect_ = option.rect;
    lastIndex_ = index;
    activeRect_ = computeActiveRect(option, index);
    clearHover();
  }
  switch (event->type()) {
    case QEvent::MouseMove:
      return setHover(activeRect_.contains(static_cast<QMouseEvent*>(event)->position().toPoint()),
                      index);
    case QEvent::MouseButtonRelease:
      if (!activeRect_.contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
        return false;
      break;
    case QEvent::KeyPress: {
      int key = static_cast<QKeyEvent*>(event)->key();
      if (key != Qt::Key_Space && key != Qt::Key_Select) return false;
      break;
    }
    default:
      return false;
  }
  int next = value.toInt() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
  return model->setData(index, next, Qt::CheckStateRole);
}

CheckBoxItemDelegate::CheckBoxItemDelegate(QObject* parent, ITableViewHelper* helper,
                                           bool handCursor)
    : ToggleItemDelegate(parent, helper, handCursor) {
  marker_.load(kMarkerPicture);
}

QRect CheckBoxItemDelegate::computeActiveRect(const QStyleOptionViewItem& option,
                                              const QModelIndex&) const {
  return checkBoxRect(option);
}

void CheckBoxItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  item.features &= ~QStyleOptionViewItem::HasCheckIndicator;
  QStyle* style = styleOf(option);
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, option.widget);
  QVariant value = index.data(Qt::CheckStateRole);
  int state = value.isValid() ? value.toInt() : 0;
  QStyleOptionButton box;
  box.rect = checkBoxRect(option);
  box.state = state == 1   ? QStyle::State_NoChange
              : state == 2 ? QStyle::State_On
                           : QStyle::State_Off;
  if (isHovered(index)) box.state |= QStyle::State_MouseOver | QStyle::State_Enabled;
  style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);
}

void CheckBoxChangedItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
  CheckBoxItemDelegate::paint(painter, option, index);
  QVariant changed = index.data(kChangedRole);
  if (!changed.isValid() || !changed.toBool() || marker_.isNull()) return;
  QRect box = checkBoxRect(option);
  painter->drawPixmap(box.right() + 6, box.top() + box.height() / 2 - (marker_.height() + 1) / 2,
                      marker_);
}

VirtualStateItemDelegate::VirtualStateItemDelegate(QObject* parent, ITableViewHelper* helper,
                                                   bool handCursor)
    : ToggleItemDelegate(parent, helper, handCursor) {
  marker_.load(kMarkerPicture);
}

QRect VirtualStateItemDelegate::computeActiveRect(const QStyleOptionViewItem& option,
                                                  const QModelIndex& index) const {
  QTextDocument doc;
  doc.setHtml(linkHtml(index));
  return centeredRect(option, doc.size().toSize());
}

void VirtualStateItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  item.features &= ~QStyleOptionViewItem::HasCheckIndicator;
  bool changed = index.data(kChangedRole).toBool();
  painter->save();
  item.text.clear();
  styleOf(option)->drawControl(QStyle::CE_ItemViewItem, &item, painter, option.widget);
  QTextDocument doc;
  doc.setDefaultFont(option.font);
  doc.setHtml(linkHtml(index));
  QRect link = centeredRect(option, doc.size().toSize());
  painter->translate(link.topLeft());
  doc.drawContents(painter, QRectF(0, 0, link.width(), link.height()));
  if (changed && !marker_.isNull())
    painter->drawPixmap(link.width() - 1 + 6, link.height() / 2 - (marker_.height() + 1) / 2,
                        marker_);
  painter->restore();
}

void HtmlItemDelegate::drawDisplay(QPainter* painter, const QStyleOptionViewItem&,
                                   const QRect& rect, const QString& text) const {
  QTextDocument doc;
  doc.setHtml(text);
  painter->translate(rect.topLeft());
  doc.drawContents(painter);
  painter->translate(-rect.topLeft());
}

StyledItemHtmlDelegate::StyledItemHtmlDelegate(QObject* parent, bool elide, int elideMode)
    : QStyledItemDelegate(parent), elide_(elide), elideMode_(elideMode) {}

QString StyledItemHtmlDelegate::layoutText(const QString& text, int cellWidth,
                                           const QFontMetrics& metrics) const {
  QString stripped = text;
  stripped.remove(QLatin1String(kBlockedImage));
  if (!elide_) return stripped;
  int width = cellWidth - (stripped.size() != text.size() ? 18 : 4);
  QTextDocument doc;
  doc.setHtml(stripped);
  QString result = text;
  for (const QString& line : doc.toPlainText().split(QLatin1Char('\n'))) {
    if (line.isEmpty()) continue;
    result.replace(line,
                   metrics.elidedText(line, static_cast<Qt::TextElideMode>(elideMode_), width),
                   Qt::CaseSensitive);
  }
  return result;
}

void StyledItemHtmlDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  painter->save();
  QTextDocument doc;
  doc.setHtml(layoutText(item.text, item.rect.width(), painter->fontMetrics()));
  item.text.clear();
  styleOf(option)->drawControl(QStyle::CE_ItemViewItem, &item, painter, option.widget);
  painter->translate(item.rect.topLeft());
  doc.drawContents(painter, QRectF(0, 0, item.rect.width(), item.rect.height()));
  painter->restore();
}

QSize StyledItemHtmlDelegate::sizeHint(const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  QTextDocument doc;
  doc.setHtml(item.text);
  return QSize(static_cast<int>(doc.idealWidth()), static_cast<int>(doc.size().height()));
}

StyledItemHtmlToTextDelegate::StyledItemHtmlToTextDelegate(QObject* parent, int elideMode)
    : QStyledItemDelegate(parent), elideMode_(elideMode) {}

void StyledItemHtmlToTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  painter->save();
  QTextDocument doc;
  doc.setHtml(item.text);
  QFontMetrics metrics(item.font);
  doc.setHtml(metrics.elidedText(doc.toPlainText(), static_cast<Qt::TextElideMode>(elideMode_),
                                 item.rect.width() - 4));
  item.text.clear();
  styleOf(option)->drawControl(QStyle::CE_ItemViewItem, &item, painter, option.widget);
  painter->translate(item.rect.topLeft());
  doc.setDefaultFont(item.font);
  doc.drawContents(painter, QRectF(0, 0, item.rect.width(), item.rect.height()));
  painter->restore();
}

}  // namespace gui
