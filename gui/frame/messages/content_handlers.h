// The readers of the XML the service writes into detection and
// untrusted-program messages, and of the purpose fragment the quarantine
// keeps per item. Both run over QXmlStreamReader; CDATA sections count as
// text, DTDs load nothing and entity expansion is bounded.
#pragma once
#include <QString>
#include <QXmlStreamAttributes>

#include "gui/frame/service_records.h"

class QXmlStreamReader;

namespace gui {

// Fills the shared tables of element handlers once per process; the
// application's start calls it before any message is read (parsing calls
// it too, so a test or a worker never meets empty tables).
void initMessageContentHandlers();

// Reads a detection document into MessageDetails: element by element,
// by the two tables of start and end handlers.
class MsgContentHandler {
 public:
  using StartHandler = void (MsgContentHandler::*)(const QXmlStreamAttributes&);
  using EndHandler = void (MsgContentHandler::*)(const QString& text);

  MsgContentHandler();
  // False at the first fatal error (errorString() tells it).
  bool parse(const QString& content);
  const QString& errorString() const { return error_; }
  MessageDetails& details() { return details_; }

 private:
  friend void initMessageContentHandlers();

  void startAvDetect(const QXmlStreamAttributes&);
  void startNotTrusted(const QXmlStreamAttributes&);
  void startNetworkThreat(const QXmlStreamAttributes&);
  void startLocations(const QXmlStreamAttributes&);
  void startLocation(const QXmlStreamAttributes&);
  void startEvents(const QXmlStreamAttributes&);
  void startEvent(const QXmlStreamAttributes&);
  void startScanDescriptors(const QXmlStreamAttributes&);
  void startScan(const QXmlStreamAttributes&);
  void startAnalyzed(const QXmlStreamAttributes&);
  void startOnSnapshot(const QXmlStreamAttributes&);
  void startQuarantine(const QXmlStreamAttributes&);
  void startRestore(const QXmlStreamAttributes&);

  void endAccuracy(const QString&);
  void endAnalyzed(const QString&);
  void endArea(const QString&);
  void endCode(const QString&);
  void endCreated(const QString&);
  void endCritical(const QString&);
  void endDetails(const QString&);
  void endDirection(const QString&);
  void endEvent(const QString&);
  void endEvents(const QString&);
  void endFailed(const QString&);
  void endFid(const QString&);
  void endFile(const QString&);
  void endFileName(const QString&);
  void endFirstAccessingProcessImage(const QString&);
  void endFixed(const QString&);
  void endHkeyRoot(const QString&);
  void endId(const QString&);
  void endLastAccessingProcessImage(const QString&);
  void endLocation(const QString&);
  void endLocations(const QString&);
  void endLocked(const QString&);
  void endName(const QString&);
  void endObject(const QString&);
  void endOn(const QString&);
  void endOnSnapshot(const QString&);
  void endPath(const QString&);
  void endProvider(const QString&);
  void endQuarantine(const QString&);
  void endRemoteIp(const QString&);
  void endRemotePort(const QString&);
  void endRestore(const QString&);
  void endScan(const QString&);
  void endScanDescriptors(const QString&);
  void endSnapshot(const QString&);
  void endSubKey(const QString&);
  void endTFolder(const QString&);
  void endTName(const QString&);
  void endType(const QString&);
  void endValueName(const QString&);

  bool inLocation() const { return in_locations_ && in_location_; }
  bool inEvent() const { return in_events_ && in_event_; }

  QString error_;
  QString text_;  // character data since the last element end
  bool in_on_snapshot_ = false, in_analyzed_ = false, in_quarantine_ = false, in_restore_ = false,
       in_scan_descriptors_ = false, in_locations_ = false, in_location_ = false,
       in_events_ = false, in_event_ = false;
  SnapshotRef snapshot_;
  RestoreAnalysis analysis_;
  FailureInfo failure_;
  MessageLocation location_;
  OperationResult quarantine_, restore_;
  ScanDescriptor scan_;
  NetworkEvent event_;
  MessageDetails details_;
};

// Reads "<Purpose>...</Purpose>": the untrimmed texts of Type, Id and
// Accuracy.
class PurposeContentHandler {
 public:
  bool parse(const QString& document);
  const QString& errorString() const { return error_; }
  QString type, id, accuracy;

 private:
  QString error_;
};

// The reader's settings shared by both: entities bounded, nothing loaded
// from outside.
void prepareContentReader(QXmlStreamReader& reader);
// "Parse error at line %1, column %2:\n%3".
QString contentParseError(const QXmlStreamReader& reader);
// True when the reader ended without an error; else the error text.
bool finishContentParse(const QXmlStreamReader& reader, QString* error);

}  // namespace gui
