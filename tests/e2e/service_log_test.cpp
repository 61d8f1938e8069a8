// The service log of a busy running service: calls that each log a few
// lines keep coming, and the live log and its backups stay within their
// bound all along. The sample goes as fast as it can until the log has
// rotated three times; the full count keeps 765 calls a second up for ten
// minutes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_rotate.h"
#include "tests/e2e/e2e_fixture.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class ServiceLogTest : public MachineTest {
 protected:
  struct Sizes {
    uint64_t live = 0;
    uint64_t backups = 0;
    int backup_count = 0;
  };
  Sizes Measure() {
    Sizes s;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "logs", ec)) {
      const std::string name = e.path().filename().string();
      const uint64_t size = e.file_size(ec);
      if (ec) continue;  // rotated away meanwhile
      if (name == "service.log") {
        s.live = size;
      } else if (name.rfind("service.log.", 0) == 0 && e.path().extension() == ".srvbak") {
        s.backups += size;
        ++s.backup_count;
      }
    }
    return s;
  }
};

TEST_F(ServiceLogTest, TheLiveLogAndItsBackupsStayWithinTheirBoundUnderSteadyCalls) {
  const bool full = std::getenv("VYK_FULL_ROUNDS") != nullptr;
  // A value the feature refuses is logged with the value: a few KB of log
  // a call.
  const std::u16string refused(1000, u'x');
  auto call = [&](vyk::com::Client& c, const std::u16string& value) {
    return Call(c, "ChangeProductState",
                {vyk::test::i4_array({20006}), vyk::test::bstr_array({value})});
  };
  // Clients of their own, so that one slow answer does not hold the pace.
  constexpr int kClients = 4;
  constexpr int kPerSecond = 765;
  std::vector<std::unique_ptr<vyk::com::Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back());
    ASSERT_EQ(call(*clients.back(), refused), S_OK);
  }

  // A line may end just past the bound; the newest backup is kept whatever
  // its size.
  constexpr uint64_t kLine = 4096;
  constexpr uint64_t kLive = log_rotate::kMaxSize + kLine;
  constexpr uint64_t kBackups = log_rotate::kBackupsMaxTotal + log_rotate::kMaxSize + kLine;
  const auto start = Clock::now();
  // The sample's ten minutes are a limit for a hang: it ends at the third
  // rotation.
  const auto end = start + std::chrono::minutes(10);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      uint64_t mine = 0;
      while (!stop) {
        const auto now = Clock::now();
        if (now >= end) break;
        // Paced: the calls due by now.
        if (full &&
            mine >= static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() *
                                          kPerSecond / kClients)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        ++mine;
        failed += call(*clients[i], refused) != S_OK;
        ++calls;
      }
    });
  Sizes most;
  int rotations = 0;
  while (Clock::now() < end) {
    const Sizes s = Measure();
    EXPECT_LE(s.live, kLive) << "after " << calls << " calls";
    EXPECT_LE(s.backups, kBackups) << "after " << calls << " calls";
    most.live = std::max(most.live, s.live);
    most.backups = std::max(most.backups, s.backups);
    rotations = std::max(rotations, s.backup_count);
    if (HasFailure() || (!full && rotations >= 3)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%llu calls in %.0f s (%.0f a second); largest live log %llu, backups %llu (%d)\n",
              static_cast<unsigned long long>(calls.load()), seconds, calls / seconds,
              static_cast<unsigned long long>(most.live),
              static_cast<unsigned long long>(most.backups), rotations);
  EXPECT_EQ(failed, 0u);
  EXPECT_GE(rotations, 3) << "the log did not rotate within the run";
  if (full) {
    EXPECT_GE(calls, uint64_t{kPerSecond} * 600 * 95 / 100) << "the pace was not kept";
  }
  // The service still logs into the live file: its newest line is there.
  ASSERT_EQ(call(*clients[0], std::u16string(1000, u'z')), S_OK);
  EXPECT_TRUE(vyk::test::wait_for(
      [&] { return ServiceLog().find(std::string(1000, 'z')) != std::string::npos; }, 30000));
}

}  // namespace
}  // namespace e2e
