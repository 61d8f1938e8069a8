// The message content readers, the service texts, the summaries and
// predicates, the pictures of notices and the table models over a store
// fed by hand.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTranslator>

#include <filesystem>

#include "gui/frame/device_paths.h"
#include "gui/frame/message_text.h"
#include "gui/frame/messages/content_handlers.h"
#include "gui/frame/messages/images.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/messages/summaries.h"
#include "tests/support/run.h"

namespace {

using gui::MessageDetails;
using gui::MessageRecord;

MessageDetails Parse(const QString& xml) { return gui::parseMessageContent(xml); }

TEST(MessageContent, TheReaderTakesEachElementInItsContext) {
  // Failed inside Quarantine is the quarantine's, not the detection's.
  MessageDetails q = Parse(
      "<AvDetect><Quarantine><Fixed/><Failed><Code>5</Code><Details>denied</Details></Failed></"
      "Quarantine>"
      "<Locked/></AvDetect>");
  EXPECT_EQ(q.detectionType, 2);
  EXPECT_TRUE(q.hasQuarantineResult);
  EXPECT_TRUE(q.quarantineResult.failed);
  EXPECT_TRUE(q.quarantineResult.fixed);
  EXPECT_EQ(q.quarantineResult.code, 5);
  EXPECT_EQ(q.quarantineResult.details, u"denied");
  EXPECT_FALSE(q.failed);
  EXPECT_FALSE(q.hasFailure);
  EXPECT_FALSE(q.fixed);
  EXPECT_TRUE(q.locked);

  // A top-level failure, and the restore result beside it.
  MessageDetails f = Parse(
      "<AvDetect><Failed><Code>350</Code><Details>x</Details></Failed><Restore><Fixed/></Restore></"
      "AvDetect>");
  EXPECT_TRUE(f.failed && f.hasFailure);
  EXPECT_EQ(f.failure.code, 350);
  EXPECT_TRUE(f.hasRestoreResult && f.restoreResult.fixed);
  EXPECT_FALSE(f.hasQuarantineResult);

  // Two scans in order, levels 2 read as 1 and 7 kept; a scan outside the
  // descriptors gives nothing; a missing attribute reads as empty.
  MessageDetails s = Parse(
      "<AvDetect><Scan Type=\"d\" Level=\"2\" Start=\"10\" On=\"11\"/><ScanDescriptors>"
      "<Scan Type=\"q\" Level=\"2\" Start=\"100\" On=\"101\"/><Scan Type=\"r\" Level=\"7\" "
      "Start=\"x\"/>"
      "<Scan Level=\"3\"/></ScanDescriptors></AvDetect>");
  ASSERT_EQ(s.scanDescriptors.size(), 3u);
  EXPECT_EQ(s.scanDescriptors[0], (gui::ScanDescriptor{2, 1, 100, 101}));
  EXPECT_EQ(s.scanDescriptors[1], (gui::ScanDescriptor{5, 7, 0, 0}));
  EXPECT_EQ(s.scanDescriptors[2], (gui::ScanDescriptor{6, 2, 0, 0}));

  // Events: direction 0 -> 1, 1 -> 2, 5 leaves 0; an Event outside Events
  // is neither started nor stored; FirstAccessingProcessImage by context.
  MessageDetails n = Parse(
      "<NetworkThreat><RemoteIP>10.0.0.9</RemoteIP><Event><Direction>1</Direction></Event>"
      "<FirstAccessingProcessImage>\\Device\\X\\top.exe</FirstAccessingProcessImage><Events>"
      "<Event><Direction>0</Direction><On>5</On><RemotePort>80</RemotePort>"
      "<FirstAccessingProcessImage>\\Device\\X\\a.exe</FirstAccessingProcessImage></Event>"
      "<Event><Direction>5</Direction></Event><Event><Direction>1</Direction></Event>"
      "<FirstAccessingProcessImage>lost</FirstAccessingProcessImage></Events></NetworkThreat>");
  EXPECT_EQ(n.detectionType, 3);
  EXPECT_EQ(n.networkThreat.remoteIp, u"10.0.0.9");
  ASSERT_EQ(n.networkThreat.events.size(), 3u);
  EXPECT_EQ(n.networkThreat.events[0].direction, 1);
  EXPECT_EQ(n.networkThreat.events[0].time, 5);
  EXPECT_EQ(n.networkThreat.events[0].remotePort, 80);
  EXPECT_EQ(n.networkThreat.events[0].processImage, u"\\Device\\X\\a.exe");
  EXPECT_EQ(n.networkThreat.events[1].direction, 0);
  EXPECT_EQ(n.networkThreat.events[2].direction, 2);
  EXPECT_EQ(n.firstAccessingProcessImage, u"\\Device\\X\\top.exe");

  // Analyzed wins over OnSnapshot; Provider and Snapshot outside both are
  // the detection's; a Type inside a Location overwrites the type.
  MessageDetails a = Parse(
      "<AvDetect><Provider>p0</Provider><Snapshot>s0</Snapshot><OnSnapshot><Provider>p1</Provider>"
      "<Snapshot>s1</Snapshot><Analyzed><Provider>p2</Provider><Path>C:\\r</Path><Created>7</"
      "Created>"
      "</Analyzed></OnSnapshot><Type>Trojan</Type><Locations><Location><Area>reg</"
      "Area><Type>inner</Type>"
      "<SubKey>Run</SubKey></Location></Locations></AvDetect>");
  EXPECT_EQ(a.provider, u"p0");
  EXPECT_EQ(a.snapshot, u"s0");
  EXPECT_TRUE(a.onSnapshot);
  EXPECT_EQ(a.snapshotRef, (gui::SnapshotRef{u"p1", u"s1"}));
  EXPECT_TRUE(a.hasAnalysis);
  EXPECT_EQ(a.analysis.provider, u"p2");
  EXPECT_EQ(a.analysis.path, u"C:\\r");
  EXPECT_EQ(a.analysis.created, 7);
  EXPECT_EQ(a.type, u"inner");
  ASSERT_EQ(a.locations.size(), 1u);
  EXPECT_EQ(a.locations[0].area, u"reg");
  EXPECT_EQ(a.locations[0].subKey, u"Run");

  // The service's rewritten form: CDATA and line feeds around values.
  MessageDetails c = Parse(
      "<AvDetectReport><AvDetect>\n<File><![CDATA[\\Device\\HarddiskVolume1\\bad.exe]]></File>\n"
      "<Id>\n  Win32.Bad \n</Id><Type><![CDATA[ Trojan ]]></Type></AvDetect></AvDetectReport>");
  EXPECT_EQ(c.file, u"\\Device\\HarddiskVolume1\\bad.exe");
  EXPECT_EQ(c.filePath, c.file);
  EXPECT_EQ(c.detectionId, u"Win32.Bad");
  EXPECT_EQ(c.type, u"Trojan");
  EXPECT_FALSE(c.onRealSystem);
  EXPECT_TRUE(Parse("<AvDetect><File>" + QString::fromStdU16String(gui::realSystemDeviceName()) +
                    "\\x.exe</File></AvDetect>")
                  .onRealSystem);
}

TEST(MessageContent, MalformedAndHostileInputGivesEmptyDetailsQuickly) {
  QString laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"lol\">";
  char prev = 'a';
  for (char e = 'b'; e <= 'j'; ++e, ++prev)
    laughs += QStringLiteral("<!ENTITY %1 \"&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;&%2;\">")
                  .arg(e)
                  .arg(prev);
  laughs += "]><AvDetect><Type>&j;</Type></AvDetect>";
  const QString big =
      "<AvDetect><Type>" + QString(20 * 1024 * 1024, u'x') + "</Type>";  // 20 MB, not closed
  const struct {
    const char* what;
    QString content;
  } cases[] = {
      {"malformed", "<AvDetect><Type>Trojan</Typ></AvDetect>"},
      {"billion laughs", laughs},
      {"20 MB unterminated", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageDetails d = Parse(c.content);
    EXPECT_EQ(d, MessageDetails());
    EXPECT_EQ(d.detectionType, 4);
    // The record's own details stay as they were.
    MessageDetails kept;
    kept.type = u"kept";
    gui::parseMessageContentInto(c.content, kept);
    EXPECT_EQ(kept.type, u"kept");
  }
  // An external entity loads nothing.
  MessageDetails external = Parse(
      "<!DOCTYPE x [<!ENTITY e SYSTEM "
      "\"file:///etc/hostname\">]><AvDetect><Type>&e;</Type></AvDetect>");
  EXPECT_TRUE(external.type.empty());
  gui::MsgContentHandler h;
  EXPECT_FALSE(h.parse("<a><b></a>"));
  EXPECT_TRUE(h.errorString().startsWith("Parse error at line 1, column "))
      << h.errorString().toStdString();
}

TEST(MessageContent, ThePurposeKeepsItsWhiteSpaceAndBuildsItsText) {
  gui::PurposeContentHandler h;
  ASSERT_TRUE(h.parse("<Purpose><Type> Trojan.X </Type><Id> 42 </Id></Purpose>"));
  EXPECT_EQ(h.type, " Trojan.X ");
  EXPECT_EQ(h.id, " 42 ");
  EXPECT_EQ(gui::quarantinePurposeText("<Id>42</Id>"), "<br/>Id: 42");
  EXPECT_EQ(gui::quarantinePurposeText(
                "<Type> Trojan.A </Type><Id> 7 </Id><Accuracy>Exactly identified</Accuracy>"),
            "Type: Trojan.A<br/>Id: 7<br/>Accuracy: Exactly identified");
  EXPECT_EQ(gui::quarantinePurposeText("<Type>x</Tp>"), "");
  EXPECT_TRUE(gui::hasTypeElement("<Type>x</Type>"));
  EXPECT_FALSE(gui::hasTypeElement("plain text"));
}

TEST(ServiceTexts, TheFirstKnownTextDecidesAsAPrefix) {
  const ServiceMessage m;
  const struct {
    QString in, out;
  } cases[] = {
      {"Quick Scan aborted", "Quick Scan aborted"},
      {"Trojan.Win32.Agent", "Trojan.Win32.Agent"},
      {"Generic Trojan", "Generic Trojan"},
      {"Mounting of Virtual Disk succeeded", "Mounting of Virtual Disk succeeded"},
      {"Dismounting of Virtual Disk failed", "Dismounting of Virtual Disk failed"},
      {"A request has been received from %1 Zentrova to start Virtual Mode. As this option is "
       "already started, "
       "the request was ignored.",
       "A request has been received from Karvesto Zentrova to start Virtual Mode. As this option "
       "is already "
       "started, the request was ignored."},
      {"No known text, %1 only", "No known text, Karvesto only"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(m.translateMessage(c.in), c.out) << c.in.toStdString();
  // The translations come from the context "ServiceMessage": a translator
  // that knows two rows shows which row matched (57, not 58).
  class Two : public QTranslator {
   public:
    QString translate(const char* context, const char* source, const char*, int) const override {
      if (QByteArrayView(context) != "ServiceMessage") return QString();
      if (QByteArrayView(source) == "Mounting of Virtual Disk")
        return "Einbinden der virtuellen Platte";
      if (QByteArrayView(source) == "Trojan") return "Trojaner";
      return QString();
    }
    bool isEmpty() const override { return false; }
  } two;
  QCoreApplication::installTranslator(&two);
  EXPECT_EQ(m.translateMessage("Mounting of Virtual Disk succeeded"),
            "Einbinden der virtuellen Platte succeeded");
  EXPECT_EQ(m.translateMessage("Trojan.Win32.Agent"), "Trojaner.Win32.Agent");
  EXPECT_EQ(m.translateMessage("A Trojan"), "A Trojan");
  QCoreApplication::removeTranslator(&two);
  EXPECT_EQ(ServiceMessage::knownText(27).left(27), "Virtual Mode is nearing its");
}

MessageDetails Quarantined(bool qFixed, bool restored, bool rFixed, bool failed, int code,
                           bool fixed) {
  MessageDetails d;
  d.detectionType = 2;
  d.hasQuarantineResult = true;
  d.quarantineResult.fixed = qFixed;
  d.hasRestoreResult = restored;
  d.restoreResult.fixed = rFixed;
  d.hasFailure = failed;
  d.failure.code = code;
  d.fixed = fixed;
  return d;
}

TEST(MessageSummaries, StatusRulesKindsAndTitles) {
  MessageDetails notTrusted = Quarantined(true, false, false, false, 0, true);
  notTrusted.detectionType = 1;
  const struct {
    const char* rule;
    MessageDetails d;
    gui::DetectionStatus want;
    const char* text;
  } cases[] = {
      {"1 not trusted", notTrusted, {0, 0}, "Denied"},
      {"2 not quarantined", MessageDetails(), {0, 0}, "Denied"},
      {"3 restored", Quarantined(true, true, true, false, 0, true), {1, 1}, "Restored"},
      {"4 quarantined", Quarantined(true, false, false, false, 0, true), {2, 1}, "Quarantined"},
      {"5 error", Quarantined(false, false, false, true, 2, false), {3, 2}, "Error"},
      {"6 pending", Quarantined(true, true, false, true, 350, false), {4, 2}, "Pending"},
      {"7 restore error", Quarantined(true, true, false, true, 5, false), {3, 2}, "Error"},
      {"8 other", Quarantined(true, false, false, false, 0, false), {0, 0}, "Denied"},
  };
  const QColor colours[] = {QColor(0, 0, 0), QColor(12, 190, 12), QColor(190, 12, 12)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(gui::detectionStatus(c.d), c.want);
    EXPECT_EQ(gui::statusText(c.want.status), c.text);
    EXPECT_EQ(gui::statusColor(c.want.colorClass), colours[c.want.colorClass]);
  }
  EXPECT_FALSE(gui::statusColor(3).isValid());

  EXPECT_EQ(gui::messageKindFromCategory(2), 6);
  EXPECT_EQ(gui::messageKindFromCategory(1), 1);
  EXPECT_EQ(gui::messageKindFromCategory(int(0x80000002u)), 1);
  EXPECT_EQ(gui::messageKindFromCategory(int(0x80000007u)), 8);
  EXPECT_EQ(gui::categoryText(6), "");
  EXPECT_EQ(gui::categoryText(7), "Files commit");

  EXPECT_EQ(gui::titleFromHtml("<html><title></title></html>"), "");
  EXPECT_EQ(gui::titleFromHtml("<title>Update</title><title>2</title>"), "Update");
  EXPECT_EQ(gui::titleFromHtml("no title here"), "no title here");
  EXPECT_TRUE(gui::hasDetectionContent("<r><NotTrusted>"));
  EXPECT_FALSE(gui::hasDetectionContent("<AvDetect/>"));
}

TEST(MessageSummaries, ActivityScansAndRepair) {
  const int64_t now = 1'800'000'000;
  auto rec = [&](const char16_t* status, int64_t activated, int64_t inactivated,
                 int userStatus = 2) {
    MessageRecord r;
    r.valid = true;
    r.status = status;
    r.activated = activated;
    r.inactivated = inactivated;
    r.userStatus = userStatus;
    return r;
  };
  const struct {
    const char* what;
    MessageRecord r;
    bool active;
  } cases[] = {
      {"active", rec(u"approved", 0, (now + 1) * 1000), true},
      {"ends this second", rec(u"approved", now * 1000, now * 1000 + 999), true},
      {"Approved", rec(u"Approved", 0, (now + 1) * 1000), false},
      {"inactivation 0", rec(u"approved", 0, 0), false},
      {"future activation", rec(u"approved", (now + 1) * 1000, (now + 9) * 1000), false},
      {"ended", rec(u"approved", 0, (now - 1) * 1000), false},
      {"deleted", rec(u"approved", 0, (now + 1) * 1000, 3), false},
      {"unknown user status", rec(u"approved", 0, (now + 1) * 1000, -1), false},
      {"not returned", MessageRecord(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::isMessageActive(c.r, now), c.active) << c.what;

  MessageRecord d;
  d.valid = true;
  d.kind = 1;
  d.details.detectionType = 2;
  d.details.scanDescriptors = {{5, 3, 1, 2}, {2, 3, 77, 78}};
  EXPECT_FALSE(gui::isRealtimeScanDetection(d));
  EXPECT_TRUE(gui::hasScanDescriptor(d, 5, 1));
  EXPECT_TRUE(gui::isQuickScanDetection(d, 77));
  EXPECT_FALSE(gui::isQuickScanDetection(d, 1));
  EXPECT_TRUE(gui::isRepairableDetection(d));
  MessageRecord real = d;
  real.details.onRealSystem = true;
  EXPECT_FALSE(gui::isRepairableDetection(real));
  MessageRecord snap = d;
  snap.details.scanDescriptors.push_back({4, 3, 0, 0});
  EXPECT_TRUE(gui::isSnapshotScanDetection(snap));
  EXPECT_FALSE(gui::isRepairableDetection(snap));
  MessageRecord done = d;
  done.details.hasQuarantineResult = true;
  EXPECT_FALSE(gui::isRepairableDetection(done));
  done.details.hasAnalysis = true;
  done.details.analysis.path = u"C:\\x";
  EXPECT_TRUE(gui::isRepairableDetection(done));  // a restore analysis allows it
}

// ---- pictures ----

QByteArray Png(QColor colour, int size) {
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  image.save(&b, "PNG");
  return out;
}

TEST(MessagePictures, PicturesBecomeFilesOfTheMessagesBundle) {
  const QByteArray red = Png(Qt::red, 3), blue = Png(Qt::blue, 5);
  QString html =
      QStringLiteral(
          "<img src=\"data:image/png;base64,%1\"><div style=\"background:url(data: image / png ; "
          "base64 , %2)\"></div><img src=\"data:image/PNG;base64,%1\">")
          .arg(QString::fromLatin1(red.toBase64()), QString::fromLatin1(blue.toBase64()));
  ASSERT_TRUE(gui::hasEmbeddedImages(html));
  QByteArray bundle;
  ASSERT_TRUE(gui::embedMessageImages(html, 42, &bundle));
  EXPECT_TRUE(html.startsWith(
      "<img src=\":/message42/image1.png\"><div style=\"background:url(:/message42/image2.png)"))
      << html.toStdString();
  EXPECT_TRUE(html.contains("data:image/PNG;base64,"));  // upper case stays
  {
    auto resource = gui::MessageImageResource::create(bundle);
    ASSERT_TRUE(resource);
    std::shared_ptr<gui::MessageImageResource> copy = resource;  // a record's copy
    QFile one(":/message42/image1.png"), two(":/message42/image2.png");
    ASSERT_TRUE(one.open(QIODevice::ReadOnly));
    ASSERT_TRUE(two.open(QIODevice::ReadOnly));
    EXPECT_EQ(one.readAll(), red);
    EXPECT_EQ(two.readAll(), blue);
    resource.reset();
    EXPECT_TRUE(QFile::exists(":/message42/image1.png"));  // the copy still holds it
    gui::releaseMessageResource(copy);
  }
  EXPECT_FALSE(QFile::exists(":/message42/image1.png"));

  // A JPEG (and a GIF) is stored as PNG data under the .png name.
  QImage photo(8, 8, QImage::Format_RGB32);
  photo.fill(Qt::green);
  for (const char* format : {"JPEG", "GIF"}) {
    SCOPED_TRACE(format);
    QByteArray bytes;
    if (QByteArray(format) == "GIF") {
      // Qt reads GIF but does not write it: a 1x1 picture by hand.
      bytes =
          QByteArray::fromBase64("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
    } else {
      QBuffer b(&bytes);
      b.open(QIODevice::WriteOnly);
      ASSERT_TRUE(photo.save(&b, format));
    }
    QString text = QStringLiteral("x data:image/%1;base64,%2\" y")
                       .arg(QByteArray(format) == "JPEG" ? "jpg" : "gif",
                            QString::fromLatin1(bytes.toBase64()));
    QByteArray out;
    ASSERT_TRUE(gui::embedMessageImages(text, 7, &out));
    EXPECT_EQ(text, "x :/message7/image1.png\" y");
    auto r = gui::MessageImageResource::create(out);
    QFile f(":/message7/image1.png");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QImageReader reader(&f);
    EXPECT_EQ(reader.format(), "png");
  }

  // A picture that decodes to nothing gives no bundle; the caller keeps
  // its text.
  QString empty = "<img src=\"data:image/png;base64,====\">";
  QByteArray none = "stale";
  EXPECT_FALSE(gui::embedMessageImages(empty, 9, &none));
  EXPECT_TRUE(none.isEmpty());
  QString plain = "<b>no pictures</b>";
  EXPECT_FALSE(gui::hasEmbeddedImages(plain));
  EXPECT_FALSE(gui::embedMessageImages(plain, 9, &none));

  // 5 MB of garbage base64 is cut and gives no bundle.
  QString garbage = "<img src=\"data:image/jpg;base64," + QString(5 * 1024 * 1024, u'Q') + "\">";
  EXPECT_FALSE(gui::embedMessageImages(garbage, 11, &none));
  EXPECT_EQ(garbage, "<img src=\"\">");
}

// Our bundle and Qt's resource compiler over the same files list the same
// tree, names and bytes (a reader of the layout in Python; the blobs' order
// may differ, so trees are compared, not files).
TEST(MessagePictures, TheBundleMatchesTheResourceCompilersLayout) {
  const std::filesystem::path dir = vyk::test::temp_folder("gui-qres");
  const QByteArray one = Png(Qt::red, 3), two = Png(Qt::blue, 4);
  std::filesystem::create_directories(dir / "message42");
  vyk::test::write_all(dir / "message42/image1.png", one.toStdString());
  vyk::test::write_all(dir / "message42/image2.png", two.toStdString());
  vyk::test::write_all(dir / "bundle.qrc",
                       "<RCC><qresource prefix=\"/\"><file>message42/image1.png</file>"
                       "<file>message42/image2.png</file></qresource></RCC>");
  QString html =
      QStringLiteral("<img src=\"data:image/png;base64,%1\"><img src=\"data:image/png;base64,%2\">")
          .arg(QString::fromLatin1(one.toBase64()), QString::fromLatin1(two.toBase64()));
  QByteArray bundle;
  ASSERT_TRUE(gui::embedMessageImages(html, 42, &bundle));
  vyk::test::write_all(dir / "ours.rcc", bundle.toStdString());
  const std::string rcc = "/usr/lib/qt6/libexec/rcc";
  if (!std::filesystem::exists(rcc)) GTEST_SKIP() << "no rcc";
  ASSERT_EQ(vyk::test::sh("cd " + dir.string() + " && " + rcc +
                          " --binary --format-version 1 --no-compress -o theirs.rcc bundle.qrc"),
            0);
  const std::string reader =
      std::string(VYK_SOURCE_DIR_PATH) + "/gui/frame/messages/tests/qres_tree.py";
  std::string ours, theirs;
  ASSERT_EQ(vyk::test::sh("python3 " + reader + " " + (dir / "ours.rcc").string(), &ours), 0)
      << ours;
  ASSERT_EQ(vyk::test::sh("python3 " + reader + " " + (dir / "theirs.rcc").string(), &theirs), 0)
      << theirs;
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(vyk::test::count_of(ours, "file message42/image"), 2) << ours;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---- table models over a store fed by hand ----

MessageRecord Rec(int64_t id, int kind, int64_t arrival, int userStatus = 2) {
  MessageRecord r;
  r.id = id;
  r.valid = true;
  r.kind = kind;
  r.category = kind;
  r.arrival = arrival;
  r.userStatus = userStatus;
  r.status = u"approved";
  r.content =
      u"<html><title>Subject " + std::u16string(1, char16_t(u'0' + id % 10)) + u"</title></html>";
  return r;
}

TEST(MessageLists, CheckBoxesOrderAndFonts) {
  gui::ApplicationMessageModel store;
  gui::MessagesList inbox;
  gui::MessagesList fixed;
  inbox.setMessageData(&store, 1, false);
  fixed.setMessageData(&store, 1, true);
  std::vector<MessageRecord> block = {Rec(1, 2, 100), Rec(2, 3, 300), Rec(3, 1, 200),
                                      Rec(4, 7, 200)};
  store.handleBlock(block, {}, false, true);
  ASSERT_EQ(inbox.rowCount(), 3);
  EXPECT_EQ(inbox.messageIdAt(0), 2);  // newest first, equal arrivals by id
  EXPECT_EQ(inbox.messageIdAt(1), 4);
  EXPECT_EQ(inbox.messageIdAt(2), 1);
  EXPECT_EQ(inbox.messageIdAt(3), -1);
  EXPECT_EQ(fixed.rowCount(), 0);  // the store skips a fixed list
  EXPECT_FALSE(fixed.flags(fixed.index(0, 0)) & Qt::ItemIsUserCheckable);
  EXPECT_FALSE(fixed.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
  EXPECT_EQ(inbox.headerData(0, Qt::Horizontal, Qt::ToolTipRole).toString(),
            "Click to select or unselect all messages");
  EXPECT_EQ(inbox.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Subject");

  QSignalSpy header(&inbox, &gui::MessagesList::switchHeaderCheckBox);
  for (int row = 0; row < 3; ++row)
    inbox.setData(inbox.index(row, 0), Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(header.last(), (QList<QVariant>{true, false}));
  inbox.setData(inbox.index(0, 0), Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_EQ(header.last(), (QList<QVariant>{true, true}));

  // An id both dropped and new moves to the top and stays checked.
  inbox.addMessageIds({1}, {1});
  EXPECT_EQ(inbox.messageIdAt(0), 1);
  EXPECT_EQ(inbox.data(inbox.index(0, 0), Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(inbox.checkedMessageIds(), (gui::t_vec_messids{1, 4}));

  // Cells: kind name, subject, bold while unread; read loses bold after
  // updateAllRows.
  EXPECT_EQ(inbox.data(inbox.index(0, 1), Qt::DisplayRole).toString(), "Product");
  EXPECT_EQ(inbox.data(inbox.index(0, 2), Qt::DisplayRole).toString(), "Subject 1");
  auto icon = [&] {
    return inbox.data(inbox.index(0, 1), Qt::DecorationRole).value<QIcon>().pixmap(16).toImage();
  };
  EXPECT_EQ(icon(), QImage(":/main/images/msg_unread.png").convertToFormat(icon().format()));
  EXPECT_TRUE(inbox.data(inbox.index(0, 2), Qt::FontRole).value<QFont>().bold());
  store.setMessagesStatus({1}, 1);  // no mediator: kept locally
  EXPECT_FALSE(inbox.data(inbox.index(0, 2), Qt::FontRole).isValid());
  EXPECT_EQ(icon(), QImage(":/main/images/msg_read.png").convertToFormat(icon().format()));

  inbox.clearMessages();
  EXPECT_EQ(inbox.rowCount(), 0);
  EXPECT_FALSE(inbox.hasCheckedMessages());
}

TEST(MessageLists, TheSecurityListShowsStatusTypeAndLocation) {
  gui::ApplicationMessageModel store;
  gui::SecurityMessagesList log;
  QTableView view;
  log.setMessageData(&store, 3, false);
  log.setTableView(&view);
  view.setModel(&log);
  MessageRecord error = Rec(1, 1, 100);
  error.details = Quarantined(false, false, false, true, 2, false);
  error.details.type = u"Trojan";
  error.details.filePath = gui::realSystemDeviceName() + u"\\bad.exe";
  error.details.onRealSystem = true;
  MessageRecord bare = Rec(2, 1, 50, 1);
  bare.details.detectionType = 2;
  MessageRecord untrusted = Rec(3, 1, 10);
  untrusted.details.detectionType = 1;
  untrusted.details.type = u"hidden";
  MessageRecord network = Rec(4, 1, 5);
  network.details.detectionType = 3;
  std::vector<MessageRecord> block = {error, bare, untrusted, network};
  store.handleBlock(block, {}, false, true);
  ASSERT_EQ(log.rowCount(), 3);  // no network threat here
  EXPECT_EQ(log.data(log.index(0, 1), Qt::DisplayRole).toString(), "Error");
  EXPECT_EQ(log.data(log.index(0, 1), Qt::ForegroundRole).value<QColor>(), QColor(190, 12, 12));
  EXPECT_EQ(log.data(log.index(0, 2), Qt::DisplayRole).toString(), "Trojan");
  EXPECT_EQ(log.data(log.index(0, 3), Qt::DisplayRole).toString(),
            "[Real system partition]\\bad.exe");
  EXPECT_EQ(log.data(log.index(1, 2), Qt::DisplayRole).toString(), "");  // no details, empty type
  EXPECT_EQ(log.data(log.index(1, 1), Qt::DisplayRole).toString(), "Denied");
  EXPECT_FALSE(log.data(log.index(1, 1), Qt::FontRole).isValid());
  EXPECT_EQ(log.data(log.index(2, 2), Qt::DisplayRole).toString(), "Not Trusted");
  EXPECT_EQ(view.verticalHeader()->defaultSectionSize(), gui::MessagesList::kRowHeight);

  // The selection survives a newer block; a gone id clears it.
  view.selectRow(1);
  EXPECT_EQ(log.selectedMessageId(), 2);
  std::vector<MessageRecord> newer = {Rec(9, 1, 900)};
  newer[0].details.detectionType = 2;
  store.handleBlock(newer, {}, false, true);
  EXPECT_EQ(log.messageIdAt(0), 9);
  EXPECT_EQ(log.selectedMessageId(), 2);
  store.deleteMessages({2});
  EXPECT_EQ(log.selectedMessageId(), -1);
}

TEST(MessageStore, MergeOrderPruneAndNotices) {
  gui::ApplicationMessageModel store;
  store.initialize(0, nullptr, nullptr);  // no service: the notices run in the main mode
  gui::MessagesList inbox;
  inbox.setMessageData(&store, 1, false);
  std::vector<MessageRecord> block;
  for (int64_t id = 1; id <= 20; ++id) block.push_back(Rec(id, 2, 1000 + id));
  MessageRecord pictured = Rec(30, 3, 10);
  pictured.content = u"<img src=\"data:image/png;base64," +
                     QString::fromLatin1(Png(Qt::red, 2).toBase64()).toStdU16String() + u"\">";
  block.push_back(pictured);
  store.handleBlock(block, {}, false, true);
  EXPECT_TRUE(store.message(30).imageResource);
  EXPECT_EQ(store.message(30).content, u"<img src=\":/message30/image1.png\">");
  EXPECT_EQ(inbox.messageIdAt(0), 20);

  // A replaced record keeps one row and moves to the front.
  std::vector<MessageRecord> again = {Rec(5, 2, 1)};
  again[0].userStatus = 1;
  store.handleBlock(again, {}, false, true);
  EXPECT_EQ(store.allIds().front(), 5);
  EXPECT_EQ(std::count(store.allIds().begin(), store.allIds().end(), 5), 1);
  EXPECT_EQ(inbox.messageIdAt(0), 5);
  EXPECT_EQ(inbox.rowCount(), 21);
  EXPECT_EQ(store.message(5).userStatus, 1);

  // A full read keeps the pictured record and 15 others, then merges.
  store.readAllMessages();
  std::vector<MessageRecord> first = {Rec(100, 2, 5000)};
  store.handleBlock(first, {}, true, false);
  EXPECT_EQ(store.messages().size(), 17u);
  EXPECT_TRUE(store.message(30).valid);
  EXPECT_TRUE(store.message(15).valid);
  EXPECT_FALSE(store.message(16).valid);
  std::vector<MessageRecord> last;
  store.handleBlock(last, {3}, true, true);
  store.notifyMessageAction();
  EXPECT_FALSE(store.isLoading());
  EXPECT_FALSE(store.message(3).valid);
  EXPECT_EQ(inbox.rowCount(), 16);
  EXPECT_EQ(inbox.messageIdAt(0), 100);

  // Notices: priority order; the one on screen stays until the next ask;
  // a single notice comes again.
  std::vector<MessageRecord> notices = {Rec(61, 6, 1), Rec(62, 6, 2), Rec(63, 6, 3)};
  notices[0].priority = 3;
  notices[1].priority = 2;
  notices[2].priority = 1;
  store.handleBlock(notices, {}, false, true);
  EXPECT_EQ(store.noticeIds(), (gui::t_vec_messids{61, 62, 63}));
  EXPECT_EQ(inbox.rowCount(), 16);  // never listed
  EXPECT_EQ(store.nextNotice(), 61);
  EXPECT_EQ(store.nextNotice(), 62);
  std::vector<MessageRecord> none;
  store.handleBlock(none, {62}, false, true);
  EXPECT_TRUE(store.message(62).valid);  // on screen
  EXPECT_EQ(store.nextNotice(), 61);     // the list starts again without a current one
  EXPECT_FALSE(store.message(62).valid);
  EXPECT_EQ(store.nextNotice(), 63);
  store.deleteMessages({61, 63});
  EXPECT_FALSE(store.message(63).valid);  // at once, even on screen
  std::vector<MessageRecord> one = {Rec(64, 6, 4)};
  store.handleBlock(one, {}, false, true);
  EXPECT_EQ(store.nextNotice(), 64);
  EXPECT_EQ(store.nextNotice(), 64);

  // Files commit: none while neither protection nor the session lock is on.
  std::vector<MessageRecord> commit = {Rec(70, 7, 1)};
  store.handleBlock(commit, {}, false, true);
  EXPECT_EQ(store.filesCommitMessageId(), -1);

  // The capacity warning is found by its exact text.
  MessageRecord warning = Rec(80, 4, 1);
  warning.content = ServiceMessage::knownText(27).toStdU16String();
  std::vector<MessageRecord> w = {warning};
  store.handleBlock(w, {}, false, true);
  store.deleteCacheCapacityWarning();
  EXPECT_FALSE(store.message(80).valid);

  store.dropAllMessages();
  EXPECT_EQ(inbox.rowCount(), 0);
  EXPECT_TRUE(store.messages().empty());
  EXPECT_FALSE(QFile::exists(":/message30/image1.png"));
}

TEST(MessageStore, ProcessImagesAreCachedAHundredDeep) {
  gui::ApplicationMessageModel store;
  MessageRecord r = Rec(1, 1, 1);
  r.details.detectionType = 3;
  for (int i = 0; i <= 100; ++i) {
    gui::NetworkEvent e;
    e.processImage = u"\\Device\\Nowhere\\p" + QString::number(i).toStdU16String() + u".exe";
    e.time = i;
    r.details.networkThreat.events.push_back(e);
  }
  std::vector<MessageRecord> block = {r};
  store.handleBlock(block, {}, false, true);
  const auto& events = store.message(1).details.networkThreat.events;
  ASSERT_EQ(events.size(), 101u);
  EXPECT_EQ(events.front().time, 100);  // newest first
  EXPECT_EQ(events.front().displayName, u"p100.exe");
  ASSERT_EQ(store.processImageCache().size(), 100u);
  // The oldest entry (the first resolved, time 100) was dropped.
  EXPECT_EQ(store.processImageCache().back().nativePath, events[1].processImage);
  EXPECT_EQ(store.processImageCache().front().nativePath, events.back().processImage);
}

TEST(MessageLists, AnEmptyStoreGivesNoRowsAndZeroCounts) {
  gui::ApplicationMessageModel store;
  gui::MessagesList inbox;
  inbox.setMessageData(&store, 1, false);
  std::vector<MessageRecord> none;
  store.handleBlock(none, {}, true, true);
  EXPECT_EQ(inbox.rowCount(), 0);
  EXPECT_EQ(store.message(5).id, -1);
  EXPECT_EQ(store.message(5).kind, 9);
  EXPECT_EQ(store.message(5).details.detectionType, 4);
  EXPECT_EQ(store.nextNotice(), -1);
}

}  // namespace
