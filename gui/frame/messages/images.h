// Pictures embedded in a notice's HTML as data URIs become files of a
// small Qt binary resource bundle built in memory per message
// (":/message42/image1.png"), since the rich-text widgets load pictures
// by resource path only.
#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <cstdint>
#include <memory>

namespace gui {

// A registered bundle. Registered on creation and unregistered before its
// bytes are freed, when the last record that holds it lets go.
class MessageImageResource {
 public:
  // Null when Qt refuses the bundle.
  static std::shared_ptr<MessageImageResource> create(QByteArray bundle);
  ~MessageImageResource();
  MessageImageResource(const MessageImageResource&) = delete;
  MessageImageResource& operator=(const MessageImageResource&) = delete;
  const QByteArray& bytes() const { return bytes_; }

 private:
  explicit MessageImageResource(QByteArray bundle) : bytes_(std::move(bundle)) {}
  const QByteArray bytes_;  // never detached while registered
};

bool hasEmbeddedImages(const QString& text);
// Rewrites `html` in place, each picture replaced by its resource path
// (or cut when it decodes to nothing); true with `bundle` set when at
// least one picture went into the bundle.
bool embedMessageImages(QString& html, int64_t id, QByteArray* bundle);
// Unregisters and frees a record's bundle (the record's own reference).
void releaseMessageResource(std::shared_ptr<MessageImageResource>& resource);

// Qt's string hash, by which resource lookups search a directory's
// children.
uint32_t resourceNameHash(const QString& name);

// Writes a Qt binary resource (format version 1, uncompressed files).
class ResourceImageBundle {
 public:
  ResourceImageBundle() = default;
  ~ResourceImageBundle();
  ResourceImageBundle(const ResourceImageBundle&) = delete;
  ResourceImageBundle& operator=(const ResourceImageBundle&) = delete;

  void setPrefix(const QString& prefix);
  // Adds data as the next "<prefix>imageN.png"; path becomes its resource
  // path (":/...") . False for empty data, path untouched.
  bool addImage(const QByteArray& data, QString& path);
  bool output(QByteArray& result);

 private:
  struct Entry {
    QString name;
    QByteArray data;
    Entry* parent = nullptr;
    uint16_t flags = 0;  // 2 a directory
    QMultiHash<QString, Entry*> children;
    int nameOffset = 0, dataOffset = 0, childOffset = 0;
    ~Entry() { qDeleteAll(children); }
  };

  bool addFile(const QString& alias, const Entry& file);
  void writeNumber2(uint16_t n);
  void writeNumber4(uint32_t n);
  void patchNumber4(int at, uint32_t n);

  QByteArray out_;
  Entry* root_ = nullptr;
  QString prefix_ = QStringLiteral("/");
  int counter_ = 0;
  int tree_offset_ = 0, names_offset_ = 0, data_offset_ = 0;
};

}  // namespace gui
