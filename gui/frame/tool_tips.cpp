#include "gui/frame/tool_tips.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtDebug>

#include "gui/frame/globals.h"
#include "gui/frame/page_context.h"

namespace gui {
namespace {

RToolTipPrivate* g_tip = nullptr;
ITimeoutShowEngine* g_engine = nullptr;

RToolTipPrivate* Tip() {
  if (!g_tip) {
    g_tip = new RToolTipPrivate();
    g_tip->engine = g_engine;
  }
  return g_tip;
}

}  // namespace

RToolTipPrivate::RToolTipPrivate() : QWidget(nullptr, Qt::ToolTip) {
  setWindowTitle(QStringLiteral("Tooltip private"));
  setPalette(QToolTip::palette());
  setWindowOpacity(style()->styleHint(QStyle::SH_ToolTipLabel_Opacity, nullptr, this) / 255.0);
  layout = new QVBoxLayout(this);
  int m = style()->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth, nullptr, this);
  layout->setContentsMargins(m, m, m, m);
  hideTimer.setSingleShot(true);
  connect(&hideTimer, &QTimer::timeout, this, &RToolTipPrivate::hideTooltip);
  connect(&showTimer, &QTimer::timeout, this, &RToolTipPrivate::handleEventTooltip);
  qApp->installEventFilter(this);
}

RToolTipPrivate::~RToolTipPrivate() {
  qApp->removeEventFilter(this);
  // The contents belong to their owners, not to the window.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
    }
    delete item;
  }
}

void RToolTipPrivate::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionFrame opt;
  opt.initFrom(this);
  style()->drawPrimitive(QStyle::PE_PanelTipLabel, &opt, &painter, this);
}

void RToolTipPrivate::enterEvent(QEnterEvent*) {
  if (hideDelay != 0)
    hideTimer.stop();
  else
    hideTooltip();
}

QPoint RToolTipPrivate::placement(QPoint cursor, QSize size, QRect area) {
  int x = cursor.x() + 2, y = cursor.y() + 24;
  const int w = size.width(), h = size.height();
  if (x + w > area.right() + 1) x = x - w - 4;
  if (y + h > area.bottom() + 1) y = y - (h + 24);
  if (y < area.top()) y = area.top();
  if (x + w > area.right() + 1) x = area.right() - w + 1;
  if (x < area.left()) x = area.left();
  if (y + h > area.bottom() + 1) y = area.bottom() - h + 1;
  return {x, y};
}

void RToolTipPrivate::showPending() {
  if (isVisible() && shownControl != pendingControl) hideTooltip();
  auto* control = qobject_cast<QWidget*>(pendingControl);
  if (engine) {
    hideDelay = engine->showTimeout(control);
    if (!engine->mayShow(control)) {
      if (isVisible()) hideTooltip();
      return;
    }
  }
  auto it = entries.find(control);
  if (it == entries.end() || isVisible()) return;
  QScreen* screen = QGuiApplication::screenAt(pendingPos);
  if (!screen) screen = QGuiApplication::primaryScreen();
  for (int i = 0; i < layout->count(); ++i)
    if (QWidget* w = layout->itemAt(i)->widget()) w->hide();
  QWidget* content = it->content;
  if (!content) return;
  layout->addWidget(content);
  content->show();
  shownControl = control;
  shownArea = pendingArea;
  adjustSize();
  move(placement(pendingPos, sizeHint(),
                 screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768)));
  show();
}

void RToolTipPrivate::hideTooltip() {
  if (!shownControl) {
    hide();
    return;
  }
  hideTimer.stop();
  shownArea = QRect();
  shownControl = nullptr;
  hideDelay = 0;
  hide();
}

void RToolTipPrivate::handleEventTooltip() {
  showTimer.stop();
  if (isVisible()) hideTooltip();
  showPending();
}

bool RToolTipPrivate::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::ToolTip && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    auto it = entries.find(w);
    if (it != entries.end()) {
      auto* help = static_cast<QHelpEvent*>(event);
      if (it->area.isNull() || it->area.contains(help->pos())) {
        hideTimer.stop();
        pendingPos = help->globalPos();
        pendingControl = w;
        pendingArea = it->area;
        showPending();
        return true;
      }
    }
    return false;
  }
  if (!isVisible()) return false;
  bool trigger = false;
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::Wheel:
      trigger = true;
      break;
    case QEvent::Leave:
      trigger = true;
      break;
    case QEvent::MouseMove:
      if (!shownArea.isNull() && watched == shownControl) {
        auto* m = static_cast<QMouseEvent*>(event);
        trigger = !shownArea.contains(m->position().toPoint());
      }
      break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(event);
      int key = k->key();
      trigger = k->modifiers() == Qt::NoModifier && key != Qt::Key_Shift &&
                key != Qt::Key_Control && key != Qt::Key_Meta && key != Qt::Key_Alt;
      break;
    }
    default:
      break;
  }
  if (trigger && !hideTimer.isActive()) hideTimer.start(hideDelay);
  return false;
}

void RToolTip::setToolTip(QWidget* control, QWidget* content, const QRect& area) {
  RToolTipPrivate* tip = Tip();
  if (content) {
    content->hide();
    if (!tip->entries.contains(control))
      QObject::connect(control, &QObject::destroyed, tip, [tip, control] {
        tip->entries.remove(control);
        if (tip->shownControl == control) tip->hideTooltip();
      });
    tip->entries.insert(control, {content, area});
    return;
  }
  if (!tip->entries.remove(control)) qWarning("RToolTip::setToolTip: Unknown parent");
}

void RToolTip::hideText() {
  if (g_tip) g_tip->hideTooltip();
}

void RToolTip::refresh() {
  if (g_tip && g_tip->isVisible()) {
    // Re-run the request: the engine may no longer allow it.
    RToolTipPrivate* tip = g_tip;
    tip->hideDelay =
        tip->engine ? tip->engine->showTimeout(qobject_cast<QWidget*>(tip->pendingControl)) : 0;
    if (tip->engine && !tip->engine->mayShow(qobject_cast<QWidget*>(tip->pendingControl)))
      tip->hideTooltip();
    else
      tip->adjustSize();
  }
}

void RToolTip::setShowEngine(ITimeoutShowEngine* engine) {
  g_engine = engine;
  if (g_tip) g_tip->engine = engine;
  if (!engine) {
    delete g_tip;
    g_tip = nullptr;
  }
}

RToolTipPrivate* RToolTip::window() { return g_tip; }
bool RToolTip::isVisible() { return g_tip && g_tip->isVisible(); }
QWidget* RToolTip::shownControl() {
  return g_tip ? qobject_cast<QWidget*>(g_tip->shownControl) : nullptr;
}

void BridgeLinkHandler::handleLinkActivated(const QString& arLinkName) {
  RToolTip::hideText();
  if (handler_) handler_->handleLink(arLinkName);
}

ToolTipFacade::ToolTipFacade() { RToolTip::setShowEngine(this); }

ToolTipFacade::~ToolTipFacade() {
  RToolTip::setShowEngine(nullptr);
  for (auto& [control, label] : labels_) {
    label->disconnect();
    delete label;
  }
}

QString ToolTipFacade::reasonText(int reason) {
  static const char* const kTexts[] = {"Unlock the interface to enable the feature",
                                       "The operation is in progress. Please wait...",
                                       "Virtual Mode is OFF",
                                       "Virtual Mode is ON",
                                       "Service is not available",
                                       "Please create or open Virtual Disk to enable the feature",
                                       "Not available",
                                       "File Queue to Save is empty",
                                       "Items are not checked."};
  if (reason < 2 || reason > 10) return {};
  return QCoreApplication::translate("gui::Application", kTexts[reason - 2]);
}

void ToolTipFacade::addToolTipForWidget(QWidget* control, ILinkHandler* handler) {
  auto* label = new QLabel();
  label->setObjectName(QStringLiteral("ToolTip") + control->objectName());
  label->setTextFormat(Qt::RichText);
  auto* bridge = new BridgeLinkHandler(label, handler);
  QObject::connect(label, &QLabel::linkActivated, bridge, &BridgeLinkHandler::handleLinkActivated);
  if (labels_.count(control)) {
    qWarning("ToolTipFacade::addToolTipForWidget: Warning for control exist tooltip");
    delete label;
    return;
  }
  labels_[control] = label;
  reasons_[label] = 0;
  RToolTip::setToolTip(control, label, QRect());
}

void ToolTipFacade::removeToolTipForWidget(QWidget* control) {
  auto it = labels_.find(control);
  if (it == labels_.end()) return;
  QLabel* label = it->second;
  reasons_.erase(label);
  labels_.erase(it);
  label->disconnect();
  delete label;
}

void ToolTipFacade::setReasonToolTip(QWidget* control, int reason, const QString& text) {
  QString t = reasonText(reason);
  if (t.isEmpty()) t = text;
  auto it = labels_.find(control);
  if (it == labels_.end()) return;
  it->second->setText(t.isEmpty() ? QString() : QStringLiteral("&nbsp;%1&nbsp;").arg(t));
  reasons_[it->second] = reason;
  RToolTip::refresh();
}

int ToolTipFacade::showTimeout(QWidget* control) {
  auto it = labels_.find(control);
  return it != labels_.end() && reasons_[it->second] == 11 ? 1200 : 0;
}

bool ToolTipFacade::mayShow(QWidget* control) {
  auto it = labels_.find(control);
  return it == labels_.end() || !it->second->text().isEmpty();
}

QLabel* ToolTipFacade::label(QWidget* control) const {
  auto it = labels_.find(control);
  return it == labels_.end() ? nullptr : it->second;
}

void addToolTip(QWidget* control, ILinkHandler* handler) {
  if (ToolTipFacade* f = frameContext() ? frameContext()->toolTipFacade() : nullptr)
    f->addToolTipForWidget(control, handler);
}

void removeToolTip(QWidget* control) {
  if (ToolTipFacade* f = frameContext() ? frameContext()->toolTipFacade() : nullptr)
    f->removeToolTipForWidget(control);
}

void setWidgetAvailability(QWidget* control, int reason, const QString& text, bool keepEnabled) {
  if (!keepEnabled) control->setEnabled(reason == 0 || reason == 11);
  if (ToolTipFacade* f = frameContext() ? frameContext()->toolTipFacade() : nullptr)
    f->setReasonToolTip(control, reason, text);
}

}  // namespace gui
