// The clients without a driver: senders that fail at once, the antivirus
// client's logged failures, and the channel built and torn down in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/applog.h"
#include "platform/win/sync/sync.h"
#include "service/protection/channel/avd_wrapper.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/channel/icomm.h"
#include "tests/support/run.h"

namespace {

using namespace vyk::drivers;

std::mutex g_mu;
std::string g_log;

void capture(const applog_record* rec, const char* name, const char* msg, void*) {
  if (!rec) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_log += std::string(name, rec->name_len) + ": " + std::string(msg, rec->msg_len) + "\n";
}

class NoDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vyk::test::temp_folder("vyk-nodriver");
    setenv("VYK_ROOT", dir_.c_str(), 1);  // no kernel host answers there
    applog_set_level(7);
    applog_set_sink(capture, reinterpret_cast<void*>(2));
    std::lock_guard<std::mutex> lock(g_mu);
    g_log.clear();
  }
  void TearDown() override {
    applog_use_cache();
    CoreDriverCloseHandle();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

void* heap(void*, uint32_t n) { return std::malloc(n ? n : 1); }
void unheap(void*, void* b) { std::free(b); }
bool keep_nothing(void*, void*, uint32_t) { return false; }

TEST_F(NoDriver, EverySenderAnswersFalseAtOnce) {
  EXPECT_FALSE(CoreDriverIsAvailable());
  EXPECT_FALSE(CoreDriverCheckInterfaceVersion(VYKMON_INTERFACE_VERSION));
  uint32_t v = 1, count = 2, size = 8;
  const OptionRecord option{16, 1, 1, 6};
  char16_t path[8];
  uint8_t d[4][16];
  EXPECT_FALSE(CoreDriverSetData(0, &v, 4));
  EXPECT_FALSE(CoreDriverGetNativePath(nullptr, path, sizeof path));
  EXPECT_FALSE(CoreDriverRegisterServiceThread(1));
  EXPECT_FALSE(CoreDriverSetOption(&option));
  EXPECT_FALSE(CoreDriverQueryProcess(1, 0, 1, 0, path, &size, &v, 16, d[0], d[1], d[2], d[3]));
  EXPECT_FALSE(CoreDriverGetProcessPaths(path, &size));
  EXPECT_FALSE(CoreDriverGetProcessList(nullptr, &count));
  EXPECT_FALSE(CoreDriverConnectChannel(nullptr));
  EXPECT_FALSE(CoreDriverDisconnectChannel());
  EXPECT_FALSE(CoreDriverPostRequest(&v, 4));
  EXPECT_FALSE(CoreDriverSetThreadSettings(0, 0, &v, 4));
  EXPECT_FALSE(CoreDriverClearThreadSettings(0, 0));
}

TEST_F(NoDriver, AvdWrapperInitSucceedsAndLogsTheOpenError) {
  AvdWrapper avd;
  EXPECT_TRUE(avd.Init(nullptr, {u"C:\\a.exe"}));
  EXPECT_NE(avd.channel(), nullptr);
  EXPECT_FALSE(avd.Enable(true));
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_NE(g_log.find("AvdWrapper::Init: CreateFile returned error - 2\n"), std::string::npos)
      << g_log;
  EXPECT_EQ(g_log.find("SetProcessList"), std::string::npos) << g_log;
}

TEST_F(NoDriver, ChannelsAreBuiltToSizeAndTornDownCleanly) {
  uint32_t size = 1000, count = 512;
  ICommChannel* c = ICommCreate(2, &size, &count, heap, unheap, keep_nothing, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(count, 512u);
  EXPECT_EQ(c->queue1, c->view + 48);
  EXPECT_EQ(c->queue2, c->view + 48 + 16 * 512 + 40);
  // The free-slot event starts set, the others clear.
  EXPECT_EQ(WaitForSingleObject(icomm_handle(c->free_slot), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(icomm_handle(c->stop), 0), WAIT_TIMEOUT);
  ICommDestroy(c);
  // A record that cannot be allocated: nothing made, sizes zeroed.
  size = 1000;
  count = 512;
  EXPECT_EQ(ICommCreate(
                2, &size, &count, [](void*, uint32_t) -> void* { return nullptr; }, unheap,
                keep_nothing, nullptr),
            nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(count, 0u);
  size = 0;
  count = 4;
  EXPECT_EQ(ICommCreate(2, &size, &count, heap, unheap, keep_nothing, nullptr), nullptr);
  EXPECT_EQ(count, 0u);
}

}  // namespace
