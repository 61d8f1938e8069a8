#include "gui/shell/tab_control.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace gui {

TabWidget::TabWidget(QWidget* parent) : QWidget(parent) {
  setStyleSheet(QString());
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover);
  installEventFilter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("TabVerticalLayout"));
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  auto indent = [this](const char* name, const char* layoutName, const char* cornerName,
                       QWidget** corner) {
    auto* w = new QWidget(this);
    w->setObjectName(QLatin1String(name));
    w->setFixedHeight(9);
    w->setMinimumWidth(0);
    auto* h = new QHBoxLayout(w);
    h->setObjectName(QLatin1String(layoutName));
    h->setSpacing(0);
    h->setContentsMargins(0, 0, 0, 0);
    h->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    *corner = new QWidget(w);
    (*corner)->setObjectName(QLatin1String(cornerName));
    (*corner)->setFixedSize(10, 9);
    h->addWidget(*corner);
    return w;
  };
  top_indent_w_ =
      indent("TopIndent", "TopIndentHorizontalLayout", "TopIndentCorner", &top_corner_w_);
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("BodyTab"));
  body_->setMouseTracking(true);
  auto* bodyLayout = new QHBoxLayout(body_);
  bodyLayout->setObjectName(QStringLiteral("BodyTabHorizontalLayout"));
  bodyLayout->setSpacing(0);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  auto* frame = new QWidget(body_);
  frame->setObjectName(QStringLiteral("FramePictureWidget"));
  frame->setFixedWidth(50);
  frame->setMinimumHeight(37);
  frame->setMouseTracking(true);
  picture_ = new QWidget(frame);
  picture_->setObjectName(QStringLiteral("PictureWidget"));
  picture_->setGeometry(5, 0, 37, 37);
  picture_->setFixedSize(37, 37);
  picture_->setMouseTracking(true);
  titles_ = new QWidget(body_);
  titles_->setObjectName(QStringLiteral("FrameTitlesWidget"));
  titles_->setMouseTracking(true);
  titles_layout_ = new QVBoxLayout(titles_);
  titles_layout_->setObjectName(QStringLiteral("FrameTitlesWidgetVerticalLayout"));
  titles_layout_->setSpacing(2);
  titles_layout_->setContentsMargins(0, 2, 0, 5);
  title_label_ = new QLabel(titles_);
  title_label_->setObjectName(QStringLiteral("RootTitleLabel"));
  QFont font = title_label_->font();
  font.setPointSize(11);
  font.setWeight(QFont::Bold);
  font.setStyleStrategy(QFont::PreferAntialias);
  title_label_->setFont(font);
  title_label_->setIndent(2);
  // A long title takes a second line rather than being cut.
  title_label_->setWordWrap(true);
  title_label_->setTextInteractionFlags(Qt::NoTextInteraction);
  title_label_->setMouseTracking(true);
  titles_layout_->addWidget(title_label_);
  bodyLayout->addWidget(frame);
  bodyLayout->addWidget(titles_);
  bottom_indent_w_ = indent("BottomIndent", "BottomIndentHorizontalLayout", "BottomIndentCorner",
                            &bottom_corner_w_);
  layout->addWidget(top_indent_w_);
  layout->addWidget(body_);
  layout->addWidget(bottom_indent_w_);
}

void TabWidget::addChild(int childId) {
  auto* label = new QLabel(titles_);
  label->setObjectName(QStringLiteral("ChildTab%1").arg(childId));
  label->setMinimumHeight(18);
  label->setIndent(10);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setMouseTracking(true);
  label->setStyleSheet(QString());
  titles_layout_->addWidget(label);
  children_.push_back({childId, label, QString()});
}

void TabWidget::setChildTitle(int childId, const QString& title) {
  for (Child& c : children_)
    if (c.id == childId) {
      c.title = title;
      return;
    }
}

int TabWidget::childId(int index) const {
  if (children_.empty() || index < 0 || index >= childCount()) return -1;
  return children_[static_cast<size_t>(index)].id;
}

bool TabWidget::hasChild(int childId) const {
  for (const Child& c : children_)
    if (c.id == childId) return true;
  return false;
}

QLabel* TabWidget::childLabel(int childId) const {
  for (const Child& c : children_)
    if (c.id == childId) return c.label;
  return nullptr;
}

void TabWidget::setCurrentChild(int childId) {
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i].id == childId) {
      current_ = static_cast<int>(i);
      return;
    }
}

void TabWidget::setActive(bool on) {
  active_ = on;
  top_indent_ = true;
  bottom_indent_ = top_corner_ = bottom_corner_ = on;
  if (!on) current_ = 0;
}

void TabWidget::setTopIndentShown(bool on) {
  if (active_) return;
  top_indent_ = on;
  top_corner_ = false;
}

bool TabWidget::rtl() const { return QApplication::layoutDirection() == Qt::RightToLeft; }

void TabWidget::applyStyle() {
  if (!body_) return;  // properties set while constructing
  const bool r = rtl();
  top_indent_w_->setVisible(top_indent_);
  bottom_indent_w_->setVisible(bottom_indent_);
  top_corner_w_->setVisible(top_corner_);
  bottom_corner_w_->setVisible(bottom_corner_);
  const QString font = QStringLiteral("<font color=\"%1\">%2</font>");
  title_label_->setText(font.arg(active_ ? bodyTextActiveColor_ : bodyTextInactiveColor_, title_));
  for (size_t i = 0; i < children_.size(); ++i) {
    const Child& c = children_[i];
    if (static_cast<int>(i) == current_) {
      c.label->setText(font.arg(childTextActiveColor_, c.title));
      c.label->setStyleSheet(
          QStringLiteral("QLabel{ %1 }").arg(r ? childActiveStyleRight_ : childActiveStyle_));
    } else {
      QString text = font.arg(childTextActiveColor_, c.title);
      if (c.id == hovered_child_) text = QStringLiteral("<u>") + text + QStringLiteral("</u>");
      c.label->setText(text);
      c.label->setStyleSheet(
          QStringLiteral("QLabel{ %1 }").arg(r ? childInactiveStyleRight_ : childInactiveStyle_));
    }
  }
  picture_->setStyleSheet(
      QStringLiteral("QWidget#PictureWidget{ background-image: url(%1);}").arg(iconResName_));
  top_corner_w_->setStyleSheet(
      QStringLiteral("QWidget#TopIndentCorner{ background-image: url(%1);}")
          .arg(r ? cornerTopRight_ : cornerTop_));
  bottom_corner_w_->setStyleSheet(
      QStringLiteral("QWidget#BottomIndentCorner{ background-image: url(%1);}")
          .arg(r ? cornerBottomRight_ : cornerBottom_));
  QString body = active_         ? (r ? bodyActiveStyleRight_ : bodyActiveStyle_)
                 : body_hovered_ ? (r ? bodyHoverStyleRight_ : bodyHoverStyle_)
                                 : (r ? bodyInactiveStyleRight_ : bodyInactiveStyle_);
  body_->setStyleSheet(QStringLiteral("QWidget#BodyTab{ %1 }").arg(body));
  setVisible(shown_);
}

void TabWidget::restyle() {
  for (const Child& c : children_) c.label->setVisible(active_);
  applyStyle();
}

int TabWidget::hitChild(QPoint tabPoint) const {
  QPoint p = tabPoint - body_->pos();
  for (size_t i = 0; i < children_.size(); ++i) {
    const Child& c = children_[i];
    QRect r(titles_->pos() + c.label->pos(), c.label->size());
    r.setTop(r.top() - 10);
    if (r.contains(p) && static_cast<int>(i) != current_) return c.id;
  }
  return -1;
}

void TabWidget::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) e->accept();
}

void TabWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  e->accept();
  if (!active_) {
    if (!children_.empty()) emit pressChildTab(children_.front().id);
    return;
  }
  int hit = hitChild(e->position().toPoint());
  if (hit != -1) emit pressChildTab(hit);
}

void TabWidget::mouseMoveEvent(QMouseEvent* e) {
  if (!active_) return;
  e->accept();
  int hit = hitChild(e->position().toPoint());
  if (hit != hovered_child_) {
    hovered_child_ = hit;
    applyStyle();
  }
}

bool TabWidget::eventFilter(QObject* watched, QEvent* e) {
  if (watched == this) {
    if (e->type() == QEvent::Enter) {
      body_hovered_ = true;
      applyStyle();
    } else if (e->type() == QEvent::Leave) {
      body_hovered_ = false;
      hovered_child_ = -1;
      applyStyle();
    }
  }
  return false;
}

TabControl::TabControl(QWidget* parent) : QWidget(parent) {}

TabControl::~TabControl() {
  for (TabWidget* t : tabs_) t->disconnect(this);
  tabs_.clear();
}

void TabControl::setupLayout() {
  layout_ = new QVBoxLayout(this);
  layout_->setObjectName(QStringLiteral("TabsVerticalLayout"));
  layout_->setSpacing(0);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));
  layout_->addItem(new QSpacerItem(20, 8, QSizePolicy::Maximum, QSizePolicy::Expanding));
}

void TabControl::addTab(int tabId, const QString& objectName) {
  auto* tab = new TabWidget(this);
  tab->setObjectName(objectName);
  tab->setId(tabId);
  tabs_.push_back(tab);
  if (tabs_.size() == 1) {
    active_ = 0;
    tab->setActive(true);
  }
  connect(tab, &TabWidget::pressChildTab, this, &TabControl::handlePressChildTab);
  if (layout_) layout_->insertWidget(static_cast<int>(tabs_.size()), tab);
}

void TabControl::addChild(int tabId, int childId) {
  if (TabWidget* t = tab(tabId)) t->addChild(childId);
}

void TabControl::addExtraWidget(QWidget* widget) {
  if (widget && layout_) layout_->insertWidget(static_cast<int>(tabs_.size()) + 2, widget);
}

TabWidget* TabControl::tab(int tabId) const {
  for (TabWidget* t : tabs_)
    if (t->id() == tabId) return t;
  return nullptr;
}

void TabControl::retranslate() {
  for (TabWidget* t : tabs_) {
    if (model_) {
      for (int i = 0; i < t->childCount(); ++i)
        t->setChildTitle(t->childId(i), model_->childTitle(t->childId(i)));
      t->setTitle(model_->tabTitle(t->id()));
    }
  }
  restyleAll();
}

void TabControl::handlePressChildTab(int childId) { activateChild(childId); }

void TabControl::activateChild(int childId) {
  last_child_ = currentChildId();
  for (size_t i = 0; i < tabs_.size(); ++i) {
    TabWidget* t = tabs_[i];
    if (t->hasChild(childId)) {
      t->setCurrentChild(childId);
      if (static_cast<int>(i) != active_) {
        t->setActive(true);
        t->setCurrentChild(childId);
        previous_ = active_;
        active_ = static_cast<int>(i);
      }
    } else {
      t->setActive(false);
    }
  }
  refreshShown();
  updateIndents();
  restyleAll();
  reportChange();
}

void TabControl::deactivateAll() {
  last_child_ = currentChildId();
  previous_ = active_;
  for (TabWidget* t : tabs_) t->setActive(false);
  active_ = -1;
  refreshShown();
  updateIndents();
  restyleAll();
}

void TabControl::refresh() {
  last_child_ = currentChildId();
  refreshShown();
  updateIndents();
  restyleAll();
  reportChange();
}

bool TabControl::refreshShown() {
  if (!model_) return false;
  bool hid_active = false;
  for (size_t i = 0; i < tabs_.size(); ++i) {
    TabWidget* t = tabs_[i];
    bool shown = model_->isTabShown(t->id(), t->objectName());
    if (shown == t->isShown()) continue;
    t->setShown(shown);
    if (static_cast<int>(i) == active_ && !shown) {
      t->setActive(false);
      hid_active = true;
    }
  }
  if (hid_active && !tabs_.empty()) {
    previous_ = active_;
    active_ = 0;
    tabs_[0]->setCurrentChild(tabs_[0]->childId(0));
    tabs_[0]->setActive(true);
    tabs_[0]->setCurrentChild(tabs_[0]->childId(0));
  }
  return hid_active;
}

void TabControl::updateIndents() {
  if (active_ < 0) return;
  bool first = true;
  for (size_t i = static_cast<size_t>(active_) + 1; i < tabs_.size(); ++i) {
    TabWidget* t = tabs_[i];
    if (!t->isShown()) continue;
    t->setTopIndentShown(!first);
    first = false;
  }
}

void TabControl::restyleAll() {
  if (previous_ != -1 && previous_ < static_cast<int>(tabs_.size()))
    tabs_[static_cast<size_t>(previous_)]->restyle();
  previous_ = -1;
  for (TabWidget* t : tabs_) t->restyle();
}

void TabControl::reportChange() {
  if (active_ < 0) return;
  int current = currentChildId();
  if (current != -1 && current != last_child_) emit activateChildTab(current);
}

int TabControl::tabOfChild(int childId) const {
  for (TabWidget* t : tabs_)
    if (t->hasChild(childId)) return t->id();
  return -1;
}

bool TabControl::isTabShown(int tabId) const {
  TabWidget* t = tab(tabId);
  if (!t) return false;
  return model_ ? model_->isTabShown(tabId, t->objectName()) : t->isShown();
}

int TabControl::currentChildId() const {
  if (active_ < 0 || active_ >= static_cast<int>(tabs_.size())) return -1;
  TabWidget* t = tabs_[static_cast<size_t>(active_)];
  return t->childId(t->currentChildIndex());
}

}  // namespace gui
