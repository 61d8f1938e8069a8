// List files of the file list editor ("*.lst": UTF-8 lines, CR LF, an
// optional "-" for a disabled entry, then the path), the read-only lists
// of the previous major version ("*.txt", the system's 8-bit code page),
// and the matcher of temporary file names.
#pragma once
#include <QRegularExpression>
#include <QString>
#include <vector>

#include "gui/frame/settings.h"  // FileListEntry

namespace gui {

class IFileMatcher {
 public:
  virtual void addPattern(const QString& pattern) = 0;
  virtual bool matches(const QString& name) = 0;
  virtual ~IFileMatcher() = default;
};

// Wildcard patterns ("*" any run, "?" one character, letters without
// regard to case), each matching the whole name, tried in the order added.
class FileMatcher : public IFileMatcher {
 public:
  void addPattern(const QString& pattern) override;
  bool matches(const QString& name) override;

 private:
  std::vector<QRegularExpression> patterns_;
};

// The process-wide matcher, created empty on first use.
FileMatcher* fileMatcher();
void releaseFileMatcher();

// The ten patterns of temporary files, in the editor's order.
const std::vector<QString>& temporaryFilePatterns();

// Writes the entries in place of the file (a DOS or host path), whole or
// not at all; false when that failed.
bool writeListFile(const QString& path, const std::vector<FileListEntry>& entries);
// Reads a list file (or an old list); false when it cannot be opened.
// *refused tells whether a line did not match the format.
bool readListFile(const QString& path, bool oldList, std::vector<FileListEntry>* entries,
                  bool* refused);

}  // namespace gui
