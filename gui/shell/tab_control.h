// The main window's vertical strip of tabs: each tab has an icon, a title
// and, while active, its child entries (one per page). A click reports the
// child's id; the look comes from string properties the style sheet sets.
#pragma once
#include <QLabel>
#include <QString>
#include <QWidget>
#include <vector>

class QVBoxLayout;
class QHBoxLayout;

namespace gui {

class ITabControlModel {
 public:
  virtual QString tabTitle(int tabId) = 0;
  virtual QString childTitle(int childId) = 0;
  virtual bool isTabShown(int tabId, const QString& tabObjectName) = 0;
  virtual ~ITabControlModel() = default;
};

#define VYK_TAB_PROPERTY(name, setter)     \
 public:                                   \
  QString name() const { return name##_; } \
  void setter(const QString& v) {          \
    name##_ = v;                           \
    applyStyle();                          \
  }                                        \
                                           \
 private:                                  \
  QString name##_;

class TabWidget : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString iconResName READ iconResName WRITE setIconResName)
  Q_PROPERTY(QString cornerTop READ cornerTop WRITE setCornerTop)
  Q_PROPERTY(QString cornerTopRight READ cornerTopRight WRITE setCornerTopRight)
  Q_PROPERTY(QString cornerBottom READ cornerBottom WRITE setCornerBottom)
  Q_PROPERTY(QString cornerBottomRight READ cornerBottomRight WRITE setCornerBottomRight)
  Q_PROPERTY(QString bodyActiveStyle READ bodyActiveStyle WRITE setBodyActiveStyle)
  Q_PROPERTY(QString bodyActiveStyleRight READ bodyActiveStyleRight WRITE setBodyActiveStyleRight)
  Q_PROPERTY(QString bodyInactiveStyle READ bodyInactiveStyle WRITE setBodyInactiveStyle)
  Q_PROPERTY(
      QString bodyInactiveStyleRight READ bodyInactiveStyleRight WRITE setBodyInactiveStyleRight)
  Q_PROPERTY(QString bodyHoverStyle READ bodyHoverStyle WRITE setBodyHoverStyle)
  Q_PROPERTY(QString bodyHoverStyleRight READ bodyHoverStyleRight WRITE setBodyHoverStyleRight)
  Q_PROPERTY(QString bodyTextActiveColor READ bodyTextActiveColor WRITE setBodyTextActiveColor)
  Q_PROPERTY(
      QString bodyTextInactiveColor READ bodyTextInactiveColor WRITE setBodyTextInactiveColor)
  Q_PROPERTY(QString childActiveStyle READ childActiveStyle WRITE setChildActiveStyle)
  Q_PROPERTY(
      QString childActiveStyleRight READ childActiveStyleRight WRITE setChildActiveStyleRight)
  Q_PROPERTY(QString childInactiveStyle READ childInactiveStyle WRITE setChildInactiveStyle)
  Q_PROPERTY(
      QString childInactiveStyleRight READ childInactiveStyleRight WRITE setChildInactiveStyleRight)
  Q_PROPERTY(QString childTextActiveColor READ childTextActiveColor WRITE setChildTextActiveColor)
  Q_PROPERTY(
      QString childTextInactiveColor READ childTextInactiveColor WRITE setChildTextInactiveColor)
  VYK_TAB_PROPERTY(iconResName, setIconResName)
  VYK_TAB_PROPERTY(cornerTop, setCornerTop)
  VYK_TAB_PROPERTY(cornerTopRight, setCornerTopRight)
  VYK_TAB_PROPERTY(cornerBottom, setCornerBottom)
  VYK_TAB_PROPERTY(cornerBottomRight, setCornerBottomRight)
  VYK_TAB_PROPERTY(bodyActiveStyle, setBodyActiveStyle)
  VYK_TAB_PROPERTY(bodyActiveStyleRight, setBodyActiveStyleRight)
  VYK_TAB_PROPERTY(bodyInactiveStyle, setBodyInactiveStyle)
  VYK_TAB_PROPERTY(bodyInactiveStyleRight, setBodyInactiveStyleRight)
  VYK_TAB_PROPERTY(bodyHoverStyle, setBodyHoverStyle)
  VYK_TAB_PROPERTY(bodyHoverStyleRight, setBodyHoverStyleRight)
  VYK_TAB_PROPERTY(bodyTextActiveColor, setBodyTextActiveColor)
  VYK_TAB_PROPERTY(bodyTextInactiveColor, setBodyTextInactiveColor)
  VYK_TAB_PROPERTY(childActiveStyle, setChildActiveStyle)
  VYK_TAB_PROPERTY(childActiveStyleRight, setChildActiveStyleRight)
  VYK_TAB_PROPERTY(childInactiveStyle, setChildInactiveStyle)
  VYK_TAB_PROPERTY(childInactiveStyleRight, setChildInactiveStyleRight)
  VYK_TAB_PROPERTY(childTextActiveColor, setChildTextActiveColor)
  VYK_TAB_PROPERTY(childTextInactiveColor, setChildTextInactiveColor)

 public:
  explicit TabWidget(QWidget* parent);
  void setId(int id) { id_ = id; }
  int id() const { return id_; }
  void setTitle(const QString& title) { title_ = title; }
  void addChild(int childId);
  void setChildTitle(int childId, const QString& title);
  int childCount() const { return static_cast<int>(children_.size()); }
  int childId(int index) const;
  bool hasChild(int childId) const;
  void setCurrentChild(int childId);
  int currentChildIndex() const { return current_; }
  void setActive(bool on);
  void setTopIndentShown(bool on);
  void setShown(bool on) { shown_ = on; }
  bool isShown() const { return shown_; }
  bool isActive() const { return active_; }
  void applyStyle();
  void restyle();
  QLabel* childLabel(int childId) const;
  QLabel* titleLabel() const { return title_label_; }
  QWidget* body() const { return body_; }
  // The child hit at a point of the tab (see the hit test), or -1.
  int hitChild(QPoint tabPoint) const;

 signals:
  void pressChildTab(int childId);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  struct Child {
    int id;
    QLabel* label;
    QString title;
  };
  bool rtl() const;
  bool active_ = false;
  int current_ = -1;
  bool body_hovered_ = false;
  int hovered_child_ = -1;
  bool top_indent_ = true, bottom_indent_ = false, top_corner_ = false, bottom_corner_ = false;
  bool shown_ = true;
  QWidget* top_indent_w_ = nullptr;
  QWidget* bottom_indent_w_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* picture_ = nullptr;
  QWidget* top_corner_w_ = nullptr;
  QWidget* bottom_corner_w_ = nullptr;
  QWidget* titles_ = nullptr;
  QVBoxLayout* titles_layout_ = nullptr;
  int id_ = -1;
  QString title_;
  QLabel* title_label_ = nullptr;
  std::vector<Child> children_;
};

#undef VYK_TAB_PROPERTY

class TabControl : public QWidget {
  Q_OBJECT
 public:
  explicit TabControl(QWidget* parent);
  ~TabControl() override;
  void setupLayout();
  void setModel(ITabControlModel* model) { model_ = model; }
  void addTab(int tabId, const QString& objectName);
  void addChild(int tabId, int childId);
  void addExtraWidget(QWidget* widget);
  void retranslate();
  void activateChild(int childId);
  void deactivateAll();
  void refresh();
  int tabOfChild(int childId) const;
  bool isTabShown(int tabId) const;
  int currentChildId() const;
  const std::vector<TabWidget*>& tabs() const { return tabs_; }
  TabWidget* tab(int tabId) const;

 signals:
  void activateChildTab(int childId);

 public slots:
  void handlePressChildTab(int childId);

 private:
  bool refreshShown();
  void updateIndents();
  void restyleAll();
  void reportChange();

  QVBoxLayout* layout_ = nullptr;
  ITabControlModel* model_ = nullptr;
  std::vector<TabWidget*> tabs_;
  int previous_ = -1;
  int active_ = -1;
  int last_child_ = -1;
};

}  // namespace gui
