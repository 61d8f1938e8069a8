// The exclusion methods of the host interface in process: what the server
// is told for an exclusion with reason 1, and the argument checks.
#include <gtest/gtest.h>

#include <vector>

#include "platform/base/utf.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/tests/hostapi_fixture.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/queue_store.h"

namespace hostapitest {
namespace {

class RestorationMethods : public HostApiTest {
 protected:
  void SetUp() override {
    HostApiTest::SetUp();
    StartServer(Context());
  }
  int64_t Plant(const std::string& xml) {
    return Messaging::Instance().sendLocalMessage(xml.c_str(), 86400000, 0, int32_t(0x80000002),
                                                  db_.get());
  }
  static Variant Ids(const std::vector<int64_t>& ids) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I8, 0, ULONG(ids.size()));
    for (LONG i = 0; i < LONG(ids.size()); ++i) {
      LONGLONG v = ids[size_t(i)];
      SafeArrayPutElement(psa, &i, &v);
    }
    return Variant::array(psa);
  }
};

TEST_F(RestorationMethods, AnExclusionForTheServerIsQueuedAsItsMessageBody) {
  const int64_t updated = 1765843200123;  // ms, as the updater stores it
  ASSERT_TRUE(db_->SetParameter("UpdatesTimestamp", &updated, sizeof updated));
  NetworkReport n;
  n.remote_ip = u"10.1.2.3";
  n.fid = u"net-fid";
  const int64_t threat = Plant(vyk::u8(n.to_xml()));
  AVDetectReport d;
  d.file = u"C:\\data\\x.exe";
  d.fid = u"file-fid";
  const int64_t detection = Plant(vyk::u8(d.to_xml()));

  // Reason 1 tells the server; any other reason only excludes.
  ASSERT_EQ(Call("AddToExcludedListWithComment",
                 {Ids({threat}), Variant::i4(1), Variant::bstr(u"a comment")}),
            S_OK);
  ASSERT_EQ(
      Call("AddToExcludedListWithComment", {Ids({detection}), Variant::i4(3), Variant::bstr(u"")}),
      S_OK);
  const std::vector<int32_t> posted = Pump();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), QCMD_SEND_OUTGOING_MESSAGES), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM outgoing"), 1);
  EXPECT_EQ(Scalar("SELECT cmd FROM outgoing"), 700);
  EXPECT_EQ(Scalar("SELECT priority FROM outgoing"), 10001);
  std::vector<uint8_t> body;
  {
    SQLiteQuery q = db_->db()->execQuery("SELECT body FROM outgoing;");
    int n = 0;
    const unsigned char* b = q.getBlobField(0, n);
    body.assign(b, b + n);
  }
  EXPECT_EQ(
      msgtest::PythonXdr("import sys, warnings\nwarnings.simplefilter('ignore')\nimport xdrlib\n"
                         "u = xdrlib.Unpacker(bytes.fromhex(sys.argv[1]))\n"
                         "print([u.unpack_string().decode() for _ in range(3)]); u.done()\n",
                         body),
      "['net-fid', '1765843200123', 'a comment']\n");
  FileList hosts;
  ASSERT_TRUE(GetFileList(*db_, 24, false, &hosts));
  EXPECT_EQ(hosts.values, std::vector<std::u16string>{u"10.1.2.3"});
  AVDetectReport stored;
  ASSERT_TRUE(stored.load_xml(vyk::u16(MsgGetContent(*db_, detection))));
  EXPECT_EQ(stored.exclusion_reason, 3);

  // The argument types come first.
  EXPECT_EQ(Call("AddToExcludedList", {Variant::i8(threat)}), E_INVALIDARG);
  EXPECT_EQ(Call("AddToExcludedListWithComment",
                 {Ids({threat}), Variant::bstr(u"1"), Variant::bstr(u"")}),
            E_INVALIDARG);
  EXPECT_EQ(Call("AddToExcludedListWithComment", {Ids({threat}), Variant::i4(1), Variant::i4(0)}),
            E_INVALIDARG);
  std::vector<Variant> outs;
  EXPECT_EQ(Call("GetSecurityAnalysisStatus", {Variant::i8(threat)}, &outs), E_INVALIDARG);
}

}  // namespace
}  // namespace hostapitest
