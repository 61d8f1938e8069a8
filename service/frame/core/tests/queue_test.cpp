#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win/sync/sync.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/command_loop.h"
#include "service/frame/core/service_queue.h"
#include "tests/support/log.h"
#include "tests/support/temp.h"

namespace {

std::vector<int32_t> Ids(const CommandList& list) {
  std::vector<int32_t> ids;
  for (const auto& c : list) ids.push_back(c.first);
  return ids;
}

void FreeAll(CommandList& list) {
  for (auto& c : list) FreeCommandData(c.second);
  list.clear();
}

// Counts how often an owned object was released.
std::atomic<int> g_released{0};
void CountRelease(void*) { g_released.fetch_add(1); }

// A handler that accepts a fixed set of ids and records what it got.
class RecordingHandler final : public CommandHandler {
 public:
  explicit RecordingHandler(std::vector<int32_t> accepts, bool throws = false)
      : accepts_(std::move(accepts)), throws_(throws) {}
  bool AcceptsCommand(int32_t id) override {
    for (int32_t a : accepts_)
      if (a == id) return true;
    return false;
  }
  void HandleCommand(int32_t id, CommandData*) override {
    got_.push_back(id);
    if (throws_) throw std::runtime_error("handler failed on purpose");
  }
  bool Init() override { return true; }
  void Stop() override {}

  std::vector<int32_t> got_;

 private:
  std::vector<int32_t> accepts_;
  bool throws_;
};

TEST(ServiceQueue, UrgentIdsAreOneToFortyFour) {
  for (int32_t id : {1, 24, 44}) EXPECT_TRUE(ServiceQueue::IsUrgentCommand(id)) << id;
  for (int32_t id : {0, -1, 45, 51, 70}) EXPECT_FALSE(ServiceQueue::IsUrgentCommand(id)) << id;
}

TEST(ServiceQueue, BatchesHoldThreeWithUrgentFirst) {
  struct Case {
    std::vector<int32_t> posted;
    std::vector<std::vector<int32_t>> batches;
  };
  const Case cases[] = {
      {{50, 51, 3}, {{3, 50, 51}}},
      {{50, 3, 51, 2}, {{3, 50, 51}, {2}}},
      {{60, 61, 62, 63}, {{60, 61, 62}, {63}}},
      {{5, 4, 50}, {{5, 4, 50}}},
  };
  for (const auto& c : cases) {
    ServiceQueue queue;
    for (int32_t id : c.posted) ASSERT_TRUE(queue.PostCommand(id, CreateCommandData(0)));
    for (const auto& expected : c.batches) {
      CommandList list;
      EXPECT_FALSE(queue.get_commands(list, 3));
      EXPECT_EQ(Ids(list), expected);
      FreeAll(list);
    }
  }
}

TEST(ServiceQueue, RecordTravelsWithItsCommand) {
  ServiceQueue queue;
  CommandData* record = CreateByteCommandData('E');
  ASSERT_TRUE(queue.PostCommand(QCMD_REAL_PARTITION_MOUNTED, record));
  ASSERT_TRUE(queue.PostCommand(QCMD_COMMUNICATION_TIMER, 0, nullptr));
  CommandList list;
  queue.get_commands(list, 3);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].second, record);
  EXPECT_EQ(CommandByte(list[0].second), 'E');
  EXPECT_EQ(list[1].second, nullptr);
  FreeAll(list);
}

TEST(ServiceQueue, AfterQuitNormalCommandsAreFreedAndUrgentOnesDelivered) {
  vyk::test::LogCapture log;
  g_released = 0;
  ServiceQueue queue;
  queue.SetQuit();
  EXPECT_TRUE(queue.IsQuitting());
  ASSERT_TRUE(
      queue.PostCommand(QCMD_COMMUNICATION_TIMER, CreatePointerCommandData(&queue, CountRelease)));
  ASSERT_TRUE(queue.PostCommand(QCMD_CONFIGURATION_CHANGED, 0, nullptr));

  RecordingHandler refuses({}), accepts({QCMD_COMMUNICATION_TIMER});
  RunCommandLoop(queue, {&refuses, nullptr, &accepts});

  EXPECT_EQ(refuses.got_, std::vector<int32_t>{QCMD_CONFIGURATION_CHANGED});
  EXPECT_EQ(accepts.got_, std::vector<int32_t>{QCMD_CONFIGURATION_CHANGED});
  EXPECT_EQ(g_released, 1) << "the dropped record must be freed with what it owns";
  EXPECT_TRUE(log.contains("Got normal queue command but ignored due to quit 51"));
  EXPECT_TRUE(log.contains("Got urgent queue command 24"));
}

// A producer that keeps posting progress (a save that runs until the stop
// reaches it) must not hold the stop back: the loop ends soon after quit.
TEST(ServiceQueue, AStreamOfUrgentCommandsDoesNotHoldTheStopBack) {
  ServiceQueue queue;
  std::atomic<bool> producing{true};
  std::atomic<int> posted{0};
  // It gives up by itself only after a limit far past the loop's bound.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread producer([&] {
    while (producing && std::chrono::steady_clock::now() < limit) {
      queue.PostCommand(QCMD_PROGRESS, 0, nullptr);
      ++posted;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    producing = false;
  });
  while (posted < 10) std::this_thread::yield();
  RecordingHandler progress({QCMD_PROGRESS});
  std::thread stopper([&] {
    while (posted < 50) std::this_thread::yield();
    queue.SetQuit();
  });
  RunCommandLoop(queue, {&progress});
  EXPECT_TRUE(producing) << "the loop ended only when the stream did";
  producing = false;
  producer.join();
  stopper.join();
  EXPECT_TRUE(queue.IsQuitting());
}

TEST(ServiceQueue, StopNowOnlyWhenQuittingAndNothingCollected) {
  ServiceQueue queue;
  CommandList list;
  ASSERT_TRUE(queue.PostCommand(QCMD_PROGRESS, 0, nullptr));
  EXPECT_FALSE(queue.get_commands(list, 3));
  EXPECT_EQ(list.size(), 1u);
  list.clear();
  queue.SetQuit();
  ASSERT_TRUE(queue.PostCommand(QCMD_PROGRESS, 0, nullptr));
  EXPECT_FALSE(queue.get_commands(list, 3)) << "an urgent command is still work";
  EXPECT_EQ(Ids(list), std::vector<int32_t>{QCMD_PROGRESS});
  list.clear();
  EXPECT_TRUE(queue.get_commands(list, 3));
  EXPECT_TRUE(list.empty());
}

// The pause after a batch is alertable: APCs of the collecting thread run
// whether or not the batch found work.
TEST(ServiceQueue, CollectingRunsQueuedApcs) {
  for (bool with_command : {false, true}) {
    ServiceQueue queue;
    static std::atomic<int> ran;
    ran = 0;
    ASSERT_NE(QueueUserAPC([](ULONG_PTR) { ran.fetch_add(1); }, GetCurrentThread(), 0), 0u);
    if (with_command) {
      ASSERT_TRUE(queue.PostCommand(QCMD_PROGRESS, 0, nullptr));
    }
    CommandList list;
    queue.get_commands(list, 3);
    EXPECT_EQ(ran, 1) << "with_command=" << with_command;
    EXPECT_EQ(list.size(), with_command ? 1u : 0u);
  }
}

TEST(ServiceQueue, DestroyingFreesQueuedRecordsWithWhatTheyOwn) {
  g_released = 0;
  {
    ServiceQueue queue;
    int a = 0, b = 0;
    ASSERT_TRUE(
        queue.PostCommand(QCMD_QUEUE_FOR_ANALYSIS, CreatePointerCommandData(&a, CountRelease)));
    ASSERT_TRUE(queue.PostCommand(QCMD_FILE_LIST_SET, CreatePointerCommandData(&b, CountRelease)));
    ASSERT_TRUE(queue.PostCommand(QCMD_COMMUNICATION_TIMER, 0, nullptr));
  }
  EXPECT_EQ(g_released, 2);
}

TEST(CommandLoop, DispatchRules) {
  struct Case {
    int32_t id;
    std::vector<int> takers;  // indexes of the handlers below
  };
  // Handler 0 accepts nothing, 1 and 3 accept 2, 3, 25 and 40, 2 accepts 40.
  const Case cases[] = {
      {QCMD_CONFIGURATION_CHANGED, {0, 1, 2, 3}},
      {QCMD_NOTIFY_CONFIGURATION_CHANGED, {1, 3}},
      {QCMD_FILE_LIST_SET, {1, 3}},
      {QCMD_REAL_PARTITION_MOUNTED, {1, 3}},
      {QCMD_EXCLUDE_FROM_SNAPSHOTS, {1}},
      {45, {}},
  };
  for (const auto& c : cases) {
    vyk::test::LogCapture log;
    std::vector<int32_t> both = {2, 3, 25, 40};
    RecordingHandler h0({}), h1(both), h2({40}), h3(both);
    std::vector<RecordingHandler*> all = {&h0, &h1, &h2, &h3};
    bool taken = DispatchCommand({&h0, nullptr, &h1, &h2, &h3}, c.id, nullptr);
    EXPECT_EQ(taken, !c.takers.empty()) << c.id;
    for (int i = 0; i < 4; ++i) {
      bool expected = std::find(c.takers.begin(), c.takers.end(), i) != c.takers.end();
      EXPECT_EQ(all[i]->got_.size(), expected ? 1u : 0u) << "id " << c.id << " handler " << i;
    }
    EXPECT_EQ(log.contains("No handler is able to process command " + std::to_string(c.id)),
              c.takers.empty());
  }
}

TEST(CommandLoop, FailingHandlerIsLoggedAndRecordsAreStillFreed) {
  vyk::test::LogCapture log;
  g_released = 0;
  ServiceQueue queue;
  int a = 0, b = 0;
  ASSERT_TRUE(
      queue.PostCommand(QCMD_CONFIGURATION_CHANGED, CreatePointerCommandData(&a, CountRelease)));
  ASSERT_TRUE(
      queue.PostCommand(QCMD_QUEUE_FOR_ANALYSIS, CreatePointerCommandData(&b, CountRelease)));
  queue.SetQuit();  // the loop runs the urgent 24 and ends; 49 is dropped
  RecordingHandler failing({}, /*throws=*/true), next({});
  RunCommandLoop(queue, {&failing, &next});
  EXPECT_EQ(failing.got_, std::vector<int32_t>{QCMD_CONFIGURATION_CHANGED});
  EXPECT_EQ(next.got_, std::vector<int32_t>{QCMD_CONFIGURATION_CHANGED});
  EXPECT_TRUE(log.contains("ServiceGeneric::Process: handler failed on purpose"));
  EXPECT_EQ(g_released, 2);
}

TEST(CommandLoop, TakerThatClaimsThePointerOwnsIt) {
  g_released = 0;
  ServiceQueue queue;
  int object = 0;
  void* claimed = nullptr;
  class Claimer final : public CommandHandler {
   public:
    explicit Claimer(void** out) : out_(out) {}
    bool AcceptsCommand(int32_t id) override { return id == QCMD_QUEUE_FOR_ANALYSIS; }
    void HandleCommand(int32_t, CommandData* record) override {
      *out_ = TakeCommandPointer(record);
    }
    bool Init() override { return true; }
    void Stop() override {}

   private:
    void** out_;
  } claimer(&claimed);
  ASSERT_TRUE(
      queue.PostCommand(QCMD_QUEUE_FOR_ANALYSIS, CreatePointerCommandData(&object, CountRelease)));
  ASSERT_TRUE(queue.PostCommand(QCMD_CONFIGURATION_CHANGED, 0, nullptr));
  CommandList list;
  queue.get_commands(list, 3);
  for (auto& [id, record] : list) {
    DispatchCommand({&claimer}, id, record);
    FreeCommandData(record);
  }
  EXPECT_EQ(claimed, &object);
  EXPECT_EQ(g_released, 0);
}

// Eight producers post concurrently while the loop runs: nothing is lost and
// each producer's commands arrive in the order it posted them.
TEST(CommandLoop, ManyProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 8;
  constexpr uint32_t kPerProducer = 100000;
  int old_level = applog_get_level();
  applog_set_level(1);

  struct Tally final : public CommandHandler {
    ServiceQueue* queue = nullptr;
    std::vector<uint32_t> next = std::vector<uint32_t>(kProducers, 0);
    uint64_t total = 0, out_of_order = 0;
    bool AcceptsCommand(int32_t id) override {
      return id == QCMD_PROGRESS || id == QCMD_COMMUNICATION_TIMER;
    }
    void HandleCommand(int32_t, CommandData* record) override {
      uint32_t producer, seq;
      std::memcpy(&producer, record->payload(), 4);
      std::memcpy(&seq, record->payload() + 4, 4);
      if (seq != next[producer]) ++out_of_order;
      next[producer] = seq + 1;
      if (++total == uint64_t{kProducers} * kPerProducer) queue->SetQuit();
    }
    bool Init() override { return true; }
    void Stop() override {}
  } tally;

  ServiceQueue queue;
  tally.queue = &queue;
  std::atomic<uint64_t> failed_posts{0};
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
        CommandData* record = CreateCommandData(8);
        std::memcpy(record->payload(), &p, 4);
        std::memcpy(record->payload() + 4, &seq, 4);
        // Mix urgent and normal ids: the urgent rule reorders within a batch
        // only across ids, and each producer uses one id.
        int32_t id = (p % 2) ? QCMD_PROGRESS : QCMD_COMMUNICATION_TIMER;
        if (!queue.PostCommand(id, record)) failed_posts.fetch_add(1);
      }
    });
  }
  RunCommandLoop(queue, {&tally});
  for (auto& t : producers) t.join();
  applog_set_level(old_level);

  EXPECT_EQ(failed_posts, 0u);
  EXPECT_EQ(tally.total, uint64_t{kProducers} * kPerProducer);
  EXPECT_EQ(tally.out_of_order, 0u);
  for (uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(tally.next[p], kPerProducer) << p;
}

}  // namespace
