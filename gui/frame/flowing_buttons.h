// Check boxes and radio buttons whose caption flows onto more lines when
// their layout gives them less width than its lines need (a longer
// translation), as a word-wrapping label does. Lines that fit are drawn as
// written, so the English captions keep their own line breaks.
#pragma once
#include <QCheckBox>
#include <QFontMetrics>
#include <QRadioButton>
#include <QRegularExpression>
#include <QString>
#include <QStyleOptionButton>
#include <algorithm>
#include <type_traits>

namespace gui {

// Each line of "text" that is wider than "width" broken between words.
QString flowCaption(const QString& text, const QFontMetrics& fm, int width);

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
    // Taller when it flows onto more lines.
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
    const int text = Button::fontMetrics().size(Qt::TextShowMnemonic, flowed(w)).height();
    return std::max(text, Button::style()->pixelMetric(kIndicatorHeight, &o, this));
  }
  QSize minimumSizeHint() const override {
    QStyleOptionButton o;
    Button::initStyleOption(&o);
    int word = 0;
    for (const QString& w : o.text.split(QRegularExpression(QStringLiteral("\\s+"))))
      word = std::max(word, Button::fontMetrics().horizontalAdvance(QString(w).remove('&')));
    const int w = Button::sizeHint().width() - textWidth(Button::sizeHint().width()) + word;
    return QSize(w, heightForWidth(w));
  }

 protected:
  void initStyleOption(QStyleOptionButton* option) const override {
    Button::initStyleOption(option);
    option->text = flowCaption(option->text, Button::fontMetrics(), textWidth(Button::width()));
  }

 private:
  static constexpr bool kCheck = std::is_base_of_v<QCheckBox, Button>;
  static constexpr QStyle::SubElement kContents =
      kCheck ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents;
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

}  // namespace gui
