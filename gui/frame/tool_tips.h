// Tool tips that say why a control is disabled and that can hold links:
// one application-wide tip window showing a registered content widget for
// a registered control, and the facade that fills a rich-text label per
// control from a reason code.
#pragma once
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <map>

#include "gui/frame/interfaces.h"

class QVBoxLayout;

namespace gui {

class ITimeoutShowEngine {
 public:
  virtual int showTimeout(QWidget* control) = 0;
  virtual bool mayShow(QWidget* control) = 0;
  virtual ~ITimeoutShowEngine() = default;
};

class RToolTipPrivate : public QWidget {
  Q_OBJECT
 public:
  RToolTipPrivate();
  ~RToolTipPrivate() override;

  struct Entry {
    QPointer<QWidget> content;
    QRect area;
  };
  // A destroyed control's entry goes with it.
  QHash<QWidget*, Entry> entries;
  QVBoxLayout* layout = nullptr;
  QTimer hideTimer, showTimer;
  QObject* shownControl = nullptr;
  QRect shownArea;
  int hideDelay = 0;
  ITimeoutShowEngine* engine = nullptr;
  QPoint pendingPos;
  QObject* pendingControl = nullptr;
  QRect pendingArea;

  void showPending();
  // Where the tip goes for a cursor position inside an area.
  static QPoint placement(QPoint cursor, QSize size, QRect area);

 public slots:
  void hideTooltip();
  void handleEventTooltip();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
};

// Static functions over the one tip window.
class RToolTip {
 public:
  static void setToolTip(QWidget* control, QWidget* content, const QRect& area);
  static void hideText();
  static void refresh();
  static void setShowEngine(ITimeoutShowEngine* engine);
  // The tip window, null until first used.
  static RToolTipPrivate* window();
  static bool isVisible();
  static QWidget* shownControl();
};

class BridgeLinkHandler : public QObject {
  Q_OBJECT
 public:
  BridgeLinkHandler(QObject* parent, ILinkHandler* handler) : QObject(parent), handler_(handler) {}
 public slots:
  void handleLinkActivated(const QString& arLinkName);

 private:
  ILinkHandler* handler_;
};

class ToolTipFacade : public ITimeoutShowEngine {
 public:
  ToolTipFacade();
  ~ToolTipFacade() override;
  void addToolTipForWidget(QWidget* control, ILinkHandler* handler);
  void removeToolTipForWidget(QWidget* control);
  void setReasonToolTip(QWidget* control, int reason, const QString& text);
  int showTimeout(QWidget* control) override;
  bool mayShow(QWidget* control) override;
  // The label of a control's tip, or null.
  QLabel* label(QWidget* control) const;

  static QString reasonText(int reason);

 private:
  std::map<QWidget*, QLabel*> labels_;
  std::map<QLabel*, int> reasons_;
};

void addToolTip(QWidget* control, ILinkHandler* handler);
void removeToolTip(QWidget* control);
void setWidgetAvailability(QWidget* control, int reason, const QString& text, bool keepEnabled);

}  // namespace gui
