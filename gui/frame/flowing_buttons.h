// Check boxes, radio buttons and push buttons whose caption flows onto
// more lines when their layout gives them less width than its lines need (a
// longer translation), as a word-wrapping label does. Lines that fit are
// drawn as written, so the English captions keep their own line breaks. A
// push button takes two lines at most: it narrows no further.
#pragma once
#include <QCheckBox>
#include <QFontMetrics>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QString>
#include <QStyleOptionButton>
#include <algorithm>
#include <type_traits>

namespace gui {

// Each line of "text" that is wider than "width" broken between words.
QString flowCaption(const QString& text, const QFontMetrics& fm, int width);

// The least width at which a one-line "text" flows onto two lines; a
// caption of more lines keeps them as written.
int twoLineWidth(const QString& text, const QFontMetrics& fm);

// The caption as it is drawn.
class FlowingCaption {
 public:
  virtual QString shownText() const = 0;
  virtual ~FlowingCaption() = default;
};

template <class Button>
class Flowing : public Button, public FlowingCaption {
 public:
  explicit Flowing(QWidget* parent = nullptr) : Button(parent) {
    QSizePolicy p = Button::sizePolicy();
    // Narrower than its caption's lines when the layout has no more room,
    // taller when it flows onto more lines.
    p.setHorizontalPolicy(QSizePolicy::Preferred);
    p.setVerticalPolicy(QSizePolicy::Minimum);
    p.setHeightForWidth(true);
    Button::setSizePolicy(p);
  }

  QString shownText() const override { return flowed(Button::width()); }
  bool hasHeightForWidth() const override { return true; }
  // The caption's lines at that width, and the indicator.
  int heightForWidth(int w) const override {
    QStyleOptionButton o;
    Button::initStyleOption(&o);
    const QSize text = Button::fontMetrics().size(Qt::TextShowMnemonic, flowed(w));
    if constexpr (kPush) {
      // As the button measures its one line, with the lines it flows to.
      o.rect.setSize(QSize(w, text.height()));
      return Button::style()
          ->sizeFromContents(QStyle::CT_PushButton, &o, QSize(textWidth(w), text.height()), this)
          .height();
    }
    return std::max(text.height(), Button::style()->pixelMetric(kIndicatorHeight, &o, this));
  }
  QSize minimumSizeHint() const override {
    QStyleOptionButton o;
    Button::initStyleOption(&o);
    int narrowest = 0;
    if constexpr (kPush) {
      narrowest = twoLineWidth(o.text, Button::fontMetrics());
    } else {
      for (const QString& w : o.text.split(QRegularExpression(QStringLiteral("\\s+"))))
        narrowest =
            std::max(narrowest, Button::fontMetrics().horizontalAdvance(QString(w).remove('&')));
    }
    const int w = Button::sizeHint().width() - textWidth(Button::sizeHint().width()) + narrowest;
    return QSize(w, heightForWidth(w));
  }

 protected:
  void initStyleOption(QStyleOptionButton* option) const override {
    Button::initStyleOption(option);
    option->text = flowCaption(option->text, Button::fontMetrics(), textWidth(Button::width()));
  }

 private:
  static constexpr bool kCheck = std::is_base_of_v<QCheckBox, Button>;
  static constexpr bool kPush = std::is_base_of_v<QPushButton, Button>;
  static constexpr QStyle::SubElement kContents = kPush    ? QStyle::SE_PushButtonContents
                                                  : kCheck ? QStyle::SE_CheckBoxContents
                                                           : QStyle::SE_RadioButtonContents;
  static constexpr QStyle::PixelMetric kIndicatorHeight =
      kCheck ? QStyle::PM_IndicatorHeight : QStyle::PM_ExclusiveIndicatorHeight;

  int textWidth(int w) const {
    QStyleOptionButton o;
    Button::initStyleOption(&o);
    o.rect = QRect(0, 0, w, Button::height());
    return Button::style()->subElementRect(kContents, &o, this).width();
  }
  QString flowed(int w) const {
    QStyleOptionButton o;
    Button::initStyleOption(&o);
    return flowCaption(o.text, Button::fontMetrics(), textWidth(w));
  }
};

using FlowingCheckBox = Flowing<QCheckBox>;
using FlowingRadioButton = Flowing<QRadioButton>;
using FlowingPushButton = Flowing<QPushButton>;

}  // namespace gui
