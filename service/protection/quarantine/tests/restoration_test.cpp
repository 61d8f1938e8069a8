// The restoration side in a machine folder without a kernel (C: is
// VYK_ROOT/mnt/C, known as \Device\HarddiskVolume1) with a service
// database: native opens, the three content retrievers, the analysis
// queue, and the monitoring handler's event messages with their merges.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/modules.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/regstore.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/lifecycle/event_messages.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "service/protection/quarantine/content_retrievers.h"
#include "service/protection/quarantine/native_open.h"
#include "service/protection/quarantine/quarantine.h"
#include "service/protection/quarantine/restoration.h"
#include "service/protection/quarantine/tests/machine_folder_fixture.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

class Restoration : public prottest::MachineFolderTest {
 protected:
  void SetUp() override {
    prottest::MachineFolderTest::SetUp();
    Messaging::Instance().Bind(db_.get(), queue_.get());
  }
  void TearDown() override {
    Messaging::Instance().Bind(nullptr, nullptr);
    SetBehaviourReportQuery(nullptr);
    vyk::win::reset_module_table();
    ResetNativeFileBindings();
    prottest::MachineFolderTest::TearDown();
  }
  static std::string ReadAll(data_content_retriever& r, int32_t chunk) {
    std::string out;
    for (int32_t at = 0;;) {
      ContentChunk c = r.Get(at, chunk);
      if (c.size <= 0) {
        EXPECT_EQ(c.size, 0);
        return out;
      }
      out.append(reinterpret_cast<const char*>(c.data), size_t(c.size));
      at += c.size;
    }
  }
  int64_t Plant(const std::string& xml, int32_t category = kDetectionCategory) {
    return Messaging::Instance().sendLocalMessage(xml.c_str(), 86400000, 0, category, db_.get());
  }
};

TEST_F(Restoration, NativeOpenChecksItsArgumentsAndBindsTheRoutineOnce) {
  vyk::test::write_all(Host("data/a.txt"), "a");
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(OpenFileNative(nullptr, u"\\??\\C:\\data\\a.txt", FILE_READ_DATA, 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(OpenFileNative(&h, nullptr, FILE_READ_DATA, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(OpenFileNative(&h, u"", FILE_READ_DATA, 0), STATUS_INVALID_BUFFER_SIZE);
  const std::u16string too_long(32768, u'a'), longest(32767, u'a');
  EXPECT_EQ(OpenFileNative(&h, too_long.c_str(), FILE_READ_DATA, 0), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_NE(OpenFileNative(&h, longest.c_str(), FILE_READ_DATA, 0), STATUS_INVALID_BUFFER_SIZE);
  // The routine's own answers come back unchanged.
  EXPECT_EQ(OpenFileNative(&h, u"\\??\\C:\\data", FILE_READ_DATA, FILE_NON_DIRECTORY_FILE),
            STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(OpenFileNative(&h, u"\\??\\C:\\data\\none.txt", FILE_READ_DATA, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(OpenFileNative(&h, u"\\DEVICE\\HARDDISKVOLUME1\\DATA\\A.TXT", FILE_READ_DATA, 0),
            STATUS_SUCCESS);
  NtClose(h);

  // Without ntdll.dll nothing is remembered; a missing routine is.
  ResetNativeFileBindings();
  vyk::win::hide_module(u"ntdll.dll", true);
  EXPECT_EQ(OpenFileNative(&h, u"\\??\\C:\\data\\a.txt", FILE_READ_DATA, 0),
            STATUS_PROCEDURE_NOT_FOUND);
  vyk::win::hide_module(u"ntdll.dll", false);
  vyk::win::hide_module_function(u"ntdll.dll", "ZwCreateFile", true);
  EXPECT_EQ(OpenFileNative(&h, u"\\??\\C:\\data\\a.txt", FILE_READ_DATA, 0),
            STATUS_PROCEDURE_NOT_FOUND);
  vyk::win::hide_module_function(u"ntdll.dll", "ZwCreateFile", false);
  EXPECT_EQ(OpenFileNative(&h, u"\\??\\C:\\data\\a.txt", FILE_READ_DATA, 0),
            STATUS_PROCEDURE_NOT_FOUND);
  ResetNativeFileBindings();
  ASSERT_EQ(OpenFileNative(&h, u"\\??\\C:\\data\\a.txt", FILE_READ_DATA, 0), STATUS_SUCCESS);
  NtClose(h);
}

TEST_F(Restoration, TheFileRetrieverReadsEachChunkAndEndsWithZero) {
  vyk::test::write_all(Host("data/ten.bin"), "0123456789");
  sfile_data_content_retriever r(u"\\??\\C:\\data\\ten.bin");
  EXPECT_TRUE(r.IsAvailable());
  EXPECT_EQ(r.Get(0, 0).size, -1);
  EXPECT_EQ(r.Get(-1, 4).size, -1);
  ContentChunk c = r.Get(8, 4);
  ASSERT_EQ(c.size, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data), 2), "89");
  EXPECT_EQ(r.Get(10, 4).size, 0);
  EXPECT_EQ(ReadAll(r, 3), "0123456789");
  // Opened for every chunk: a changed file is read as it is now.
  vyk::test::write_all(Host("data/ten.bin"), "abc");
  EXPECT_EQ(ReadAll(r, 3), "abc");

  sfile_data_content_retriever missing(u"\\??\\C:\\data\\none.bin");
  EXPECT_FALSE(missing.IsAvailable());
  EXPECT_EQ(missing.Get(0, 4).size, -1);
  // Without the native read every chunk fails.
  ResetNativeFileBindings();
  vyk::win::hide_module_function(u"ntdll.dll", "ZwReadFile", true);
  EXPECT_EQ(r.Get(0, 3).size, -1);
}

TEST_F(Restoration, TheQuarantineRetrieverGivesOnlyTheDataStreamByAnyCase) {
  const std::string content = vyk::test::random_bytes(300000, 9);
  vyk::test::write_all(Host("data/Mixed.Case.exe"), content);
  ASSERT_EQ(
      ::setxattr(Host("data/Mixed.Case.exe").c_str(), "user.Zone.Identifier", "ZoneId=3", 8, 0), 0);
  QuarantineJournal* j = nullptr;
  ASSERT_EQ(QuarantineJournal::Open(nullptr, u"purpose", nullptr, &j), 0u);
  ASSERT_EQ(QuarantineJournal::AddFileRecord(j, u"C:\\data\\Mixed.Case.exe", 0), 0u);
  QuarantineJournal::Close(j);
  ASSERT_FALSE(fs::exists(Host("data/Mixed.Case.exe")));

  quarantine_data_content_retriever q(u"C:\\DATA\\MIXED.CASE.EXE");
  ASSERT_TRUE(q.IsAvailable());
  EXPECT_EQ(q.Get(0, 0).size, -1);
  EXPECT_EQ(ReadAll(q, 65536), content);
  // Back to an earlier offset, and past the end.
  ContentChunk c = q.Get(1000, 16);
  ASSERT_EQ(c.size, 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data), 16), content.substr(1000, 16));
  EXPECT_EQ(q.Get(int32_t(content.size()), 16).size, 0);
  // Its device form names the same item.
  EXPECT_TRUE(quarantine_data_content_retriever(u"\\Device\\HarddiskVolume1\\data\\mixed.case.exe")
                  .IsAvailable());

  quarantine_data_content_retriever none(u"C:\\DATA\\OTHER.EXE");
  EXPECT_FALSE(none.IsAvailable());
  EXPECT_EQ(none.Get(0, 16).size, -1);

  // The factory: the quarantined item first, else the file on the disk.
  auto f = CreateContentRetriever(0, "c:\\data\\mixed.case.exe");
  ASSERT_TRUE(f && f->IsAvailable());
  EXPECT_EQ(ReadAll(*f, 100000), content);
  vyk::test::write_all(Host("data/plain.txt"), "plain");
  auto plain = CreateContentRetriever(0, "C:\\data\\plain.txt");
  ASSERT_TRUE(plain && plain->IsAvailable());
  EXPECT_EQ(ReadAll(*plain, 2), "plain");
  for (const char* key : {"3:1:2:3", "2:1:2", "2:1:2:3:4", "2:x:2:3", ""})
    EXPECT_FALSE(CreateContentRetriever(1, key)) << key;
  EXPECT_TRUE(CreateContentRetriever(1, "2:1A:B:C"));
  EXPECT_FALSE(CreateContentRetriever(2, "C:\\data\\plain.txt"));
}

TEST_F(Restoration, TheReportRetrieverEncodesTheStoresEventsWithTimeCodes) {
  std::vector<std::string> asked;
  auto event = [](int64_t time, std::vector<int32_t> values, int64_t position) {
    StoredBehaviourEvent e;
    e.time = time;
    e.values = std::move(values);
    e.position = position;
    return e;
  };
  std::vector<StoredBehaviourEvent> events;
  events.push_back(event(100000 + 1500, {7, 8}, 1));
  events.back().has_details = true;
  events.back().texts[0] = "first text";
  events.back().numbers[0] = 42;
  events.back().long_text = "the long text";
  events.push_back(event(100000 + 1600, {}, 2));                           // empty: nothing
  events.push_back(event(100000 + 101600, {9}, 3));                        // +100 s: 1
  events.push_back(event(100000 + 101600 + 3000000, {10, 11}, 4));         // +50 min: 100
  events.push_back(event(100000 + 101600 + 3000000 + 90000000, {12}, 5));  // +25 h: 10000
  SetBehaviourReportQuery([&](int64_t a, int64_t b, int32_t c, int32_t limit, int32_t lo,
                              int32_t hi) {
    asked.push_back(std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                    std::to_string(limit) + " " + std::to_string(lo) + "-" + std::to_string(hi));
    return events;
  });
  auto r = CreateContentRetriever(1, "2:1A:186A0:3");
  ASSERT_TRUE(r && r->IsAvailable());
  EXPECT_EQ(asked, std::vector<std::string>{"26 100000 3 1023 3000-3999"});
  EXPECT_EQ(r->Get(0, 0).size, -1);
  const auto& bytes = static_cast<sreport_data_content_retriever&>(*r).encoded();
  EXPECT_EQ(r->Get(int32_t(bytes.size()), 8).size, 0);
  std::string read = ReadAll(*r, 7);
  EXPECT_EQ(read, std::string(bytes.begin(), bytes.end()));

  const std::string decoded = msgtest::PythonXdr(R"PY(
import sys, warnings
warnings.simplefilter('ignore')
import xdrlib
u = xdrlib.Unpacker(bytes.fromhex(sys.argv[1]))
def opt(n):
    return u.unpack_fopaque(n).rstrip(b'\0').decode() if u.unpack_uint() else '-'
print('kind', u.unpack_int())
for i in range(u.unpack_uint()):
    first, second, kind = u.unpack_int(), u.unpack_int(), u.unpack_int()
    line = [first, second, kind]
    if kind == 4: line.append(u.unpack_int())
    if kind == 6:
        line += [opt(16) for _ in range(4)]
        line.append(int.from_bytes(u.unpack_fopaque(4), 'little'))
        line.append(opt(320))
        u.unpack_fopaque(8)
    print(*line)
u.done()
)PY",
                                                 bytes);
  EXPECT_EQ(decoded,
            "kind 4\n"
            "0 7 6 first text - - - 42 the long text\n"
            "0 8 4 8\n"
            "1 9 0\n"
            "101 10 0\n"
            "3 11 4 11\n"
            "10101 12 0\n");

  // The list ends before the event that would pass 1024 items; a first
  // event of more than 1024 values gives no report.
  events = {event(100000, std::vector<int32_t>(1000, 1), 1),
            event(100000, std::vector<int32_t>(25, 2), 2)};
  sreport_data_content_retriever cut(1, 100000, 3);
  ASSERT_TRUE(cut.IsAvailable());
  EXPECT_EQ(msgtest::PythonXdr("import sys, warnings\nwarnings.simplefilter('ignore')\nimport "
                               "xdrlib\nu = xdrlib.Unpacker(bytes.fromhex(sys.argv[1]))\n"
                               "u.unpack_int(); print(u.unpack_uint())\n",
                               cut.encoded()),
            "1000\n");
  events = {event(100000, std::vector<int32_t>(1025, 1), 1)};
  EXPECT_FALSE(sreport_data_content_retriever(1, 100000, 3).IsAvailable());
  events.clear();
  EXPECT_FALSE(sreport_data_content_retriever(1, 100000, 3).IsAvailable());
}

TEST_F(Restoration, QueuedReportsAreCountedUntilAnalysedAndDroppedWhileTheOptionIsOff) {
  const int64_t a = Plant(
      "<AvDetectReport><AvDetect><File><![CDATA[C:\\data\\a.exe]]></File></AvDetect></"
      "AvDetectReport>");
  const int64_t analysed = Plant(
      "<AvDetectReport><AvDetect><File><![CDATA[C:\\data\\b.exe]]></File><Analyzed><Latest>"
      "<Provider>P</Provider></Latest></Analyzed></AvDetect></AvDetectReport>");
  // A not-trusted program report moves out of the detections.
  const int64_t not_trusted = Plant(vyk::u8(NotTrustedProcessReport(u"C:\\data\\c.exe").to_xml()));
  ASSERT_EQ(Stored(analysed).restore_analysis.state, 0);
  RestorationImpl impl(db_.get());
  impl.ProcessPendingMessages();
  EXPECT_EQ(impl.GetAnalysisStatus({a, analysed, not_trusted}), 1u);
  EXPECT_EQ(Scalar("select Category from messaging where MsgId = " + std::to_string(not_trusted)),
            kEventCategory);
  // The same id again replaces the pending item.
  auto again = std::make_unique<AVDetectReport>(Stored(a));
  again->message_id = a;
  impl.QueueItemForAnalysis(std::move(again));
  EXPECT_EQ(impl.GetAnalysisStatus({a, a}), 2u);

  // Analysed without providers: no latest location, state 0.
  impl.Init();
  ASSERT_TRUE(vyk::test::wait_for([&] { return impl.GetAnalysisStatus({a}) == 0; }));
  const AVDetectReport done = Stored(a);
  EXPECT_EQ(done.restore_analysis.state, 0);
  EXPECT_TRUE(done.restore_analysis.latest.snapshot.empty());

  ASSERT_TRUE(db_->SetFeature(kFeatureRecoveryMonitor, "0"));
  impl.ApplyConfiguration();
  auto dropped = std::make_unique<AVDetectReport>();
  dropped->file = u"C:\\data\\d.exe";
  dropped->message_id = 99;
  impl.QueueItemForAnalysis(std::move(dropped));
  EXPECT_EQ(impl.GetAnalysisStatus({99}), 0u);
  impl.PrepareForStop();
  impl.Stop();
}

// ---- event messages ----

class EventMessagesTest : public Restoration {
 protected:
  void SetUp() override {
    Restoration::SetUp();
    handler_.reset(CreateMonitoringHandler(*queue_, options_, db_.get(), slots_));
  }
  void TearDown() override {
    handler_.reset();
    Restoration::TearDown();
  }
  static std::unique_ptr<AVDetectReport> Detection(const std::u16string& file, int32_t kind,
                                                   const std::u16string& process) {
    auto r = std::make_unique<AVDetectReport>();
    r->file = file;
    r->type = u"1";
    r->id = u"Trojan.Test";
    r->realtime_scan = kind == 0;
    r->quick_scan = kind == 1;
    ScanDescriptor d;
    d.kind = kind;
    d.start = 1000 + kind;
    r->scan_descriptors.push_back(d);
    r->first_accessing_process_image = process;
    return r;
  }
  // Runs command 46; the ids of the messages it queued for analysis.
  std::vector<int64_t> Post(std::unique_ptr<AVDetectReport> report, int32_t kind = kEventDetection,
                            std::string content = {}) {
    if (report && content.empty()) content = vyk::u8(report->to_xml());
    CommandData* r = CreateEventMessageData(std::move(report), kind, std::move(content));
    handler_->HandleCommand(QCMD_ADD_EVENT_MESSAGE, r);
    FreeCommandData(r);
    std::vector<int64_t> queued;
    Drain([&](int32_t id, CommandData* rec) {
      if (id == QCMD_QUEUE_FOR_ANALYSIS)
        queued.push_back(static_cast<AVDetectReport*>(CommandPointer(rec))->message_id);
    });
    return queued;
  }
  std::vector<int64_t> Messages() {
    return MsgListMessagesByCategories(*db_, GetUnixTimeMs(), -1,
                                       {kDetectionCategory, kEventCategory}, true);
  }

  OptionMap options_;
  CallbackSlots slots_;
  std::unique_ptr<CommandHandler> handler_;
};

TEST_F(EventMessagesTest, DetectionsOfOneFileMergeIntoOneMessage) {
  const std::vector<int64_t> first = Post(Detection(u"C:\\data\\x.exe", 0, u"C:\\first.exe"));
  ASSERT_EQ(first.size(), 1u);
  // Another scan: the same message, queued again (not analysed yet).
  EXPECT_EQ(Post(Detection(u"C:\\data\\x.exe", 1, u"C:\\second.exe")), first);
  ASSERT_EQ(Messages(), first);
  AVDetectReport merged = Stored(first[0]);
  ASSERT_EQ(merged.scan_descriptors.size(), 2u);
  EXPECT_EQ(merged.scan_descriptors[0].kind, 0);
  EXPECT_EQ(merged.scan_descriptors[1].kind, 1);
  EXPECT_TRUE(merged.realtime_scan && merged.quick_scan);
  EXPECT_EQ(merged.first_accessing_process_image, u"C:\\first.exe");
  EXPECT_EQ(Scalar("select Count from messaging where MsgId = " + std::to_string(first[0])), 2);

  // Once analysed, a later detection takes the analysis over and is not queued.
  MessageFieldValues v;
  v.analysis_state = 0;
  v.latest = SnapshotLocation{u"Snap", u"{p}", u"7", u"Seven", 130000000000000000, u""};
  ASSERT_TRUE(RestorationImpl::UpdateMessageFieldsLocked(first[0], *db_, v));
  EXPECT_TRUE(Post(Detection(u"C:\\data\\x.exe", 3, u"C:\\third.exe")).empty());
  merged = Stored(first[0]);
  EXPECT_EQ(merged.restore_analysis.state, 0);
  EXPECT_EQ(merged.restore_analysis.latest.snapshot, u"7");
  EXPECT_EQ(merged.scan_descriptors.size(), 3u);

  // A fixed report is not merged into: a new message.
  v = {};
  v.fixed = true;
  ASSERT_TRUE(RestorationImpl::UpdateMessageFieldsLocked(first[0], *db_, v));
  const std::vector<int64_t> fresh = Post(Detection(u"C:\\data\\x.exe", 0, u"C:\\fourth.exe"));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], first[0]);
  EXPECT_EQ(Messages().size(), 2u);

  // Found on a snapshot: stored, not analysed.
  auto on_snapshot = Detection(u"C:\\data\\y.exe", 4, u"");
  on_snapshot->on_snapshot = true;
  EXPECT_TRUE(Post(std::move(on_snapshot)).empty());
  EXPECT_EQ(Messages().size(), 3u);
}

TEST_F(EventMessagesTest, TheCacheIsLoadedFromStoredMessagesAndDeletedOnesAreReplaced) {
  const int64_t stored = Plant(vyk::u8(Detection(u"C:\\data\\old.exe", 0, u"C:\\p.exe")->to_xml()));
  EXPECT_EQ(Post(Detection(u"C:\\data\\old.exe", 1, u"C:\\q.exe")), std::vector<int64_t>{stored});
  // A message gone from the store: the next event makes a new one.
  ASSERT_EQ(db_->db()->execDML(
                ("delete from messaging where MsgId = " + std::to_string(stored) + ";").c_str()),
            1);
  const std::vector<int64_t> next = Post(Detection(u"C:\\data\\old.exe", 1, u"C:\\q.exe"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(Stored(next[0]).scan_descriptors.size(), 1u);
  EXPECT_EQ(Post(Detection(u"C:\\data\\old.exe", 0, u"C:\\q.exe")), next);
  EXPECT_EQ(Stored(next[0]).scan_descriptors.size(), 2u);
  EXPECT_EQ(Messages(), next);
}

TEST_F(EventMessagesTest, NetworkThreatsKeepTheirFiftyNewestEventsAndOtherKindsAreCountedUp) {
  for (int i = 0; i < 51; ++i) {
    NetworkReport n;
    n.remote_ip = u"10.0.0.1";
    NetworkEvent e;
    e.on = 1000 + i;
    e.remote_port = i;
    n.events.push_back(e);
    EXPECT_TRUE(Post(nullptr, kEventNetworkThreat, vyk::u8(n.to_xml())).empty());
  }
  const std::vector<int64_t> ids = Messages();
  ASSERT_EQ(ids.size(), 1u);
  NetworkReport stored;
  ASSERT_TRUE(stored.load_xml(vyk::u16(MsgGetContent(*db_, ids[0]))));
  ASSERT_EQ(stored.events.size(), 50u);
  EXPECT_EQ(stored.events.front().remote_port, 1);
  EXPECT_EQ(stored.events.back().remote_port, 50);

  // Kind 2: its own place, never merged, an equal text counted up.
  const std::string text = "<Event><Text>same</Text></Event>";
  Post(nullptr, 2, text);
  Post(nullptr, 2, text);
  Post(nullptr, 2, "<Event><Text>other</Text></Event>");
  const std::vector<int64_t> events =
      MsgListMessagesByCategories(*db_, GetUnixTimeMs(), -1, {kEventCategory}, true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      Scalar("select max(Count) from messaging where Category = " + std::to_string(kEventCategory)),
      2);
}

}  // namespace
