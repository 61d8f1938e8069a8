#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/utility.h"
#include "tests/support/log.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;

namespace {

std::u16string CurrentUser() { return vyk::win::current_user_name(); }

TEST(Accounts, SidOfAnAccount) {
  PSID sid = nullptr;
  ASSERT_TRUE(GetAccountSid(nullptr, CurrentUser().c_str(), &sid));
  ASSERT_NE(sid, nullptr);
  PWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
  EXPECT_EQ(std::u16string(text), u"S-1-22-1-" + vyk::u16(std::to_string(geteuid())));
  EXPECT_EQ(std::u16string(text), vyk::win::current_user_sid_text());
  LocalFree(text);
  FreeAccountSid(sid);

  EXPECT_EQ(GetAccountSidString(CurrentUser().c_str()), vyk::win::current_user_sid_text());
  EXPECT_EQ(GetAccountSidString((u".\\" + CurrentUser()).c_str()),
            vyk::win::current_user_sid_text());

  sid = reinterpret_cast<PSID>(1);
  EXPECT_FALSE(GetAccountSid(nullptr, u"no-such-account-vyk", &sid));
  EXPECT_EQ(sid, nullptr);
  EXPECT_EQ(GetAccountSidString(u"no-such-account-vyk"), u"");
  EXPECT_FALSE(GetAccountSid(u"\\\\elsewhere-host", CurrentUser().c_str(), &sid));
}

TEST(Accounts, LsaStringLengths) {
  LSA_UNICODE_STRING s;
  InitLsaString(&s, u"SeBatchLogonRight");
  EXPECT_EQ(s.Length, 34);
  EXPECT_EQ(s.MaximumLength, 36);
  InitLsaString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);
}

TEST(Accounts, RightsAreAddedRemovedAndKept) {
  if (geteuid() != 0) GTEST_SKIP() << "changing account rights needs root";
  vyk::test::TempMachine machine;
  PSID sid = nullptr;
  ASSERT_TRUE(GetAccountSid(nullptr, CurrentUser().c_str(), &sid));
  auto rights_of = [&] {
    LSA_HANDLE policy = nullptr;
    std::vector<std::u16string> out;
    EXPECT_EQ(OpenLsaPolicy(nullptr, POLICY_LOOKUP_NAMES, &policy), STATUS_SUCCESS);
    PLSA_UNICODE_STRING list = nullptr;
    ULONG count = 0;
    if (LsaEnumerateAccountRights(policy, sid, &list, &count) == STATUS_SUCCESS) {
      for (ULONG i = 0; i < count; ++i) out.emplace_back(list[i].Buffer, list[i].Length / 2);
      LsaFreeReturnBuffer(list);
    }
    LsaClose(policy);
    return out;
  };
  LSA_HANDLE policy = nullptr;
  ASSERT_EQ(OpenLsaPolicy(nullptr, POLICY_ALL_ACCESS, &policy), STATUS_SUCCESS);
  EXPECT_EQ(SetAccountRight(policy, sid, u"SeBatchLogonRight", true), STATUS_SUCCESS);
  EXPECT_EQ(SetAccountRight(policy, sid, u"SeBatchLogonRight", true), STATUS_SUCCESS);
  EXPECT_EQ(SetAccountRight(policy, sid, u"SeServiceLogonRight", true), STATUS_SUCCESS);
  LsaClose(policy);
  // A new policy (as another process would open) sees what was stored.
  EXPECT_EQ(rights_of(),
            (std::vector<std::u16string>{u"SeBatchLogonRight", u"SeServiceLogonRight"}));

  ASSERT_EQ(OpenLsaPolicy(nullptr, POLICY_ALL_ACCESS, &policy), STATUS_SUCCESS);
  EXPECT_EQ(SetAccountRight(policy, sid, u"SeBatchLogonRight", false), STATUS_SUCCESS);
  LsaClose(policy);
  EXPECT_EQ(rights_of(), std::vector<std::u16string>{u"SeServiceLogonRight"});

  // A policy opened only for look-ups cannot change rights.
  ASSERT_EQ(OpenLsaPolicy(nullptr, POLICY_LOOKUP_NAMES, &policy), STATUS_SUCCESS);
  EXPECT_EQ(SetAccountRight(policy, sid, u"SeBatchLogonRight", true), STATUS_ACCESS_DENIED);
  LsaClose(policy);
  FreeAccountSid(sid);
}

TEST(Processes, ThreadOwner) {
  EXPECT_EQ(GetThreadProcessId(GetCurrentThreadId()), static_cast<DWORD>(getpid()));
  DWORD other = 0;
  std::thread t([&] { other = GetCurrentThreadId(); });
  t.join();
  // The thread has ended; the kernel may wake the joiner a moment before the
  // thread's entry goes, so wait for the id to go (a hang limit, not a clock).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (GetThreadProcessId(other) != static_cast<DWORD>(-1) &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(GetThreadProcessId(other), static_cast<DWORD>(-1));
  std::thread live(
      [&] { EXPECT_EQ(GetThreadProcessId(GetCurrentThreadId()), static_cast<DWORD>(getpid())); });
  live.join();
}

TEST(Files, ShellCopyAndDelete) {
  vyk::test::TempMachine machine;
  fs::path c = machine.root() / "mnt/C";
  fs::create_directories(c / "Old/Quarantine/Sub");
  std::ofstream(c / "Old/Quarantine/Sub/j1.bin") << "journal";
  fs::create_directories(c / "Config");

  // Into an existing folder the source keeps its name; the case of existing
  // components does not matter.
  EXPECT_TRUE(ShellFileOperation(u"C:\\old\\QUARANTINE", u"c:\\config", FO_COPY));
  std::ifstream copied(c / "Config/Quarantine/Sub/j1.bin");
  std::string content;
  copied >> content;
  EXPECT_EQ(content, "journal");

  EXPECT_TRUE(ShellFileOperation(u"C:\\Old", nullptr, FO_DELETE));
  EXPECT_FALSE(fs::exists(c / "Old"));
  EXPECT_FALSE(ShellFileOperation(u"C:\\Old", nullptr, FO_DELETE)) << "nothing left to delete";
  EXPECT_FALSE(ShellFileOperation(u"C:\\Config", u"C:\\..\\escape", FO_COPY));
  EXPECT_FALSE(ShellFileOperation(u"relative\\path", u"C:\\x", FO_COPY));
}

TEST(Signatures, UnsignedUntilTrustListsExist) {
  EXPECT_EQ(GetFileSignerName(u"C:\\Program Files\\x.exe"), u"");
}

// ---- SAFEARRAY readers ----

struct VariantHolder {
  VARIANT v;
  VariantHolder() { VariantInit(&v); }
  ~VariantHolder() { VariantClear(&v); }
};

SAFEARRAY* I4Array(std::vector<LONG> values) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
  for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
    SafeArrayPutElement(a, &i, &values[i]);
  return a;
}

TEST(SafeArrayReaders, AcceptedShapes) {
  {
    VariantHolder h;
    h.v.vt = VT_ARRAY | VT_I4;
    h.v.parray = I4Array({20201, -1, 8});
    std::vector<int32_t> ids = {99};
    SafeArrayToInt32List(h.v, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{20201, -1, 8}));
    std::vector<int64_t> wide;
    SafeArrayToInt64List(h.v, wide);
    EXPECT_EQ(wide, (std::vector<int64_t>{20201, -1, 8})) << "VT_I4 is sign-extended";
    EXPECT_EQ(h.v.parray->cLocks, 0u) << "data access must be released";
  }
  {
    // A script's array of variants: small numbers come as VT_I2, and an
    // element of another kind keeps its place with 0.
    VariantHolder h;
    h.v.vt = VT_ARRAY | VT_VARIANT;
    h.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 4);
    VARIANT e;
    VariantInit(&e);
    LONG i = 0;
    e.vt = VT_I2;
    e.iVal = -5;
    SafeArrayPutElement(h.v.parray, &i, &e);
    i = 1;
    e.vt = VT_I4;
    e.lVal = 20213;
    SafeArrayPutElement(h.v.parray, &i, &e);
    i = 2;
    e.vt = VT_I8;
    e.llVal = 1700000000123LL;
    SafeArrayPutElement(h.v.parray, &i, &e);
    i = 3;
    e.vt = VT_BSTR;
    e.bstrVal = SysAllocString(u"text");
    SafeArrayPutElement(h.v.parray, &i, &e);
    VariantClear(&e);
    std::vector<int32_t> ids;
    SafeArrayToInt32List(h.v, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{-5, 20213, static_cast<int32_t>(1700000000123LL), 0}));
    std::vector<int64_t> times;
    SafeArrayToInt64List(h.v, times);
    EXPECT_EQ(times, (std::vector<int64_t>{-5, 20213, 1700000000123LL, 0}));
    std::vector<std::u16string> texts;
    SafeArrayToStringList(h.v, texts);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"", u"", u"", u"text"}));
    EXPECT_EQ(h.v.parray->cLocks, 0u);
  }
  {
    VariantHolder h;
    h.v.vt = VT_ARRAY | VT_BSTR;
    h.v.parray = SafeArrayCreateVector(VT_BSTR, 0, 3);
    const char16_t with_nul[] = {u'a', 0, u'b'};
    BSTR s = SysAllocStringLen(with_nul, 3);
    LONG i = 0;
    SafeArrayPutElement(h.v.parray, &i, s);
    SysFreeString(s);
    i = 2;
    BSTR empty = SysAllocString(u"");
    SafeArrayPutElement(h.v.parray, &i, empty);
    SysFreeString(empty);
    std::vector<std::u16string> texts;
    SafeArrayToStringList(h.v, texts);
    EXPECT_EQ(texts, (std::vector<std::u16string>{std::u16string(with_nul, 3), u"", u""}));
  }
}

TEST(SafeArrayReaders, OtherTypesGiveEmptyLists) {
  std::vector<int32_t> ids = {1, 2};
  std::vector<int64_t> wide = {1};
  std::vector<std::u16string> texts = {u"x"};
  VariantHolder plain;
  plain.v.vt = VT_I4;
  plain.v.lVal = 7;
  SafeArrayToInt32List(plain.v, ids);
  EXPECT_TRUE(ids.empty());
  VariantHolder bstrs;
  bstrs.v.vt = VT_ARRAY | VT_BSTR;
  bstrs.v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  SafeArrayToInt32List(bstrs.v, ids);
  SafeArrayToInt64List(bstrs.v, wide);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(wide.empty());
  VariantHolder numbers;
  numbers.v.vt = VT_ARRAY | VT_I4;
  numbers.v.parray = I4Array({1});
  SafeArrayToStringList(numbers.v, texts);
  EXPECT_TRUE(texts.empty());
  VariantHolder null_array;
  null_array.v.vt = VT_ARRAY | VT_I4;
  null_array.v.parray = nullptr;
  SafeArrayToInt32List(null_array.v, ids);
  EXPECT_TRUE(ids.empty());
}

// ---- formatting ----

struct FormatLog {
  std::vector<std::pair<DWORD, int>> calls;  // command, value (percentage or success)
  PVOID seen_context = nullptr;
};

BOOLEAN Progress(DWORD command, DWORD, PVOID info, PVOID context) {
  auto* log = static_cast<FormatLog*>(context);
  log->seen_context = context;
  int value = command == FMIFS_PROGRESS ? static_cast<int>(*static_cast<DWORD*>(info))
                                        : *static_cast<BOOLEAN*>(info);
  log->calls.emplace_back(command, value);
  return TRUE;
}

class FakeFormatter final : public VolumeFormatter {
 public:
  UINT drive_type = DRIVE_FIXED;
  DWORD media = 0;
  std::u16string fs;
  UINT GetDriveType(const char16_t*) override { return drive_type; }
  void FormatEx(const char16_t*, DWORD m, const char16_t* file_system, const char16_t*, BOOL, DWORD,
                PFMIFSCALLBACK callback) override {
    media = m;
    fs = file_system;
    DWORD pct = 50;
    callback(FMIFS_PROGRESS, 0, &pct);
    BOOLEAN ok = TRUE;
    callback(FMIFS_DONE, 0, &ok);
  }
};

TEST(FormatVolume, RelaysTheFormatterAndReportsWhenNothingIsFormatted) {
  vyk::test::LogCapture capture;
  {
    FormatLog log;
    EXPECT_EQ(FormatVolume(u"V:\\", u"NTFS", u"Data", 4096, TRUE, Progress, &log),
              ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(log.calls, (std::vector<std::pair<DWORD, int>>{{FMIFS_DONE, 0}}));
    EXPECT_TRUE(capture.contains("no volume formatter is available"));
  }
  FakeFormatter formatter;
  SetVolumeFormatter(&formatter);
  struct Case {
    UINT type;
    DWORD result;
    DWORD media;
    std::vector<std::pair<DWORD, int>> calls;
  };
  const Case cases[] = {
      {DRIVE_FIXED, ERROR_SUCCESS, FMIFS_HARDDISK, {{FMIFS_PROGRESS, 50}, {FMIFS_DONE, 1}}},
      {DRIVE_REMOVABLE, ERROR_SUCCESS, FMIFS_REMOVABLE, {{FMIFS_PROGRESS, 50}, {FMIFS_DONE, 1}}},
      {DRIVE_NO_ROOT_DIR, ERROR_INVALID_DRIVE, 0, {{FMIFS_DONE, 0}}},
  };
  for (const auto& c : cases) {
    formatter.drive_type = c.type;
    formatter.media = 0;
    FormatLog log;
    EXPECT_EQ(FormatVolume(u"V:\\", u"NTFS", u"Data", 4096, TRUE, Progress, &log), c.result);
    EXPECT_EQ(log.calls, c.calls) << "drive type " << c.type;
    EXPECT_EQ(log.seen_context, &log);
    EXPECT_EQ(formatter.media, c.media);
  }
  EXPECT_EQ(formatter.fs, u"NTFS");
  SetVolumeFormatter(nullptr);
}

}  // namespace
