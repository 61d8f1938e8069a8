#include "gui/tests/layout_check.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTextStream>
#include <QToolButton>

#include "gui/frame/flowing_buttons.h"

namespace vyk::gui_test {
namespace {

QString NameOf(QWidget* w, QWidget* top) {
  QStringList parts;
  for (QWidget* p = w; p; p = p->parentWidget()) {
    QString n = p->objectName();
    parts.prepend(n.isEmpty() ? QString::fromLatin1(p->metaObject()->className()) : n);
    if (p == top) break;
  }
  return parts.join('/');
}

bool Shown(QWidget* w) { return w->isVisible() && w->width() > 0 && w->height() > 0; }

// Qt's own pieces of compound widgets (scroll bars of a view, a spin box's
// line edit) are laid out by their owner.
bool Internal(QWidget* w) { return w->objectName().startsWith(QLatin1String("qt_")); }

QString Mnemonicless(QString t) {
  t.replace(QLatin1String("&&"), QLatin1String("\x01"));
  t.remove('&');
  t.replace(QChar(1), QChar('&'));
  return t;
}

// The size the text needs at the widget's font, or the height it needs at
// the given width for text that wraps.
void CheckLabel(QLabel* l, const QString& name, QStringList* out) {
  const QString text = l->text();
  if (text.isEmpty() || text == QLatin1String("&nbsp;")) return;
  QRect cr = l->contentsRect();
  const int m = l->margin();
  cr.adjust(m, m, -m, -m);
  const bool rich = l->textFormat() == Qt::RichText ||
                    (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
  int needW = 0, needH = 0;
  if (rich) {
    // The label's own layout of its rich text (a text document).
    if (l->wordWrap()) {
      needH = l->heightForWidth(l->width()) - 2 * m - (l->height() - l->contentsRect().height());
      needW = 0;
    } else {
      QSize s = l->minimumSizeHint();
      needW = s.width() - (l->width() - cr.width());
      needH = s.height() - (l->height() - cr.height());
    }
  } else {
    QFontMetrics fm(l->font());
    if (l->wordWrap()) {
      QRect r = fm.boundingRect(QRect(0, 0, cr.width(), 100000),
                                Qt::TextWordWrap | int(l->alignment()), text);
      needW = r.width();
      needH = r.height();
    } else {
      QRect r = fm.boundingRect(QRect(0, 0, 100000, 100000),
                                int(l->alignment() & ~Qt::AlignJustify), text);
      needW = fm.horizontalAdvance(text.section('\n', 0, 0));
      for (const QString& line : text.split('\n'))
        needW = std::max(needW, fm.horizontalAdvance(line));
      needH = r.height();
    }
  }
  if (needW > cr.width() + 1 || needH > cr.height() + 1)
    *out << QStringLiteral("%1: text needs %2x%3, has %4x%5: \"%6\"")
                .arg(name)
                .arg(needW)
                .arg(needH)
                .arg(cr.width())
                .arg(cr.height())
                .arg(text.left(80));
}

void CheckButton(QAbstractButton* b, const QString& name, QStringList* out) {
  auto* flowing = dynamic_cast<gui::FlowingCaption*>(b);
  const QString text = Mnemonicless(flowing ? flowing->shownText() : b->text());
  if (text.isEmpty()) return;
  QStyleOptionButton opt;
  opt.initFrom(b);
  opt.text = b->text();
  opt.icon = b->icon();
  opt.iconSize = b->iconSize();
  QStyle::SubElement part = QStyle::SE_PushButtonContents;
  if (qobject_cast<QCheckBox*>(b))
    part = QStyle::SE_CheckBoxContents;
  else if (qobject_cast<QRadioButton*>(b))
    part = QStyle::SE_RadioButtonContents;
  else if (!qobject_cast<QPushButton*>(b))
    return;  // tool buttons draw their own way
  QRect cr = b->style()->subElementRect(part, &opt, b);
  QFontMetrics fm(b->font());
  int need = 0;
  const QStringList lines = text.split('\n');
  for (const QString& line : lines) need = std::max(need, fm.horizontalAdvance(line));
  if (!b->icon().isNull()) need += b->iconSize().width() + 4;
  const int needH = fm.height() + fm.lineSpacing() * (int(lines.size()) - 1);
  if (need > cr.width() + 1 || needH > cr.height() + 1)
    *out << QStringLiteral("%1: caption needs %2x%3, has %4x%5: \"%6\"")
                .arg(name)
                .arg(need)
                .arg(needH)
                .arg(cr.width())
                .arg(cr.height())
                .arg(text);
}

// A closed combo box shows its current item whole, in its edit field.
void CheckComboBox(QComboBox* c, const QString& name, QStringList* out) {
  const QString text = c->currentText();
  if (text.isEmpty() || c->isEditable()) return;
  QStyleOptionComboBox opt;
  opt.initFrom(c);
  opt.currentText = text;
  opt.currentIcon = c->itemIcon(c->currentIndex());
  opt.iconSize = c->iconSize();
  const QRect field =
      c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
  int need = QFontMetrics(c->font()).horizontalAdvance(text);
  if (!opt.currentIcon.isNull()) need += c->iconSize().width() + 4;
  if (need > field.width() + 1)
    *out << QStringLiteral("%1: item needs %2, has %3: \"%4\"")
                .arg(name)
                .arg(need)
                .arg(field.width())
                .arg(text);
}

void CheckGroupBox(QGroupBox* g, const QString& name, QStringList* out) {
  if (g->title().isEmpty()) return;
  QFontMetrics fm(g->font());
  int need = fm.horizontalAdvance(Mnemonicless(g->title())) + (g->isCheckable() ? 20 : 8);
  if (need > g->width())
    *out << QStringLiteral("%1: title needs %2, has %3").arg(name).arg(need).arg(g->width());
}

void CheckTabs(QTabBar* t, const QString& name, QStringList* out) {
  QFontMetrics fm(t->font());
  for (int i = 0; i < t->count(); ++i) {
    if (!t->isTabVisible(i)) continue;
    int need = fm.horizontalAdvance(Mnemonicless(t->tabText(i)));
    if (!t->tabIcon(i).isNull()) need += t->iconSize().width() + 4;
    if (need > t->tabRect(i).width())
      *out << QStringLiteral("%1: tab %2 needs %3, has %4")
                  .arg(name)
                  .arg(i)
                  .arg(need)
                  .arg(t->tabRect(i).width());
  }
}

bool Readable(QWidget* w);

// Where a label's text is drawn in it (its alignment within the contents),
// or the widget's whole rectangle.
QRect InkRect(QWidget* w) {
  auto* l = qobject_cast<QLabel*>(w);
  if (!l) return w->rect();
  if (l->wordWrap()) {
    // The lines the text wraps to, where its alignment puts them.
    const QString plain = Qt::mightBeRichText(l->text())
                              ? QTextDocumentFragment::fromHtml(l->text()).toPlainText()
                              : l->text();
    return QFontMetrics(l->font()).boundingRect(l->contentsRect(),
                                                Qt::TextWordWrap | int(l->alignment()), plain);
  }
  QSize need = l->minimumSizeHint().boundedTo(l->size());
  return QStyle::alignedRect(l->layoutDirection(), l->alignment(), need, l->contentsRect());
}

void CheckChildren(QWidget* parent, QWidget* top, QStringList* out) {
  auto* area = qobject_cast<QAbstractScrollArea*>(parent);
  std::vector<QWidget*> kids;
  for (QObject* o : parent->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    // A scroll area's viewport is Qt's, what it shows is not.
    if (!w || w->isWindow() || !Shown(w) || (Internal(w) && !(area && w == area->viewport())))
      continue;
    kids.push_back(w);
  }
  auto* viewOf =
      parent->parentWidget() ? qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
  const bool scrolled = viewOf && viewOf->viewport() == parent;
  for (QWidget* w : kids) {
    // Content wider than its view with no horizontal bar to reach the rest.
    if (scrolled && !viewOf->horizontalScrollBar()->isVisible() &&
        w->x() + w->width() > parent->width())
      *out << QStringLiteral("%1: is cut by its view (%2 wide at %3 in %4)")
                  .arg(NameOf(w, top))
                  .arg(w->width())
                  .arg(w->x())
                  .arg(parent->width());
    // A widget partly outside its parent is cut by it (a scroll area's
    // content may be larger than its viewport).
    if (!scrolled && !area && !parent->rect().contains(w->geometry()))
      *out << QStringLiteral("%1: lies outside its parent (%2,%3 %4x%5 in %6x%7)")
                  .arg(NameOf(w, top))
                  .arg(w->x())
                  .arg(w->y())
                  .arg(w->width())
                  .arg(w->height())
                  .arg(parent->width())
                  .arg(parent->height());
  }
  if (!scrolled && !area) {
    for (size_t i = 0; i < kids.size(); ++i) {
      for (size_t j = i + 1; j < kids.size(); ++j) {
        // Backgrounds and overlays cover their whole parent on purpose.
        if (kids[i]->geometry() == parent->rect() || kids[j]->geometry() == parent->rect())
          continue;
        QRect both = kids[i]->geometry() & kids[j]->geometry();
        if (both.width() <= 1 || both.height() <= 1) continue;
        // A picture laid over another widget on purpose may hide no text.
        QWidget* deco = kids[i]->property("decoration").toBool()   ? kids[i]
                        : kids[j]->property("decoration").toBool() ? kids[j]
                                                                   : nullptr;
        if (deco) {
          QWidget* under = deco == kids[i] ? kids[j] : kids[i];
          for (QWidget* t : under->findChildren<QWidget*>()) {
            if (!Shown(t) || !Readable(t)) continue;
            QRect r = InkRect(t);
            r.moveTopLeft(t->mapTo(parent, r.topLeft()));
            if ((r & deco->geometry()).isValid() && !(r & deco->geometry()).isEmpty())
              *out << QStringLiteral("%1 hides %2").arg(NameOf(deco, top), NameOf(t, top));
          }
          continue;
        }
        if (true)
          *out << QStringLiteral("%1 overlaps %2 by %3x%4")
                      .arg(NameOf(kids[i], top),
                           kids[j]->objectName().isEmpty()
                               ? QString::fromLatin1(kids[j]->metaObject()->className())
                               : kids[j]->objectName())
                      .arg(both.width())
                      .arg(both.height());
      }
    }
  }
  for (QWidget* w : kids) {
    const QString name = NameOf(w, top);
    if (auto* l = qobject_cast<QLabel*>(w))
      CheckLabel(l, name, out);
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      CheckButton(b, name, out);
    else if (auto* t = qobject_cast<QTabBar*>(w))
      CheckTabs(t, name, out);
    else if (auto* c = qobject_cast<QComboBox*>(w))
      CheckComboBox(c, name, out);
    if (auto* g = qobject_cast<QGroupBox*>(w)) CheckGroupBox(g, name, out);
    if (auto* a = qobject_cast<QAbstractScrollArea*>(w)) {
      QScrollBar* h = a->horizontalScrollBar();
      if (h && h->isVisible() && h->maximum() > h->minimum())
        *out << QStringLiteral("%1: horizontal scroll bar over %2 pixels")
                    .arg(name)
                    .arg(h->maximum() - h->minimum());
    }
    CheckChildren(w, top, out);
  }
}

// Text a user must read: shown, enabled, and not an inactive link (whose
// grey needs no contrast, like any inactive control).
bool Readable(QWidget* w) {
  if (!w->isEnabled()) return false;
  if (auto* l = qobject_cast<QLabel*>(w)) {
    QString t = l->text();
    return !t.isEmpty() && t != QLatin1String("&nbsp;") &&
           !t.contains(QLatin1String("color=\"gray\""));
  }
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return !b->text().isEmpty();
  return false;
}

QRect TextRect(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    QStyle::SubElement part = QStyle::SE_PushButtonContents;
    if (qobject_cast<QCheckBox*>(b))
      part = QStyle::SE_CheckBoxContents;
    else if (qobject_cast<QRadioButton*>(b))
      part = QStyle::SE_RadioButtonContents;
    // Inside the frame: only the caption and the face behind it.
    return b->style()->subElementRect(part, &opt, b).adjusted(2, 2, -2, -2);
  }
  return w->contentsRect();
}

void CollectText(QWidget* parent, QWidget* top, QTextStream& out) {
  for (QObject* o : parent->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->isWindow() || !Shown(w)) continue;
    if (Readable(w)) {
      QRect r = TextRect(w);
      r.moveTopLeft(w->mapTo(top, r.topLeft()));
      // Only what shows: a scrolled page's text may lie outside its view.
      for (QWidget* p = parent; p && p != top; p = p->parentWidget())
        r &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
      r &= top->rect();
      if (r.width() > 2 && r.height() > 2)
        out << r.x() << ' ' << r.y() << ' ' << r.width() << ' ' << r.height() << ' '
            << NameOf(w, top) << '\n';
    }
    CollectText(w, top, out);
  }
}

}  // namespace

void UseProgramLooks() {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette palette = QApplication::style()->standardPalette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    palette.setBrush(group, QPalette::Window, QBrush(Qt::white));
  QApplication::setPalette(palette);
  QFile qss(QStringLiteral(":/qss/mainstyle.qss"));
  if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromLatin1(qss.readAll()));
}

QStringList LayoutFaults(QWidget* window) {
  QStringList out;
  CheckChildren(window, window, &out);
  return out;
}

void SaveShot(QWidget* window, const QString& dir, const QString& name) {
  QDir().mkpath(dir);
  // What the screen shows (the main window paints its picture and shape
  // outside the widget tree), else the widget's own rendering.
  QImage img;
  if (QScreen* screen = window->screen();
      screen && QGuiApplication::platformName() == QLatin1String("xcb")) {
    window->raise();
    QCoreApplication::processEvents();
    const QRect g = window->frameGeometry().isValid() ? window->geometry() : QRect();
    img = screen->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
  }
  if (img.isNull() || img.size() != window->size()) img = window->grab().toImage();
  img = img.convertToFormat(QImage::Format_RGB888);
  img.save(dir + '/' + name + ".png");
  img.save(dir + '/' + name + ".ppm", "PPM");
  QFile f(dir + '/' + name + ".txt");
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  QTextStream out(&f);
  CollectText(window, window, out);
}

}  // namespace vyk::gui_test
