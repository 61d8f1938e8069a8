// The service database as its clients live through faults: the service
// killed while eight clients store messages, and a database damaged while
// the service was down.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "tests/e2e/e2e_fixture.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

using vyk::test::wait_for;

constexpr char kPassPhrase[] = "Tiqo7Lm#Rv3e!Zanu-Keb9?Wos2Yp&Xd";  // the setting's default
constexpr LONG kPlace = static_cast<LONG>(0x80000005);
constexpr LONG kSwitch = 20002;  // a stored feature

class DatabaseTest : public MachineTest {
 protected:
  fs::path DatabaseFile() {
    for (const auto& e : fs::directory_iterator(product_))
      if (e.path().extension() == ".rdb") return e.path();
    return {};
  }
  // A message of about 60 KB that starts with its tag.
  static std::u16string Message(const std::string& tag) {
    std::string t = "<Message><Tag>" + tag + "</Tag><Details>";
    t.resize(60 * 1024, 'd');
    return vyk::u16(t + "</Details></Message>");
  }
  HRESULT Store(vyk::com::Client& c, const std::string& tag) {
    return Call(
        c, "MsgAddLocalMessage",
        {Variant::bstr(Message(tag)), Variant::i8(86400000), Variant::i4(0), Variant::i4(kPlace)});
  }
  // The file as an independent reader finds it: the integrity check's
  // answer, and the tags of the stored messages.
  std::string Inspect(std::set<std::string>* tags) {
    std::istringstream report(vyk::test::decipher_and_query(
        DatabaseFile(), root_ / "clear.db", kPassPhrase,
        "select substr(Content, 15, instr(Content, '</Tag>') - 15) from messaging "
        "where Content like '<Message><Tag>%'"));
    std::string check;
    std::getline(report, check);
    for (std::string line; std::getline(report, line);) tags->insert(line);
    return check;
  }
  // Stops the service and waits for its process to end: the stopped state
  // comes before the last connection folds the log into the file.
  bool StopAndWaitForExit() {
    DWORD pid = Status().dwProcessId;
    if (!StopService()) return false;
    return wait_for([&] { return ::kill(pid_t(pid), 0) != 0; }, 30000);
  }
  HRESULT SetSwitch(vyk::com::Client& c, const char16_t* value) {
    return Call(c, "ChangeProductState",
                {vyk::test::i4_array({kSwitch}), vyk::test::bstr_array({value})});
  }
  std::u16string GetSwitch(vyk::com::Client& c) {
    std::vector<Variant> outs;
    if (Call(c, "GetProductState", {vyk::test::i4_array({kSwitch})}, &outs) != S_OK ||
        outs.size() != 2)
      return u"<failed>";
    auto texts = vyk::test::texts(*outs[1].get());
    return texts.size() == 1 ? texts[0] : u"<none>";
  }
};

TEST_F(DatabaseTest, KilledWhileClientsStoreLosesNothingAcknowledged) {
  // Rounds whose kill lands while messages are stored: 50 under the label
  // long, a sample in CI. A kill that came after every store is one more
  // round, up to a bound.
  const int wanted = vyk::test::rounds(50, 8);
  constexpr int kClients = 8;
  constexpr int kPerClient = 3;  // per round: bounds the file's growth
  std::mt19937 rng(2026);
  std::set<std::string> acknowledged;
  int kills_mid_store = 0;
  for (int round = 0; kills_mid_store < wanted && round < 4 * wanted; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<vyk::com::Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(Connect());
      ASSERT_TRUE(clients.back());
    }
    // Killed in its start the service would count a failed start.
    ASSERT_TRUE(wait_for([&] { return Status().dwCurrentState == SERVICE_RUNNING; }, 60000));
    std::mutex mu;
    std::atomic<int> answered{0};
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kClients; ++i)
      writers.emplace_back([&, i] {
        for (int k = 0; k < kPerClient; ++k) {
          std::string tag =
              std::to_string(round) + "-" + std::to_string(i) + "-" + std::to_string(k);
          if (Store(*clients[size_t(i)], tag) != S_OK) break;
          ++answered;
          std::lock_guard<std::mutex> g(mu);
          acknowledged.insert(tag);
        }
        ++done;
      });
    // The kill falls somewhere in the stores, after the first answer.
    ASSERT_TRUE(wait_for([&] { return answered.load() > 0; }, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    DWORD pid = Status().dwProcessId;
    ASSERT_GT(pid, 0u);
    if (done.load() < kClients) ++kills_mid_store;
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    for (auto& t : writers) t.join();
    clients.clear();
    ASSERT_TRUE(wait_for([&] { return Status().dwCurrentState == SERVICE_STOPPED; }, 60000));

    std::set<std::string> present;
    ASSERT_EQ(Inspect(&present), "ok");
    for (const std::string& tag : acknowledged)
      ASSERT_TRUE(present.count(tag)) << tag << " was lost";
  }
  EXPECT_EQ(kills_mid_store, wanted) << "the kills should land while messages are stored";

  // The last restart finds the file sound: nothing was retired.
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_NE(GetSwitch(*c), u"<failed>");
  ASSERT_TRUE(StopAndWaitForExit());
  EXPECT_FALSE(fs::exists(DatabaseFile().string() + ".old"));
  std::set<std::string> present;
  EXPECT_EQ(Inspect(&present), "ok");
  for (const std::string& tag : acknowledged) EXPECT_TRUE(present.count(tag)) << tag;
}

TEST_F(DatabaseTest, DamagedDatabaseIsRecoveredAtTheNextStart) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(SetSwitch(*c, u"1"), S_OK);
  ASSERT_EQ(Store(*c, "before"), S_OK);
  ASSERT_TRUE(StopAndWaitForExit());
  ASSERT_FALSE(fs::exists(DatabaseFile().string() + "-wal"));
  c.reset();
  fs::path db = DatabaseFile();
  ASSERT_FALSE(db.empty());
  {
    // Garbage over the schema page and the pages after it.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    std::string junk = vyk::test::random_bytes(3 * 4096, 7);
    f.write(junk.data(), std::streamsize(junk.size()));
  }

  auto start = std::chrono::steady_clock::now();
  auto again = Connect();
  ASSERT_TRUE(again);
  std::vector<Variant> outs;
  EXPECT_EQ(Call(*again, "GetClientID", {}, &outs), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  SERVICE_STATUS_PROCESS st{};
  EXPECT_TRUE(WaitForRunning(&st)) << "state " << st.dwCurrentState;
  EXPECT_TRUE(fs::exists(db.string() + ".old")) << ServiceLog();
  EXPECT_NE(ServiceLog().find("DB recovered and opened"), std::string::npos);

  // The new database takes stores; the damaged one's messages stay behind.
  ASSERT_EQ(Store(*again, "after"), S_OK);
  ASSERT_TRUE(StopAndWaitForExit());
  std::set<std::string> present;
  EXPECT_EQ(Inspect(&present), "ok");
  EXPECT_EQ(present, std::set<std::string>{"after"});
}

// Damage found while the service runs: nothing it acknowledges afterwards
// is lost at the restart, and a message it cannot store is not acknowledged.
TEST_F(DatabaseTest, DamageFoundRunningLosesNothingAcknowledged) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(SetSwitch(*c, u"1"), S_OK);
  // Past the damaged offset: about 1.2 MB of messages.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Store(*c, "m" + std::to_string(i)), S_OK);
  ASSERT_TRUE(StopAndWaitForExit());
  c.reset();
  fs::path db = DatabaseFile();
  ASSERT_GT(fs::file_size(db), 819200u + 32768u);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(819200);
    std::string junk = vyk::test::random_bytes(32768, 11);
    f.write(junk.data(), std::streamsize(junk.size()));
  }

  c = Connect();
  ASSERT_TRUE(c);
  std::vector<Variant> outs;
  Call(*c, "GetMessageList", {vyk::test::i4_array({kPlace}), Variant::i8(0)}, &outs);
  std::u16string acknowledged = u"1";
  int refused = 0;
  for (const char16_t* v : {u"0", u"1", u"0"}) {
    if (SetSwitch(*c, v) == S_OK)
      acknowledged = v;
    else
      ++refused;
    if (Store(*c, std::string("after-") + char('0' + refused)) != S_OK) ++refused;
  }
  EXPECT_GT(refused, 0) << "the damage should have been found";
  ASSERT_TRUE(StopAndWaitForExit());
  c.reset();

  c = Connect();
  ASSERT_TRUE(c);
  SERVICE_STATUS_PROCESS st{};
  EXPECT_TRUE(WaitForRunning(&st)) << "state " << st.dwCurrentState;
  EXPECT_NE(ServiceLog().find("DB recovered and opened"), std::string::npos);
  EXPECT_EQ(vyk::u8(GetSwitch(*c)), vyk::u8(acknowledged));
  EXPECT_TRUE(fs::exists(db.string() + ".old"));
}

}  // namespace
}  // namespace e2e
