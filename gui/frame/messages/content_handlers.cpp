#include "gui/frame/messages/content_handlers.h"

#include <QHash>
#include <QXmlStreamReader>
#include <mutex>

#include "gui/frame/device_paths.h"

namespace gui {
namespace {

QHash<QString, MsgContentHandler::StartHandler>& StartTable() {
  static QHash<QString, MsgContentHandler::StartHandler> table;
  return table;
}
QHash<QString, MsgContentHandler::EndHandler>& EndTable() {
  static QHash<QString, MsgContentHandler::EndHandler> table;
  return table;
}

std::u16string U16(const QString& s) { return s.toStdU16String(); }
int32_t Int32(const QString& s) {
  bool ok = false;
  int v = s.toInt(&ok);
  return ok ? v : 0;
}
int64_t Int64(const QString& s) {
  bool ok = false;
  qlonglong v = s.toLongLong(&ok);
  return ok ? v : 0;
}

// An attribute's text; a missing one reads as empty.
QString Attribute(const QXmlStreamAttributes& a, const char* name) {
  return a.value(QLatin1String(name)).toString();
}

int ScanType(const QString& letter) {
  if (letter == u"d") return 1;
  if (letter == u"q") return 2;
  if (letter == u"m") return 3;
  if (letter == u"s") return 4;
  if (letter == u"r") return 5;
  return 6;
}

int Level(int level) {
  switch (level) {
    case 2:
      return 1;
    case 3:
      return 2;
    default:
      return level;  // 0 stays 0
  }
}

// A billion-laughs document stops here, long before it costs memory.
constexpr int kEntityExpansionLimit = 10000;

}  // namespace

void prepareContentReader(QXmlStreamReader& reader) {
  reader.setNamespaceProcessing(false);
  reader.setEntityResolver(nullptr);  // no external entities
  reader.setEntityExpansionLimit(kEntityExpansionLimit);
}

QString contentParseError(const QXmlStreamReader& reader) {
  return QStringLiteral("Parse error at line %1, column %2:\n%3")
      .arg(reader.lineNumber())
      .arg(reader.columnNumber())
      .arg(reader.errorString());
}

bool finishContentParse(const QXmlStreamReader& reader, QString* error) {
  if (!reader.hasError()) return true;
  *error = contentParseError(reader);
  return false;
}

void initMessageContentHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    using H = MsgContentHandler;
    auto& s = StartTable();
    s.insert(QStringLiteral("AvDetect"), &H::startAvDetect);
    s.insert(QStringLiteral("NotTrusted"), &H::startNotTrusted);
    s.insert(QStringLiteral("NetworkThreat"), &H::startNetworkThreat);
    s.insert(QStringLiteral("Locations"), &H::startLocations);
    s.insert(QStringLiteral("Location"), &H::startLocation);
    s.insert(QStringLiteral("Events"), &H::startEvents);
    s.insert(QStringLiteral("Event"), &H::startEvent);
    s.insert(QStringLiteral("ScanDescriptors"), &H::startScanDescriptors);
    s.insert(QStringLiteral("Scan"), &H::startScan);
    s.insert(QStringLiteral("Analyzed"), &H::startAnalyzed);
    s.insert(QStringLiteral("OnSnapshot"), &H::startOnSnapshot);
    s.insert(QStringLiteral("Quarantine"), &H::startQuarantine);
    s.insert(QStringLiteral("Restore"), &H::startRestore);
    auto& e = EndTable();
    e.insert(QStringLiteral("Accuracy"), &H::endAccuracy);
    e.insert(QStringLiteral("Analyzed"), &H::endAnalyzed);
    e.insert(QStringLiteral("Area"), &H::endArea);
    e.insert(QStringLiteral("Code"), &H::endCode);
    e.insert(QStringLiteral("Created"), &H::endCreated);
    e.insert(QStringLiteral("Critical"), &H::endCritical);
    e.insert(QStringLiteral("Details"), &H::endDetails);
    e.insert(QStringLiteral("Direction"), &H::endDirection);
    e.insert(QStringLiteral("Event"), &H::endEvent);
    e.insert(QStringLiteral("Events"), &H::endEvents);
    e.insert(QStringLiteral("Failed"), &H::endFailed);
    e.insert(QStringLiteral("Fid"), &H::endFid);
    e.insert(QStringLiteral("File"), &H::endFile);
    e.insert(QStringLiteral("FileName"), &H::endFileName);
    e.insert(QStringLiteral("FirstAccessingProcessImage"), &H::endFirstAccessingProcessImage);
    e.insert(QStringLiteral("Fixed"), &H::endFixed);
    e.insert(QStringLiteral("HKEYRoot"), &H::endHkeyRoot);
    e.insert(QStringLiteral("Id"), &H::endId);
    e.insert(QStringLiteral("LastAccessingProcessImage"), &H::endLastAccessingProcessImage);
    e.insert(QStringLiteral("Location"), &H::endLocation);
    e.insert(QStringLiteral("Locations"), &H::endLocations);
    e.insert(QStringLiteral("Locked"), &H::endLocked);
    e.insert(QStringLiteral("Name"), &H::endName);
    e.insert(QStringLiteral("Object"), &H::endObject);
    e.insert(QStringLiteral("On"), &H::endOn);
    e.insert(QStringLiteral("OnSnapshot"), &H::endOnSnapshot);
    e.insert(QStringLiteral("Path"), &H::endPath);
    e.insert(QStringLiteral("Provider"), &H::endProvider);
    e.insert(QStringLiteral("Quarantine"), &H::endQuarantine);
    e.insert(QStringLiteral("RemoteIP"), &H::endRemoteIp);
    e.insert(QStringLiteral("RemotePort"), &H::endRemotePort);
    e.insert(QStringLiteral("Restore"), &H::endRestore);
    e.insert(QStringLiteral("Scan"), &H::endScan);
    e.insert(QStringLiteral("ScanDescriptors"), &H::endScanDescriptors);
    e.insert(QStringLiteral("Snapshot"), &H::endSnapshot);
    e.insert(QStringLiteral("SubKey"), &H::endSubKey);
    e.insert(QStringLiteral("TFolder"), &H::endTFolder);
    e.insert(QStringLiteral("TName"), &H::endTName);
    e.insert(QStringLiteral("Type"), &H::endType);
    e.insert(QStringLiteral("ValueName"), &H::endValueName);
  });
}

MsgContentHandler::MsgContentHandler() { initMessageContentHandlers(); }

bool MsgContentHandler::parse(const QString& content) {
  QXmlStreamReader reader(content);
  prepareContentReader(reader);
  const auto& starts = StartTable();
  const auto& ends = EndTable();
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::StartElement: {
        auto it = starts.constFind(reader.qualifiedName().toString());
        if (it != starts.constEnd()) (this->*it.value())(reader.attributes());
        break;
      }
      case QXmlStreamReader::Characters:
        text_ += reader.text();
        break;
      case QXmlStreamReader::EndElement: {
        const QString text = text_.trimmed();
        auto it = ends.constFind(reader.qualifiedName().toString());
        if (it != ends.constEnd()) (this->*it.value())(text);
        text_.clear();
        break;
      }
      default:
        break;
    }
  }
  return finishContentParse(reader, &error_);
}

// ---- start handlers ----

void MsgContentHandler::startAvDetect(const QXmlStreamAttributes&) { details_.detectionType = 2; }
void MsgContentHandler::startNotTrusted(const QXmlStreamAttributes&) { details_.detectionType = 1; }
void MsgContentHandler::startNetworkThreat(const QXmlStreamAttributes&) {
  details_.detectionType = 3;
}
void MsgContentHandler::startLocations(const QXmlStreamAttributes&) {
  details_.locations.clear();
  in_locations_ = true;
}
void MsgContentHandler::startLocation(const QXmlStreamAttributes&) {
  location_ = MessageLocation();
  in_location_ = true;
}
void MsgContentHandler::startEvents(const QXmlStreamAttributes&) {
  details_.networkThreat.events.clear();
  in_events_ = true;
}
void MsgContentHandler::startEvent(const QXmlStreamAttributes&) {
  if (!in_events_) return;
  event_ = NetworkEvent();
  in_event_ = true;
}
void MsgContentHandler::startScanDescriptors(const QXmlStreamAttributes&) {
  if (in_scan_descriptors_) return;
  details_.scanDescriptors.clear();
  in_scan_descriptors_ = true;
}
void MsgContentHandler::startScan(const QXmlStreamAttributes& a) {
  if (!in_scan_descriptors_) return;
  scan_.scanType = ScanType(Attribute(a, "Type"));
  scan_.level = Level(Int32(Attribute(a, "Level")));
  scan_.start = Int64(Attribute(a, "Start"));
  scan_.on = Int64(Attribute(a, "On"));
}
void MsgContentHandler::startAnalyzed(const QXmlStreamAttributes&) { in_analyzed_ = true; }
void MsgContentHandler::startOnSnapshot(const QXmlStreamAttributes&) { in_on_snapshot_ = true; }
void MsgContentHandler::startQuarantine(const QXmlStreamAttributes&) {
  if (!in_restore_) in_quarantine_ = true;
}
void MsgContentHandler::startRestore(const QXmlStreamAttributes&) {
  if (!in_quarantine_) in_restore_ = true;
}

// ---- end handlers ----

void MsgContentHandler::endAccuracy(const QString& t) { details_.accuracy = U16(t); }
void MsgContentHandler::endAnalyzed(const QString&) {
  if (!in_analyzed_) return;
  details_.analysis = analysis_;
  details_.hasAnalysis = true;
  analysis_ = RestoreAnalysis();
  in_analyzed_ = false;
}
void MsgContentHandler::endArea(const QString& t) {
  if (inLocation()) location_.area = U16(t);
}
void MsgContentHandler::endCode(const QString& t) { failure_.code = Int32(t); }
void MsgContentHandler::endCreated(const QString& t) {
  if (in_analyzed_) analysis_.created = Int64(t);
}
void MsgContentHandler::endCritical(const QString&) { details_.critical = true; }
void MsgContentHandler::endDetails(const QString& t) { failure_.details = U16(t); }
void MsgContentHandler::endDirection(const QString& t) {
  if (!inEvent()) return;
  if (t == u"0")
    event_.direction = 1;
  else if (t == u"1")
    event_.direction = 2;
}
void MsgContentHandler::endEvent(const QString&) {
  if (!inEvent()) return;
  details_.networkThreat.events.push_back(event_);
  event_ = NetworkEvent();
  in_event_ = false;
}
void MsgContentHandler::endEvents(const QString&) { in_events_ = false; }
void MsgContentHandler::endFailed(const QString&) {
  if (!in_quarantine_ && !in_restore_) {
    details_.failed = true;
    details_.hasFailure = true;
    details_.failure = failure_;
  } else {
    OperationResult& r = in_quarantine_ ? quarantine_ : restore_;
    r.failed = true;
    r.code = failure_.code;
    r.details = failure_.details;
  }
  failure_ = FailureInfo();
}
void MsgContentHandler::endFid(const QString& t) { details_.fid = U16(t); }
void MsgContentHandler::endFile(const QString& t) {
  details_.file = details_.filePath = U16(t);
  details_.onRealSystem = isRealSystemPath(details_.file);
}
void MsgContentHandler::endFileName(const QString& t) {
  if (inLocation()) location_.fileName = U16(t);
}
void MsgContentHandler::endFirstAccessingProcessImage(const QString& t) {
  if (inEvent())
    event_.processImage = U16(t);
  else if (!in_events_ && !in_event_)
    details_.firstAccessingProcessImage = U16(t);
}
void MsgContentHandler::endFixed(const QString&) {
  if (!in_quarantine_ && !in_restore_)
    details_.fixed = true;
  else if (in_quarantine_)
    quarantine_.fixed = true;
  else
    restore_.fixed = true;
}
void MsgContentHandler::endHkeyRoot(const QString& t) {
  if (inLocation()) location_.hkeyRoot = U16(t);
}
void MsgContentHandler::endId(const QString& t) { details_.detectionId = U16(t); }
void MsgContentHandler::endLastAccessingProcessImage(const QString& t) {
  details_.lastAccessingProcessImage = U16(t);
}
void MsgContentHandler::endLocation(const QString&) {
  if (!in_locations_) return;
  details_.locations.push_back(location_);
  location_ = MessageLocation();
  in_location_ = false;
}
void MsgContentHandler::endLocations(const QString&) { in_locations_ = false; }
void MsgContentHandler::endLocked(const QString&) { details_.locked = true; }
void MsgContentHandler::endName(const QString& t) {
  if (in_analyzed_) analysis_.name = U16(t);
}
void MsgContentHandler::endObject(const QString& t) { details_.object = U16(t); }
void MsgContentHandler::endOn(const QString& t) {
  if (inEvent()) event_.time = Int64(t);
}
void MsgContentHandler::endOnSnapshot(const QString&) {
  if (!in_on_snapshot_) return;
  details_.snapshotRef = snapshot_;
  details_.onSnapshot = true;
  snapshot_ = SnapshotRef();
  in_on_snapshot_ = false;
}
void MsgContentHandler::endPath(const QString& t) {
  if (in_analyzed_) analysis_.path = U16(t);
}
void MsgContentHandler::endProvider(const QString& t) {
  if (!in_on_snapshot_ && !in_analyzed_)
    details_.provider = U16(t);
  else if (in_analyzed_)
    analysis_.provider = U16(t);
  else
    snapshot_.provider = U16(t);
}
void MsgContentHandler::endQuarantine(const QString&) {
  details_.quarantineResult = quarantine_;
  details_.hasQuarantineResult = true;
  quarantine_ = OperationResult();
  in_quarantine_ = false;
}
void MsgContentHandler::endRemoteIp(const QString& t) { details_.networkThreat.remoteIp = U16(t); }
void MsgContentHandler::endRemotePort(const QString& t) {
  if (inEvent()) event_.remotePort = Int32(t);
}
void MsgContentHandler::endRestore(const QString&) {
  details_.restoreResult = restore_;
  details_.hasRestoreResult = true;
  restore_ = OperationResult();
  in_restore_ = false;
}
void MsgContentHandler::endScan(const QString&) {
  if (!in_scan_descriptors_) return;
  details_.scanDescriptors.push_back(scan_);
  scan_ = ScanDescriptor();
}
void MsgContentHandler::endScanDescriptors(const QString&) {
  scan_ = ScanDescriptor();
  in_scan_descriptors_ = false;
}
void MsgContentHandler::endSnapshot(const QString& t) {
  if (!in_on_snapshot_ && !in_analyzed_)
    details_.snapshot = U16(t);
  else if (in_analyzed_)
    analysis_.snapshot = U16(t);
  else
    snapshot_.snapshot = U16(t);
}
void MsgContentHandler::endSubKey(const QString& t) {
  if (inLocation()) location_.subKey = U16(t);
}
void MsgContentHandler::endTFolder(const QString& t) {
  if (inLocation()) location_.tFolder = U16(t);
}
void MsgContentHandler::endTName(const QString& t) {
  if (inLocation()) location_.tName = U16(t);
}
void MsgContentHandler::endType(const QString& t) { details_.type = U16(t); }
void MsgContentHandler::endValueName(const QString& t) {
  if (inLocation()) location_.valueName = U16(t);
}

// ---- the purpose fragment ----

bool PurposeContentHandler::parse(const QString& document) {
  QXmlStreamReader reader(document);
  prepareContentReader(reader);
  QString text;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::Characters:
        text += reader.text();
        break;
      case QXmlStreamReader::EndElement: {
        const auto name = reader.qualifiedName();
        if (name == u"Type")
          type = text;
        else if (name == u"Id")
          id = text;
        else if (name == u"Accuracy")
          accuracy = text;
        text.clear();
        break;
      }
      default:
        break;
    }
  }
  return finishContentParse(reader, &error_);
}

}  // namespace gui
