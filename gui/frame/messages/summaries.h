// Small questions about one message: its interface kind, the status
// column's words and colour, a content's title, whether it is active,
// which scan found it, whether it can be repaired; and the parsing of its
// content. Texts are translated in the context "gui::Application".
#pragma once
#include <QColor>
#include <QString>
#include <cstdint>

#include "gui/frame/service_records.h"

namespace gui {

// Detection status: 0 none (shown as denied), 1 restored, 2 quarantined,
// 3 error, 4 pending; colour class 0 neutral, 1 success, 2 failure.
struct DetectionStatus {
  int status = 0;
  int colorClass = 0;
  bool operator==(const DetectionStatus&) const = default;
};

int messageKindFromCategory(int category);
QString categoryText(int kind);

DetectionStatus detectionStatus(const MessageDetails& d);
QString statusText(int status);
QColor statusColor(int colorClass);

// The text of the first <title> element, or the whole text without one.
QString titleFromHtml(const QString& text);
QString quarantinePurposeText(const QString& purposeXml);
bool hasDetectionContent(const QString& content);
bool hasTypeElement(const QString& text);

MessageDetails parseMessageContent(const QString& content);
// Leaves `out` as it was when the content does not parse.
void parseMessageContentInto(const QString& content, MessageDetails& out);

// Approved, not deleted, with a known user status, activated and not yet
// inactivated (an inactivation of 0 never activates), to the second.
bool isMessageActive(const MessageRecord& r);
bool isMessageActive(const MessageRecord& r, int64_t nowSeconds);
// A record as the service gave it, made ready for the interface: false,
// untouched, when it is not active; else its kind from the category and,
// for a security or untrusted-program message with detection content, the
// content parsed into its details and then dropped.
bool prepareDetectionRecord(MessageRecord& r);
bool isRealtimeScanDetection(const MessageRecord& r);
bool isMiniScanDetection(const MessageRecord& r);
bool isSnapshotScanDetection(const MessageRecord& r);
bool hasScanDescriptor(const MessageRecord& r, int type, int64_t start);
bool isQuickScanDetection(const MessageRecord& r, int64_t start);
bool isRepairableDetection(const MessageRecord& r);
bool needsElevatedRestore(const MessageRecord& r);
bool hasNoQuarantineResult(const MessageDetails& d);
bool canRestoreFromAnalysis(const MessageDetails& d);
bool isFileOnRealSystem(const MessageDetails& d);

}  // namespace gui
