#include "gui/frame/message_text.h"

#include <QCoreApplication>
#include <QDateTime>

#include "gui/frame/device_paths.h"
#include "gui/frame/helpers.h"
#include "gui/frame/win_helpers.h"

namespace {

// The service's local texts that the interface shows, in the service's
// order (the number is the service's text id). The first that occurs in
// a text decides, and only as its start: so "Mounting of Virtual Disk"
// also serves the longer texts that begin with it.
struct KnownText {
  int id;
  const char* text;
};
const KnownText kKnownTexts[] = {
    {3, QT_TRANSLATE_NOOP("ServiceMessage", "Rebooting local machine...")},
    {5, QT_TRANSLATE_NOOP("ServiceMessage", "Downloading product updates")},
    {6, QT_TRANSLATE_NOOP("ServiceMessage", "Product was successfully updated")},
    {7, QT_TRANSLATE_NOOP("ServiceMessage", "Failed to update product")},
    {8, QT_TRANSLATE_NOOP("ServiceMessage", "Initializing Quick Scan")},
    {9, QT_TRANSLATE_NOOP("ServiceMessage", "Analyzing")},
    {10, QT_TRANSLATE_NOOP("ServiceMessage", "Scanning")},
    {11, QT_TRANSLATE_NOOP("ServiceMessage", "Finishing Quick Scan")},
    {12, QT_TRANSLATE_NOOP("ServiceMessage", "Quick Scan aborted")},
    {13, QT_TRANSLATE_NOOP("ServiceMessage", "Quick Scan was canceled by user")},
    {14, QT_TRANSLATE_NOOP("ServiceMessage", "Error has occurred during the scan")},
    {15, QT_TRANSLATE_NOOP("ServiceMessage", "AV scanning engine is not available")},
    {16, QT_TRANSLATE_NOOP("ServiceMessage", "Backing up autorun entries")},
    {17, QT_TRANSLATE_NOOP("ServiceMessage", "Cleaning infected autorun entries")},
    {18, QT_TRANSLATE_NOOP("ServiceMessage", "Starting Virtual Mode")},
    {19, QT_TRANSLATE_NOOP("ServiceMessage", "Virtual Mode started successfully")},
    {20, QT_TRANSLATE_NOOP("ServiceMessage", "Failed to start Virtual Mode!")},
    {21, QT_TRANSLATE_NOOP("ServiceMessage", "Creating Virtual Disk")},
    {22, QT_TRANSLATE_NOOP("ServiceMessage", "Virtual Disk created successfully")},
    {23, QT_TRANSLATE_NOOP("ServiceMessage", "Failed to create Virtual Disk!")},
    {24, QT_TRANSLATE_NOOP("ServiceMessage", "Formatting disk drive")},
    {25, QT_TRANSLATE_NOOP("ServiceMessage", "Formatting succeeded")},
    {26, QT_TRANSLATE_NOOP("ServiceMessage", "Failed to format")},
    {27, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "Virtual Mode is nearing its capacity to track changes in files and documents. Please "
             "save your current work and restart your computer. If this warning occurs too "
             "frequently, please consider increasing the percentage of free disk space allowed for "
             "the Virtual Mode (Virtual Mode > Settings > Advanced section).")},
    {28, QT_TRANSLATE_NOOP("ServiceMessage", "Trojan")},
    {29, QT_TRANSLATE_NOOP("ServiceMessage", "Virus")},
    {30, QT_TRANSLATE_NOOP("ServiceMessage", "Boot-sector virus")},
    {31, QT_TRANSLATE_NOOP("ServiceMessage", "Mass mailer worm")},
    {32, QT_TRANSLATE_NOOP("ServiceMessage", "Clean application pretending to be malware")},
    {33, QT_TRANSLATE_NOOP("ServiceMessage", "Backdoor")},
    {34, QT_TRANSLATE_NOOP("ServiceMessage", "Spyware")},
    {35, QT_TRANSLATE_NOOP("ServiceMessage", "Exploit")},
    {36, QT_TRANSLATE_NOOP("ServiceMessage", "Security risk")},
    {37, QT_TRANSLATE_NOOP("ServiceMessage", "Dialer")},
    {38, QT_TRANSLATE_NOOP("ServiceMessage", "Malware creation tool")},
    {39, QT_TRANSLATE_NOOP("ServiceMessage", "Potentially an \"unwanted\" application")},
    {40, QT_TRANSLATE_NOOP("ServiceMessage", "Downloader")},
    {41, QT_TRANSLATE_NOOP("ServiceMessage", "Password stealer")},
    {42, QT_TRANSLATE_NOOP("ServiceMessage", "Adware")},
    {43, QT_TRANSLATE_NOOP("ServiceMessage", "Damaged malware")},
    {44, QT_TRANSLATE_NOOP("ServiceMessage", "Network worm")},
    {45, QT_TRANSLATE_NOOP("ServiceMessage", "Proxy")},
    {46, QT_TRANSLATE_NOOP("ServiceMessage", "Archive bomb")},
    {47, QT_TRANSLATE_NOOP("ServiceMessage", "Peer-to-peer network worm")},
    {48, QT_TRANSLATE_NOOP("ServiceMessage", "DoS or DDoS tool")},
    {49, QT_TRANSLATE_NOOP("ServiceMessage", "Office document with remote template")},
    {50, QT_TRANSLATE_NOOP("ServiceMessage", "Office document with macros")},
    {51,
     QT_TRANSLATE_NOOP("ServiceMessage", "Office document that has been partially disinfected")},
    {52, QT_TRANSLATE_NOOP("ServiceMessage", "Packer")},
    {53, QT_TRANSLATE_NOOP("ServiceMessage", "Heuristically identified")},
    {54, QT_TRANSLATE_NOOP("ServiceMessage", "New or modified variant")},
    {55, QT_TRANSLATE_NOOP("ServiceMessage", "Identified by matching")},
    {56, QT_TRANSLATE_NOOP("ServiceMessage", "Exactly identified")},
    {57, QT_TRANSLATE_NOOP("ServiceMessage", "Mounting of Virtual Disk")},
    {58, QT_TRANSLATE_NOOP("ServiceMessage", "Mounting of Virtual Disk succeeded")},
    {59, QT_TRANSLATE_NOOP("ServiceMessage", "Mounting of Virtual Disk failed")},
    {60, QT_TRANSLATE_NOOP("ServiceMessage", "Dismounting of Virtual Disk")},
    {61, QT_TRANSLATE_NOOP("ServiceMessage", "Dismounting of Virtual Disk succeeded")},
    {62, QT_TRANSLATE_NOOP("ServiceMessage", "Dismounting of Virtual Disk failed")},
    {63, QT_TRANSLATE_NOOP("ServiceMessage", "Generic malware")},
    {64, QT_TRANSLATE_NOOP("ServiceMessage", "Snapshot is clean")},
    {65, QT_TRANSLATE_NOOP("ServiceMessage", "Snapshot has malware")},
    {66,
     QT_TRANSLATE_NOOP("ServiceMessage",
                       "Malware protection is temporarily disabled due to errors. Please see "
                       "application logs for more details about the failure, or try to reenable "
                       "the feature again. If it does not help, please contact customer support.")},
    {67, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "Previous installation of newer version of the product has detected. Internal "
             "configuration settings have been reset to their defaults because of significant "
             "differences between the previous and the current installation.")},
    {68, QT_TRANSLATE_NOOP("ServiceMessage",
                           "Re-configuration of product installation has been detected. "
                           "Connections settings have been reset to their defaults.")},
    {70, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "A corruption has been detected in internal product configuration. Most of the "
             "settings have been successfully restored from local backup. Please  verify product "
             "settings to ensure that the settings have been restored properly.")},
    {71, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "A request has been received from %1 Zentrova to start Virtual Mode when you start "
             "Windows. As this option is already started, the request was ignored.")},
    {72, QT_TRANSLATE_NOOP("ServiceMessage",
                           "A request has been received from %1 Zentrova to start Virtual Mode. As "
                           "this option is already started, the request was ignored.")},
    {73, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "A request has been received from %1 Zentrova to disable Virtual Mode when you start "
             "Windows. As this option is already disabled, the request was ignored.")},
    {74,
     QT_TRANSLATE_NOOP("ServiceMessage",
                       "Completion of the Full Restore operation of your system has been detected. "
                       "Now you are able to recover your individual files from the snapshot that "
                       "contains your data before you have started the restore process. If you "
                       "would like to recover certain files, please start the File Recovery tool "
                       "while the information about your previous system state is still present.")},
    {75, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "Pending repair operations have been successfully completed on your system.")},
    {76, QT_TRANSLATE_NOOP("ServiceMessage",
                           "Virtual Mode has been activated with certain limitations. Any changes "
                           "to real disk are not permitted and will be blocked. Any changes in "
                           "product configuration will be reverted back after system restart.")},
    {77, QT_TRANSLATE_NOOP("ServiceMessage",
                           "Malware protection has been enabled. Product has been recovered from "
                           "previous errors automatically.")},
};

}  // namespace

QString ServiceMessage::translateMessage(const QString& text) const {
  QString result = text;
  for (const KnownText& k : kKnownTexts) {
    const char* known = k.text;
    const QString row = QString::fromUtf8(known);
    if (!text.contains(row)) continue;
    if (text.size() != row.size()) {
      if (text.left(row.size()) == row)
        result = QCoreApplication::translate("ServiceMessage", known) + text.mid(row.size());
    } else if (text == row) {
      result = QCoreApplication::translate("ServiceMessage", known);
    }
    break;
  }
  if (result.contains(QLatin1String("%1"))) result = result.arg(QStringLiteral("Karvesto"));
  return result;
}

QString ServiceMessage::knownText(int serviceTextId) {
  for (const KnownText& k : kKnownTexts)
    if (k.id == serviceTextId) return QString::fromUtf8(k.text);
  return QString();
}

MessageTextBuilder::~MessageTextBuilder() { delete translator_; }

void MessageTextBuilder::init() {
  application_ = QCoreApplication::instance();
  delete translator_;
  translator_ = new ServiceMessage();
}

namespace {

QString T(const char* text) { return QCoreApplication::translate("gui::Application", text); }
QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }
// A value of the content as text of the document.
QString E(const std::u16string& s) { return Q(s).toHtmlEscaped(); }
QString E(const QString& s) { return s.toHtmlEscaped(); }

const char kRow[] = "<tr><td><b>%1</b></td><td>&nbsp;&nbsp;</td><td>%2</td></tr>";
const char kOpenRow[] = "<tr><td><b>%1</b></td><td>&nbsp;&nbsp;</td><td>%2";
const char kRowEnd[] = "</td></tr>";
const char kErrorContinuation[] =
    "%1</td></tr><tr><td><b>%2</b></td><td>&nbsp;&nbsp;</td><td>%3 (%4)";

QString Row(const QString& label, const QString& value) {
  return QString::fromLatin1(kRow).arg(label, value);
}
QString OpenRow(const QString& label, const QString& value) {
  return QString::fromLatin1(kOpenRow).arg(label, value);
}
QString ErrorContinuation(const QString& sentence, const QString& label, int code) {
  return QString::fromLatin1(kErrorContinuation)
      .arg(sentence, label, QString::number(code), E(gui::systemErrorText(code)));
}

QDateTime LocalTime(int64_t ms) { return QDateTime::fromSecsSinceEpoch(ms / 1000).toLocalTime(); }

// Today's times by their time alone.
QString DateTimeText(int64_t ms) {
  QDateTime t = LocalTime(ms);
  if (t.date() == QDate::currentDate()) return gui::formatTime(t);
  return gui::formatDateTime(t);
}

}  // namespace

QString MessageTextBuilder::scanDescription(const gui::ScanDescriptor& d) const {
  QString out;
  switch (d.scanType) {
    case 1:
      out += T("Full Scan");
      break;
    case 2:
      out += T("Quick Scan");
      break;
    case 3:
      out += T("Mini Scan");
      break;
    case 4:
      out += T("Snapshot Scan");
      break;
    case 5:
      out += T("Real-time Scan");
      break;
    default:
      break;
  }
  switch (d.level) {
    case 0:
      out += T(" in Minimal Mode");
      break;
    case 1:
      out += T(" in Standard Mode");
      break;
    case 2:
      out += T(" in Advanced Mode");
      break;
    default:
      break;
  }
  if (d.on != 0) out += T(" on ") + DateTimeText(d.on);
  if (d.start != 0) out += T(" started at ") + DateTimeText(d.start);
  return out;
}

QString MessageTextBuilder::quarantineStatus(const gui::MessageDetails& d) const {
  if (!d.hasQuarantineResult) return T("Not quarantined.");
  if (d.quarantineResult.fixed) return T("Successfully moved into Quarantine.");
  if (d.quarantineResult.code == 350) return T("Restart is needed to move into Quarantine.");
  return ErrorContinuation(T("Error while moving into Quarantine."), T("Quarantine Error:"),
                           d.quarantineResult.code);
}

QString MessageTextBuilder::restoreStatus(const gui::MessageDetails& d) const {
  if (!d.hasRestoreResult) return T("Not restored.");
  if (d.restoreResult.fixed) return T("Successfully restored.");
  if (d.restoreResult.code != 350)
    return ErrorContinuation(T("Error while restoring."), T("Restore Error:"),
                             d.restoreResult.code);
  if (d.hasFailure) return T("Restart is needed to restore.");
  return QString();
}

QString MessageTextBuilder::restoreAnalysisValue(const gui::MessageDetails& d) const {
  if (!d.hasAnalysis) return T("Not Done.");
  QString out = T("Done.") + QString::fromLatin1(kRowEnd);
  const gui::RestoreAnalysis& a = d.analysis;
  if (a.path.empty()) return out + OpenRow(T("Restore File:"), T("N/A"));
  out += Row(T("Restore Recommendation:"),
             d.critical ? T("Perform Full Restore.") : T("Restore the file."));
  out += Row(T("Restore Status:"), restoreStatus(d));
  out += Row(T("Restore Provider:"), E(a.provider));
  out += Row(T("Restore Snapshot:"),
             QStringLiteral("%1%2%3").arg(E(a.name.empty() ? a.snapshot : a.name), T(" on "),
                                          gui::formatDateTime(LocalTime(a.created))));
  return out + OpenRow(T("Restore File:"), E(a.path));
}

QString MessageTextBuilder::referencedFrom(const gui::MessageDetails& d) const {
  const QString br = QStringLiteral("<br/>");
  QString out;
  for (const gui::MessageLocation& l : d.locations) {
    // The leading digits, as the service writes the area.
    int area = 0;
    for (char16_t c : l.area) {
      if (c < u'0' || c > u'9') break;
      area = area * 10 + (c - u'0');
      if (area > 1000) break;
    }
    switch (area) {
      case 1:
        out += E(l.fileName);
        break;
      case 3:
      case 7:
        out += E(l.hkeyRoot) + u'\\' + E(l.subKey);
        break;
      case 4:
      case 8:
        out += E(l.hkeyRoot) + u'\\' + E(l.subKey) + br + T("Key name: ") + E(l.valueName);
        break;
      case 5:
        out += T("Task folder: ") + E(l.tFolder) + br + T("Task name: ") + E(l.tName);
        break;
      default:
        break;
    }
    out += br;
  }
  return out;
}

QString MessageTextBuilder::detailHtml(const gui::MessageRecord& r) const {
  if (!canBuild() || r.kind != 1) return QString();
  const gui::MessageDetails& d = r.details;
  QString doc = QStringLiteral("<html><body><table>");
  doc += Row(T("Date: "), DateTimeText(r.arrival));
  doc += Row(T("Malware Type: "), E(translator_->translateMessage(Q(d.type))));
  QString id = E(d.detectionId);
  if (!d.fid.empty())
    id = QStringLiteral("<a href=\"%1\">%2</a>").arg(E(gui::adminViewLink(Q(d.fid))), id);
  doc += Row(T("Malware Id:"), id);
  if (!d.fid.empty()) doc += Row(T("File ID:"), E(d.fid));
  doc += Row(T("Detection Accuracy:"), E(translator_->translateMessage(Q(d.accuracy))));
  QString location = d.onRealSystem ? gui::toDisplayPath(Q(d.filePath)) : Q(d.filePath);
  if (!d.object.empty()) location += QStringLiteral(" (%1)").arg(Q(d.object));
  doc += Row(T("Location:"), E(location));
  if (!d.firstAccessingProcessImage.empty())
    doc += Row(T("First accessed by:"), E(d.firstAccessingProcessImage));
  if (!d.lastAccessingProcessImage.empty() &&
      d.lastAccessingProcessImage != d.firstAccessingProcessImage)
    doc += Row(T("Last accessed by:"), E(d.lastAccessingProcessImage));
  if (!d.scanDescriptors.empty())
    doc += Row(T("Detected by:"), scanDescription(d.scanDescriptors.back()));
  if (!d.onRealSystem) doc += Row(T("Quarantine Status:"), quarantineStatus(d));
  if (restore_analysis_) doc += Row(T("Restore Analysis:"), restoreAnalysisValue(d));
  if (!d.locations.empty()) doc += Row(T("Referenced from:"), referencedFrom(d));
  return doc + QStringLiteral("</table></body></html>");
}

QString securityMessageDetailHtml(const gui::MessageRecord& record, MessageTextBuilder& builder) {
  return builder.detailHtml(record);
}

QString securityMessageDetailHtml(const gui::MessageRecord& record) {
  MessageTextBuilder builder;
  builder.init();
  return builder.detailHtml(record);
}
