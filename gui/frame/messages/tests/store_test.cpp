// The reader thread and the store against the stand-in service: blocks,
// the holder's gates, places, stopping mid-read, statuses and counts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <filesystem>
#include <functional>

#include "gui/frame/control_state.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/reader.h"
#include "gui/frame/messages/store.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/gui_test_support.h"
#include "tests/support/run.h"

namespace {

using vyk::gui_test::FakeHost;
using vyk::gui_test::SpinUntil;

struct Action : gui::IMessageAction {
  int changed = 0, loaded = 0;
  std::vector<gui::t_vec_messids> arrivals;
  void messagesChanged() override { ++changed; }
  void messagesLoaded() override { ++loaded; }
  std::function<void()> onArrival;
  void newMessages(const gui::t_vec_messids& ids) override {
    arrivals.push_back(ids);
    if (onArrival) onArrival();
  }
  bool skipMessage(const gui::MessageRecord&) override { return false; }
};

class MessageStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("gui-messages");
    std::filesystem::create_directories(root_ / "run");
    setenv("VYK_ROOT", root_.c_str(), 1);
    log_ = (root_ / "calls.jsonl").string();
    host_ = std::make_unique<FakeHost>(FakeHost::Options{"", "", log_});
    ASSERT_EQ(host_->start(), S_OK);
    mediator_ = std::make_unique<gui::HostApiMediator>(false);
    ASSERT_TRUE(mediator_->isConnected());
    host_->control("msg clear");
  }
  void TearDown() override {
    mediator_.reset();
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The logged calls of one method since the last look.
  std::vector<std::string> Calls(const std::string& method) {
    std::string all = vyk::test::read_all(log_);
    std::vector<std::string> lines;
    size_t at = seen_;
    for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = all.substr(at, nl - at);
      if (line.find("\"method\":\"" + method + "\"") != std::string::npos) lines.push_back(line);
    }
    seen_ = at;
    return lines;
  }
  // The time stamp argument of a logged GetMessageList.
  static int64_t Stamp(const std::string& line) {
    size_t at = line.rfind("\"value\":");
    return std::stoll(line.substr(at + 8));
  }
  std::unique_ptr<gui::ApplicationMessageModel> Store(int mode, Action* action) {
    auto store = std::make_unique<gui::ApplicationMessageModel>();
    store->initialize(mode, mediator_.get(), &state_);
    store->setMessageAction(action);
    return store;
  }

  std::filesystem::path root_;
  std::string log_;
  size_t seen_ = 0;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<gui::HostApiMediator> mediator_;
  ControlState state_;
};

TEST_F(MessageStoreTest, AFullReadComesInBlocksOfAThousandIds) {
  host_->control("msg bulk 2500 3");
  gui::MessageReader reader;
  reader.setReaderMode(0);
  std::vector<std::pair<size_t, bool>> blocks;
  QObject::connect(&reader, &gui::MessageReader::deliverBlockMessages, &reader,
                   [&](QSharedPointer<gui::BlockMessages> b) {
                     blocks.push_back({b->records.size(), b->final});
                     if (b->final)
                       EXPECT_GT(b->readTimestamp, 0);
                     else
                       EXPECT_EQ(b->readTimestamp, 0);
                   });
  reader.addRequest({1, 0});
  ASSERT_TRUE(SpinUntil([&] { return !blocks.empty() && blocks.back().second; }, 60000));
  EXPECT_EQ(blocks,
            (std::vector<std::pair<size_t, bool>>{{1000, false}, {1000, false}, {500, true}}));
  // 25 groups of 100.
  EXPECT_EQ(Calls("GetMessagesDetails").size(), 25u);
}

TEST_F(MessageStoreTest, TheGatesKeepOneNewerReadAndOneFollowUp) {
  host_->control("msg bulk 5 3");
  Action action;
  auto store = Store(0, &action);
  gui::MessagesList inbox;
  inbox.setMessageData(store.get(), 1, false);
  store->readAllMessages();
  store->readAllMessages();  // ignored while the first runs
  // The full read, then its own newer read.
  ASSERT_TRUE(SpinUntil([&] { return action.loaded == 1 && action.arrivals.size() == 2; }, 30000));
  EXPECT_EQ(inbox.rowCount(), 5);
  EXPECT_EQ(Calls("GetMessageList").size(), 2u);

  int64_t stamp = -1;
  host_->blockNext("GetMessageList");
  store->readNewMessages();
  ASSERT_TRUE(SpinUntil([&] { return Calls("GetMessageList").size() == 1; }));
  host_->control("msg bulk 2 3");  // arrives while the read is held
  for (int i = 0; i < 3; ++i) store->readNewMessages();
  // The held read's time stamp, once its block has set it.
  action.onArrival = [&] {
    if (action.arrivals.size() == 3) QTimer::singleShot(0, [&] { stamp = store->lastTimestamp(); });
  };
  host_->release();
  ASSERT_TRUE(SpinUntil([&] { return action.arrivals.size() == 4; }, 30000));
  store->readNewMessages();  // a marker: any extra read would come before it
  ASSERT_TRUE(SpinUntil([&] { return action.arrivals.size() == 5; }, 30000));
  std::vector<std::string> lists = Calls("GetMessageList");
  ASSERT_EQ(lists.size(), 2u) << "one follow-up and the marker";
  EXPECT_EQ(Stamp(lists[0]), stamp);
  EXPECT_EQ(stamp % 1000, 0);
  EXPECT_EQ(inbox.rowCount(), 7);
  EXPECT_EQ(state_.unreadMessageCount(), 7);
  EXPECT_EQ(action.loaded, 1);

  // Statuses: unchanged ones send nothing; a change is sent and counted.
  Calls("SetMessagesStatus");
  gui::t_vec_messids ids = store->allIds();
  store->setMessagesStatus(ids, 2);
  EXPECT_TRUE(Calls("SetMessagesStatus").empty());
  store->setMessagesStatus({ids[0], ids[1]}, 1);
  EXPECT_EQ(Calls("SetMessagesStatus").size(), 1u);
  EXPECT_EQ(state_.unreadMessageCount(), 5);

  // The service stops listing one: the unavailable check drops it.
  host_->control("msg status " + std::to_string(ids[2]) + " 2");
  const int changed = action.changed;
  store->messagesUnavailable();
  ASSERT_TRUE(SpinUntil([&] { return action.changed > changed; }, 30000));
  EXPECT_EQ(inbox.rowCount(), 6);
  EXPECT_FALSE(store->message(ids[2]).valid);
}

TEST_F(MessageStoreTest, ReaderModeOneListsTheSecurityPlaceOnly) {
  Action action;
  auto store = Store(1, &action);
  store->readNewMessages();
  ASSERT_TRUE(SpinUntil([&] { return action.arrivals.size() == 1; }, 30000));
  std::vector<std::string> lists = Calls("GetMessageList");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_NE(lists[0].find("\"value\":[-2147483646]"), std::string::npos) << lists[0];
  EXPECT_EQ(gui::messagePlaces(0).size(), 8u);
  EXPECT_TRUE(gui::messagePlaces(5).empty());
}

TEST_F(MessageStoreTest, DestroyingTheStoreMidReadStopsAndJoinsTheThread) {
  host_->control("msg bulk 100000 3");
  const size_t before = host_->connectionCount();
  Action action;
  auto store = Store(0, &action);
  gui::MessagesList inbox;
  inbox.setMessageData(store.get(), 1, false);
  store->readAllMessages();
  ASSERT_TRUE(SpinUntil([&] { return inbox.rowCount() >= 1000; }, 60000));
  inbox.setMessageData(nullptr, 1, false);
  store.reset();
  EXPECT_EQ(action.loaded, 0);  // no final block
  // The reader's own connection closed with its thread.
  EXPECT_TRUE(SpinUntil([&] { return host_->connectionCount() == before; }, 10000));
  EXPECT_GE(inbox.rowCount(), 1000);
}

TEST_F(MessageStoreTest, AFailedListKeepsTheStoreAndOpensTheGates) {
  host_->control("msg bulk 3 3");
  Action action;
  auto store = Store(0, &action);
  store->readAllMessages();
  ASSERT_TRUE(SpinUntil([&] { return action.arrivals.size() == 2; }, 30000));
  const int64_t stamp = store->lastTimestamp();
  host_->failNext("GetMessageList", E_FAIL, 2);
  store->messagesUnavailable();  // a failed check removes nothing
  store->readNewMessages();
  ASSERT_TRUE(SpinUntil([&] { return action.arrivals.size() == 3; }, 30000));
  EXPECT_EQ(store->allIds().size(), 3u);
  EXPECT_EQ(store->lastTimestamp(), stamp);
  // The gates are open again: the next read runs.
  host_->control("msg bulk 1 3");
  store->readNewMessages();
  ASSERT_TRUE(SpinUntil([&] { return store->allIds().size() == 4; }, 30000));
}

TEST_F(MessageStoreTest, APropertyAndTheTrustedHostsGoToTheService) {
  std::string id = host_->control(
      R"(msg add {"category":-2147483646,"content":"<NetworkThreat><RemoteIP>10.1.1.1</RemoteIP></NetworkThreat>"})");
  Action action;
  auto store = Store(0, &action);
  store->readAllMessages();
  ASSERT_TRUE(SpinUntil([&] { return action.loaded == 1; }, 30000));
  const int64_t mid = std::stoll(id);
  ASSERT_TRUE(store->message(mid).valid);
  EXPECT_EQ(store->message(mid).details.detectionType, 3);
  EXPECT_FALSE(store->message(mid).details.networkThreat.doNotNotify);
  store->setDoNotNotifyHost(mid, true);
  std::u16string value;
  ASSERT_TRUE(mediator_->getMessageProperty(mid, 100, value));
  EXPECT_EQ(value, u"On");
  EXPECT_TRUE(store->message(mid).details.networkThreat.doNotNotify);
  EXPECT_TRUE(store->messageText(mid).isEmpty());
  Calls("FileListItemExists");
  store->isHostTrusted(mid);
  std::vector<std::string> asked = Calls("FileListItemExists");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("10.1.1.1"), std::string::npos);
}

}  // namespace
