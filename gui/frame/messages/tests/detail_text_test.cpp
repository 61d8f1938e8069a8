// The detail document of a detection: which rows it has and what they say.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <functional>
#include <string>
#include <vector>

#include "gui/frame/device_paths.h"
#include "gui/frame/helpers.h"
#include "gui/frame/message_text.h"
#include "gui/frame/service_records.h"
#include "gui/frame/win_helpers.h"

namespace {

using gui::MessageRecord;

MessageRecord Detection() {
  MessageRecord r;
  r.id = 5;
  r.valid = true;
  r.kind = 1;
  r.arrival = QDateTime::currentMSecsSinceEpoch();
  r.details.detectionType = 2;
  r.details.type = u"Trojan";
  r.details.detectionId = u"Win32.Bad";
  r.details.accuracy = u"Exactly identified";
  r.details.filePath = u"C:\\bad.exe";
  return r;
}

QString Row(const QString& label, const QString& value) {
  return QStringLiteral("<tr><td><b>%1</b></td><td>&nbsp;&nbsp;</td><td>%2</td></tr>")
      .arg(label, value);
}

QString Today(int64_t ms) {
  return gui::formatTime(QDateTime::fromSecsSinceEpoch(ms / 1000).toLocalTime());
}
QString Dated(int64_t ms) {
  return gui::formatDateTime(QDateTime::fromSecsSinceEpoch(ms / 1000).toLocalTime());
}

struct Case {
  const char* name;
  std::function<void(MessageRecord&)> change;
  std::vector<QString> present;
  std::vector<QString> absent;
};

TEST(DetailText, EachCaseHasItsRowsAndNoOthers) {
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  const int64_t yesterday = now - 86400000;
  const QString error5 = QString::fromStdU16String(gui::systemErrorText(5));
  const std::vector<Case> cases = {
      {"plain detection",
       [](MessageRecord&) {},
       {QStringLiteral("<html><body><table>"), Row("Date: ", Today(now)),
        Row("Malware Type: ", "Trojan"), Row("Malware Id:", "Win32.Bad"),
        Row("Detection Accuracy:", "Exactly identified"), Row("Location:", "C:\\bad.exe"),
        Row("Quarantine Status:", "Not quarantined."), Row("Restore Analysis:", "Not Done."),
        QStringLiteral("</table></body></html>")},
       {"Detected by:", "File ID:", "First accessed by:", "Referenced from:"}},
      {"yesterday shows the date",
       [&](MessageRecord& r) { r.arrival = yesterday; },
       {Row("Date: ", Dated(yesterday))},
       {}},
      {"only the last scan is described",
       [&](MessageRecord& r) {
         r.details.scanDescriptors = {{1, 0, 0, 0}, {2, 1, now, 0}};
       },
       {Row("Detected by:", "Quick Scan in Standard Mode started at " + Today(now))},
       {"Full Scan"}},
      {"a scan of no known kind or level",
       [](MessageRecord& r) {
         r.details.scanDescriptors = {{6, 3, 0, 0}};
       },
       {Row("Detected by:", "")},
       {}},
      {"a scan with its moment",
       [&](MessageRecord& r) {
         r.details.scanDescriptors = {{5, 2, 0, yesterday}};
       },
       {Row("Detected by:", "Real-time Scan in Advanced Mode on " + Dated(yesterday))},
       {"started at"}},
      {"a file id links the malware id",
       [](MessageRecord& r) { r.details.fid = u"F1"; },
       {Row("Malware Id:",
            "<a href=\"" + gui::adminViewLink("F1").toHtmlEscaped() + "\">Win32.Bad</a>"),
        Row("File ID:", "F1")},
       {}},
      {"the real system volume",
       [](MessageRecord& r) {
         r.details.onRealSystem = true;
         r.details.filePath = gui::realSystemDeviceName() + u"\\x.exe";
       },
       {Row("Location:", gui::toDisplayPath(
                             QString::fromStdU16String(gui::realSystemDeviceName() + u"\\x.exe")))},
       {"Quarantine Status:"}},
      {"the same image twice",
       [](MessageRecord& r) {
         r.details.firstAccessingProcessImage = r.details.lastAccessingProcessImage = u"C:\\a.exe";
       },
       {Row("First accessed by:", "C:\\a.exe")},
       {"Last accessed by:"}},
      {"two images",
       [](MessageRecord& r) {
         r.details.firstAccessingProcessImage = u"C:\\a.exe";
         r.details.lastAccessingProcessImage = u"C:\\b.exe";
       },
       {Row("First accessed by:", "C:\\a.exe"), Row("Last accessed by:", "C:\\b.exe")},
       {}},
      {"an object inside the file",
       [](MessageRecord& r) { r.details.object = u"inner.js"; },
       {Row("Location:", "C:\\bad.exe (inner.js)")},
       {}},
      {"quarantined",
       [](MessageRecord& r) {
         r.details.hasQuarantineResult = true;
         r.details.quarantineResult.fixed = true;
       },
       {Row("Quarantine Status:", "Successfully moved into Quarantine.")},
       {}},
      {"quarantine after a restart",
       [](MessageRecord& r) {
         r.details.hasQuarantineResult = true;
         r.details.quarantineResult.code = 350;
       },
       {Row("Quarantine Status:", "Restart is needed to move into Quarantine.")},
       {"Quarantine Error:"}},
      {"quarantine error 5",
       [](MessageRecord& r) {
         r.details.hasQuarantineResult = true;
         r.details.quarantineResult.code = 5;
       },
       {Row("Quarantine Status:", "Error while moving into Quarantine."),
        Row("Quarantine Error:", "5 (" + error5 + ")")},
       {}},
      {"analysis without a path",
       [](MessageRecord& r) { r.details.hasAnalysis = true; },
       {Row("Restore Analysis:", "Done."), Row("Restore File:", "N/A")},
       {"Restore Recommendation:", "Restore Status:", "Restore Provider:", "Restore Snapshot:"}},
      {"analysis with a path",
       [&](MessageRecord& r) {
         r.details.hasAnalysis = true;
         r.details.critical = true;
         r.details.analysis = {yesterday + 1000, u"prov", u"", u"snap1", u"C:\\snap\\bad.exe"};
       },
       {Row("Restore Analysis:", "Done."), Row("Restore Recommendation:", "Perform Full Restore."),
        Row("Restore Status:", "Not restored."), Row("Restore Provider:", "prov"),
        Row("Restore Snapshot:", "snap1 on " + Dated(yesterday + 1000)),
        Row("Restore File:", "C:\\snap\\bad.exe")},
       {}},
      {"restore error",
       [](MessageRecord& r) {
         r.details.hasAnalysis = true;
         r.details.analysis.path = u"C:\\x";
         r.details.hasRestoreResult = true;
         r.details.restoreResult.code = 5;
       },
       {Row("Restore Status:", "Error while restoring."),
        Row("Restore Error:", "5 (" + error5 + ")")},
       {}},
      {"restore after a restart without a failure",
       [](MessageRecord& r) {
         r.details.hasAnalysis = true;
         r.details.analysis.path = u"C:\\x";
         r.details.hasRestoreResult = true;
         r.details.restoreResult.code = 350;
       },
       {Row("Restore Status:", "")},
       {"Restart is needed to restore."}},
      {"restore after a restart with a failure",
       [](MessageRecord& r) {
         r.details.hasAnalysis = true;
         r.details.analysis.path = u"C:\\x";
         r.details.hasRestoreResult = true;
         r.details.restoreResult.code = 350;
         r.details.hasFailure = true;
       },
       {Row("Restore Status:", "Restart is needed to restore.")},
       {}},
      {"references of every area",
       [](MessageRecord& r) {
         gui::MessageLocation file, none, key, task;
         file.area = u"1";
         file.fileName = u"C:\\f.exe";
         none.area = u"2";
         key.area = u"4x";
         key.hkeyRoot = u"HKLM";
         key.subKey = u"Run";
         key.valueName = u"bad";
         task.area = u"5";
         task.tFolder = u"\\T";
         task.tName = u"job";
         r.details.locations = {file, none, key, task};
       },
       {Row("Referenced from:",
            "C:\\f.exe<br/><br/>HKLM\\Run<br/>Key name: bad<br/>Task folder: \\T<br/>Task name: "
            "job<br/>")},
       {}},
      {"markup in the content is text",
       [](MessageRecord& r) {
         r.details.filePath = u"C:\\<a href=\"x\">a&b</a>.exe";
         r.details.type = u"<b>bold</b>";
       },
       {Row("Location:", "C:\\&lt;a href=&quot;x&quot;&gt;a&amp;b&lt;/a&gt;.exe"),
        Row("Malware Type: ", "&lt;b&gt;bold&lt;/b&gt;")},
       {"<a href=\"x\">"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRecord r = Detection();
    c.change(r);
    const QString html = securityMessageDetailHtml(r);
    for (const QString& p : c.present)
      EXPECT_TRUE(html.contains(p)) << p.toStdString() << "\n" << html.toStdString();
    for (const QString& a : c.absent)
      EXPECT_FALSE(html.contains(a)) << a.toStdString() << "\n" << html.toStdString();
  }
}

TEST(DetailText, OtherKindsGiveNoDocument) {
  for (int kind : {2, 3, 6, 8, 9}) {
    MessageRecord r = Detection();
    r.kind = kind;
    EXPECT_TRUE(securityMessageDetailHtml(r).isNull()) << kind;
  }
  // A builder that was never set up builds nothing either.
  MessageTextBuilder idle;
  EXPECT_TRUE(idle.detailHtml(Detection()).isEmpty());
}

}  // namespace
