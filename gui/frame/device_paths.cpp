#include "gui/frame/device_paths.h"

#include <QCoreApplication>
#include <QStringList>
#include <QUrl>
#include <cstring>
#include <vector>

#include "gui/frame/control_state.h"
#include "gui/frame/files.h"
#include "gui/frame/globals.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "platform/win/files.h"
#include "platform/win/identity/trust.h"
#include "platform/win/paths/drives.h"

namespace gui {
namespace {

// ---- reading the version resource of a PE file ----

uint16_t U16(const QByteArray& b, qsizetype at) {
  if (at < 0 || at + 2 > b.size()) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(const QByteArray& b, qsizetype at) {
  if (at < 0 || at + 4 > b.size()) return 0;
  return static_cast<uint32_t>(U16(b, at)) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

struct Section {
  uint32_t rva, size, offset;
};

// The file offset of an RVA; -1 outside every section.
qsizetype Offset(const std::vector<Section>& sections, uint32_t rva) {
  for (const Section& s : sections)
    if (rva >= s.rva && rva - s.rva < s.size)
      return static_cast<qsizetype>(s.offset) + (rva - s.rva);
  return -1;
}

// The first entry of a resource directory that matches the id (any id when
// id is 0); its offset field, 0 for none.
uint32_t FirstEntry(const QByteArray& f, qsizetype dir, uint32_t id) {
  const int named = U16(f, dir + 12), ids = U16(f, dir + 14);
  for (int i = 0; i < named + ids && i < 4096; ++i) {
    const qsizetype e = dir + 16 + i * 8;
    if (e + 8 > f.size()) return 0;
    const uint32_t name = U32(f, e);
    if (id == 0 || (!(name & 0x80000000u) && name == id)) return U32(f, e + 4);
  }
  return 0;
}

// ---- walking a VS_VERSIONINFO block ----

struct Node {
  qsizetype start = 0, end = 0;
  QString key;
  qsizetype value = 0, valueBytes = 0;
  bool text = false;
  qsizetype children = 0;
};

qsizetype Align4(qsizetype v) { return (v + 3) & ~qsizetype(3); }

bool ReadNode(const QByteArray& b, qsizetype at, qsizetype limit, Node* n) {
  const uint16_t length = U16(b, at), valueLength = U16(b, at + 2), type = U16(b, at + 4);
  if (length < 6 || at + length > limit) return false;
  n->start = at;
  n->end = at + length;
  n->text = type == 1;
  qsizetype p = at + 6;
  n->key.clear();
  while (p + 2 <= n->end) {
    const uint16_t c = U16(b, p);
    p += 2;
    if (c == 0) break;
    n->key += QChar(c);
  }
  p = Align4(p);
  n->value = p;
  n->valueBytes = n->text ? valueLength * 2 : valueLength;
  if (n->value + n->valueBytes > n->end) n->valueBytes = std::max<qsizetype>(0, n->end - n->value);
  n->children = Align4(n->value + n->valueBytes);
  return true;
}

bool FindChild(const QByteArray& b, const Node& parent, const QString& key, Node* out) {
  for (qsizetype p = parent.children; p + 6 <= parent.end;) {
    Node n;
    if (!ReadNode(b, p, parent.end, &n)) return false;
    if (n.key.compare(key, Qt::CaseInsensitive) == 0) {
      *out = n;
      return true;
    }
    p = Align4(n.end);
  }
  return false;
}

QString HostPath(const QString& dosPath) {
  DWORD error = 0;
  return QString::fromStdString(vyk::win::host_file_path(dosPath.toStdU16String(), &error));
}

}  // namespace

QByteArray readVersionResource(const QByteArray& f) {
  if (f.size() < 0x40 || U16(f, 0) != 0x5A4D) return {};
  const qsizetype pe = U32(f, 0x3C);
  if (U32(f, pe) != 0x00004550) return {};
  const int sectionCount = U16(f, pe + 6), optionalSize = U16(f, pe + 20);
  const qsizetype optional = pe + 24;
  const uint16_t magic = U16(f, optional);
  qsizetype directories;
  if (magic == 0x10B)
    directories = optional + 96;
  else if (magic == 0x20B)
    directories = optional + 112;
  else
    return {};
  const uint32_t resourceRva = U32(f, directories + 2 * 8);
  if (resourceRva == 0) return {};
  std::vector<Section> sections;
  const qsizetype table = optional + optionalSize;
  for (int i = 0; i < sectionCount; ++i) {
    const qsizetype s = table + i * 40;
    if (s + 40 > f.size()) return {};
    const uint32_t virtualSize = U32(f, s + 8), rva = U32(f, s + 12), rawSize = U32(f, s + 16),
                   raw = U32(f, s + 20);
    sections.push_back({rva, std::max(virtualSize, rawSize), raw});
  }
  const qsizetype root = Offset(sections, resourceRva);
  if (root < 0) return {};
  // Type 16 (RT_VERSION), then the first name and the first language.
  uint32_t e = FirstEntry(f, root, 16);
  if (!(e & 0x80000000u)) return {};
  e = FirstEntry(f, root + (e & 0x7FFFFFFF), 0);
  if (!(e & 0x80000000u)) return {};
  e = FirstEntry(f, root + (e & 0x7FFFFFFF), 0);
  if (e == 0 || (e & 0x80000000u)) return {};
  const qsizetype data = root + e;
  const qsizetype at = Offset(sections, U32(f, data));
  const uint32_t size = U32(f, data + 4);
  if (at < 0 || size == 0 || at + size > f.size()) return {};
  return f.mid(at, size);
}

bool queryVersionValue(const QByteArray& block, const QString& subBlock, QByteArray* value,
                       bool* isText) {
  Node node;
  if (!ReadNode(block, 0, block.size(), &node) || node.key != QLatin1String("VS_VERSION_INFO"))
    return false;
  for (const QString& part : subBlock.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
    Node child;
    if (!FindChild(block, node, part, &child)) return false;
    node = child;
  }
  *value = block.mid(node.value, node.valueBytes);
  if (isText) *isText = node.text;
  return true;
}

FileVersionInfo::FileVersionInfo(const QString& path) : path_(path) {
  if (path.isEmpty()) return;
  QByteArray bytes;
  if (readWholeFile(HostPath(path), &bytes) != 0) return;
  data_ = readVersionResource(bytes);
  QByteArray table;
  if (data_.isEmpty() ||
      !queryVersionValue(data_, QStringLiteral("\\VarFileInfo\\Translation"), &table, nullptr) ||
      table.size() < 4)
    return;
  for (qsizetype i = 0; i + 4 <= table.size(); i += 4)
    translations_.push_back({U16(table, i), U16(table, i + 2)});
  valid_ = true;
}

QString FileVersionInfo::value(const QString& key) const {
  if (!valid_ || translations_.empty() || key.isEmpty()) return {};
  const QString sub = QStringLiteral("\\StringFileInfo\\%1%2\\%3")
                          .arg(translations_[0].first, 4, 16, QLatin1Char('0'))
                          .arg(translations_[0].second, 4, 16, QLatin1Char('0'))
                          .arg(key.left(200));
  QByteArray bytes;
  bool text = false;
  if (!queryVersionValue(data_, sub, &bytes, &text) || !text) return {};
  QString out =
      QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
  const qsizetype nul = out.indexOf(QChar(0));
  return nul >= 0 ? out.left(nul) : out;
}

// ---- the resolver ----

namespace {
DevicePathResolver* g_resolver = nullptr;

// A multi-string answer of QueryDosDeviceW, the buffer doubled while too
// small.
QStringList QueryDos(const char16_t* name) {
  std::vector<char16_t> buffer(1024);
  for (;;) {
    const DWORD n = QueryDosDeviceW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n != 0) {
      QStringList out;
      QString current;
      for (DWORD i = 0; i < n; ++i) {
        if (buffer[i] == 0) {
          if (!current.isEmpty()) out << current;
          current.clear();
        } else {
          current += QChar(buffer[i]);
        }
      }
      return out;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > (1u << 24)) return {};
    buffer.resize(buffer.size() * 2);
  }
}
}  // namespace

DevicePathResolver* DevicePathResolver::instance() {
  if (!g_resolver) g_resolver = new DevicePathResolver;
  return g_resolver;
}

void DevicePathResolver::release() {
  delete g_resolver;
  g_resolver = nullptr;
}

void DevicePathResolver::addDosName(const QString& name) {
  const std::u16string n = name.toStdU16String();
  for (const QString& target : QueryDos(n.c_str())) table_.push_back({name, target});
}

void DevicePathResolver::rebuild() {
  table_.clear();
  // The drives first (the logical drive strings, cut at their "\").
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i)
    if (drives & (1u << i)) addDosName(QString(QChar(u'A' + i)) + QLatin1Char(':'));
  for (const QString& name : QueryDos(nullptr)) addDosName(name);
}

const DevicePathResolver::Entry* DevicePathResolver::find(const std::deque<Entry>& in,
                                                          const QString& path) const {
  for (const Entry& e : in) {
    const qsizetype n = e.target.size();
    if (path.size() > n && path.at(n) == QLatin1Char('\\') &&
        path.left(n).compare(e.target, Qt::CaseInsensitive) == 0)
      return &e;
  }
  return nullptr;
}

QString DevicePathResolver::toDosPath(const QString& path) {
  const Entry* e = find(recent_, path);
  if (!e) e = find(table_, path);
  if (!e) {
    rebuild();
    e = find(table_, path);
  }
  if (!e) return path;
  const Entry entry = *e;
  if (recent_.empty() || !(recent_.front() == entry)) {
    for (auto it = recent_.begin(); it != recent_.end(); ++it)
      if (*it == entry) {
        recent_.erase(it);
        break;
      }
    recent_.push_front(entry);
  }
  const QString head = entry.dosName.compare(QLatin1String("UNC"), Qt::CaseInsensitive) == 0
                           ? QStringLiteral("\\")
                           : entry.dosName;
  return head + path.mid(entry.target.size());
}

QString DevicePathResolver::signerName(const QString& dosPath) {
  const QString host = HostPath(dosPath);
  if (host.isEmpty()) return {};
  std::optional<std::u16string> signer = vyk::win::signer_of_program(host.toStdString());
  return signer ? QString::fromStdU16String(*signer) : QString();
}

QString DevicePathResolver::productName(const QString& dosPath) {
  return FileVersionInfo(dosPath).value(QStringLiteral("ProductName"));
}

// ---- web links ----

QString webLink(const QString& linkId) {
  PageContext* app = frameContext();
  ControlState* state = app ? app->controlState() : nullptr;
  HostApiMediator* mediator = app ? app->hostApi() : nullptr;
  QString base, client;
  int32_t productType = 0;
  if (state) {
    base = state->webLinkBase();
    client = state->clientId();
    productType = state->clientConfig().productType;
  } else if (mediator && mediator->isConnected()) {
    base = QString::fromStdU16String(mediator->webLinkBase());
    client = QString::fromStdU16String(mediator->getClientId());
    ClientConfig config;
    if (mediator->getClientConfig(config)) productType = config.productType;
  }
  Settings* settings = app ? app->settings() : nullptr;
  if (base.isEmpty())
    base = settings ? settings->webLinkBase() : QStringLiteral("http://www.karvesto.com/r/");
  const QString language = settings ? settings->languageCode() : QString();
  const unsigned source = static_cast<uint32_t>(productType) >> 24;
  auto enc = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
  // The address after "ipinfo/" comes from a network message.
  QString id = linkId;
  if (id.startsWith(QLatin1String("ipinfo/"))) id = QStringLiteral("ipinfo/") + enc(id.mid(7));
  QString url = QStringLiteral("%1%2?cliid=%3&lang=%4").arg(base, id, enc(client), enc(language));
  if (source != 0) url += QStringLiteral("&src=%1").arg(source);
  return url;
}

QString adminViewLink(const QString& id) {
  if (id.isEmpty()) return {};
  Settings* settings = frameContext() ? frameContext()->settings() : nullptr;
  const QString base = settings ? settings->adminViewBase()
                                : QStringLiteral("https://console.karvesto.com/ta/view/");
  return base + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

std::u16string realSystemDeviceName() { return u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F"; }

bool isRealSystemPath(const std::u16string& path) {
  std::u16string name = toUpper(realSystemDeviceName());
  std::u16string upper = toUpper(path);
  if (upper.compare(0, name.size(), name) != 0) return false;
  return upper.size() == name.size() || upper[name.size()] == u'\\';
}

QString toDisplayPath(const QString& path) {
  const int n = static_cast<int>(realSystemDeviceName().size());
  return QStringLiteral("[%1]").arg(
             QCoreApplication::translate("gui::BrowseDialog", "Real system partition")) +
         path.mid(n);
}

}  // namespace gui
