// Native paths shown as drive paths, the signer and product name of a
// program file, and the addresses of the maker's web pages.
#pragma once
#include <QByteArray>
#include <QString>
#include <deque>
#include <string>

namespace gui {

// A file's version resource (the VS_VERSIONINFO block of a PE file's
// resources); invalid when the file has none or it has no translation
// table.
class FileVersionInfo {
 public:
  explicit FileVersionInfo(const QString& path);
  bool isValid() const { return valid_; }
  int translationCount() const { return static_cast<int>(translations_.size()); }
  // "\StringFileInfo\<language><code page>\<key>" of the first translation.
  QString value(const QString& key) const;

 private:
  QString path_;
  QByteArray data_;
  bool valid_ = false;
  std::deque<std::pair<uint16_t, uint16_t>> translations_;
};

// The version resource of a PE file (GetFileVersionInfoW's block); empty
// when the file is none or has none.
QByteArray readVersionResource(const QByteArray& file);
// VerQueryValueW over a block: the value's bytes of a path such as
// "\VarFileInfo\Translation"; false when missing.
bool queryVersionValue(const QByteArray& block, const QString& subBlock, QByteArray* value,
                       bool* isText);

class DevicePathResolver {
 public:
  struct Entry {
    QString dosName;
    QString target;
    bool operator==(const Entry&) const = default;
  };

  static DevicePathResolver* instance();
  static void release();

  QString toDosPath(const QString& nativePath);
  void rebuild();
  // The signer of the program at a DOS path (the machine's trust list);
  // empty when unsigned or unreadable.
  QString signerName(const QString& dosPath);
  QString productName(const QString& dosPath);

  const std::deque<Entry>& deviceTable() const { return table_; }
  const std::deque<Entry>& recentEntries() const { return recent_; }

 private:
  DevicePathResolver() = default;
  void addDosName(const QString& name);
  const Entry* find(const std::deque<Entry>& in, const QString& path) const;

  std::deque<Entry> table_;
  std::deque<Entry> recent_;
};

// webLink (win_helpers.h): the product web site's redirect page of a link
// id, with the client id, the interface language and the product's source;
// query values are percent-encoded, and so is the address after "ipinfo/".
// The administration console's view page of an id; empty for an empty id.
QString adminViewLink(const QString& id);

// The real system volume past the virtualization.
std::u16string realSystemDeviceName();
// The path begins with the real system device name, followed by "\" or
// its end (any letter case).
bool isRealSystemPath(const std::u16string& path);
// The device name at the path's start shown as "[Real system partition]".
QString toDisplayPath(const QString& path);

}  // namespace gui
