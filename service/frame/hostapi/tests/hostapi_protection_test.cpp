// The protection methods of the host interface: the records they post for
// the virtualization handler, the file lists, and the additional
// partitions through the virtualization object's seam.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/utf.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/hostapi/tests/hostapi_fixture.h"
#include "service/frame/messages/virtualization_requests.h"

namespace hostapitest {
namespace {

class ProtectionMethods : public HostApiTest {
 protected:
  void SetUp() override {
    HostApiTest::SetUp();
    CallbackSlot slot;
    slot.query = [this](uint32_t id, int64_t* v) {
      if (id != 20100 && id != 20102) return false;
      *v = id == 20100 ? now_ : lock_;
      return true;
    };
    slots_.Set(0, slot);
    StartServer(Context());
  }
  void TearDown() override {
    SetVirtualizationCalls(nullptr);
    HostApiTest::TearDown();
  }
  std::vector<ProtectionStatusRequest> Requests(std::vector<int32_t>* ids) {
    std::vector<ProtectionStatusRequest> out;
    *ids = Drain([&out](int32_t id, CommandData* rec) {
      if ((id == QCMD_PROTECTION_STATUS_CHANGING || id == QCMD_SET_PROTECTION_STATUS) && rec &&
          rec->payload_size == sizeof(ProtectionStatusRequest)) {
        ProtectionStatusRequest r;
        std::memcpy(&r, rec->payload(), sizeof r);
        out.push_back(r);
      }
    });
    return out;
  }
  int64_t now_ = 0, lock_ = 0;
};

TEST_F(ProtectionMethods, StatusRequestsArePostedTwiceAndRefusedDuringProtection) {
  std::vector<int32_t> ids;
  // No restart allowed: the reason is not carried, the time-out defaults.
  ASSERT_EQ(Call("SetProtectionStatus", {Variant::i4(PROTECTION_ON), Variant::i4(0),
                                         Variant::bstr(u"why"), Variant::i4(0)}),
            S_OK);
  auto r = Requests(&ids);
  EXPECT_EQ(ids,
            (std::vector<int32_t>{QCMD_PROTECTION_STATUS_CHANGING, QCMD_SET_PROTECTION_STATUS}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(std::memcmp(&r[0], &r[1], sizeof r[0]), 0);
  EXPECT_EQ(r[0].status, PROTECTION_ON);
  EXPECT_EQ(r[0].reboot_timeout, 30);
  EXPECT_EQ(r[0].reason[0], 0);
  EXPECT_EQ(r[0].reference_length, 0u);

  ASSERT_EQ(Call("SetProtectionStatus", {Variant::i4(SESSION_LOCK), Variant::i4(-1),
                                         Variant::bstr(u"r\u00e9boot"), Variant::i4(12)}),
            S_OK);
  r = Requests(&ids);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_STREQ(r[1].reason,
               "r\xc3\xa9"
               "boot");
  EXPECT_EQ(r[1].reboot_allowed, 1);
  EXPECT_EQ(r[1].reboot_timeout, 12);
  // Too long for the record.
  EXPECT_EQ(Call("SetProtectionStatus", {Variant::i4(PROTECTION_ON), Variant::i4(-1),
                                         Variant::bstr(std::u16string(512, u'x')), Variant::i4(0)}),
            E_INVALIDARG);
  now_ = 1;
  EXPECT_EQ(Call("SetProtectionStatus",
                 {Variant::i4(SESSION_LOCK), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            E_FAIL);
  EXPECT_TRUE(Requests(&ids).empty());
  EXPECT_TRUE(ids.empty());
  // A negative size posts nothing; so does a path too long for the record.
  EXPECT_EQ(Call("CreateVirtualPartition", {Variant::bstr(u"C:\\v.img"), Variant::i8(-1)}), E_FAIL);
  EXPECT_EQ(Call("CreateVirtualPartition",
                 {Variant::bstr(u"C:\\" + std::u16string(260, u'v')), Variant::i8(1)}),
            E_INVALIDARG);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(ProtectionMethods, FileListsRoundTripInEveryArrayForm) {
  SAFEARRAY* bools = SafeArrayCreateVector(VT_BOOL, 0, 2);
  VARIANT_BOOL* b = nullptr;
  SafeArrayAccessData(bools, reinterpret_cast<void**>(&b));
  b[0] = -1;
  b[1] = 0;
  SafeArrayUnaccessData(bools);
  ASSERT_EQ(Call("SetFileList",
                 {Variant::i4(3), bstr_array({u"a\"quote", u"plain"}), Variant::array(bools)}),
            S_OK);
  EXPECT_EQ(Drain(), (std::vector<int32_t>{QCMD_FILE_LIST_SET}));
  std::vector<Variant> outs;
  ASSERT_EQ(Call("GetFileList", {Variant::i4(3)}, &outs), S_OK);
  EXPECT_EQ(texts(*outs[1].get()), (std::vector<std::u16string>{u"a\"quote", u"plain"}));
  ASSERT_EQ(outs[0]->vt, VT_ARRAY | VT_VARIANT);
  {
    VARIANT* e = nullptr;
    SafeArrayAccessData(outs[0]->parray, reinterpret_cast<void**>(&e));
    EXPECT_EQ(e[0].vt, VT_BOOL);
    EXPECT_EQ(e[0].boolVal, -1);
    EXPECT_EQ(e[1].boolVal, 0);
    SafeArrayUnaccessData(outs[0]->parray);
  }
  outs.clear();
  ASSERT_EQ(Call("FileListItemExists", {Variant::i4(3), Variant::bstr(u"a\"quote")}, &outs), S_OK);
  EXPECT_EQ(outs[0]->boolVal, -1);
  outs.clear();
  ASSERT_EQ(Call("FileListItemExists", {Variant::i4(3), Variant::bstr(u"a'")}, &outs), S_OK);
  EXPECT_EQ(outs[0]->boolVal, 0);
  EXPECT_EQ(Call("FileListItemExists", {Variant::bstr(u"3"), Variant::bstr(u"x")}, &outs),
            E_INVALIDARG);

  // An I4 array of flags, and unequal counts.
  ASSERT_EQ(Call("SetFileList", {Variant::i4(3), bstr_array({u"one"}), i4_array({1})}), S_OK);
  EXPECT_EQ(Call("SetFileList", {Variant::i4(3), bstr_array({u"one", u"two"}), i4_array({1})}),
            E_FAIL);
  outs.clear();
  ASSERT_EQ(Call("GetFileList", {Variant::i4(3)}, &outs), S_OK);
  EXPECT_EQ(texts(*outs[1].get()), std::vector<std::u16string>{u"one"});
  // An empty list.
  outs.clear();
  ASSERT_EQ(Call("GetFileList", {Variant::i4(50)}, &outs), S_OK);
  EXPECT_TRUE(texts(*outs[1].get()).empty());
}

struct FakePartitions : IVirtualizationCalls {
  bool VirtualizeAdditionalPartition(const std::u16string& p, bool e) override {
    calls.push_back(p + (e ? u"+" : u"-"));
    return true;
  }
  bool VirtualizeAdditionalPartitionAfterReboot(const std::u16string& p, bool e) override {
    calls.push_back(u"boot " + p + (e ? u"+" : u"-"));
    return true;
  }
  bool EnumAdditionalPartitions(std::vector<std::pair<char16_t, uint32_t>>* out) override {
    *out = {{u'E', 3}, {u'F', 1}};
    return true;
  }
  std::vector<std::u16string> calls;
};

TEST_F(ProtectionMethods, AdditionalPartitionsNeedTheirTypesAndTheObject) {
  EXPECT_EQ(Call("AdditionalPartitionSessionLock", {Variant::bstr(u"e:"), Variant::boolean(true)}),
            E_ABORT);
  FakePartitions fake;
  SetVirtualizationCalls(&fake);
  EXPECT_EQ(Call("AdditionalPartitionSessionLock", {Variant::bstr(u"e:"), Variant::i4(-1)}),
            E_INVALIDARG);
  EXPECT_EQ(Call("AdditionalPartitionSessionLock", {Variant::i4(5), Variant::boolean(true)}),
            E_INVALIDARG);
  EXPECT_EQ(Call("AdditionalPartitionSessionLock", {Variant::bstr(u"e:"), Variant::boolean(true)}),
            S_OK);
  EXPECT_EQ(
      Call("AdditionalPartitionProtectOnReboot", {Variant::bstr(u"f:"), Variant::boolean(false)}),
      S_OK);
  EXPECT_EQ(fake.calls, (std::vector<std::u16string>{u"e:+", u"boot f:-"}));
  std::vector<Variant> outs;
  ASSERT_EQ(Call("AdditionalPartitionEnum", {}, &outs), S_OK);
  EXPECT_EQ(texts(*outs[0].get()), (std::vector<std::u16string>{u"E:", u"F:"}));
  EXPECT_EQ(i4s(*outs[1].get()), (std::vector<LONG>{3, 1}));
}

// Climbing or endless paths and list ids no list has are refused before
// anything acts on them.
TEST_F(ProtectionMethods, BadPathsAndListIdsAreInvalidArguments) {
  FakePartitions fake;
  SetVirtualizationCalls(&fake);
  const std::u16string endless(70000, u'a');
  for (const std::u16string& path : {std::u16string(u"..\\..\\"), std::u16string(u"e:\\..\\..\\x"),
                                     u"e:\\" + endless, std::u16string(u"\\\\server\\share")}) {
    SCOPED_TRACE(vyk::u8(path.substr(0, 20)));
    EXPECT_EQ(Call("AdditionalPartitionSessionLock", {Variant::bstr(path), Variant::boolean(true)}),
              E_INVALIDARG);
    EXPECT_EQ(
        Call("AdditionalPartitionProtectOnReboot", {Variant::bstr(path), Variant::boolean(true)}),
        E_INVALIDARG);
  }
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(Call("CreateVirtualPartition",
                 {Variant::bstr(u"C:\\Users\\..\\..\\vp.img"), Variant::i8(1 << 20)}),
            E_INVALIDARG);
  EXPECT_EQ(Call("FormatDrive", {Variant::bstr(u"Z:\\..\\"), Variant::bstr(u"NTFS"),
                                 Variant::bstr(u"X"), Variant::ui4(0), Variant::i4(1)}),
            E_INVALIDARG);
  for (int32_t list : {-5, 256, 0x7FFFFFFF})
    EXPECT_EQ(Call("SetFileList", {Variant::i4(list), bstr_array({u"x"}), i4_array({1})}),
              E_INVALIDARG)
        << list;
  EXPECT_EQ(Call("SetFileList", {Variant::i4(3), bstr_array({u"C:\\a\\..\\..\\b"}), i4_array({1})}),
            E_INVALIDARG);
  EXPECT_EQ(Call("SetFileList", {Variant::i4(3), bstr_array({u"C:\\a..b\\c"}), i4_array({1})}),
            S_OK);
  Drain();
}

}  // namespace
}  // namespace hostapitest
