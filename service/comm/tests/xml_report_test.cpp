// The report documents: exact layout, the reading rules as one table of
// cases, the descriptor limit, and every written document read back by an
// independent parser (Python's ElementTree) into its fields.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/base/utf.h"
#include "service/comm/xml_report.h"

namespace {

using StartupAreas::FileArea;
using StartupAreas::RegistryKeyArea;
using StartupAreas::RegistryValueArea;
using StartupAreas::TaskArea;

std::string U8(const std::u16string& s) { return vyk::u8(s); }

TEST(XmlReport, QuarantinePurposeLayout) {
  QuarantinePurposeReport q;
  q.type = u"virus";
  q.id = u"Eicar";
  q.accuracy = u"high";
  q.storage_guid = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  EXPECT_EQ(U8(q.to_xml()),
            "<QuarantinePurpose>\n\n"
            "<Accuracy>\nhigh\n</Accuracy>\n"
            "<Id>\nEicar\n</Id>\n"
            "<StorageGuid>\n{6B29FC40-CA47-1067-B31D-00DD010662DA}\n</StorageGuid>\n"
            "<Type>\nvirus\n</Type>\n"
            "</QuarantinePurpose>");
  QuarantinePurposeReport back;
  ASSERT_TRUE(back.load_xml(q.to_xml()));
  EXPECT_EQ(back.type, q.type);
  EXPECT_EQ(back.storage_guid, q.storage_guid);
  QuarantinePurposeReport none;
  EXPECT_TRUE(none.load_xml(u"<Other><Type>x</Type></Other>"));
  EXPECT_EQ(none.type, u"");
}

TEST(XmlReport, EmptyDetectionReportLayoutAndRoundTrip) {
  AVDetectReport r;
  const std::string text = U8(r.to_xml());
  EXPECT_EQ(text,
            "<AvDetectReport>\n\n"
            "<AvDetect>\n\n"
            "<Accuracy>\n\n</Accuracy>\n"
            "<Analyzed>\n\n</Analyzed>\n"
            "<ExclusionComment>\n<![CDATA[]]>\n</ExclusionComment>\n"
            "<ExclusionReason>\n<![CDATA[-1]]>\n</ExclusionReason>\n"
            "<Fid>\n<![CDATA[]]>\n</Fid>\n"
            "<File>\n<![CDATA[]]>\n</File>\n"
            "<Id>\n\n</Id>\n"
            "<Object>\n<![CDATA[]]>\n</Object>\n"
            "<ScanDescriptors>\n\n</ScanDescriptors>\n"
            "<StorageGuid>\n\n</StorageGuid>\n"
            "<Type>\n\n</Type>\n"
            "</AvDetect>\n"
            "<Locations>\n\n</Locations>\n"
            "</AvDetectReport>");
  AVDetectReport back;
  ASSERT_TRUE(back.load_xml(r.to_xml()));
  EXPECT_EQ(back.file, u"");
  EXPECT_EQ(back.exclusion_reason, -1);
  EXPECT_TRUE(back.scan_descriptors.empty());
  EXPECT_TRUE(back.locations.empty());
  EXPECT_EQ(back.restore_analysis.state, 1);
}

AVDetectReport FullReport() {
  AVDetectReport r;
  r.type = u"trojan";
  r.id = u"T-1";
  r.accuracy = u"exact";
  r.storage_guid = u"{00000000-0000-0000-0000-000000000001}";
  r.file = u"C:\\a <&> b\\x.exe";
  r.object = u"Name <&";
  r.fid = u"F1";
  r.exclusion_reason = 3;
  r.exclusion_comment = u"see ]]> here, ]]]]>> too";
  r.first_accessing_process_image = u"C:\\first.exe";
  r.last_accessing_process_image = u"C:\\last.exe";
  r.scan_descriptors = {
      {1, 2, 1000, 2000, true}, {3, 1, -5, 7, false}, {4, 0, 9000000000000, 1, false}};
  r.restore_analysis.critical = true;
  r.restore_analysis.state = 0;
  r.restore_analysis.latest = {u"Prov",     u"{uid}",           u"Snap 1",
                               u"Name <1>", 116444736010000000, u"\\p\\x"};
  r.fixed = true;
  r.on_snapshot = true;
  r.snapshot = u"S1";
  r.snapshot_provider = u"P & Q";
  r.full_scan = r.quick_scan = true;
  r.quarantine_state = 3;
  r.quarantine_code = 5;
  r.restore_state = 2;
  r.locked = true;
  r.failed = true;
  r.failure_code = -7;
  r.failure_details = u"disk <full> & \"gone\"";
  r.locations.push_back(std::make_unique<FileArea>(u"C:\\run\\x.exe"));
  r.locations.push_back(
      std::make_unique<RegistryKeyArea>(StartupAreas::kRootLocalMachine, u"SOFTWARE\\K", true));
  r.locations.push_back(
      std::make_unique<RegistryValueArea>(StartupAreas::kRootCurrentUser, u"Run", u"v<&", false));
  r.locations.push_back(std::make_unique<TaskArea>(u"\\", u"Task ]]>"));
  return r;
}

void ExpectSameReport(const AVDetectReport& a, const AVDetectReport& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.accuracy, b.accuracy);
  EXPECT_EQ(a.storage_guid, b.storage_guid);
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.object, b.object);
  EXPECT_EQ(a.fid, b.fid);
  EXPECT_EQ(a.exclusion_reason, b.exclusion_reason);
  EXPECT_EQ(a.exclusion_comment, b.exclusion_comment);
  EXPECT_EQ(a.first_accessing_process_image, b.first_accessing_process_image);
  EXPECT_EQ(a.last_accessing_process_image, b.last_accessing_process_image);
  ASSERT_EQ(a.scan_descriptors.size(), b.scan_descriptors.size());
  for (size_t i = 0; i < a.scan_descriptors.size(); ++i) {
    EXPECT_EQ(a.scan_descriptors[i].kind, b.scan_descriptors[i].kind);
    EXPECT_EQ(a.scan_descriptors[i].level, b.scan_descriptors[i].level);
    EXPECT_EQ(a.scan_descriptors[i].start, b.scan_descriptors[i].start);
    EXPECT_EQ(a.scan_descriptors[i].on, b.scan_descriptors[i].on);
    EXPECT_EQ(a.scan_descriptors[i].black_list, b.scan_descriptors[i].black_list);
  }
  EXPECT_EQ(a.restore_analysis.critical, b.restore_analysis.critical);
  EXPECT_EQ(a.restore_analysis.state, b.restore_analysis.state);
  EXPECT_EQ(a.restore_analysis.latest.provider, b.restore_analysis.latest.provider);
  EXPECT_EQ(a.restore_analysis.latest.uid, b.restore_analysis.latest.uid);
  EXPECT_EQ(a.restore_analysis.latest.snapshot, b.restore_analysis.latest.snapshot);
  EXPECT_EQ(a.restore_analysis.latest.name, b.restore_analysis.latest.name);
  EXPECT_EQ(a.restore_analysis.latest.created, b.restore_analysis.latest.created);
  EXPECT_EQ(a.restore_analysis.latest.path, b.restore_analysis.latest.path);
  EXPECT_EQ(a.fixed, b.fixed);
  EXPECT_EQ(a.on_snapshot, b.on_snapshot);
  EXPECT_EQ(a.snapshot, b.snapshot);
  EXPECT_EQ(a.snapshot_provider, b.snapshot_provider);
  EXPECT_EQ(a.full_scan, b.full_scan);
  EXPECT_EQ(a.quick_scan, b.quick_scan);
  EXPECT_EQ(a.realtime_scan, b.realtime_scan);
  EXPECT_EQ(a.quarantine_state, b.quarantine_state);
  EXPECT_EQ(a.quarantine_code, b.quarantine_code);
  EXPECT_EQ(a.restore_state, b.restore_state);
  EXPECT_EQ(a.restore_code, b.restore_code);
  EXPECT_EQ(a.locked, b.locked);
  EXPECT_EQ(a.failed, b.failed);
  EXPECT_EQ(a.failure_code, b.failure_code);
  EXPECT_EQ(a.failure_details, b.failure_details);
  ASSERT_EQ(a.locations.size(), b.locations.size());
  for (size_t i = 0; i < a.locations.size(); ++i)
    EXPECT_EQ(a.locations[i]->Compare(*b.locations[i]), 0) << i;
}

TEST(XmlReport, FullDetectionReportRoundTripsWithHostileTexts) {
  AVDetectReport r = FullReport();
  const std::u16string text = r.to_xml();
  const std::string t8 = U8(text);
  // Children and attributes come out in name order.
  EXPECT_LT(t8.find("<Accuracy>"), t8.find("<Analyzed>"));
  EXPECT_LT(t8.find("<Analyzed>"), t8.find("<ExclusionComment>"));
  EXPECT_LT(t8.find("<Type>"), t8.find("</AvDetect>"));
  EXPECT_NE(
      t8.find(
          "<Scan BlackList=\"true\" Level=\"2\" On=\"2000\" Start=\"1000\" Type=\"q\">\n\n</Scan>"),
      std::string::npos);
  EXPECT_NE(t8.find("<Created>\n1000\n</Created>"), std::string::npos);
  AVDetectReport back;
  ASSERT_TRUE(back.load_xml(text));
  ExpectSameReport(r, back);
  AVDetectReport copy(back);
  ExpectSameReport(r, copy);
}

// Reading rules, one case per row: a document and what must come of it.
struct ReadCase {
  const char* name;
  const char16_t* doc;
  std::function<void(const AVDetectReport&)> check;
};

TEST(XmlReport, DetectionReadingCases) {
  const ReadCase cases[] = {
      {"trailing blanks of a path go",
       u"<AvDetectReport><AvDetect><File><![CDATA[C:\\x  ]]></File></AvDetect></AvDetectReport>",
       [](const AVDetectReport& r) { EXPECT_EQ(r.file, u"C:\\x"); }},
      {"old form without the root",
       u"<AvDetect><File><![CDATA[C:\\old]]></File><QuickScan/></AvDetect>",
       [](const AVDetectReport& r) {
         EXPECT_EQ(r.file, u"C:\\old");
         EXPECT_TRUE(r.quick_scan);
       }},
      {"cut in the middle of the descriptors",
       u"<AvDetectReport><AvDetect><ScanDescriptors><Scan Type=\"q\" Start=\"5\"/><Scan "
       u"Type=\"d\"/><Sc",
       [](const AVDetectReport& r) {
         ASSERT_EQ(r.scan_descriptors.size(), 2u);
         EXPECT_EQ(r.scan_descriptors[0].kind, 1);
         EXPECT_EQ(r.scan_descriptors[0].start, 5);
         EXPECT_EQ(r.scan_descriptors[1].kind, 3);
       }},
      {"unknown scan letter is real-time",
       u"<AvDetectReport><AvDetect><ScanDescriptors><Scan Type=\"x\" Level=\"3x\"/><Scan/>"
       u"</ScanDescriptors></AvDetect></AvDetectReport>",
       [](const AVDetectReport& r) {
         ASSERT_EQ(r.scan_descriptors.size(), 2u);
         EXPECT_EQ(r.scan_descriptors[0].kind, 0);
         EXPECT_EQ(r.scan_descriptors[0].level, 3);
         EXPECT_EQ(r.scan_descriptors[1].kind, 0);
       }},
      {"locations that cannot be built are skipped; roots map exactly",
       u"<AvDetectReport><AvDetect/><Locations>"
       u"<Location><Area>1</Area><FileName>a</FileName></Location>"
       u"<Location><Area>5</Area></Location>"
       u"<Location><Area>6</Area><HKEYRoot>HKEY_USERS</HKEYRoot></Location>"
       u"<Location><FileName>b</FileName></Location>"
       u"<Location><Area>2</Area><HKEYRoot>HKEY_CLASSES_ROOT</HKEYRoot><SubKey>k</SubKey></"
       u"Location>"
       u"<Location><Area>7</Area><HKEYRoot>hkey_local_machine</HKEYRoot><SubKey>k</SubKey>"
       u"<ValueName>v</ValueName></Location>"
       u"<Location><Area>3</Area><HKEYRoot>HKEY_CURRENT_CONFIG</HKEYRoot><SubKey>k</SubKey>"
       u"<ValueName>v</ValueName></Location>"
       u"<Location><Area>4</Area><TFolder>\\</TFolder></Location>"
       u"</Locations></AvDetectReport>",
       [](const AVDetectReport& r) {
         ASSERT_EQ(r.locations.size(), 3u);
         EXPECT_EQ(r.locations[0]->GetKind(), 2);
         EXPECT_EQ(r.locations[0]->GetRootKey(), -1);
         EXPECT_EQ(r.locations[1]->GetKind(), 7);
         EXPECT_EQ(r.locations[1]->GetRootKey(), -1);
         EXPECT_EQ(r.locations[2]->GetRootKey(), StartupAreas::kRootCurrentConfig);
         EXPECT_EQ(r.locations[2]->GetDisplayText(), u"HKEY_CURRENT_CONFIG\\k\\v");
       }},
      {"created times convert, zero stays zero",
       u"<AvDetectReport><AvDetect><Analyzed><Latest><Created>0</Created></Latest></Analyzed>"
       u"</AvDetect></AvDetectReport>",
       [](const AVDetectReport& r) {
         EXPECT_EQ(r.restore_analysis.state, 0);
         EXPECT_EQ(r.restore_analysis.latest.created, 0);
       }},
      {"created 1000",
       u"<AvDetectReport><AvDetect><Analyzed><Latest><Created>1000</Created></Latest></Analyzed>"
       u"</AvDetect></AvDetectReport>",
       [](const AVDetectReport& r) {
         EXPECT_EQ(r.restore_analysis.latest.created, 116444736010000000);
       }},
      {"states from their children; snapshot texts only as a pair",
       u"<AvDetectReport><AvDetect><Quarantine/><Restore><Failed/></Restore>"
       u"<OnSnapshot><Snapshot>s</Snapshot></OnSnapshot><Failed><Details> d </Details></Failed>"
       u"<ExclusionReason> -12</ExclusionReason></AvDetect></AvDetectReport>",
       [](const AVDetectReport& r) {
         EXPECT_EQ(r.quarantine_state, 1);
         EXPECT_EQ(r.restore_state, 3);
         EXPECT_EQ(r.restore_code, 0);
         EXPECT_TRUE(r.on_snapshot);
         EXPECT_EQ(r.snapshot, u"");
         EXPECT_TRUE(r.failed);
         EXPECT_EQ(r.failure_details, u"d");
         EXPECT_EQ(r.exclusion_reason, -12);
       }},
      {"a root without AvDetect reads nothing",
       u"<AvDetectReport><Locations><Location><Area>0</Area><FileName>f</FileName></Location>"
       u"</Locations></AvDetectReport>",
       [](const AVDetectReport& r) { EXPECT_TRUE(r.locations.empty()); }},
      {"garbage reads as an empty report", u"not xml at all <<<",
       [](const AVDetectReport& r) { EXPECT_EQ(r.exclusion_reason, -1); }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    AVDetectReport r;
    EXPECT_TRUE(r.load_xml(c.doc));
    c.check(r);
  }
}

TEST(XmlReport, DescriptorLimitKeepsTheLatestStarts) {
  AVDetectReport r;
  for (int i = 0; i < 100; ++i) r.AddScanDescriptor({1, 0, 1000 + i, 0, false});
  for (int i = 0; i < 50; ++i) r.AddScanDescriptor({0, 0, 10 + i, 0, false});
  EXPECT_EQ(r.scan_descriptors.size(), 150u);  // no kind beyond 100 yet
  EXPECT_EQ(r.scan_descriptors[100].start, 10);
  r.AddScanDescriptor({1, 0, 5, 0, false});  // the 101st quick scan, oldest of all
  ASSERT_EQ(r.scan_descriptors.size(), 100u);
  for (size_t i = 1; i < r.scan_descriptors.size(); ++i)
    EXPECT_LE(r.scan_descriptors[i - 1].start, r.scan_descriptors[i].start);
  EXPECT_EQ(r.scan_descriptors.front().start, 1000);  // every real-time one and the new one went
  EXPECT_EQ(r.scan_descriptors.back().start, 1099);
}

TEST(XmlReport, SmallerDocuments) {
  NotTrustedProcessReport nt(u"C:\\a.exe");
  nt.files.push_back(u"C:\\a.exe");
  NotTrustedProcessReport nt2;
  ASSERT_TRUE(nt2.load_xml(nt.to_xml()));
  EXPECT_EQ(nt2.files, nt.files);  // equal paths both kept
  NotTrustedProcessReport nt3;
  ASSERT_TRUE(nt3.load_xml(u"<NotTrusted><File></File><File> b </File></NotTrusted>"));
  EXPECT_EQ(nt3.files, std::vector<std::u16string>{u"b"});

  NetworkReport n;
  ASSERT_TRUE(n.load_xml(
      u"<NetworkThreat><RemoteIP>1.2.3.4</RemoteIP><Events>"
      u"<Event><Direction>2</Direction><RemotePort>80x</RemotePort><On>77</On></Event>"
      u"<Event><FirstAccessingProcessImage>C:\\b.exe</FirstAccessingProcessImage></Event>"
      u"</Events></NetworkThreat>"));
  EXPECT_EQ(n.remote_ip, u"1.2.3.4");
  ASSERT_EQ(n.events.size(), 2u);
  EXPECT_EQ(n.events[0].direction, 0);
  EXPECT_EQ(n.events[0].remote_port, 80);
  EXPECT_EQ(n.events[0].on, 77);
  EXPECT_EQ(n.events[1].direction, 1);
  NetworkReport empty;
  empty.remote_ip = u"::1";
  EXPECT_NE(U8(empty.to_xml()).find("<Events>\n\n</Events>"), std::string::npos);
  NetworkReport back;
  ASSERT_TRUE(back.load_xml(empty.to_xml()));
  EXPECT_TRUE(back.events.empty());

  RestoreSnapshotsReport s;
  s.snapshots.push_back({u"P", u"uid", u"S", u"N", 0, u"path"});
  const std::string st = U8(s.to_xml());
  EXPECT_EQ(st,
            "<RestoreSnapshotsReport>\n\n<RestoreSnapshot>\n\n<Created>\n0\n</Created>\n"
            "<Name>\nN\n</Name>\n<Provider>\nP\n</Provider>\n<Snapshot>\nS\n</Snapshot>\n"
            "</RestoreSnapshot>\n</RestoreSnapshotsReport>");
  RestoreSnapshotsReport s2;
  EXPECT_FALSE(s2.load_xml(s.to_xml()));
  EXPECT_TRUE(s2.snapshots.empty());
}

// Every written document, parsed by ElementTree: the script prints the
// fields it finds, one "name=value" a line.
std::string PythonFields(const std::u16string& doc, const std::string& script) {
  char path[] = "/tmp/xml-report-XXXXXX";
  int fd = mkstemp(path);
  const std::string d = vyk::u8(doc);
  EXPECT_EQ(write(fd, d.data(), d.size()), ssize_t(d.size()));
  close(fd);
  const std::string cmd = "python3 -c '" + script + "' " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST(XmlReport, ElementTreeReadsEveryDocument) {
  AVDetectReport r = FullReport();
  const std::string fields = PythonFields(r.to_xml(), R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
d = root.find("AvDetect")
t = lambda p: (d.find(p).text or "").strip()
for p in ["File", "Object", "ExclusionComment", "ExclusionReason", "Type", "Failed/Details",
          "OnSnapshot/Provider", "Analyzed/Latest/Name", "Quarantine/Failed/Code"]:
    print(p + "=" + t(p))
print("scans=" + ",".join(s.get("Type") + s.get("Start") + ("b" if s.get("BlackList") else "") for s in d.find("ScanDescriptors")))
for loc in root.find("Locations"):
    print("loc=" + "|".join((c.text or "").strip() for c in loc))
)");
  EXPECT_EQ(fields,
            "File=C:\\a <&> b\\x.exe\n"
            "Object=Name <&\n"
            "ExclusionComment=see ]]> here, ]]]]>> too\n"
            "ExclusionReason=3\n"
            "Type=trojan\n"
            "Failed/Details=disk <full> & \"gone\"\n"
            "OnSnapshot/Provider=P & Q\n"
            "Analyzed/Latest/Name=Name <1>\n"
            "Quarantine/Failed/Code=5\n"
            "scans=q1000b,d-5,s9000000000000\n"
            "loc=0|C:\\run\\x.exe\n"
            "loc=6|HKEY_LOCAL_MACHINE|SOFTWARE\\K\n"
            "loc=3|HKEY_CURRENT_USER|Run|v<&\n"
            "loc=4|\\|Task ]]>\n");

  NetworkReport n;
  n.remote_ip = u"10.0.0.1&<";
  n.fid = u"]]>";
  n.events.push_back({5, 7, u"C:\\p<&>.exe", 443});
  EXPECT_EQ(PythonFields(n.to_xml(), R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.find("RemoteIP").text.strip(), root.find("Fid").text.strip())
for e in root.find("Events"):
    print(*[e.find(x).text.strip() for x in ["Direction", "FirstAccessingProcessImage", "On", "RemotePort"]])
)"),
            "10.0.0.1&< ]]>\n1 C:\\p<&>.exe 5 443\n");

  NotTrustedProcessReport nt(u"C:\\x]]>y<&.exe");
  QuarantinePurposeReport q;
  q.type = u"a<b";
  q.id = u"&";
  RestoreSnapshotsReport s;
  s.snapshots.push_back({u"P&", u"", u"<S>", u"N\"", 116444736010000000, u""});
  const char* all = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.tag, *[(e.text or "").strip() for e in root.iter() if e is not root and len(e) == 0])
)";
  EXPECT_EQ(PythonFields(nt.to_xml(), all), "NotTrusted C:\\x]]>y<&.exe\n");
  EXPECT_EQ(PythonFields(q.to_xml(), all), "QuarantinePurpose  &  a<b\n");
  EXPECT_EQ(PythonFields(s.to_xml(), all), "RestoreSnapshotsReport 1000 N\" P& <S>\n");
}

}  // namespace
