// What the restore provider needs of the platform: the object namespace's
// links, named sections shared between processes, and the System Restore
// class over WMI with its stand-in's store.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/com/variant.h"
#include "platform/win/native_files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "platform/win/sync/section.h"
#include "platform/win/sync/sync.h"
#include "platform/win/wmi.h"
#include "tests/support/temp.h"

namespace {

// Runs fn in a child process, as uid 65534 when asked; its exit code.
int InChild(const std::function<int()>& fn, bool as_nobody = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                      ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(90);
    ::_exit(fn());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::optional<std::u16string> Query(const std::u16string& name, USHORT buffer_bytes = 512) {
  UNICODE_STRING n{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   const_cast<char16_t*>(name.data())};
  OBJECT_ATTRIBUTES oa{sizeof oa, nullptr, &n, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  HANDLE link = nullptr;
  if (NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &oa) != STATUS_SUCCESS)
    return std::nullopt;
  std::u16string target(buffer_bytes / 2, u'\0');
  UNICODE_STRING t{0, buffer_bytes, target.data()};
  ULONG need = 0;
  NTSTATUS st = NtQuerySymbolicLinkObject(link, &t, &need);
  NtClose(link);
  if (st == STATUS_BUFFER_TOO_SMALL)
    return u"too small " + std::u16string(1, char16_t(u'0' + need / 2 % 10));
  if (st != STATUS_SUCCESS) return std::nullopt;
  return target.substr(0, t.Length / 2);
}

TEST(ObjectNamespace, SymbolicLinksOfTheDriveTable) {
  vyk::test::TempMachine machine;
  vyk::win::DriveRecord c;
  c.letter = u'C';
  c.device = u"\\Device\\HarddiskVolume1";
  ASSERT_EQ(vyk::win::set_drive(c), 0u);
  ASSERT_EQ(vyk::win::set_global_dos_device(u"HarddiskVolumeShadowCopy3",
                                            u"\\Device\\HarddiskVolumeShadowCopy3"),
            0u);
  ASSERT_EQ(vyk::win::set_object_link(u"\\Device\\HarddiskVolumeShadowCopy{AB}",
                                      u"\\Device\\HarddiskVolumeShadowCopy3"),
            0u);
  EXPECT_NE(vyk::win::set_object_link(u"Device\\NoRoot", u"\\x"), 0u);
  struct Case {
    std::u16string name;
    std::optional<std::u16string> target;
  } cases[] = {
      {u"\\??\\C:", u"\\Device\\HarddiskVolume1"},
      {u"\\??\\c:", u"\\Device\\HarddiskVolume1"},
      {u"\\GLOBAL??\\C:", u"\\Device\\HarddiskVolume1"},
      {u"\\DosDevices\\HarddiskVolumeShadowCopy3", u"\\Device\\HarddiskVolumeShadowCopy3"},
      {u"\\Device\\harddiskvolumeshadowcopy{ab}", u"\\Device\\HarddiskVolumeShadowCopy3"},
      {u"\\??\\D:", std::nullopt},
      {u"\\??\\C:\\Windows", std::nullopt},
      {u"\\Device\\HarddiskVolumeShadowCopy{CD}", std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(Query(k.name), k.target) << std::string(k.name.begin(), k.name.end());
  // A buffer too small says how much is needed (46 bytes: 23 units).
  EXPECT_EQ(Query(u"\\??\\C:", 10), u"too small 3");
  ASSERT_EQ(vyk::win::remove_object_link(u"\\DEVICE\\HARDDISKVOLUMESHADOWCOPY{AB}"), 0u);
  EXPECT_EQ(Query(u"\\Device\\HarddiskVolumeShadowCopy{AB}"), std::nullopt);
  // The table survives a reader of another process.
  EXPECT_EQ(InChild([] { return Query(u"\\??\\HarddiskVolumeShadowCopy3") ? 0 : 1; }), 0);
}

TEST(NamedSections, SharedBetweenProcessesWhileOneHoldsThem) {
  vyk::test::TempMachine machine;
  HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                u"Local\\VykTestSection");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* word = static_cast<DWORD*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 4));
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(*word, 0u);
  *word = 4242;
  // Another process finds it, with what was stored, and writes back.
  EXPECT_EQ(InChild([] {
              HANDLE t = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                            u"Global\\VykTestSection");
              if (!t || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
              auto* w = static_cast<DWORD*>(MapViewOfFile(t, FILE_MAP_WRITE, 0, 0, 4));
              if (!w || *w != 4242) return 2;
              *w = 7;
              return 0;
            }),
            0);
  EXPECT_EQ(*word, 7u);
  // Another user may not open it.
  EXPECT_EQ(InChild(
                [] {
                  HANDLE t = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                                u"Local\\VykTestSection");
                  return !t && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
                },
                true),
            ::geteuid() == 0 ? 0 : 90);
  // The last holder gone, the name is new again: zeros.
  UnmapViewOfFile(word);
  CloseHandle(s);
  EXPECT_EQ(InChild([] {
              HANDLE t = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                            u"Local\\VykTestSection");
              if (!t || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
              auto* w = static_cast<DWORD*>(MapViewOfFile(t, FILE_MAP_READ, 0, 0, 4));
              return w && *w == 0 ? 0 : 2;
            }),
            0);
  // A holder killed leaves nothing that counts.
  EXPECT_EQ(InChild([] {
              CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                 u"Local\\VykTestSection");
              ::kill(::getpid(), SIGKILL);
              return 0;
            }),
            -1);
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                    u"Local\\VykTestSection");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(again);
}

struct Ref {
  WbemObject* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
};

TEST(SystemRestoreClass, QueryAndRestoreOverTheStandInsStore) {
  vyk::test::TempMachine machine;
  ASSERT_EQ(vyk::wmi::add_restore_point({13, u"Before update", u"20261217010203.000000-000", 6}),
            0u);
  ASSERT_EQ(vyk::wmi::add_restore_point(
                {12, u"Mine", vyk::wmi::wmi_time_from_filetime(133000000000000000ull), 16}),
            0u);
  EXPECT_EQ(vyk::wmi::wmi_time_from_filetime(133000000000000000ull), u"20220618042640.000000-000");

  IWbemLocator* locator = nullptr;
  ASSERT_EQ(CreateWbemLocator(&locator), S_OK);
  IWbemServices* services = nullptr;
  EXPECT_EQ(locator->ConnectServer(u"ROOT\\CIMV2", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                   &services),
            WBEM_E_INVALID_NAMESPACE);
  ASSERT_EQ(locator->ConnectServer(u"root\\default", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                   &services),
            S_OK);
  locator->Release();
  IEnumWbemClassObject* e = nullptr;
  EXPECT_EQ(services->ExecQuery(u"SQL", u"SELECT * FROM SystemRestore", 0, nullptr, &e),
            WBEM_E_INVALID_QUERY_TYPE);
  EXPECT_EQ(services->ExecQuery(u"WQL", u"SELECT * FROM Win32_Process", 0, nullptr, &e),
            WBEM_E_INVALID_CLASS);
  ASSERT_EQ(services->ExecQuery(u"WQL", u"select  *  from systemrestore", 0, nullptr, &e), S_OK);
  std::vector<std::pair<LONG, std::u16string>> got;
  for (;;) {
    IWbemClassObject* o = nullptr;
    ULONG n = 0;
    const HRESULT hr = e->Next(WBEM_INFINITE, 1, &o, &n);
    if (n == 0) {
      EXPECT_EQ(hr, WBEM_S_FALSE);
      break;
    }
    VARIANT seq, text;
    ASSERT_EQ(o->Get(u"SequenceNumber", 0, &seq, nullptr, nullptr), S_OK);
    ASSERT_EQ(o->Get(u"CreationTime", 0, &text, nullptr, nullptr), S_OK);
    EXPECT_EQ(o->Get(u"NoSuchProperty", 0, &text, nullptr, nullptr), WBEM_E_NOT_FOUND);
    got.emplace_back(seq.lVal, std::u16string(text.bstrVal, SysStringLen(text.bstrVal)));
    VariantClear(&text);
    o->Release();
  }
  e->Release();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 12);
  EXPECT_EQ(got[1], (std::pair<LONG, std::u16string>{13, u"20261217010203.000000-000"}));

  // The class method: class object, in-parameters, a new instance, the call.
  auto restore = [&](LONG sequence, LONG* result) {
    IWbemClassObject *klass = nullptr, *def = nullptr, *in = nullptr, *out = nullptr;
    HRESULT hr = services->GetObject(u"SystemRestore", 0, nullptr, &klass, nullptr);
    if (SUCCEEDED(hr)) hr = klass->GetMethod(u"Restore", 0, &def, nullptr);
    if (SUCCEEDED(hr)) hr = def->SpawnInstance(0, &in);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = sequence;
    if (SUCCEEDED(hr)) hr = in->Put(u"SequenceNumber", 0, &v, 0);
    if (SUCCEEDED(hr))
      hr = services->ExecMethod(u"SystemRestore", u"Restore", 0, nullptr, in, &out, nullptr);
    VARIANT r;
    VariantInit(&r);
    if (SUCCEEDED(hr)) hr = out->Get(u"ReturnValue", 0, &r, nullptr, nullptr);
    *result = r.lVal;
    for (WbemObject* o : {static_cast<WbemObject*>(klass), static_cast<WbemObject*>(def),
                          static_cast<WbemObject*>(in), static_cast<WbemObject*>(out)})
      if (o) o->Release();
    return hr;
  };
  LONG result = -1;
  if (::geteuid() == 0) {
    EXPECT_EQ(restore(99, &result), WBEM_E_NOT_FOUND);
    EXPECT_FALSE(vyk::wmi::restore_pending());
    ASSERT_EQ(restore(12, &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(vyk::wmi::restore_pending(), 12u);
  }
  // As another user: refused, nothing recorded.
  EXPECT_EQ(InChild(
                [&] {
                  LONG r = 0;
                  return restore(13, &r) == WBEM_E_ACCESS_DENIED ? 0 : 1;
                },
                true),
            ::geteuid() == 0 ? 0 : 90);
  EXPECT_NE(vyk::wmi::restore_pending(), 13u);
  // The test faults: a negative ReturnValue, then a failed call.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, vyk::wmi::kSystemRestoreKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD fault = 0x80070005;
  RegSetValueExW(key, u"FaultReturnValue", 0, REG_DWORD, reinterpret_cast<BYTE*>(&fault), 4);
  EXPECT_EQ(restore(13, &result), S_OK);
  EXPECT_EQ(static_cast<DWORD>(result), 0x80070005u);
  fault = static_cast<DWORD>(WBEM_E_FAILED);
  RegSetValueExW(key, u"FaultExecMethod", 0, REG_DWORD, reinterpret_cast<BYTE*>(&fault), 4);
  EXPECT_EQ(restore(13, &result), WBEM_E_FAILED);
  RegCloseKey(key);
  EXPECT_NE(vyk::wmi::restore_pending(), 13u);
  services->Release();
}

}  // namespace
