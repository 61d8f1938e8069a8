#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/registry/regstore.h"
#include "platform/win/registry/tests/reg_fixture.h"

using namespace vyk::reg;

namespace {

// Everything below a key, as comparable text: "path|name|type|hex data".
void dump(Store& s, KeyId key, const std::u16string& rel, std::vector<std::string>* out) {
  Value v;
  for (uint32_t i = 0; s.enum_value(key, i, &v) == ERROR_SUCCESS; ++i) {
    std::string line = vyk::u8(rel) + "|" + vyk::u8(v.name) + "|" + std::to_string(v.type) + "|";
    for (uint8_t b : v.data) line += std::to_string(b) + ",";
    out->push_back(line);
  }
  std::u16string path;
  ASSERT_EQ(s.key_path(key, &path), ERROR_SUCCESS);
  std::u16string name;
  for (uint32_t i = 0; s.enum_subkey(key, i, &name) == ERROR_SUCCESS; ++i) {
    out->push_back(vyk::u8(rel + u"\\" + name));
    KeyId child;
    ASSERT_EQ(s.open_key(path + u"\\" + name, View::k64, &child), ERROR_SUCCESS);
    dump(s, child, rel + u"\\" + name, out);
  }
}

KeyId make(Store& s, std::u16string_view path) {
  KeyId k = 0;
  EXPECT_EQ(s.create_key(path, View::k64, &k), ERROR_SUCCESS);
  return k;
}

}  // namespace

TEST_F(FreshMachine, PathFormsAndAliases) {
  const std::u16string sid = current_user_sid();
  const struct {
    std::u16string_view in;
    View view;
    std::u16string out;
  } ok[] = {
      {u"HKLM\\SOFTWARE\\X", View::k64, u"\\Registry\\Machine\\SOFTWARE\\X"},
      {u"HKEY_LOCAL_MACHINE\\System\\", View::k64, u"\\Registry\\Machine\\System"},
      {u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet", View::k64,
       u"\\Registry\\MACHINE\\SYSTEM\\CurrentControlSet"},
      {u"hkcu\\Software", View::k64, u"\\Registry\\User\\" + sid + u"\\Software"},
      {u"HKEY_USERS", View::k64, u"\\Registry\\User"},
      {u"HKCR\\.txt", View::k64, u"\\Registry\\Machine\\SOFTWARE\\Classes\\.txt"},
      // The 32-bit view moves HKLM\SOFTWARE only.
      {u"HKLM\\SOFTWARE\\Karvesto", View::k32,
       u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Karvesto"},
      {u"HKLM\\Software", View::k32, u"\\Registry\\Machine\\Software\\Wow6432Node"},
      {u"HKLM\\SOFTWARE\\Wow6432Node\\K", View::k32,
       u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\K"},
      {u"HKLM\\SOFTWARE\\Classes\\CLSID", View::k32,
       u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID"},
      // ... and not the keys both views share.
      {u"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-18", View::k32,
       u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows "
       u"NT\\CurrentVersion\\ProfileList\\S-1-5-18"},
      {u"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
       View::k32,
       u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File "
       u"Execution Options"},
      {u"HKLM\\SOFTWARE\\Policies\\Microsoft", View::k32,
       u"\\Registry\\Machine\\SOFTWARE\\Policies\\Microsoft"},
      {u"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", View::k32,
       u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion"},
      {u"HKLM\\SYSTEM\\Setup", View::k32, u"\\Registry\\Machine\\SYSTEM\\Setup"},
      {u"HKCU\\SOFTWARE\\K", View::k32, u"\\Registry\\User\\" + sid + u"\\SOFTWARE\\K"},
  };
  for (const auto& c : ok) {
    uint32_t err = 1;
    EXPECT_EQ(canonical_path(c.in, c.view, &err), c.out) << vyk::u8(c.in);
    EXPECT_EQ(err, ERROR_SUCCESS);
  }
  for (std::u16string_view bad :
       {u"", u"HKXX\\A", u"SOFTWARE\\A", u"HKLM\\\\A", u"HKLM\\A\\\\B", u"Registry\\Machine"}) {
    uint32_t err = 0;
    EXPECT_TRUE(canonical_path(bad, View::k64, &err).empty()) << vyk::u8(bad);
    EXPECT_EQ(err, ERROR_INVALID_PARAMETER);
  }
  const std::u16string too_long = u"HKLM\\" + std::u16string(256, u'k');
  uint32_t err = 0;
  canonical_path(too_long, View::k64, &err);
  EXPECT_EQ(err, ERROR_INVALID_PARAMETER);
  canonical_path(too_long.substr(0, too_long.size() - 1), View::k64, &err);
  EXPECT_EQ(err, ERROR_SUCCESS);
}

TEST_F(FreshMachine, KernelAndWin32FormsReachTheSameKey) {
  auto s = store();
  const KeyId a = make(*s, u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\VykSystem");
  KeyId b = 0;
  ASSERT_EQ(s->open_key(u"\\Registry\\Machine\\system\\currentcontrolset\\services\\VYKSYSTEM",
                        View::k64, &b),
            ERROR_SUCCESS);
  EXPECT_EQ(a, b);
  std::u16string path;
  ASSERT_EQ(s->key_path(b, &path), ERROR_SUCCESS);
  EXPECT_EQ(path, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VykSystem");
  // New hives cannot be made.
  KeyId k;
  EXPECT_EQ(s->create_key(u"\\Registry\\Other\\X", View::k64, &k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(s->open_key(u"HKLM\\NoSuch", View::k64, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(FreshMachine, ChangeCountersFollowTheSubtree) {
  auto s = store();
  const KeyId top = make(*s, u"HKLM\\SOFTWARE\\K");
  const KeyId deep = make(*s, u"HKLM\\SOFTWARE\\K\\A\\B");
  uint64_t own0, tree0, own1, tree1;
  ASSERT_EQ(s->change_counter(top, false, &own0), ERROR_SUCCESS);
  ASSERT_EQ(s->change_counter(top, true, &tree0), ERROR_SUCCESS);
  ASSERT_EQ(s->set_value(deep, u"v", REG_DWORD, dword_data(1)), ERROR_SUCCESS);
  s->change_counter(top, false, &own1);
  s->change_counter(top, true, &tree1);
  EXPECT_EQ(own1, own0) << "a change two levels down is not the key's own";
  EXPECT_GT(tree1, tree0);
  ASSERT_EQ(s->set_value(top, u"v", REG_DWORD, dword_data(1)), ERROR_SUCCESS);
  s->change_counter(top, false, &own0);
  EXPECT_GT(own0, own1);
  // A new direct subkey changes the key's own list.
  make(*s, u"HKLM\\SOFTWARE\\K\\C");
  s->change_counter(top, false, &own1);
  EXPECT_GT(own1, own0);
  ASSERT_EQ(s->delete_tree(top, true), ERROR_SUCCESS);
  EXPECT_EQ(s->change_counter(top, true, &own0), ERROR_KEY_DELETED);
  EXPECT_EQ(s->change_counter(deep, true, &own0), ERROR_KEY_DELETED);
}

TEST_F(FreshMachine, DeletedKeyStaysDeletedForItsHolders) {
  auto s = store();
  const KeyId old_id = make(*s, u"HKLM\\SOFTWARE\\Gone");
  ASSERT_EQ(s->delete_key(old_id), ERROR_SUCCESS);
  const KeyId new_id = make(*s, u"HKLM\\SOFTWARE\\Gone");
  EXPECT_NE(old_id, new_id);
  Value v;
  EXPECT_EQ(s->get_value(old_id, u"x", &v), ERROR_KEY_DELETED);
  EXPECT_EQ(s->set_value(old_id, u"x", REG_SZ, sz_data(u"x")), ERROR_KEY_DELETED);
  EXPECT_EQ(s->get_value(new_id, u"x", &v), ERROR_FILE_NOT_FOUND);
  // Hive roots cannot go.
  KeyId machine;
  ASSERT_EQ(s->open_key(u"\\Registry\\Machine", View::k64, &machine), ERROR_SUCCESS);
  EXPECT_EQ(s->delete_tree(machine, true), ERROR_ACCESS_DENIED);
}

TEST_F(FreshMachine, SaveAndRestoreRoundTrip) {
  auto s = store();
  const KeyId src = make(*s, u"HKLM\\SOFTWARE\\Src");
  ASSERT_EQ(s->set_value(src, u"", REG_SZ, sz_data(u"default")), ERROR_SUCCESS);
  ASSERT_EQ(s->set_value(src, u"Empty", REG_BINARY, {}), ERROR_SUCCESS);
  ASSERT_EQ(s->set_value(src, u"Multi", REG_MULTI_SZ, multi_sz_data({u"a", u"\u00e9\U0001F600"})),
            ERROR_SUCCESS);
  const KeyId sub = make(*s, u"HKLM\\SOFTWARE\\Src\\Sub\\\u03a3\u03bf\u03c6\u03af\u03b1");
  ASSERT_EQ(s->set_value(sub, u"Q", REG_QWORD, qword_data(0x8000000000000001ull)), ERROR_SUCCESS);
  const std::vector<uint8_t> odd = {0xFF, 0x00, 0x01};
  ASSERT_EQ(s->set_value(sub, u"Odd", 12345, odd), ERROR_SUCCESS);
  make(*s, u"HKLM\\SOFTWARE\\Src\\EmptyKey");

  const auto file = root_ / "src.hiv";
  ASSERT_EQ(s->save(src, file), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->save(src, file), ERROR_ALREADY_EXISTS);

  // Restoring replaces what the target held.
  const KeyId dst = make(*s, u"HKLM\\SOFTWARE\\Dst");
  make(*s, u"HKLM\\SOFTWARE\\Dst\\Stale");
  ASSERT_EQ(s->set_value(dst, u"Stale", REG_DWORD, dword_data(1)), ERROR_SUCCESS);
  ASSERT_EQ(s->restore(dst, file), ERROR_SUCCESS);
  std::vector<std::string> a, b;
  dump(*s, src, u"", &a);
  dump(*s, dst, u"", &b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 8u);
}

TEST_F(FreshMachine, RestoreRefusesDamagedFilesAndKeepsTheKey) {
  auto s = store();
  const KeyId src = make(*s, u"HKLM\\SOFTWARE\\Src\\Child");
  ASSERT_EQ(s->set_value(src, u"v", REG_SZ, sz_data(u"value")), ERROR_SUCCESS);
  const auto file = root_ / "good.hiv";
  ASSERT_EQ(s->save(src, file), ERROR_SUCCESS);
  std::ifstream in(file, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const KeyId dst = make(*s, u"HKLM\\SOFTWARE\\Dst");
  ASSERT_EQ(s->set_value(dst, u"keep", REG_DWORD, dword_data(7)), ERROR_SUCCESS);
  const struct {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 5)},
      {"flipped byte",
       [&] {
         std::string b = good;
         b[good.size() / 2] ^= 0x40;
         return b;
       }()},
      {"other magic", "NOTAHIVE" + good.substr(8)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    const auto f = root_ / (std::string(c.what) + ".hiv");
    std::ofstream(f, std::ios::binary) << c.bytes;
    EXPECT_EQ(s->restore(dst, f), ERROR_REGISTRY_CORRUPT);
    Value v;
    EXPECT_EQ(s->get_value(dst, u"keep", &v), ERROR_SUCCESS);
  }
  EXPECT_EQ(s->restore(dst, root_ / "missing.hiv"), ERROR_FILE_NOT_FOUND);
}

TEST_F(FreshMachine, StoreFileIsPrivateWhateverTheUmask) {
  const mode_t old = umask(0);
  auto s = store();
  ASSERT_EQ(s->set_value(make(*s, u"HKLM\\SOFTWARE\\K"), u"v", REG_DWORD, dword_data(1)),
            ERROR_SUCCESS);
  umask(old);
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    struct stat st {};
    if (stat((root_ / name).c_str(), &st) != 0) {
      EXPECT_STRNE(name, "registry.db");
      continue;
    }
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(FreshMachine, MachineStoreFollowsVykRoot) {
  auto first = store();
  ASSERT_EQ(first->set_value(make(*first, u"HKLM\\SOFTWARE\\K"), u"v", REG_DWORD, dword_data(1)),
            ERROR_SUCCESS);
  char tmpl[] = "/tmp/vyk-reg-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("VYK_ROOT", tmpl, 1);
  auto second = store();
  EXPECT_NE(first, second);
  KeyId k;
  EXPECT_EQ(second->open_key(u"HKLM\\SOFTWARE\\K", View::k64, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(second->file(), std::filesystem::path(tmpl) / "registry.db");
  Store::reset_machine();
  std::filesystem::remove_all(tmpl);
}

TEST_F(FreshMachine, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerProcess = 1000;
  const auto file = root_ / "registry.db";
  ASSERT_TRUE(store());  // create the file and schema up front
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    kids[p] = fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      // A connection of its own: the parent's must not cross fork().
      auto s = Store::open(file);
      KeyId k;
      if (!s || s->create_key(u"HKLM\\SOFTWARE\\Race", View::k64, &k)) _exit(10);
      for (int i = 0; i < kPerProcess; ++i) {
        const std::u16string name = vyk::u16("p" + std::to_string(p) + "-" + std::to_string(i));
        if (s->set_value(k, name, REG_DWORD, dword_data(static_cast<uint32_t>(p * 100000 + i))))
          _exit(11);
      }
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto s = store();
  KeyId k;
  ASSERT_EQ(s->open_key(u"HKLM\\SOFTWARE\\Race", View::k64, &k), ERROR_SUCCESS);
  KeyInfo info;
  ASSERT_EQ(s->query_info(k, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 2u * kPerProcess);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; i += 97) {
      Value v;
      ASSERT_EQ(s->get_value(k, vyk::u16("P" + std::to_string(p) + "-" + std::to_string(i)), &v),
                ERROR_SUCCESS);
      EXPECT_EQ(v.data, dword_data(static_cast<uint32_t>(p * 100000 + i)));
    }
}
