#include "gui/pages/protection/list_files.h"

#include <QStringDecoder>

#include "gui/frame/files.h"

namespace gui {

void FileMatcher::addPattern(const QString& pattern) {
  QString re;
  for (QChar c : pattern) {
    if (c == QLatin1Char('*'))
      re += QStringLiteral(".*");
    else if (c == QLatin1Char('?'))
      re += QLatin1Char('.');
    else
      re += QRegularExpression::escape(QString(c));
  }
  patterns_.emplace_back(
      QRegularExpression::anchoredPattern(re),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
}

bool FileMatcher::matches(const QString& name) {
  for (const QRegularExpression& p : patterns_)
    if (p.match(name).hasMatch()) return true;
  return false;
}

namespace {
FileMatcher* g_matcher = nullptr;
}

FileMatcher* fileMatcher() {
  if (!g_matcher) g_matcher = new FileMatcher();
  return g_matcher;
}

void releaseFileMatcher() {
  delete g_matcher;
  g_matcher = nullptr;
}

const std::vector<QString>& temporaryFilePatterns() {
  static const std::vector<QString> kPatterns = {"*.swp", "*.$$$",  "*.~*",  "*.__", "*.^",
                                                 "*.tmp", "*.temp", "*.---", "~*.*", "*.??~"};
  return kPatterns;
}

bool writeListFile(const QString& path, const std::vector<FileListEntry>& entries) {
  QByteArray data;
  for (const FileListEntry& e : entries) {
    QString line =
        (e.enabled ? QString() : QStringLiteral("-")) + QString::fromStdU16String(e.path);
    // The line with its terminator holds at most 1023 characters; longer
    // paths are cut as the fixed line buffer cut them.
    if (line.size() > 1022) line.truncate(1022);
    data += line.toUtf8() + "\r\n";
  }
  return writeWholeFile(path, data) == 0;
}

bool readListFile(const QString& path, bool oldList, std::vector<FileListEntry>* entries,
                  bool* refused) {
  entries->clear();
  *refused = false;
  QByteArray bytes;
  if (readWholeFile(path, &bytes) != 0) return false;
  QString text;
  if (oldList)
    text = QStringDecoder(QStringDecoder::System).decode(bytes);
  else
    text = QString::fromUtf8(bytes);
  QRegularExpression format(oldList ? QStringLiteral("^[-]?[A-Z]:\\\\[^/:\\*\\?<>\\|]+")
                                    : QStringLiteral("^[-]?[A-Z]:\\\\[^/:\\*\\?<>\\|]?"),
                            QRegularExpression::CaseInsensitiveOption);
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    if (!format.match(line).hasMatch()) {
      *refused = true;
      continue;
    }
    FileListEntry e;
    e.enabled = !line.startsWith(QLatin1Char('-'));
    e.path = (e.enabled ? line : line.mid(1)).toStdU16String();
    e.type = 0;
    entries->push_back(e);
  }
  return true;
}

}  // namespace gui
