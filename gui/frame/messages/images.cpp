#include "gui/frame/messages/images.h"

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>
#include <QResource>
#include <QStack>
#include <algorithm>

namespace gui {
namespace {

const QRegularExpression& PicturePattern() {
  static const QRegularExpression pattern(QStringLiteral(
      "data:(?:\\s+)?image(?:\\s+)?/"
      "(?:\\s+)?(png|jpg|gif)(?:\\s+)?;(?:\\s+)?base64(?:\\s+)?,(?:\\s+)?([^\")]+)"));
  return pattern;
}

// JPEG and GIF pictures are stored as PNG, which keeps the ".png" names
// true; a picture that does not load gives nothing.
QByteArray ToPng(const QByteArray& bytes, const char* format) {
  QImage image;
  if (!image.loadFromData(bytes, format)) return QByteArray();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return QByteArray();
  return png;
}

}  // namespace

uint32_t resourceNameHash(const QString& name) {
  uint32_t h = 0;
  for (QChar c : name) {
    h = (h << 4) + c.unicode();
    h ^= (h & 0xf0000000u) >> 23;
    h &= 0x0fffffffu;
  }
  return h;
}

std::shared_ptr<MessageImageResource> MessageImageResource::create(QByteArray bundle) {
  std::shared_ptr<MessageImageResource> r(new MessageImageResource(std::move(bundle)));
  if (!QResource::registerResource(reinterpret_cast<const uchar*>(r->bytes_.constData()),
                                   QString())) {
    // Nothing registered; the destructor's unregistering finds nothing.
    return nullptr;
  }
  return r;
}

MessageImageResource::~MessageImageResource() {
  QResource::unregisterResource(reinterpret_cast<const uchar*>(bytes_.constData()), QString());
}

bool hasEmbeddedImages(const QString& text) { return PicturePattern().match(text).hasMatch(); }

bool embedMessageImages(QString& html, int64_t id, QByteArray* bundle) {
  ResourceImageBundle builder;
  builder.setPrefix(QStringLiteral("message%1").arg(id));
  for (QRegularExpressionMatch m = PicturePattern().match(html); m.hasMatch();
       m = PicturePattern().match(html)) {
    const QString type = m.captured(1).toUpper();
    QByteArray bytes = QByteArray::fromBase64(m.captured(2).toLatin1());
    if (type == u"JPG")
      bytes = ToPng(bytes, "JPEG");
    else if (type == u"GIF")
      bytes = ToPng(bytes, "GIF");
    QString path;
    builder.addImage(bytes, path);
    html.replace(m.capturedStart(0), m.capturedLength(0), path);
  }
  QByteArray out;
  if (!builder.output(out)) {
    if (bundle) bundle->clear();
    return false;
  }
  if (bundle) *bundle = out;
  return true;
}

void releaseMessageResource(std::shared_ptr<MessageImageResource>& resource) { resource.reset(); }

ResourceImageBundle::~ResourceImageBundle() { delete root_; }

void ResourceImageBundle::setPrefix(const QString& prefix) {
  prefix_ = prefix;
  if (!prefix_.startsWith(u'/')) prefix_.prepend(u'/');
  if (!prefix_.endsWith(u'/')) prefix_.append(u'/');
}

bool ResourceImageBundle::addImage(const QByteArray& data, QString& path) {
  if (data.isEmpty()) return false;
  ++counter_;
  path = QStringLiteral("%1image%2.png").arg(prefix_).arg(counter_);
  Entry file;
  file.name = path.section(u'/', -1);
  file.data = data;
  const bool added = addFile(path, file);
  path.prepend(u':');
  return added;
}

bool ResourceImageBundle::addFile(const QString& alias, const Entry& file) {
  if (!root_) {
    root_ = new Entry;
    root_->flags = 2;
  }
  Entry* parent = root_;
  const QStringList parts = alias.split(u'/');
  for (int i = 1; i < parts.size() - 1; ++i) {
    const QString& part = parts[i];
    if (part.isEmpty()) continue;
    auto it = parent->children.constFind(part);
    if (it != parent->children.constEnd()) {
      parent = it.value();
      continue;
    }
    Entry* dir = new Entry;
    dir->name = part;
    dir->flags = 2;
    dir->parent = parent;
    parent->children.insert(part, dir);
    parent = dir;
  }
  Entry* copy = new Entry;
  copy->name = parts.last();
  copy->data = file.data;
  copy->parent = parent;
  parent->children.insert(copy->name, copy);
  return true;
}

void ResourceImageBundle::writeNumber2(uint16_t n) {
  out_.append(char(n >> 8));
  out_.append(char(n));
}

void ResourceImageBundle::writeNumber4(uint32_t n) {
  out_.append(char(n >> 24));
  out_.append(char(n >> 16));
  out_.append(char(n >> 8));
  out_.append(char(n));
}

void ResourceImageBundle::patchNumber4(int at, uint32_t n) {
  out_[at] = char(n >> 24);
  out_[at + 1] = char(n >> 16);
  out_[at + 2] = char(n >> 8);
  out_[at + 3] = char(n);
}

bool ResourceImageBundle::output(QByteArray& result) {
  out_.clear();
  result.clear();
  // Header: "qres", version, then tree, data and names offsets (patched).
  out_.append("qres", 4);
  writeNumber4(1);
  writeNumber4(0);
  writeNumber4(0);
  writeNumber4(0);
  if (!root_) return false;

  auto sortedChildren = [](const Entry* dir) {
    QList<Entry*> children = dir->children.values();
    std::sort(children.begin(), children.end(), [](const Entry* a, const Entry* b) {
      return resourceNameHash(a->name) < resourceNameHash(b->name);
    });
    return children;
  };

  // Data: each file's length and bytes.
  data_offset_ = static_cast<int>(out_.size());
  QStack<Entry*> pending;
  pending.push(root_);
  while (!pending.isEmpty()) {
    Entry* dir = pending.pop();
    for (Entry* child : sortedChildren(dir)) {
      if (child->flags & 2) {
        pending.push(child);
        continue;
      }
      child->dataOffset = static_cast<int>(out_.size()) - data_offset_;
      writeNumber4(static_cast<uint32_t>(child->data.size()));
      out_.append(child->data);
    }
  }

  // Names: each distinct name once, as length, hash and UTF-16 units.
  names_offset_ = static_cast<int>(out_.size());
  QHash<QString, int> names;
  pending.push(root_);
  while (!pending.isEmpty()) {
    Entry* dir = pending.pop();
    for (Entry* child : sortedChildren(dir)) {
      if (child->flags & 2) pending.push(child);
      auto known = names.constFind(child->name);
      if (known != names.constEnd()) {
        child->nameOffset = known.value();
        continue;
      }
      child->nameOffset = static_cast<int>(out_.size()) - names_offset_;
      names.insert(child->name, child->nameOffset);
      writeNumber2(static_cast<uint16_t>(child->name.size()));
      writeNumber4(resourceNameHash(child->name));
      for (QChar c : child->name) writeNumber2(c.unicode());
    }
  }

  // Tree: the root is entry 0; every directory's children follow one
  // another, sorted by name hash for the lookup's binary search.
  pending.push(root_);
  int offset = 1;
  while (!pending.isEmpty()) {
    Entry* dir = pending.pop();
    dir->childOffset = offset;
    for (Entry* child : sortedChildren(dir)) {
      ++offset;
      if (child->flags & 2) pending.push(child);
    }
  }
  tree_offset_ = static_cast<int>(out_.size());
  auto writeEntry = [this](const Entry* e) {
    writeNumber4(static_cast<uint32_t>(e->nameOffset));
    writeNumber2(e->flags);
    if (e->flags & 2) {
      writeNumber4(static_cast<uint32_t>(e->children.size()));
      writeNumber4(static_cast<uint32_t>(e->childOffset));
    } else {
      writeNumber2(0);  // any country
      writeNumber2(1);  // the neutral locale
      writeNumber4(static_cast<uint32_t>(e->dataOffset));
    }
  };
  writeEntry(root_);
  pending.push(root_);
  while (!pending.isEmpty()) {
    Entry* dir = pending.pop();
    for (Entry* child : sortedChildren(dir)) {
      writeEntry(child);
      if (child->flags & 2) pending.push(child);
    }
  }

  patchNumber4(8, static_cast<uint32_t>(tree_offset_));
  patchNumber4(12, static_cast<uint32_t>(data_offset_));
  patchNumber4(16, static_cast<uint32_t>(names_offset_));
  result = out_;
  return true;
}

}  // namespace gui
