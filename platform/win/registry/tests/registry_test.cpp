#include "platform/win/registry/registry.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/base/utf.h"
#include "platform/win/registry/tests/reg_fixture.h"
#include "platform/win/sync/sync.h"

using namespace vyk::reg;

namespace {

// An owned HKEY for tests.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

LSTATUS create(HKEY root, const char16_t* sub, Key& k, DWORD* disp = nullptr,
               REGSAM sam = KEY_ALL_ACCESS) {
  return RegCreateKeyExW(root, sub, 0, nullptr, 0, sam, nullptr, k.out(), disp);
}

std::vector<uint8_t> query(HKEY k, const char16_t* name, DWORD* type = nullptr) {
  DWORD size = 0;
  if (RegQueryValueExW(k, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return {0xEE};
  std::vector<uint8_t> buf(size);
  EXPECT_EQ(RegQueryValueExW(k, name, nullptr, type, buf.data(), &size), ERROR_SUCCESS);
  return buf;
}

std::vector<std::u16string> subkeys(HKEY k) {
  std::vector<std::u16string> out;
  char16_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD n = 256;
    const LSTATUS e = RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(e, ERROR_SUCCESS);
    if (e) break;
    out.emplace_back(name, n);
  }
  return out;
}

std::vector<std::u16string> value_names(HKEY k) {
  std::vector<std::u16string> out;
  char16_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD n = 256;
    const LSTATUS e = RegEnumValueW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(e, ERROR_SUCCESS);
    if (e) break;
    out.emplace_back(name, n);
  }
  return out;
}

// build/bin/vyk-reg: from VYK_BINARY_DIR, else from the build folder this
// test was built in. Empty when it is not there.
std::string vyk_reg() {
  const char* bin = std::getenv("VYK_BINARY_DIR");
  std::filesystem::path p = std::filesystem::path(bin ? bin : VYK_BINARY_DIR_PATH) / "bin/vyk-reg";
  return std::filesystem::exists(p) ? p.lexically_normal().string() : std::string();
}

// Runs vyk-reg with VYK_ROOT inherited; returns exit status and stdout.
int run_tool(const std::string& args, std::string* out) {
  FILE* f = popen((vyk_reg() + " " + args + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[512];
  out->clear();
  while (size_t n = fread(buf, 1, sizeof buf, f)) out->append(buf, n);
  const int st = pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST_F(FreshMachine, TypedValuesRoundTrip) {
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\Types", k), ERROR_SUCCESS);
  const struct {
    const char16_t* name;
    DWORD type;
    std::vector<uint8_t> data;
  } cases[] = {
      {u"Sz", REG_SZ, sz_data(u"C:\\Program Files\\Karvesto \u00e9\U0001F600")},
      {u"Expand", REG_EXPAND_SZ, sz_data(u"%SystemRoot%\\system32")},
      {u"Multi", REG_MULTI_SZ, multi_sz_data({u"one", u"two"})},
      {u"Dword", REG_DWORD, dword_data(0xDEADBEEF)},
      {u"Qword", REG_QWORD, qword_data(0x0123456789ABCDEFull)},
      {u"Binary", REG_BINARY, {0x00, 0xFF, 0x00, 0x10}},
      {u"EmptyBinary", REG_BINARY, {}},
      {u"None", REG_NONE, {}},
      {u"", REG_SZ, sz_data(u"the default value")},
  };
  for (const auto& c : cases)
    ASSERT_EQ(RegSetValueExW(k.get(), c.name, 0, c.type, c.data.data(),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
  // Read back through a second handle, as another component would.
  Key r;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\Types", 0, KEY_READ, r.out()),
            ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(vyk::u8(c.name));
    DWORD type = 99;
    EXPECT_EQ(query(r.get(), c.name, &type), c.data);
    EXPECT_EQ(type, c.type);
  }
  // The stored string form is UTF-16LE with its NUL, as Windows keeps it.
  const auto sz = query(r.get(), u"Expand");
  ASSERT_GE(sz.size(), 2u);
  EXPECT_EQ(sz[0], '%');
  EXPECT_EQ(sz[1], 0);
  EXPECT_EQ(sz[sz.size() - 2], 0);
  EXPECT_EQ(sz.back(), 0);
  EXPECT_EQ(multi_sz_from_data(query(r.get(), u"Multi")),
            (std::vector<std::u16string>{u"one", u"two"}));
}

TEST_F(FreshMachine, QueryReportsSizesAndMissingValues) {
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto", k), ERROR_SUCCESS);
  const auto data = sz_data(u"0123456789");  // 22 bytes
  ASSERT_EQ(RegSetValueExW(k.get(), u"S", 0, REG_SZ, data.data(), 22), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"S", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(type, REG_SZ);

  uint8_t buf[32];
  std::memset(buf, 0xAB, sizeof buf);
  size = 21;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"S", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 22u);
  size = 22;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"S", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, data.data(), 22), 0);
  EXPECT_EQ(buf[22], 0xAB) << "nothing written past the value";

  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Missing", nullptr, &type, buf, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k.get(), nullptr, nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND)
      << "an unset default value is missing";
  EXPECT_EQ(RegQueryValueExW(k.get(), u"S", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);

  // RegEnumValueW: too small for the name or for the data.
  char16_t name[2];
  DWORD cch = 1;
  size = sizeof buf;
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, nullptr, buf, &size), ERROR_MORE_DATA);
  cch = 2;
  size = 4;
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 22u);
  cch = 2;
  size = sizeof buf;
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(cch, 1u);
  EXPECT_EQ(name[0], u'S');
  EXPECT_EQ(size, 22u);
}

TEST_F(FreshMachine, NamesIgnoreCaseAndKeepTheFirstSpelling) {
  Key k, again;
  DWORD disp = 0;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\\u00c4rger\\MixedCase", k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"software\\KARVESTO\\\u00e4RGER\\mixedcase", again, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);

  const auto one = dword_data(1), two = dword_data(2);
  ASSERT_EQ(RegSetValueExW(k.get(), u"ValueName", 0, REG_DWORD, one.data(), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(again.get(), u"VALUENAME", 0, REG_DWORD, two.data(), 4), ERROR_SUCCESS);
  EXPECT_EQ(value_names(k.get()), std::vector<std::u16string>{u"ValueName"});
  EXPECT_EQ(query(k.get(), u"valuename"), two);

  Key parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVESTO\\\u00c4RGER", 0, KEY_READ,
                          parent.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys(parent.get()), std::vector<std::u16string>{u"MixedCase"});
  // 'ß' is not "SS": a different key.
  Key s1, s2;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Stra\u00dfe", s1, &disp), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"STRASSE", s2, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
}

TEST_F(FreshMachine, EnumerationByIndexEndsWithNoMoreItems) {
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Enum", k), ERROR_SUCCESS);
  for (const char16_t* sub : {u"beta", u"Alpha", u"_under", u"GAMMA"}) {
    Key c;
    ASSERT_EQ(create(k.get(), sub, c), ERROR_SUCCESS);
  }
  // Subkeys sort case-insensitively by upper case ('_' after letters).
  EXPECT_EQ(subkeys(k.get()),
            (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA", u"_under"}));
  // Values keep the order they were first set in, also when rewritten.
  const auto d = dword_data(0);
  for (const char16_t* v : {u"z", u"a", u"m", u"Z"})
    ASSERT_EQ(RegSetValueExW(k.get(), v, 0, REG_DWORD, d.data(), 4), ERROR_SUCCESS);
  EXPECT_EQ(value_names(k.get()), (std::vector<std::u16string>{u"z", u"a", u"m"}));

  char16_t name[16];
  DWORD n = 16;
  EXPECT_EQ(RegEnumKeyExW(k.get(), 4, name, &n, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  n = 16;
  EXPECT_EQ(RegEnumValueW(k.get(), 3, name, &n, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  n = 5;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(RegEnumKeyExW(k.get(), 0, name, &n, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);

  DWORD subs = 0, max_sub = 0, vals = 0, max_name = 0, max_data = 0;
  FILETIME ft{};
  ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subs, &max_sub, nullptr, &vals,
                             &max_name, &max_data, nullptr, &ft),
            ERROR_SUCCESS);
  EXPECT_EQ(subs, 4u);
  EXPECT_EQ(max_sub, 6u);
  EXPECT_EQ(vals, 3u);
  EXPECT_EQ(max_name, 1u);
  EXPECT_EQ(max_data, 4u);
  EXPECT_LE(std::abs(vyk::unix_seconds_from_ticks(vyk::filetime_ticks(ft)) - time(nullptr)), 5);
}

TEST_F(FreshMachine, DeletingKeys) {
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\Child\\Grandchild", k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del"), ERROR_ACCESS_DENIED);
  Key still;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\Child", 0, KEY_READ, still.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\Child\\Grandchild"), ERROR_SUCCESS);
  const auto d = dword_data(5);
  EXPECT_EQ(RegSetValueExW(k.get(), u"v", 0, REG_DWORD, d.data(), 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del\\Missing"), ERROR_FILE_NOT_FOUND);

  // RegDeleteTreeW without a subkey empties the key and keeps it.
  Key del;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del", 0, KEY_ALL_ACCESS, del.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(del.get(), u"v", 0, REG_DWORD, d.data(), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(del.get(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys(del.get()).empty());
  EXPECT_TRUE(value_names(del.get()).empty());
  // With a subkey it removes that key and all below it.
  Key deep;
  ASSERT_EQ(create(del.get(), u"A\\B\\C", deep), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Del", 0, KEY_READ, gone.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryInfoKeyW(deep.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
}

TEST_F(FreshMachine, ThirtyTwoBitViewRedirectsOnlyMachineSoftware) {
  const auto d = dword_data(32);
  const struct {
    const char16_t* written;  // with KEY_WOW64_32KEY
    const char16_t* seen;     // where the 64-bit view finds it
  } cases[] = {
      {u"SOFTWARE\\Karvesto", u"SOFTWARE\\Wow6432Node\\Karvesto"},
      {u"SOFTWARE\\Classes\\CLSID\\X", u"SOFTWARE\\Classes\\CLSID\\X"},
      {u"SYSTEM\\CurrentControlSet\\Services\\X", u"SYSTEM\\CurrentControlSet\\Services\\X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vyk::u8(c.written));
    Key k32;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, c.written, k32, nullptr, KEY_ALL_ACCESS | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k32.get(), u"View", 0, REG_DWORD, d.data(), 4), ERROR_SUCCESS);
    Key k64;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.seen, 0, KEY_READ | KEY_WOW64_64KEY, k64.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(query(k64.get(), u"View"), d);
  }
  Key plain;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto", 0, KEY_READ, plain.out()),
            ERROR_FILE_NOT_FOUND);
  // A 32-bit handle to SOFTWARE sees the redirected tree, also for relative opens.
  Key sw32, rel;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY, sw32.out()),
      ERROR_SUCCESS);
  EXPECT_EQ(subkeys(sw32.get()), std::vector<std::u16string>{u"Karvesto"});
  EXPECT_EQ(RegOpenKeyExW(sw32.get(), u"Karvesto", 0, KEY_READ, rel.out()), ERROR_SUCCESS);
  // HKCU is not redirected.
  Key u32, u64;
  ASSERT_EQ(
      create(HKEY_CURRENT_USER, u"SOFTWARE\\K", u32, nullptr, KEY_ALL_ACCESS | KEY_WOW64_32KEY),
      ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\K", 0, KEY_READ, u64.out()),
            ERROR_SUCCESS);
}

TEST_F(FreshMachine, HandlesCheckTheirAccessAndValidity) {
  Key w;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acc", w), ERROR_SUCCESS);
  const auto d = dword_data(1);
  ASSERT_EQ(RegSetValueExW(w.get(), u"v", 0, REG_DWORD, d.data(), 4), ERROR_SUCCESS);
  Key r, wo;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acc", 0, KEY_READ, r.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acc", 0, KEY_WRITE, wo.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(r.get(), u"v", 0, REG_DWORD, d.data(), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(r.get(), u"v"), ERROR_ACCESS_DENIED);
  DWORD size = 4;
  uint8_t buf[4];
  EXPECT_EQ(RegQueryValueExW(wo.get(), u"v", nullptr, nullptr, buf, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(wo.get(), u"v"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(wo.get(), u"v"), ERROR_FILE_NOT_FOUND);

  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Acc", 0, KEY_READ, &h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(FreshMachine, SaveAndRestoreThroughTheApi) {
  Key src;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Src\\Sub", src), ERROR_SUCCESS);
  const auto d = sz_data(u"saved");
  ASSERT_EQ(RegSetValueExW(src.get(), u"v", 0, REG_SZ, d.data(), static_cast<DWORD>(d.size())),
            ERROR_SUCCESS);
  Key top, dst;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Src", 0, KEY_READ, top.out()),
            ERROR_SUCCESS);
  const std::u16string file = vyk::u16((root_ / "src.hiv").string());
  ASSERT_EQ(RegSaveKeyW(top.get(), file.c_str(), nullptr), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Copy", dst), ERROR_SUCCESS);
  ASSERT_EQ(RegRestoreKeyW(dst.get(), file.c_str(), REG_FORCE_RESTORE), ERROR_SUCCESS);
  Key copied;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Copy\\Sub", 0, KEY_READ, copied.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(query(copied.get(), u"v"), d);
}

TEST_F(FreshMachine, NotifyWakesOnAChangeBelowTheKey) {
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch\\Deep", k), ERROR_SUCCESS);
  Key top;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Watch", 0, KEY_NOTIFY, top.out()),
            ERROR_SUCCESS);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_EQ(RegNotifyChangeKeyValue(top.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE),
              ERROR_SUCCESS);
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(woke);
  // The change comes from another process.
  std::string out;
  if (vyk_reg().empty()) {
    const auto d = dword_data(1);
    RegSetValueExW(k.get(), u"v", 0, REG_DWORD, d.data(), 4);
  } else {
    EXPECT_EQ(run_tool("set 'HKLM\\SOFTWARE\\Watch\\Deep' v DWORD 1", &out), 0) << out;
  }
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(RegNotifyChangeKeyValue(top.get(), TRUE, 0, nullptr, FALSE), ERROR_INVALID_PARAMETER);
}

TEST_F(FreshMachine, AsynchronousNotifySetsTheEvent) {
  Key k, watched;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Async", k), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Async", 0, KEY_NOTIFY, watched.out()),
            ERROR_SUCCESS);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(
      RegNotifyChangeKeyValue(watched.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE),
      ERROR_INVALID_PARAMETER);
  // Re-armed after each change, as a watcher loop does.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(RegNotifyChangeKeyValue(watched.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE),
              ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(ev, 60), WAIT_TIMEOUT);
    const auto d = dword_data(static_cast<uint32_t>(round));
    ASSERT_EQ(RegSetValueExW(k.get(), u"v", 0, REG_DWORD, d.data(), 4), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    ResetEvent(ev);
  }
  // Closing the watched handle ends a pending watch and sets its event.
  HKEY h;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Async", 0, KEY_NOTIFY, &h),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(h, TRUE, REG_NOTIFY_CHANGE_NAME, ev, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  CloseHandle(ev);
}

TEST_F(FreshMachine, ToolAndLibrarySeeEachOthersWrites) {
  if (vyk_reg().empty()) GTEST_SKIP() << "vyk-reg is not built";
  std::string out;
  ASSERT_EQ(run_tool("set 'HKLM\\SOFTWARE\\Karvesto\\Smoke' Started SZ 2024-01-02T03:04:05Z", &out),
            0)
      << out;
  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\Smoke", 0, KEY_READ, k.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(query(k.get(), u"Started"), sz_data(u"2024-01-02T03:04:05Z"));

  Key w;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\Lib", w), ERROR_SUCCESS);
  const auto d = dword_data(0x2A);
  ASSERT_EQ(RegSetValueExW(w.get(), u"Answer", 0, REG_DWORD, d.data(), 4), ERROR_SUCCESS);
  ASSERT_EQ(run_tool("query 'HKLM\\SOFTWARE\\Karvesto\\Lib' Answer", &out), 0) << out;
  EXPECT_NE(out.find("REG_DWORD"), std::string::npos) << out;
  EXPECT_NE(out.find("(42)"), std::string::npos) << out;

  // Errors: exit status and a message that names the problem.
  const struct {
    const char* args;
    int status;
    const char* says;
  } errors[] = {
      {"query 'HKLM\\SOFTWARE\\Nope'", 1, "cannot find"},
      {"query 'HKLM\\SOFTWARE\\Karvesto\\Lib' Nope", 1, "cannot find"},
      {"set 'HKLM\\SOFTWARE\\K' v DWORD 4294967296", 2, "not a 32-bit"},
      {"set 'HKLM\\SOFTWARE\\K' v BINARY 0g", 2, "not hex"},
      {"set 'HKLM\\SOFTWARE\\K' v FLOAT 1", 2, "unknown value type"},
      {"query 'NOTAHIVE\\X'", 2, "not a registry key path"},
      {"frobnicate 'HKLM\\SOFTWARE'", 2, "usage"},
      {"delete 'HKLM'", 1, "denied"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.args);
    EXPECT_EQ(run_tool(e.args, &out), e.status) << out;
    EXPECT_NE(out.find(e.says), std::string::npos) << out;
  }
}

TEST_F(FreshMachine, ToolSetsEveryTypeAndExportsTheTree) {
  if (vyk_reg().empty()) GTEST_SKIP() << "vyk-reg is not built";
  std::string out;
  const struct {
    const char* args;
    const char16_t* name;
    DWORD type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"S SZ 'a b'", u"S", REG_SZ, sz_data(u"a b")},
      {"E EXPAND_SZ '%TEMP%'", u"E", REG_EXPAND_SZ, sz_data(u"%TEMP%")},
      {"M MULTI_SZ 'one\\0two' three", u"M", REG_MULTI_SZ,
       multi_sz_data({u"one", u"two", u"three"})},
      {"D REG_DWORD 0x10", u"D", REG_DWORD, dword_data(16)},
      {"Q qword 18446744073709551615", u"Q", REG_QWORD, qword_data(~0ull)},
      {"B BINARY '00 ff,10:20'", u"B", REG_BINARY, {0x00, 0xFF, 0x10, 0x20}},
      {"'' SZ default", u"", REG_SZ, sz_data(u"default")},
  };
  for (const auto& c : cases)
    ASSERT_EQ(run_tool(std::string("set 'HKCU\\Tool\\Sub' ") + c.args, &out), 0)
        << c.args << ": " << out;
  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Tool\\Sub", 0, KEY_READ, k.out()), ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    DWORD type = 0;
    EXPECT_EQ(query(k.get(), c.name, &type), c.data);
    EXPECT_EQ(type, c.type);
  }
  ASSERT_EQ(run_tool("export 'HKCU\\Tool'", &out), 0) << out;
  EXPECT_NE(out.find("[HKU\\" + vyk::u8(current_user_sid()) + "\\Tool\\Sub]"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"M\" = REG_MULTI_SZ \"one\" \"two\" \"three\""), std::string::npos) << out;
  EXPECT_NE(out.find("@ = REG_SZ \"default\""), std::string::npos) << out;

  const std::string file = (root_ / "tool.hiv").string();
  ASSERT_EQ(run_tool("save 'HKCU\\Tool' '" + file + "'", &out), 0) << out;
  ASSERT_EQ(run_tool("delete 'HKCU\\Tool'", &out), 0) << out;
  Key gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Tool", 0, KEY_READ, gone.out()),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(run_tool("set 'HKCU\\Tool' x DWORD 1", &out), 0) << out;
  ASSERT_EQ(run_tool("restore 'HKCU\\Tool' '" + file + "'", &out), 0) << out;
  Key back;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Tool\\Sub", 0, KEY_READ, back.out()), ERROR_SUCCESS);
  EXPECT_EQ(query(back.get(), u"M"), multi_sz_data({u"one", u"two", u"three"}));
}
