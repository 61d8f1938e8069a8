#include "gui/frame/flowing_buttons.h"

#include <QStringList>
#include <algorithm>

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

int twoLineWidth(const QString& text, const QFontMetrics& fm) {
  auto advance = [&](const QString& s) { return fm.horizontalAdvance(QString(s).remove('&')); };
  const QStringList own = text.split('\n');
  int widest = 0;
  for (const QString& line : own) widest = std::max(widest, advance(line));
  if (own.size() > 1) return widest;
  // Broken between the words where the wider half is narrowest.
  const QStringList words = text.split(' ', Qt::SkipEmptyParts);
  for (int k = 1; k < words.size(); ++k)
    widest = std::min(
        widest, std::max(advance(words.mid(0, k).join(' ')), advance(words.mid(k).join(' '))));
  return widest;
}

}  // namespace gui
