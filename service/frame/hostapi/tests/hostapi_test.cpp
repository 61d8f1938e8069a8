// The automation server object over a real connection: product state,
// events, stop, the client methods and the log.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/base/utf.h"
#include "platform/com/hostapi_table.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/product_state.h"
#include "service/frame/hostapi/tests/hostapi_fixture.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/store/machine_identity.h"
#include "service/frame/store/product_paths.h"
#include "tests/support/log.h"
#include "tests/support/temp.h"

namespace hostapitest {
namespace {

const IID kGuiEvents = *vyk::guid_parse(hostapi::kDiidGuiEvents);

TEST_F(HostApiTest, ProductStateAnswersLiveValuesThenParametersThenFeatures) {
  CallbackSlot live;
  live.text = [](uint32_t id, char* buf, size_t size) {
    if (id != 20100) return false;
    std::snprintf(buf, size, "1");
    return true;
  };
  slots_.Set(0, live);
  int32_t chunks = 300, revs[3] = {5, 6, 7};
  int64_t when = 1700000000123LL;
  ASSERT_TRUE(db_->SetParameter("LastUploadActualChunks", &chunks, 4));
  ASSERT_TRUE(db_->SetParameter("ListsRevision", revs, 12));
  ASSERT_TRUE(db_->SetParameter("SuccessfulUpdate", &when, 8));
  ASSERT_TRUE(db_->SetParameter("LastSuccessful", "abc", 3));
  ASSERT_TRUE(db_->SetFeature(20001, "1"));
  StartServer(Context());

  std::vector<Variant> outs;
  Variant asked = i4_array({20100, 0xFFFF0002 - 0x100000000LL, 20001, 20003,
                            0xFFFF001C - 0x100000000LL, 0xFFFF001F - 0x100000000LL,
                            0xFFFF0009 - 0x100000000LL, 0xFFFF0003 - 0x100000000LL});
  ASSERT_EQ(Call("GetProductState", {asked}, &outs), S_OK);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1].vt(), VT_ARRAY | VT_VARIANT);
  std::vector<LONG> ids = i4s(*outs[0].get());
  std::vector<LONG> want = {20100,
                            static_cast<LONG>(0xFFFF0002),
                            static_cast<LONG>(0xFFFF001C),
                            static_cast<LONG>(0xFFFF001F),
                            static_cast<LONG>(0xFFFF0009),
                            static_cast<LONG>(0xFFFF0003),
                            20001,
                            20003};
  EXPECT_EQ(ids, want) << "live and parameters first, then the features";
  std::vector<std::u16string> texts = vyk::test::texts(*outs[1].get());
  std::vector<std::u16string> want_texts = {u"1", u"abc", u"300", u"5;6;7", u"1700000000123",
                                            u"",  u"1",   u"0"};
  EXPECT_EQ(texts, want_texts) << "stored, default and absent values";

  // Every stored feature row, in id order.
  ASSERT_TRUE(db_->SetFeature(4, "77"));
  outs.clear();
  ASSERT_EQ(Call("GetProductState", {i4_array({0x7FFFFFFF})}, &outs), S_OK);
  ids = i4s(*outs[0].get());
  EXPECT_EQ(ids, (std::vector<LONG>{4, 20001}));

  // Not an array of ids.
  EXPECT_EQ(Call("GetProductState", {Variant::i4(4)}, &outs), E_FAIL);
}

TEST(ParameterForms, SizesOutsideTheirFormGiveEmptyText) {
  struct Case {
    uint32_t id;
    std::vector<uint8_t> blob;
    std::string want;
  } cases[] = {
      {0xFFFF001C, {0x2C, 0x01, 0, 0}, "300"},
      {0xFFFF001C, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {0xFFFF001C, {1, 2, 3}, ""},
      {0xFFFF001F, {1, 0, 0, 0}, ""},
      {0xFFFF0002, {'a', 0, 'b'}, "a"},
      {0xFFFF0002, {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParameterTextForm(c.id, c.blob), c.want) << std::hex << c.id;
}

TEST_F(HostApiTest, ChangeProductStateStoresValidPairsAndTellsEverySink) {
  StartServer(Context());
  auto second = Connect();
  auto sink1 = std::make_shared<RecordingSink>(), sink2 = std::make_shared<RecordingSink>();
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(client_->advise(kGuiEvents, sink1, &c1), S_OK);
  ASSERT_EQ(second->advise(kGuiEvents, sink2, &c2), S_OK);

  // Counts that differ, and empty arrays, store nothing.
  EXPECT_EQ(Call("ChangeProductState", {i4_array({20001, 4}), bstr_array({u"1"})}), E_INVALIDARG);
  EXPECT_EQ(Call("ChangeProductState", {i4_array({}), bstr_array({})}), E_INVALIDARG);
  EXPECT_TRUE(Pump().empty());

  // 20001 is a switch: "yes" is dropped, the others are kept.
  std::u16string long_text(1100, u'x');
  ASSERT_EQ(
      Call("ChangeProductState", {i4_array({20001, 20002, 4, static_cast<LONG>(0xFFFF000F), 20004}),
                                  bstr_array({u"yes", u"1", u"600", u"1", long_text})}),
      S_OK);
  EXPECT_EQ(Pump(),
            (std::vector<int32_t>{QCMD_CONFIGURATION_CHANGED, QCMD_NOTIFY_CONFIGURATION_CHANGED}));
  FeatureValue f[] = {{20001, ""}, {20002, ""}, {4, ""}, {20004, ""}};
  ASSERT_TRUE(db_->GetFeatures(f, 4));
  EXPECT_STREQ(f[0].value, "0") << "the invalid value is not stored";
  EXPECT_STREQ(f[1].value, "1");
  EXPECT_STREQ(f[2].value, "600");
  EXPECT_STREQ(f[3].value, "") << "a value the record cannot hold is dropped, not cut";
  auto p = db_->GetParameter("GuiQuickScanPostponed");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->begin(), p->end()), "1");

  for (int i = 0; i < 100 && (sink1->ids().empty() || sink2->ids().empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sink1->ids(), std::vector<vyk::com::DISPID>{hostapi::DISPID_CONFIGURATION_CHANGED});
  EXPECT_EQ(sink2->ids(), std::vector<vyk::com::DISPID>{hostapi::DISPID_CONFIGURATION_CHANGED});
}

TEST_F(HostApiTest, ChangeProductStateReportsAFailedStore) {
  ComServerContext c = Context();
  c.database_path = path16("missing/dir/svc.rdb");
  StartServer(c);
  EXPECT_EQ(Call("ChangeProductState", {i4_array({20002}), bstr_array({u"1"})}), E_FAIL);
  EXPECT_TRUE(Pump().empty()) << "nothing changed, nobody is told";
}

TEST_F(HostApiTest, NotificationsBecomeEventsInOrderUntilStop) {
  StartServer(Context());
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(client_->advise(kGuiEvents, sink, &cookie), S_OK);

  queue_->PostCommand(QCMD_NOTIFY_NEW_MESSAGES, 0, nullptr);
  queue_->PostCommand(QCMD_PROGRESS, 0, nullptr);  // no record: nothing fired
  queue_->PostCommand(QCMD_PROGRESS,
                      CreateProgressData(3, 1, 1, u"Formatting disk drive", 40, u"C:\\"));
  queue_->PostCommand(QCMD_NOTIFY_MESSAGES_UNAVAILABLE, 0, nullptr);
  Pump();
  handler_->PrepareForStop();
  queue_->PostCommand(QCMD_NOTIFY_NEW_MESSAGES, 0, nullptr);
  Pump();  // ignored once stopping
  StopComServer(*handler_);

  for (int i = 0; i < 100 && sink->ids().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto events = sink->events();
  ASSERT_EQ(sink->ids(),
            (std::vector<vyk::com::DISPID>{
                hostapi::DISPID_NEW_MESSAGES_AVAILABLE, hostapi::DISPID_PROGRESS_CALLBACK,
                hostapi::DISPID_MESSAGES_UNAVAILABLE, hostapi::DISPID_SERVICE_SHUTS_DOWN}));
  const auto& args = events[1].args;
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0]->lVal, 3);
  EXPECT_EQ(args[3].vt(), VT_BSTR);
  EXPECT_EQ(std::u16string(args[3]->bstrVal), u"Formatting disk drive");
  EXPECT_EQ(args[4]->lVal, 40);
  EXPECT_EQ(std::u16string(args[5]->bstrVal), u"C:\\");

  EXPECT_EQ(Call("GetClientID", {}), RPC_E_DISCONNECTED);
  EXPECT_EQ(handler_->owner()->Fire_CallbackEvent(hostapi::DISPID_CONFIGURATION_CHANGED), E_FAIL);
}

TEST_F(HostApiTest, CookiesAreReusedAndUnknownOnesAccepted) {
  StartServer(Context());
  auto sink = std::make_shared<RecordingSink>();
  HostApiObject* obj = handler_->owner();
  uint32_t a = 9, b = 9;
  ASSERT_EQ(client_->advise(kGuiEvents, sink, &a), S_OK);
  ASSERT_EQ(client_->unadvise(a), S_OK);
  EXPECT_EQ(obj->Unadvise(1234), S_OK);
  ASSERT_EQ(client_->advise(kGuiEvents, sink, &b), S_OK);
  EXPECT_EQ(obj->sink_count(), 1u);
  EXPECT_EQ(obj->Fire_CallbackEvent(hostapi::DISPID_NEW_MESSAGES_AVAILABLE), S_OK);
  ASSERT_EQ(client_->unadvise(b), S_OK);
  EXPECT_EQ(obj->Fire_CallbackEvent(hostapi::DISPID_NEW_MESSAGES_AVAILABLE), E_FAIL) << "no sink";
}

TEST_F(HostApiTest, SetClientSeedRenamesTheDatabaseFile) {
  // The identity needs the product paths' salt file.
  InitProductPaths("", true);
  ComServerContext c = Context();
  char before[64] = {};
  std::u16string folder = path16("");
  StartServer(c);
  ASSERT_EQ(Call("SetClientSeed", {Variant::bstr(u"seed-1")}), S_OK);
  ASSERT_TRUE(CalculateClientIdString(before, sizeof before));
  std::string renamed = path(std::string(before) + ".rdb");
  EXPECT_TRUE(std::filesystem::exists(renamed));
  EXPECT_FALSE(std::filesystem::exists(path("svc.rdb")));
  // The data came along, and later methods use the new file.
  EXPECT_EQ(Call("ChangeProductState", {i4_array({20002}), bstr_array({u"1"})}), S_OK);
  DBHandler other(vyk::u16(renamed));
  ASSERT_TRUE(other.OpenDB(true));
  FeatureValue f(20002, "");
  ASSERT_TRUE(other.GetFeatures(&f, 1));
  EXPECT_STREQ(f.value, "1");
}

TEST_F(HostApiTest, LogEventWritesOneEscapedLine) {
  StartServer(Context());
  vyk::test::LogCapture log(7);
  ASSERT_EQ(Call("LogEvent",
                 {Variant::i4(2), Variant::bstr(u"Gui\nX"), Variant::bstr(u"a\r\nFake: line\x1b")}),
            S_OK);
  EXPECT_TRUE(log.contains("Gui\\x0AX: a\\x0D\\x0AFake: line\\x1B"));
  for (const auto& l : log.texts()) EXPECT_EQ(l.find('\n'), std::string::npos) << l;

  EXPECT_EQ(
      Call("LogEvent", {Variant::i4(9), Variant::bstr(u"Gui"), Variant::bstr(u"too verbose")}),
      S_OK);
  EXPECT_FALSE(log.contains("too verbose"));
  EXPECT_EQ(Call("LogEvent", {Variant::i4(-1), Variant::bstr(u"Gui"), Variant::bstr(u"x")}),
            E_POINTER);
  EXPECT_EQ(Call("LogEvent", {Variant::i4(2), Variant::null_bstr(), Variant::bstr(u"x")}),
            E_POINTER);
  EXPECT_TRUE(log.contains("Invalid parameters - "));
}

TEST_F(HostApiTest, MessageMethodsRefuseWhatTheyCannotAnswer) {
  MsgRecord* m = NewMsgRecord(77, "approved", "<m/>", 0, INT64_MAX, 5, 1000, 1);
  ASSERT_NE(m, nullptr);
  int64_t id = 0;
  MsgStoreMessage(*db_, m, -1, true, &id, 0, true);
  FreeMsgRecord(m);
  ASSERT_EQ(id, 77);
  StartServer(Context());

  std::vector<Variant> outs;
  ASSERT_EQ(Call("GetMessageDetails",
                 {Variant::i8(77), Variant::i4(0), Variant::i8(0), Variant::i8(0), Variant::i8(0),
                  Variant::i4(0), Variant::i8(0), Variant::i4(0), Variant::i4(0)},
                 &outs),
            S_OK);
  ASSERT_EQ(outs.size(), 10u);
  EXPECT_EQ(std::u16string(outs[0]->bstrVal), u"<m/>");
  EXPECT_EQ(outs[1]->lVal, 5);
  EXPECT_EQ(outs[6]->lVal, 1) << "the category is the one place";

  EXPECT_EQ(Call("GetMessageDetails",
                 {Variant::i8(78), Variant::i4(0), Variant::i8(0), Variant::i8(0), Variant::i8(0),
                  Variant::i4(0), Variant::i8(0), Variant::i4(0), Variant::i4(0)},
                 &outs),
            E_FAIL);
  EXPECT_EQ(outs[0]->bstrVal, nullptr);

  EXPECT_EQ(Call("ChangeMessageProperty", {Variant::i8(77), Variant::i2(9), Variant::bstr(u"v")}),
            S_OK);
  outs.clear();
  ASSERT_EQ(Call("GetMessageProperty", {Variant::i8(77), Variant::i4(9)}, &outs), S_OK);
  EXPECT_EQ(std::u16string(outs[0]->bstrVal), u"v");
  EXPECT_EQ(Call("GetMessageProperty", {Variant::i8(77), Variant::i4(10)}, &outs), E_POINTER);
  EXPECT_EQ(Call("GetMessageProperty", {Variant::i8(77), Variant::bstr(u"9")}, &outs), E_POINTER);
  EXPECT_EQ(Call("SetMessagesStatus", {Variant::i4(77), Variant::i4(MSG_READ)}), E_INVALIDARG);
  EXPECT_EQ(Call("ChangeMessageProperties", {Variant::i8(77), i4_array({}), bstr_array({})}), S_OK);
  EXPECT_EQ(
      Call("ChangeMessageProperties", {Variant::i8(77), i4_array({1, 2}), bstr_array({u"a"})}),
      E_POINTER);
}

TEST_F(HostApiTest, ClientConfigAndCommandsPosted) {
  std::vector<uint8_t> rec(600, 0);
  uint32_t major = 6, procs = 4;
  std::memcpy(&rec[0], &major, 4);
  std::memcpy(&rec[576], &procs, 4);
  std::strcpy(reinterpret_cast<char*>(&rec[440]), "host-1");
  std::strcpy(reinterpret_cast<char*>(&rec[584]), "10.0.0.5");
  ASSERT_TRUE(db_->SetParameter("client_config", rec.data(), rec.size()));
  StartServer(Context());

  std::vector<Variant> outs;
  ASSERT_EQ(Call("GetClientConfig",
                 {Variant::ui4(0), Variant::ui4(0), Variant::ui4(0), Variant::i4(0),
                  Variant::ui4(0), Variant::i4(0)},
                 &outs),
            S_OK);
  ASSERT_EQ(outs.size(), 12u);
  EXPECT_EQ(outs[0]->ulVal, 6u);
  EXPECT_EQ(std::u16string(outs[7]->bstrVal), u"host-1");
  EXPECT_EQ(outs[9]->ulVal, 4u);
  EXPECT_EQ(std::u16string(outs[11]->bstrVal), u"10.0.0.5");

  outs.clear();
  ASSERT_EQ(Call("GetClientID", {}, &outs), S_OK);
  EXPECT_EQ(std::u16string(outs[0]->bstrVal), u"0123456789ABCDEF0123456789ABCDEF");

  EXPECT_EQ(Call("SendAndReceive", {}), S_OK);
  EXPECT_EQ(Call("DropServerState", {}), S_OK);
  EXPECT_EQ(Call("NotifyExecutionResult",
                 {Variant::i8(5), Variant::i4(1), Variant::bstr(u"ok"), Variant::bstr(u"")}),
            S_OK);
  EXPECT_EQ(Call("NotifyExecutionResult",
                 {Variant::i8(5), Variant::i4(1), Variant::null_bstr(), Variant::bstr(u"")}),
            E_POINTER);
  EXPECT_EQ(Pump(), (std::vector<int32_t>{QCMD_DROP_SERVER_STATE, QCMD_SEND_AND_RECEIVE,
                                          QCMD_SEND_OUTGOING_MESSAGES}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM outgoing"), 1);

  // Methods of other parts are there with their shapes.
  EXPECT_EQ(Call("StartQuickScanOnUpdate", {}), E_NOTIMPL);
}

// Every method of the table is served under its dispid with its shapes: an
// argument short answers DISP_E_BADPARAMCOUNT, a wrong type
// DISP_E_TYPEMISMATCH, both before the method runs.
TEST_F(HostApiTest, EveryTableMethodIsServedByDispidWithItsShapes) {
  StartServer(Context());
  auto methods = hostapi::Methods();
  ASSERT_EQ(methods.size(), 74u);
  for (size_t i = 0; i < methods.size(); ++i) {
    const hostapi::MethodEntry& m = methods[i];
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.id, static_cast<vyk::com::DISPID>(i + 1));
    EXPECT_EQ(hostapi::FindMethod(m.id), &m);
    EXPECT_EQ(hostapi::FindMethod(std::string(m.name)), &m);

    std::vector<Variant> args;
    int typed = -1;  // an input of a fixed type
    for (const vyk::com::Param& p : hostapi::MethodParams(m)) {
      if (p.dir == vyk::com::ParamDir::Out) continue;
      if (p.vt != VT_VARIANT && typed < 0) typed = static_cast<int>(args.size());
      args.push_back(p.vt == VT_BSTR ? Variant::bstr(u"")
                     : p.vt == VT_I8 ? Variant::i8(0)
                                     : Variant::i4(0));
    }
    if (args.empty()) continue;
    std::vector<Variant> shorter(args.begin(), args.end() - 1);
    std::span<const VARIANT> s(reinterpret_cast<const VARIANT*>(shorter.data()), shorter.size());
    EXPECT_EQ(client_->call(m.id, s), DISP_E_BADPARAMCOUNT);
    if (typed < 0) continue;
    args[static_cast<size_t>(typed)] = Variant::r8(1.5);
    std::span<const VARIANT> t(reinterpret_cast<const VARIANT*>(args.data()), args.size());
    EXPECT_EQ(client_->call(m.id, t), DISP_E_TYPEMISMATCH);
  }
  EXPECT_EQ(hostapi::FindMethod("getproductstate")->id, 2);
  EXPECT_EQ(hostapi::FindMethod("NoSuchMethod"), nullptr);
  EXPECT_EQ(hostapi::FindMethod(vyk::com::DISPID{0}), nullptr);
  EXPECT_EQ(hostapi::Events().size(), 5u);
}

}  // namespace
}  // namespace hostapitest
