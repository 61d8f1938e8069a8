#include "gui/frame/flowing_buttons.h"

#include <QStringList>

namespace gui {

QString flowCaption(const QString& text, const QFontMetrics& fm, int width) {
  auto advance = [&](const QString& s) { return fm.horizontalAdvance(QString(s).remove('&')); };
  QStringList out;
  for (const QString& line : text.split('\n')) {
    if (advance(line) <= width) {
      out << line;
      continue;
    }
    QString current;
    for (const QString& word : line.split(' ', Qt::SkipEmptyParts)) {
      const QString longer = current.isEmpty() ? word : current + ' ' + word;
      if (current.isEmpty() || advance(longer) <= width) {
        current = longer;
      } else {
        out << current;
        current = word;
      }
    }
    out << current;
  }
  return out.join('\n');
}

}  // namespace gui
