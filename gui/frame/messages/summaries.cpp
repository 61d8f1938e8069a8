#include "gui/frame/messages/summaries.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include "gui/frame/message_text.h"
#include "gui/frame/messages/content_handlers.h"

namespace gui {
namespace {

QString Tr(const char* text) { return QCoreApplication::translate("gui::Application", text); }

int LastScanType(const MessageRecord& r) {
  const auto& s = r.details.scanDescriptors;
  return s.empty() ? 0 : s.back().scanType;
}

}  // namespace

int messageKindFromCategory(int category) {
  switch (static_cast<uint32_t>(category)) {
    case 0x80000002u:
      return 1;
    case 3:
      return 2;
    case 0x80000003u:
      return 3;
    case 0x80000004u:
      return 4;
    case 0x80000005u:
      return 5;
    case 2:
      return 6;
    case 0x80000006u:
      return 7;
    case 0x80000007u:
      return 8;
    default:
      return category;
  }
}

QString categoryText(int kind) {
  switch (kind) {
    case 1:
      return Tr("Security");
    case 2:
      return Tr("Product");
    case 3:
      return Tr("Reboot");
    case 4:
      return Tr("Maintenance");
    case 5:
      return Tr("Recovery");
    case 7:
      return Tr("Files commit");
    case 8:
      return Tr("Untrusted program");
    default:
      return QString();
  }
}

DetectionStatus detectionStatus(const MessageDetails& d) {
  if (d.detectionType == 1 || !d.hasQuarantineResult) return {0, 0};
  const bool qFixed = d.quarantineResult.fixed, restored = d.hasRestoreResult,
             rFixed = d.restoreResult.fixed;
  const bool fixed = d.fixed, failed = d.hasFailure;
  if (qFixed && restored && rFixed && fixed) return {1, 1};
  if (qFixed && !restored && fixed) return {2, 1};
  if (!qFixed && failed && !fixed) return {3, 2};
  if (qFixed && restored && !rFixed && failed && d.failure.code == 350 && !fixed) return {4, 2};
  if (qFixed && restored && !rFixed && failed && !fixed) return {3, 2};
  return {0, 0};
}

QString statusText(int status) {
  switch (status) {
    case 0:
      return Tr("Denied");
    case 1:
      return Tr("Restored");
    case 2:
      return Tr("Quarantined");
    case 3:
      return Tr("Error");
    case 4:
      return Tr("Pending");
    default:
      return QString();
  }
}

QColor statusColor(int colorClass) {
  switch (colorClass) {
    case 0:
      return QColor(0, 0, 0, 255);
    case 1:
      return QColor(12, 190, 12, 255);
    case 2:
      return QColor(190, 12, 12, 255);
    default:
      return QColor();
  }
}

QString titleFromHtml(const QString& text) {
  static const QRegularExpression title(QStringLiteral("<title>([^<]*)</title>"));
  QRegularExpressionMatch m = title.match(text);
  return m.hasMatch() ? m.captured(1) : text;
}

bool hasDetectionContent(const QString& content) {
  return content.contains(QLatin1String("<NetworkThreat>")) ||
         content.contains(QLatin1String("<NotTrusted>")) ||
         content.contains(QLatin1String("<AvDetect>"));
}

bool hasTypeElement(const QString& text) { return text.contains(QLatin1String("<Type>")); }

QString quarantinePurposeText(const QString& purposeXml) {
  PurposeContentHandler h;
  if (!h.parse(QStringLiteral("<Purpose>%1</Purpose>").arg(purposeXml))) return QString();
  ServiceMessage translator;
  QString result;
  // Rich text: the values are the service's, shown as text.
  if (!h.type.isEmpty())
    result +=
        QStringLiteral("Type: ") + translator.translateMessage(h.type.trimmed()).toHtmlEscaped();
  if (!h.id.isEmpty()) result += QStringLiteral("<br/>Id: ") + h.id.trimmed().toHtmlEscaped();
  if (!h.accuracy.isEmpty())
    result += QStringLiteral("<br/>Accuracy: ") +
              translator.translateMessage(h.accuracy.trimmed()).toHtmlEscaped();
  return result;
}

MessageDetails parseMessageContent(const QString& content) {
  MsgContentHandler h;
  if (!h.parse(content)) return MessageDetails();
  return std::move(h.details());
}

void parseMessageContentInto(const QString& content, MessageDetails& out) {
  MsgContentHandler h;
  if (h.parse(content)) std::swap(h.details(), out);
}

bool isMessageActive(const MessageRecord& r) {
  return isMessageActive(r, QDateTime::currentSecsSinceEpoch());
}

bool isMessageActive(const MessageRecord& r, int64_t now) {
  if (!r.valid || r.userStatus == -1 || r.status != u"approved" || r.userStatus == 3) return false;
  if (r.activated / 1000 > now) return false;
  return r.inactivated != 0 && r.inactivated / 1000 >= now;
}

bool prepareDetectionRecord(MessageRecord& r) {
  if (!isMessageActive(r)) return false;
  r.kind = messageKindFromCategory(r.category);
  if (r.kind == 1 || r.kind == 8) {
    const QString content = QString::fromStdU16String(r.content);
    if (hasDetectionContent(content)) parseMessageContentInto(content, r.details);
    r.content.clear();
  }
  return true;
}

bool isRealtimeScanDetection(const MessageRecord& r) { return LastScanType(r) == 5; }
bool isMiniScanDetection(const MessageRecord& r) { return LastScanType(r) == 3; }
bool isSnapshotScanDetection(const MessageRecord& r) { return LastScanType(r) == 4; }

bool hasScanDescriptor(const MessageRecord& r, int type, int64_t start) {
  const auto& s = r.details.scanDescriptors;
  for (auto it = s.rbegin(); it != s.rend(); ++it)
    if (it->scanType == type && it->start == start) return true;
  return false;
}

bool isQuickScanDetection(const MessageRecord& r, int64_t start) {
  return r.valid && r.kind == 1 && r.details.detectionType != 3 && hasScanDescriptor(r, 2, start);
}

bool hasNoQuarantineResult(const MessageDetails& d) {
  return !d.hasQuarantineResult && !d.quarantineResult.fixed;
}

bool canRestoreFromAnalysis(const MessageDetails& d) {
  return (!d.hasRestoreResult || d.restoreResult.failed) && !d.restoreResult.fixed &&
         d.hasAnalysis && !d.analysis.path.empty();
}

bool isFileOnRealSystem(const MessageDetails& d) { return d.onRealSystem; }

bool isRepairableDetection(const MessageRecord& r) {
  const MessageDetails& d = r.details;
  return r.valid && d.detectionType == 2 && !d.fixed && !isSnapshotScanDetection(r) &&
         (hasNoQuarantineResult(d) || canRestoreFromAnalysis(d)) && !d.onRealSystem;
}

bool needsElevatedRestore(const MessageRecord& r) {
  const MessageDetails& d = r.details;
  auto denied = [](int code) { return code == 5 || code == 288; };
  return isMessageActive(r) && d.hasRestoreResult && d.restoreResult.failed &&
         !d.restoreResult.fixed && (denied(d.failure.code) || denied(d.restoreResult.code));
}

}  // namespace gui
