// The delegates of the program's table columns: check boxes and the
// link-like cell that react to the mouse and keys, and rich-text cells.
#pragma once
#include <QItemDelegate>
#include <QModelIndex>
#include <QPixmap>
#include <QStyledItemDelegate>

namespace gui {

class ITableViewHelper;

// Qt::UserRole + 1, a bool: the row carries an unapplied change.
inline constexpr int kChangedRole = Qt::UserRole + 1;

// Keeps the hovered cell; "helper" (not owned, may be null) gets the hand
// cursor when handCursor is set.
class HoveredItemDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  HoveredItemDelegate(QObject* parent, ITableViewHelper* helper, bool handCursor);
  QModelIndex hoveredIndex() const { return hoveredIndex_; }
  bool hovered() const { return hovered_; }
  void clearHover();
  // False when nothing changed.
  bool setHover(bool inside, const QModelIndex& index);
  // The view forwards hover moves through it.
  using QStyledItemDelegate::editorEvent;

 private:
  void updateCursor();

  ITableViewHelper* helper_;
  QModelIndex hoveredIndex_;
  bool hovered_ = false;
  bool handCursor_;
};

// The toggling part of the check box and the link cell; "activeRect" says
// where the box or the link lies in a cell.
class ToggleItemDelegate : public HoveredItemDelegate {
  Q_OBJECT
 public:
  using HoveredItemDelegate::HoveredItemDelegate;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool isHovered(const QModelIndex& index) const;
  QRect activeRect() const { return activeRect_; }

 protected:
  virtual QRect computeActiveRect(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const = 0;
  QPixmap marker_;

 private:
  QModelIndex lastIndex_;
  QRect activeRect_;
  QRect lastCellRect_;
};

class CheckBoxItemDelegate : public ToggleItemDelegate {
  Q_OBJECT
 public:
  CheckBoxItemDelegate(QObject* parent, ITableViewHelper* helper, bool handCursor);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 protected:
  QRect computeActiveRect(const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
};

// Adds the change marker right of the box for rows marked changed.
class CheckBoxChangedItemDelegate : public CheckBoxItemDelegate {
  Q_OBJECT
 public:
  using CheckBoxItemDelegate::CheckBoxItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

// The display text as a link whose click toggles the row's check state.
class VirtualStateItemDelegate : public ToggleItemDelegate {
  Q_OBJECT
 public:
  VirtualStateItemDelegate(QObject* parent, ITableViewHelper* helper, bool handCursor);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 protected:
  QRect computeActiveRect(const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
};

class HtmlItemDelegate : public QItemDelegate {
  Q_OBJECT
 public:
  explicit HtmlItemDelegate(QObject* parent) : QItemDelegate(parent) {}

 protected:
  void drawDisplay(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                   const QString& text) const override;
};

// The text as HTML, optionally elided line by line to the cell's width.
class StyledItemHtmlDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  StyledItemHtmlDelegate(QObject* parent, bool elide, int elideMode);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // What paint lays out for that text in a cell of that width.
  QString layoutText(const QString& text, int cellWidth, const QFontMetrics& metrics) const;

 private:
  bool elide_;
  int elideMode_;
};

// The plain text of the HTML, elided to the cell.
class StyledItemHtmlToTextDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  StyledItemHtmlToTextDelegate(QObject* parent, int elideMode);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  int elideMode_;
};

}  // namespace gui
