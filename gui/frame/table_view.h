// The table view of the program's lists, which passes mouse hover on to
// its delegates, the header that draws a select-all check box in section
// 0, and the pages' text browser.
#pragma once
#include <QHeaderView>
#include <QTableView>
#include <QTextBrowser>
#include <vector>

class QStyleOptionViewItem;

namespace gui {

class HoveredItemDelegate;

// The style's check-box indicator centred in option.rect.
QRect checkBoxRect(const QStyleOptionViewItem& option);
// A rectangle of that size centred in option.rect by the same rule.
QRect centeredRect(const QStyleOptionViewItem& option, QSize size);

class MessageListHeader : public QHeaderView {
  Q_OBJECT
 public:
  MessageListHeader(Qt::Orientation orientation, QWidget* parent);
  void enableHoverTracking();

  bool isChecked() const { return checked_; }
  bool isPartial() const { return partial_; }
  bool isEmpty() const { return empty_; }
  bool isHovered() const { return hovered_; }
  // Where the box is drawn and clicked, in header coordinates.
  QRect boxRect() const;

 signals:
  void changeStateAllCheckBox(bool aState);

 public slots:
  void switchCheckBox(bool aState, bool aIsPartial);
  void handleFillItemsChanged(bool aEmpty);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

 private:
  bool checked_ = false;
  bool partial_ = false;
  bool pressed_ = false;
  bool empty_ = true;
  bool hovered_ = false;
  bool hoverTracking_ = false;
};

class ITableViewHelper {
 public:
  virtual void setHandCursor(bool hand) = 0;
  // "delegate" belongs to its parent; the view only lists it.
  virtual void registerHoverDelegate(HoveredItemDelegate* delegate) = 0;
  virtual ~ITableViewHelper() = default;
};

class MTableView : public QTableView, public ITableViewHelper {
  Q_OBJECT
 public:
  explicit MTableView(QWidget* parent);
  ~MTableView() override;
  // Called by the window right after it creates the view.
  void setupHoverTracking();

  void setHandCursor(bool hand) override;
  void registerHoverDelegate(HoveredItemDelegate* delegate) override;
  const std::vector<HoveredItemDelegate*>& hoverDelegates() const { return delegates_; }

 public slots:
  void handleEntered(const QModelIndex& arIndex);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void clearHover(HoveredItemDelegate* delegate);
  void clearAllHovers();

  std::vector<HoveredItemDelegate*> delegates_;
};

// A text browser that style sheets select by its own type name.
class MTextBrowser : public QTextBrowser {
  Q_OBJECT
 public:
  explicit MTextBrowser(QWidget* parent = nullptr) : QTextBrowser(parent) {}
};

}  // namespace gui
