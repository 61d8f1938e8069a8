// Virtual mode at the edges of a session on a booted machine: a cache left
// from a session wiped across two service runs, settings changed in a
// session that reach the driver and survive the discarding restart through
// the copy at the service's stop, the cache-overflow notice, and the real
// partition kept past the stop by the trust mode.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "service/frame/db/connection.h"
#include "service/frame/messages/local_texts.h"
#include "service/protection/engine/engine_client.h"
#include "service/protection/virtualization/tests/service_machine.h"
#include "tests/support/com.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using vyk::com::Variant;
using vyk::test::sh;

const std::string kSource = VYK_SOURCE_DIR_PATH;
const std::string kLibrary = VYK_BINARY_DIR_PATH "/lib/libvykengine.so";
const std::string kTests = kSource + "/service/protection/virtualization/tests/";
const std::string kEngineTests = kSource + "/service/protection/engine/tests/";
constexpr char kRealFolder[] = "83D7190E379A8418258E9BB516CD810F";

class VirtualModeEdges : public vyksystem::e2e::ServiceMachine {
 protected:
  void SetUp() override {
    if (sh("python3 -c 'import ctypes'") != 0) GTEST_SKIP() << "needs python3";
    ServiceMachine::SetUp();
  }
  void TearDown() override {
    if (HasFailure() && !top_.empty())
      std::fprintf(stderr, "---- service log\n%s\n", Log().c_str());
    BootedMachine::TearDown();
  }
  // The product on C:, its log there too (it is one of the files the stop
  // copies); the service is started by its first client.
  void InstallProduct() {
    fs::create_directories(C() / "Karvesto");
    std::string out;
    ASSERT_EQ(
        sh(Tool("vyk-reg") +
               " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ 'C:\\Karvesto' 2>&1",
           &out),
        0)
        << out;
    ASSERT_EQ(sh(Tool("vykmon") + " -install yes -log '" + (top_ / "install.log").string() +
                     "' -srvlog 'C:\\Karvesto\\service.log' -srverrlevel 7 2>&1",
                 &out),
              0)
        << out;
  }
  std::string Log() { return vyk::test::read_all(C() / "Karvesto" / "service.log"); }
  static void Set(vyk::com::Client& c, const std::vector<LONG>& ids,
                  const std::vector<std::u16string>& values) {
    ASSERT_EQ(
        Call(c, "ChangeProductState", {vyk::test::i4_array(ids), vyk::test::bstr_array(values)}),
        S_OK);
  }
  static std::vector<std::u16string> Get(vyk::com::Client& c, const std::vector<LONG>& ids) {
    std::vector<Variant> outs;
    if (Call(c, "GetProductState", {vyk::test::i4_array(ids)}, &outs) != S_OK || outs.size() < 2)
      return {};
    return vyk::test::texts(*outs[1].get());
  }
  void Stop() { ASSERT_TRUE(StopService()); }
  std::string HostApi(const std::string& args) {
    std::string out;
    sh(Tool("vyk-hostapi") + " " + args + " 2>&1", &out);
    return out;
  }
  // The messages of place 0x80000004 whose text holds part.
  int MessagesWith(const std::string& part) {
    const std::string list = HostApi("GetMessageList 'i4[]:-2147483644' i8:0");
    const size_t at = list.find("i8[]:{");
    if (at == std::string::npos) return 0;
    const std::string ids = list.substr(at + 6, list.find('}', at) - at - 6);
    int n = 0;
    std::regex number("(-?[0-9]+)");
    for (auto it = std::sregex_iterator(ids.begin(), ids.end(), number);
         it != std::sregex_iterator(); ++it) {
      const std::string d = HostApi("GetMessageDetails i8:" + (*it)[1].str() +
                                    " i4:0 i8:0 i8:0 i8:0 i4:0 i8:0 i4:0 i4:0");
      n += d.find(part) != std::string::npos;
    }
    return n;
  }
  // The engine's getters through ctypes, as "name=value" words.
  std::string Exports() {
    std::string out;
    EXPECT_EQ(
        sh("python3 " + kEngineTests + "engine_caller.py " + kLibrary + " init get 2>&1", &out), 0)
        << out;
    return out;
  }
  // The run-parameter record on the disk itself.
  std::string RecordOnImage() {
    bool ok = false;
    const std::string file = FromImage("/vyk.dat", &ok);
    EXPECT_TRUE(ok);
    vyk::test::write_all(top_ / "head.bin", file.substr(0, 512));
    // Sealed with the driver's key text as installed here, or the engine
    // setting's default.
    std::string out;
    for (const std::string& key :
         {std::string(kKeyText), vyk::u8(std::u16string(kDefaultCipherKeyText).substr(0, 15))}) {
      out.clear();
      sh("python3 " + kEngineTests + "record_readers.py record '" + key + "' " +
             (top_ / "head.bin").string(),
         &out);
      if (out.rfind("sealed=1", 0) == 0) break;
    }
    return out;
  }
  std::string DatabaseName() {
    for (const auto& e : fs::directory_iterator(C() / "Karvesto"))
      if (e.path().extension() == ".rdb") return e.path().filename().string();
    return "";
  }
  fs::path Real() const { return dir_ / "mnt" / ".volumes" / kRealFolder; }
  fs::path Cache() const { return C() / "Karvesto" / "Vyksystem.cch"; }
  // The offset of the last "Wiping from" line of the log.
  uint64_t WipedFrom() {
    std::smatch m;
    const std::string log = Log();
    uint64_t from = UINT64_MAX;
    std::regex line("Wiping from ([0-9]+) of");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
      from = std::stoull((*it)[1].str());
    return from;
  }
};

TEST_F(VirtualModeEdges, ASessionsSettingsSurviveItsRestartAndALeftCacheIsWipedAcrossRuns) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(Set(*client, {20113}, {u"1"}));
  client.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());

  // A cache left from a session: the unprotected start wipes it in blocks;
  // a stop in the middle keeps the file and its offset.
  constexpr uint64_t kCache = 96ull << 20;
  {
    std::string out;
    ASSERT_EQ(sh("head -c " + std::to_string(kCache) + " /dev/zero | tr '\\0' 'A' > '" +
                     Cache().string() + "'",
                 &out),
              0)
        << out;
  }
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(vyk::test::wait_for([&] { return WipedFrom() == 0; }, 60000));
  client.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NE(Log().find("Stopped at "), std::string::npos) << "the wipe was over before the stop";
  uint64_t stopped = 0;
  {
    std::smatch m;
    const std::string log = Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Stopped at ([0-9]+)")));
    stopped = std::stoull(m[1].str());
  }
  ASSERT_GT(stopped, 0u);
  ASSERT_LT(stopped, kCache);
  EXPECT_EQ(stopped % 32768, 0u) << "whole blocks";
  {
    const std::string now = vyk::test::read_all(Cache());
    ASSERT_EQ(now.size(), kCache);
    EXPECT_NE(now.substr(0, stopped), std::string(stopped, 'A'));
    EXPECT_EQ(now.find_first_not_of('A', stopped), std::string::npos) << "the tail is untouched";
  }
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(vyk::test::wait_for([&] { return !fs::exists(Cache()); }, 300000));
  EXPECT_EQ(WipedFrom(), stopped) << "the next run resumes where the stop left it";

  // A session; in it the settings change and reach the driver's record.
  // The cache is only deleted after it (no wipe), and no trust mode keeps
  // the real volume.
  ASSERT_NO_FATAL_FAILURE(Set(*client, {20113}, {u"0"}));
  ASSERT_EQ(Call(*client, "SetProtectionStatus",
                 {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
            S_OK);
  ASSERT_TRUE(vyk::test::wait_for(
      [&] { return Get(*client, {20102}) == std::vector<std::u16string>{u"1"}; }, 600000));
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(Real() / "Karvesto"); }, 30000));
  ASSERT_NO_FATAL_FAILURE(Set(*client, {20107, 20110, 20111, 20112}, {u"1", u"q", u"1", u"1"}));
  // Command 24 follows the change a moment later.
  EXPECT_TRUE(vyk::test::wait_for(
      [&] { return Get(*client, {20110}) == std::vector<std::u16string>{u"Q"}; }, 30000));
  const std::string exports = Exports();
  EXPECT_NE(exports.find("auto_mount=1"), std::string::npos) << exports;
  EXPECT_NE(exports.find("vp_letter=Q"), std::string::npos) << exports;
  EXPECT_NE(exports.find("safe_mode=0"), std::string::npos) << exports;
  const std::string record = RecordOnImage();
  for (const char* field : {"sealed=1", "safe_mode_off=1", "vp_letter=81", "vp_auto_mount=1",
                            "vp_read_only=1", "shutdown_action=0"})
    EXPECT_NE(("\n" + record).find(std::string("\n") + field + "\n"), std::string::npos)
        << field << "\n"
        << record;

  // Writes in the session run the small cache low (past half of it used):
  // one notice, however much more is written.
  const std::string notice = std::string(GetLocalMessageText(27)).substr(0, 40);
  for (int i = 0; i < 64 && MessagesWith(notice) == 0; ++i) {
    vyk::test::write_all(C() / ("fill" + std::to_string(i) + ".bin"),
                         std::string(4 << 20, char('a' + i % 26)));
    ::sync();
  }
  EXPECT_TRUE(vyk::test::wait_for([&] { return MessagesWith(notice) >= 1; }, 60000));
  vyk::test::write_all(C() / "more.bin", std::string(4 << 20, 'm'));
  EXPECT_EQ(MessagesWith(notice), 1);

  // The stop copies the database and the log past the session; 20215 (on
  // by default) keeps the real volume mounted.
  client.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_TRUE(fs::exists(Real() / "Karvesto")) << "the trust mode keeps the real volume";
  const std::string name = DatabaseName();
  ASSERT_FALSE(name.empty());
  bool ok = false;
  const std::string copy = FromImage("/Karvesto/" + name, &ok);
  ASSERT_TRUE(ok);
  vyk::test::write_all(top_ / "copy.rdb", copy);
  const std::string log_copy = FromImage("/Karvesto/service.log", &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(log_copy.find("protection set to SESSION_LOCK"), std::string::npos);
  EXPECT_NE(log_copy.find("Database commit starts"), std::string::npos);
  EXPECT_NE(Log().find("Database commit finished: 1"), std::string::npos);

  // A second run of the session without the trust mode: its stop leaves
  // the real volume unmounted.
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(Set(*client, {20215}, {u"0"}));
  client.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_TRUE(vyk::test::wait_for([&] { return !fs::exists(Real() / "Karvesto"); }, 30000));

  // The discarding restart: the session's files are gone, its settings are
  // not.
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(fs::exists(C() / "fill0.bin"));
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(Get(*client, {20110, 20107, 20111, 20112, 20215, 20102}),
            (std::vector<std::u16string>{u"Q", u"1", u"1", u"1", u"0", u"0"}));
  EXPECT_TRUE(vyk::test::wait_for([&] { return !fs::exists(Cache()); }, 60000));
  client.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());

  // Last, since it makes the encrypting layer this process's default: the
  // copy taken before the restart opens as the service opens its database.
  auto db = OpenServiceConnection(vyk::u16((top_ / "copy.rdb").string()));
  EXPECT_TRUE(db->integrityCheck());
  auto q = db->execQuery("select value from features where feature = 20107;");
  ASSERT_FALSE(q.eof());
  EXPECT_STREQ(q.getStringField(0), "1");
}

// Sessions that fill the cache, walked round after round: the stop's copy
// to the real volume would meet a full cache half-way, so it writes nothing
// there, and the real volume's file system is whole afterwards (our MFT
// check, ntfsls and ntfscat of its files). The next session's changes are
// committed at its stop as usual.
class FullCacheEdges : public VirtualModeEdges {
 protected:
  // Room on C: beyond the 512 MiB cache, so that the cache runs out first.
  FullCacheEdges() { service_disk_mib_ = 2048; }
  // The real volume's partition, copied out of the disk image.
  fs::path Partition() {
    const fs::path part = top_ / "part.img";
    EXPECT_EQ(sh("dd if='" + Image().string() + "' of='" + part.string() +
                 "' bs=1M skip=1 conv=sparse status=none"),
              0);
    return part;
  }
  void StartSession(vyk::com::Client& c) {
    ASSERT_EQ(Call(c, "SetProtectionStatus",
                   {Variant::i4(2), Variant::i4(0), Variant::bstr(u""), Variant::i4(0)}),
              S_OK);
    ASSERT_TRUE(vyk::test::wait_for(
        [&] { return Get(c, {20102}) == std::vector<std::u16string>{u"1"}; }, 600000));
  }
  // Files until C: refuses a write: the cache is used up.
  void FillC() {
    const std::string block(4 << 20, 'f');
    int failed = 0;
    for (int i = 0; i < 1024 && !failed; ++i) {
      const fs::path file = C() / ("fill" + std::to_string(i) + ".bin");
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        failed = errno;
        break;
      }
      for (int k = 0; k < 4 && !failed; ++k)
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
          failed = errno ? errno : EIO;
      if (!failed && ::fsync(fd) != 0) failed = errno;
      ::close(fd);
    }
    EXPECT_NE(failed, 0) << "C: took 4 GiB";
    EXPECT_LT(uint64_t{Status().FreeSectors} * 512, 16u << 20) << "the cache is not used up";
  }
  // The real volume, offline: our MFT check, ntfsls, and ntfscat of every
  // file.
  void CheckRealVolume() {
    const fs::path part = Partition();
    std::string out;
    EXPECT_EQ(sh("python3 '" + kTests + "ntfs_check.py' '" + part.string() + "' 2>&1", &out), 0)
        << out;
    std::string listing;
    EXPECT_EQ(sh("ntfsls -l -p /Karvesto '" + part.string() + "' 2>&1", &listing), 0) << listing;
    EXPECT_EQ(listing.find("wrong"), std::string::npos) << listing;
    EXPECT_EQ(sh("ntfsls -R -F -p / '" + part.string() + "' 2>/dev/null", &listing), 0);
    std::istringstream lines(listing);
    std::string folder;
    int files = 0;
    for (std::string l; std::getline(lines, l);) {
      if (l.empty() || l.back() == '/') continue;
      if (l.back() == ':') {
        folder = l.substr(0, l.size() - 1);
        continue;
      }
      EXPECT_EQ(sh("ntfscat '" + part.string() + "' '" + folder + l + "' > /dev/null 2>&1"), 0)
          << folder << l;
      ++files;
    }
    EXPECT_GT(files, 0) << listing;
    fs::remove(part);
  }
};

TEST_F(FullCacheEdges, AFullCacheLeavesTheRealVolumeWholeAndTheNextSessionCommits) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(InstallProduct());
  // The control device, and with it the cache reservation, is the
  // administrators' alone.
  EXPECT_TRUE(RefusedToNobody(u"\\\\.\\VYKSYSTEM"));
  {
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(Set(*client, {20114, 20006}, {u"10", u"555"}));
  }
  std::u16string kept = u"555";
  const int rounds = vyk::test::rounds(20, 1);
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    auto client = Connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(Get(*client, {20006}), std::vector<std::u16string>{kept});
    ASSERT_NO_FATAL_FAILURE(StartSession(*client));
    ASSERT_NO_FATAL_FAILURE(Set(*client, {20006}, {u"666"}));
    ASSERT_NO_FATAL_FAILURE(FillC());
    client.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());
    // The service's log is on the full C: too; the driver's trace has the
    // refused reservation.
    EXPECT_NE(vyk::test::read_all(dir_ / "log" / "trace.txt").find("free sectors: 0xc000007f"),
              std::string::npos)
        << vyk::test::read_all(dir_ / "log" / "trace.txt");
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    ASSERT_NO_FATAL_FAILURE(CheckRealVolume());
    if (HasFailure()) return;

    // The discarding restart: the session's value went with it (its copy
    // was not written); the next session's change is committed at its stop.
    ASSERT_NO_FATAL_FAILURE(Boot());
    EXPECT_FALSE(fs::exists(C() / "fill0.bin"));
    client = Connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(Get(*client, {20006}), std::vector<std::u16string>{kept});
    ASSERT_NO_FATAL_FAILURE(StartSession(*client));
    kept = vyk::u16(std::to_string(700 + r));
    ASSERT_NO_FATAL_FAILURE(Set(*client, {20006}, {kept}));
    // The stop's own line: past what the log held before it (unless the
    // log was rotated meanwhile).
    const size_t before = Log().size();
    client.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());
    const std::string after = Log();
    EXPECT_NE(after.find("Database commit finished: 1", after.size() >= before ? before : 0),
              std::string::npos)
        << after.substr(after.size() >= before ? before : 0);
    ASSERT_NO_FATAL_FAILURE(Shutdown());
    ASSERT_NO_FATAL_FAILURE(Boot());
  }
  auto client = Connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(Get(*client, {20006}), std::vector<std::u16string>{kept});
  client.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
