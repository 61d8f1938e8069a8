// The service's clients of the two outside drivers against their stand-ins
// in the kernel host of a booted machine, steered through test control.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "peers/control_client.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/sync/section.h"
#include "platform/win/sync/sync.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/protection/channel/avd_wrapper.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/channel/icomm.h"
#include "service/protection/channel/tests/drivers_fixture.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using namespace vyk::drivers;

namespace protection::test {
namespace {

std::string hex(const void* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += k[static_cast<const uint8_t*>(p)[i] >> 4];
    out += k[static_cast<const uint8_t*>(p)[i] & 15];
  }
  return out;
}

std::string code_text(uint32_t code) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", code);
  return b;
}

// What a channel delivered, in order.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;  // guarded by mu
  std::atomic<bool> hold{false};      // the callback waits while set
  std::atomic<int> calls{0};

  static void* allocate(void*, uint32_t size) { return std::malloc(size ? size : 1); }
  static void release(void*, void* block) { std::free(block); }
  static bool data(void* user, void* block, uint32_t length) {
    auto* self = static_cast<Inbox*>(user);
    self->calls.fetch_add(1);
    while (self->hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lock(self->mu);
    self->messages.emplace_back(static_cast<char*>(block), length);
    self->cv.notify_all();
    return false;
  }
  bool wait_count(size_t n, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages.size() >= n; });
  }
  ICommChannel* create(uint32_t size = 1000, uint32_t count = 512) {
    return ICommCreate(kChannelVersion, &size, &count, allocate, release, data, this);
  }
};

class ClientsTest : public DriversMachine {};

TEST_F(ClientsTest, RefusedVersionFailsEverySenderAndSendsNothingElse) {
  ASSERT_TRUE(CoreDriverIsAvailable());
  ASSERT_TRUE(CoreDriverCheckInterfaceVersion(1923));
  EXPECT_FALSE(CoreDriverCheckInterfaceVersion(1922));
  Ctl("vykmon", {"refuse-version", "1"});
  Inbox inbox;
  ICommChannel* c = inbox.create();
  ASSERT_NE(c, nullptr);
  uint32_t value = 1, count = 4, size = 64;
  char16_t path[64];
  uint8_t d[4][16];
  uint32_t flags = 0;
  const OptionRecord option{16, 1, 1, 6};
  EXPECT_FALSE(CoreDriverSetData(0, &value, 4));
  EXPECT_FALSE(CoreDriverRegisterServiceThread(1));
  EXPECT_FALSE(CoreDriverSetOption(&option));
  EXPECT_FALSE(CoreDriverQueryProcess(1, 0, 2, 0, path, &size, &flags, 16, d[0], d[1], d[2], d[3]));
  EXPECT_FALSE(CoreDriverGetProcessPaths(path, &size));
  EXPECT_FALSE(CoreDriverGetProcessList(nullptr, &count));
  EXPECT_FALSE(CoreDriverConnectChannel(c));
  EXPECT_FALSE(CoreDriverDisconnectChannel());
  EXPECT_FALSE(CoreDriverPostRequest(&value, 4));
  EXPECT_FALSE(CoreDriverSetThreadSettings(0, 0, &value, 4));
  EXPECT_FALSE(CoreDriverClearThreadSettings(0, 0));
  // Only version checks reached the driver.
  const std::string all = Ctl("vykmon", {"dump", "requests"});
  EXPECT_EQ(
      vyk::test::count_of(all, "\n"),
      static_cast<int>(Requests("vykmon", code_text(IOCTL_VYKMON_CHECK_INTERFACE_VERSION)).size()));
  ICommDestroy(c);
  EXPECT_TRUE(inbox.messages.empty());
}

TEST_F(ClientsTest, RecordsAndTheDataBehindTheirAddressesArriveByteForByte) {
  std::vector<std::string> blobs;
  for (uint32_t kind = 0; kind < kDriverDataKinds; ++kind) {
    blobs.push_back(
        vyk::test::random_bytes(100 + kind * 70000, kind));  // past the inline limit too
    if (kind == DRIVER_DATA_POLICY) {
      // The stand-in reads a policy as records: one of a type it ignores.
      const uint32_t head[2] = {99, static_cast<uint32_t>(blobs.back().size())};
      blobs.back().insert(0, reinterpret_cast<const char*>(head), sizeof head);
    }
    ASSERT_TRUE(
        CoreDriverSetData(kind, blobs.back().data(), static_cast<uint32_t>(blobs.back().size())));
  }
  ASSERT_TRUE(CoreDriverSetData(DRIVER_DATA_GROUP, nullptr, 0));  // clears the kind
  const std::vector<std::string> set = Requests("vykmon", code_text(IOCTL_VYKMON_SET_DATA));
  ASSERT_EQ(set.size(), 7u);
  for (uint32_t kind = 0; kind < kDriverDataKinds; ++kind) {
    const DriverDataBlock b{kind, static_cast<uint32_t>(blobs[kind].size()),
                            reinterpret_cast<uintptr_t>(blobs[kind].data())};
    EXPECT_NE(set[kind].find("in=" + hex(&b, sizeof b) +
                             " data=" + hex(blobs[kind].data(), blobs[kind].size())),
              std::string::npos)
        << kind;
  }
  const OptionRecord option{16, 1, 1, 22};
  ASSERT_TRUE(CoreDriverSetOption(&option));
  EXPECT_NE(
      Requests("vykmon", code_text(IOCTL_VYKMON_SET_OPTION)).at(0).find("in=" + hex(&option, 16)),
      std::string::npos);
  const OptionRecord wrong{12, 1, 1, 23};  // the length is the record's first word
  EXPECT_FALSE(CoreDriverSetOption(&wrong));

  ASSERT_TRUE(CoreDriverRegisterServiceThread(1));
  const uint32_t word = 7753;
  ASSERT_TRUE(CoreDriverSetThreadSettings(4242, 0, &word, 4));
  ASSERT_TRUE(CoreDriverSetThreadSettings(0, 0, &word, 4));
  ASSERT_TRUE(CoreDriverClearThreadSettings(0, 0));
  const ThreadSettingsRecord ts{4242, 0, 4, reinterpret_cast<intptr_t>(&word)};
  EXPECT_NE(Requests("vykmon", code_text(IOCTL_VYKMON_SET_THREAD_SETTINGS))
                .at(0)
                .find("in=" + hex(&ts, 24) + " data=" + hex(&word, 4)),
            std::string::npos);
  const ThreadSettingsRecord clear{0, 0, 0, 0};
  EXPECT_NE(Requests("vykmon", code_text(IOCTL_VYKMON_CLEAR_THREAD_SETTINGS))
                .at(0)
                .find("in=" + hex(&clear, 24)),
            std::string::npos);
  const std::string state = Ctl("vykmon", {"dump", "state"});
  EXPECT_NE(state.find("options 22=1\n"), std::string::npos) << state;
  EXPECT_NE(state.find("data 2 -\n"), std::string::npos) << state;
  EXPECT_NE(state.find("data 5 " + std::to_string(blobs[5].size()) + "\n"), std::string::npos)
      << state;
  EXPECT_NE(state.find("service-thread " + std::to_string(GetCurrentThreadId()) + " 1\n"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("thread-setting 4242 0 7753\n"), std::string::npos) << state;
  EXPECT_EQ(state.find("thread-setting 0 "), std::string::npos) << state;
  ASSERT_TRUE(CoreDriverRegisterServiceThread(0));
  EXPECT_EQ(Ctl("vykmon", {"dump", "state"}).find("service-thread "), std::string::npos);
  // A request the driver fails answers false.
  Ctl("vykmon", {"fail-next", code_text(IOCTL_VYKMON_SET_OPTION)});
  EXPECT_FALSE(CoreDriverSetOption(&option));
  EXPECT_TRUE(CoreDriverSetOption(&option));
}

TEST_F(ClientsTest, NativePathOfAFileOnC) {
  fs::create_directories(dir_ / "mnt" / "C" / "Some Folder");
  vyk::test::write_all(dir_ / "mnt" / "C" / "Some Folder" / "File.txt", "x");
  const int fd =
      ::open((dir_ / "mnt" / "C" / "Some Folder" / "File.txt").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HANDLE file = vyk::win::descriptor_handle(fd);
  ::close(fd);
  ASSERT_NE(file, nullptr);
  char16_t buffer[260] = {};
  ASSERT_TRUE(CoreDriverGetNativePath(file, buffer, sizeof buffer));
  EXPECT_EQ(std::u16string(buffer), u"\\Device\\HarddiskVolume1\\Some Folder\\File.txt");
  char16_t small[8];
  EXPECT_FALSE(CoreDriverGetNativePath(file, small, sizeof small));
  CloseHandle(file);
  // The service frame reaches the driver through its seam.
  InstallCoreDriverSeams();
  std::u16string dos = u"C:\\some folder\\FILE.TXT";
  ASSERT_TRUE(GetNativePath(dos));
  EXPECT_EQ(dos, u"\\Device\\HarddiskVolume1\\Some Folder\\File.txt");
  // A handle the caller did not lend is not the driver's to resolve.
  const NativePathRequest forged{0x1234};
  HANDLE dev = CreateFileW(u"\\\\.\\vykmon", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(dev, INVALID_HANDLE_VALUE);
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(dev, IOCTL_VYKMON_GET_NATIVE_PATH,
                               const_cast<NativePathRequest*>(&forged), 8, buffer, sizeof buffer,
                               &got, nullptr));
  CloseHandle(dev);
}

TEST_F(ClientsTest, ProcessListsPathsAndQueries) {
  Ctl("vykmon", {"processes", "100", "5000", "\\Device\\HarddiskVolume1\\a.exe", "7", "200", "6000",
                 "\\Device\\HarddiskVolume1\\Folder\\b.exe", "9"});
  ProcessIdentity ids[4];
  std::memset(ids, 0xEE, sizeof ids);
  uint32_t count = 1;
  ASSERT_TRUE(CoreDriverGetProcessList(ids, &count));
  EXPECT_EQ(count, 2u);  // the total, though only one entry fitted
  EXPECT_EQ(ids[0].pid, 100);
  EXPECT_EQ(ids[0].start, 5000u);
  EXPECT_EQ(ids[1].pid, static_cast<int64_t>(0xEEEEEEEEEEEEEEEEull));
  count = 4;
  ASSERT_TRUE(CoreDriverGetProcessList(ids, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[1].pid, 200);

  char16_t path[600];
  uint32_t size = sizeof path, flags = 0;
  uint8_t d[4][16];
  ASSERT_TRUE(
      CoreDriverQueryProcess(200, 0, 6000, 0, path, &size, &flags, 16, d[0], d[1], d[2], d[3]));
  EXPECT_EQ(std::u16string(path), u"\\Device\\HarddiskVolume1\\Folder\\b.exe");
  EXPECT_EQ(size, (std::u16string(path).size() + 1) * 2);
  EXPECT_EQ(flags, 9u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d[i][0], static_cast<uint8_t>(200 * 7 + i * 16)) << i;
  size = 10;
  EXPECT_FALSE(
      CoreDriverQueryProcess(200, 0, 6000, 0, path, &size, &flags, 16, d[0], d[1], d[2], d[3]));
  EXPECT_EQ(size, (std::u16string(u"\\Device\\HarddiskVolume1\\Folder\\b.exe").size() + 1) * 2);
  size = sizeof path;
  EXPECT_FALSE(
      CoreDriverQueryProcess(300, 0, 1, 0, path, &size, &flags, 16, d[0], d[1], d[2], d[3]));
  const size_t queries = Requests("vykmon", code_text(IOCTL_VYKMON_QUERY_PROCESS)).size();
  EXPECT_FALSE(
      CoreDriverQueryProcess(200, 0, 6000, 0, path, &size, &flags, 15, d[0], d[1], d[2], d[3]));
  EXPECT_EQ(Requests("vykmon", code_text(IOCTL_VYKMON_QUERY_PROCESS)).size(), queries);

  std::vector<char16_t> paths(200);
  uint32_t bytes = static_cast<uint32_t>(paths.size() * 2);
  ASSERT_TRUE(CoreDriverGetProcessPaths(paths.data(), &bytes));
  const std::u16string expected = std::u16string(u"\\Device\\HarddiskVolume1\\a.exe") + u'\0' +
                                  u"\\Device\\HarddiskVolume1\\Folder\\b.exe" + u'\0' + u'\0';
  EXPECT_EQ(bytes, expected.size() * 2);
  EXPECT_EQ(std::u16string(paths.data(), bytes / 2), expected);
  bytes = 16;
  ASSERT_TRUE(CoreDriverGetProcessPaths(paths.data(), &bytes));
  EXPECT_EQ(bytes, 0u);  // did not fit
}

TEST_F(ClientsTest, JudgedProcessStartsAndExitsKeepTheProcessTable) {
  Ctl("vykmon", {"processes", "100", "5000", "\\Device\\HarddiskVolume1\\a.exe", "7"});
  const std::string image = "\\Device\\HarddiskVolume1\\Tools\\c.exe";
  Ctl("vykmon", {"report", "process-start", "1", "300", "7000", image, image});
  Ctl("vykmon",
      {"report", "module-load", "1", "300", "7000", image, "\\Device\\HarddiskVolume1\\m.dll"});
  ProcessIdentity ids[4];
  uint32_t count = 4;
  ASSERT_TRUE(CoreDriverGetProcessList(ids, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[1].pid, 300);
  EXPECT_EQ(ids[1].start, 7000u);

  char16_t path[600];
  uint32_t size = sizeof path, flags = 1;
  uint8_t d[4][16];
  ASSERT_TRUE(
      CoreDriverQueryProcess(300, 0, 7000, 0, path, &size, &flags, 16, d[0], d[1], d[2], d[3]));
  EXPECT_EQ(vyk::u8(path), image);
  EXPECT_EQ(flags, 0u);
  EXPECT_NE(hex(d[0], 16), std::string(32, '0')) << "the digest its events carry";
  EXPECT_EQ(hex(d[1], 16), std::string(32, '0'));

  // A second start of the same process replaces it; its exit removes it.
  Ctl("vykmon", {"report", "process-start", "1", "300", "7000", image, image});
  count = 4;
  ASSERT_TRUE(CoreDriverGetProcessList(ids, &count));
  EXPECT_EQ(count, 2u);
  Ctl("vykmon", {"report", "process-exit", "1", "300", "7000", image, image});
  count = 4;
  ASSERT_TRUE(CoreDriverGetProcessList(ids, &count));
  EXPECT_EQ(count, 1u);
  size = sizeof path;
  EXPECT_FALSE(
      CoreDriverQueryProcess(300, 0, 7000, 0, path, &size, &flags, 16, d[0], d[1], d[2], d[3]));
}

TEST_F(ClientsTest, TheSectionAsAnIndependentReaderSeesIt) {
  Inbox inbox;
  uint32_t size = 1000, count = 512;
  ICommChannel* c = ICommCreate(kChannelVersion, &size, &count, Inbox::allocate, Inbox::release,
                                Inbox::data, &inbox);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(count, 512u);
  ASSERT_TRUE(CoreDriverConnectChannel(c));
  const fs::path dump = top_ / "section.bin";
  vyk::test::write_all(dump, Ctl("vykmon", {"dump", "section"}));
  const std::string r = Python("icomm_section_reader.py", dump.string());
  for (const char* part :
       {"\"payload\": 1016", "\"slot_size\": 1024", "\"slot_count\": 512", "\"queue1\": 48",
        "\"queue2\": 8280", "\"version\": 2", "\"flags\": 0", "\"free_slots\": 512",
        "\"free_list_ends_cleanly\": true", "\"queue_size_matches\": true",
        "\"slots_offset\": 24576", "\"dummy_value\": 18446744073709551615",
        "\"dummy_next_counter\": 1048575", "\"free_nodes\": 512", "\"messages\": []"})
    EXPECT_NE(r.find(part), std::string::npos) << part << "\n" << r;
  // The reader ended with the service's destroy: the driver sees the closing bit.
  ASSERT_TRUE(CoreDriverDisconnectChannel());
  ICommDestroy(c);
}

TEST_F(ClientsTest, TenThousandMessagesArriveWholeAndInOrder) {
  Inbox inbox;
  ICommChannel* c = inbox.create();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(CoreDriverConnectChannel(c));
  std::vector<std::string> sent;
  std::vector<std::string> batch{"emit"};
  size_t batch_bytes = 0;
  for (int i = 0; i < 10000; ++i) {
    const size_t n = 1 + (static_cast<size_t>(i) * 7919) % 5120;
    sent.push_back(vyk::test::random_bytes(n, static_cast<unsigned>(i)));
    batch.push_back(hex(sent.back().data(), n));
    batch_bytes += 2 * n;
    if (batch_bytes > 400000 || i == 9999) {
      Ctl("vykmon", batch);
      batch.resize(1);
      batch_bytes = 0;
    }
  }
  ASSERT_TRUE(inbox.wait_count(sent.size()));
  std::lock_guard<std::mutex> lock(inbox.mu);
  ASSERT_EQ(inbox.messages.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(inbox.messages[i], sent[i]) << i;
  const fs::path dump = top_ / "after.bin";
  vyk::test::write_all(dump, Ctl("vykmon", {"dump", "section"}));
  const std::string r = Python("icomm_section_reader.py", dump.string());
  EXPECT_NE(r.find("\"free_slots\": 512"), std::string::npos) << r;
  EXPECT_NE(r.find("\"messages\": []"), std::string::npos) << r;
  CoreDriverDisconnectChannel();
  ICommDestroy(c);
}

TEST_F(ClientsTest, ABadChainIsDroppedAndLaterMessagesStillCome) {
  Inbox inbox;
  ICommChannel* c = inbox.create();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(CoreDriverConnectChannel(c));
  const uint64_t dropped = ICommGetStats().dropped_malformed;
  for (const char* kind : {"cycle", "outside", "length", "short"}) {
    Ctl("vykmon", {"emit-bad", kind});
    Ctl("vykmon", {"emit", hex(kind, std::strlen(kind))});
  }
  ASSERT_TRUE(inbox.wait_count(4));
  EXPECT_EQ(inbox.messages, (std::vector<std::string>{"cycle", "outside", "length", "short"}));
  EXPECT_EQ(ICommGetStats().dropped_malformed, dropped + 4);
  EXPECT_EQ(vyk::test::count_of(Log(), "ICommReader: malformed message"), 4);
  CoreDriverDisconnectChannel();
  ICommDestroy(c);
}

TEST_F(ClientsTest, DestroyWithMessagesQueuedEndsTheReaderWithoutThem) {
  Inbox inbox;
  ICommChannel* c = inbox.create();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(CoreDriverConnectChannel(c));
  inbox.hold = true;
  Ctl("vykmon", {"emit", "01", "02", "03", "04", "05"});
  ASSERT_TRUE(vyk::test::wait_for([&] { return inbox.calls.load() == 1; }));
  std::thread destroyer([c] { ICommDestroy(c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  inbox.hold = false;
  destroyer.join();
  EXPECT_EQ(inbox.calls.load(), 1);
  // The driver still holds the section: it sees the closing bit and writes no more.
  std::string reply;
  EXPECT_FALSE(TryCtl("vykmon", {"emit", "06"}, &reply));
  CoreDriverDisconnectChannel();
}

TEST_F(ClientsTest, AJudgedReportGivesOneDetectionThatXdrlibDecodes) {
  Inbox inbox;
  ICommChannel* c = inbox.create();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(CoreDriverConnectChannel(c));
  const std::string object = "\\Device\\HarddiskVolume1\\Tools\\evil.exe";
  Ctl("vykmon", {"verdicts", object, "Trojan.Test", "2", "3"});
  // Neither a scan thread nor real time: not judged.
  EXPECT_EQ(
      Ctl("vykmon", {"report", "77", "500", "9000", "\\Device\\HarddiskVolume1\\app.exe", object}),
      "not-judged allowed");
  const OptionRecord rt{16, 1, 1, 6};
  ASSERT_TRUE(CoreDriverSetOption(&rt));
  EXPECT_EQ(Ctl("vykmon", {"report", "77", "500", "9000", "\\Device\\HarddiskVolume1\\app.exe",
                           "\\Device\\HarddiskVolume1\\fine.txt"}),
            "judged allowed");
  EXPECT_EQ(
      Ctl("vykmon", {"report", "77", "500", "9000", "\\Device\\HarddiskVolume1\\app.exe", object}),
      "judged detected allowed");
  ASSERT_TRUE(inbox.wait_count(1));
  const std::string decoded =
      Python("detection_record_reader.py", hex(inbox.messages[0].data(), inbox.messages[0].size()));
  for (const std::string& part :
       {std::string("\"id\": -1, \"type\": 22, \"value\": [10201]"),
        std::string("\"id\": 3, \"type\": 2, \"value\": 500"),
        std::string("\"id\": 4, \"type\": 2, \"value\": 77"),
        std::string("\"id\": 7, \"type\": 2, \"value\": 9000"),
        std::string("\"id\": 41, \"type\": 1, \"value\": 2"),
        std::string("\"id\": 42, \"type\": 1, \"value\": 3"),
        std::string("\"id\": 43, \"type\": 11, \"value\": \"Trojan.Test\""),
        std::string(
            "\"id\": 6, \"type\": 12, \"value\": \"\\\\Device\\\\HarddiskVolume1\\\\app.exe\""),
        std::string("\"id\": 35, \"type\": 12, \"value\": "
                    "\"\\\\Device\\\\HarddiskVolume1\\\\Tools\\\\evil.exe\"")})
    EXPECT_NE(decoded.find(part), std::string::npos) << part << "\n" << decoded;
  // Option 22 refuses it; the detection is still reported.
  const OptionRecord refuse{16, 1, 1, 22};
  ASSERT_TRUE(CoreDriverSetOption(&refuse));
  EXPECT_EQ(Ctl("vykmon", {"report", "77", "500", "9000", "x", object}), "judged detected denied");
  ASSERT_TRUE(inbox.wait_count(2));
  // Service threads are never judged; a scan thread is judged without real time.
  ASSERT_TRUE(CoreDriverRegisterServiceThread(1));
  EXPECT_EQ(
      Ctl("vykmon", {"report", std::to_string(GetCurrentThreadId()), "500", "9000", "x", object}),
      "not-judged allowed");
  ASSERT_TRUE(CoreDriverRegisterServiceThread(0));
  const OptionRecord rt_off{16, 0, 1, 6};
  ASSERT_TRUE(CoreDriverSetOption(&rt_off));
  const uint32_t full_scan = 1;
  ASSERT_TRUE(CoreDriverSetThreadSettings(88, 1, &full_scan, 4));
  EXPECT_EQ(Ctl("vykmon", {"report", "88", "500", "9000", "x", object}), "judged detected denied");
  EXPECT_EQ(Ctl("vykmon", {"report", "89", "500", "9000", "x", object}), "not-judged allowed");
  CoreDriverDisconnectChannel();
  ICommDestroy(c);
}

TEST_F(ClientsTest, ThePostRequestEchoFollowsTheEventsQueuedBeforeIt) {
  Inbox inbox;
  ICommChannel* c = inbox.create();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(CoreDriverConnectChannel(c));
  inbox.hold = true;  // the events wait in the section
  Ctl("vykmon", {"emit", "aa", "bb", "cc"});
  const uint8_t request[] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFD, 0, 0,
                             0, 2, 0, 0, 0,    0,    0,    0,    0, 5};
  ASSERT_TRUE(CoreDriverPostRequest(request, sizeof request));
  inbox.hold = false;
  ASSERT_TRUE(inbox.wait_count(4));
  EXPECT_EQ(inbox.messages[0], "\xaa");
  EXPECT_EQ(inbox.messages[2], "\xcc");
  EXPECT_EQ(inbox.messages[3], std::string(reinterpret_cast<const char*>(request), sizeof request));
  CoreDriverDisconnectChannel();
  ICommDestroy(c);
  // Without a channel there is nothing to answer through.
  EXPECT_FALSE(CoreDriverPostRequest(request, sizeof request));
}

// The group in the driver's state, decoded by the independent reader of
// compiled groups: its name, then the ids each path matches ("-" for none).
std::string DecodeGroup(const std::string& hex, const std::vector<std::string>& paths) {
  std::string cmd = "python3 " VYK_SOURCE_DIR_PATH "/common/tests/pattern_oracle.py decode " + hex;
  for (const auto& p : paths) cmd += " '" + p + "'";
  return vyk::test::run_command(cmd);
}

// "process-list <size> <hex>" of a state dump.
std::string ProcessListHex(const std::string& state) {
  const size_t at = state.find("process-list ");
  if (at == std::string::npos) return "";
  const size_t hex = state.find(' ', at + 13) + 1;
  return state.substr(hex, state.find_first_of(" \n", hex) - hex);
}

TEST_F(ClientsTest, AvdWrapperSendsTheListConnectsAndHandsOnNotices) {
  std::mutex mu;
  std::vector<std::u16string> notices;
  {
    AvdWrapper avd;
    ASSERT_TRUE(avd.Init(
        [&](const char16_t* text) {
          std::lock_guard<std::mutex> lock(mu);
          notices.emplace_back(text);
          return 1;
        },
        {u"a.exe", u"b.exe"}));
    std::string state = Ctl("vykavd", {"dump", "state"});
    EXPECT_NE(state.find("channel connected"), std::string::npos) << state;
    EXPECT_EQ(DecodeGroup(ProcessListHex(state), {"a.exe", "B.EXE", "c.exe", "a.exe2", "x\\a.exe"}),
              "AV\n1\n1\n-\n-\n-\n")
        << state;
    EXPECT_EQ(Ctl("vykavd", {"notice", "before"}), "not-enabled");
    ASSERT_TRUE(avd.Enable(true));
    EXPECT_EQ(Ctl("vykavd", {"notice", "C:\\Tools\\x.exe"}), "written");
    EXPECT_EQ(Ctl("vykavd", {"notice", "raw", "41004200430044"}), "written");  // 7 bytes
    ASSERT_TRUE(vyk::test::wait_for([&] {
      std::lock_guard<std::mutex> lock(mu);
      return notices.size() == 2;
    }));
    EXPECT_EQ(notices[0], u"C:\\Tools\\x.exe");
    EXPECT_EQ(notices[1], u"ABC");
    ASSERT_TRUE(avd.Enable(false));
    EXPECT_EQ(Ctl("vykavd", {"notice", "after"}), "not-enabled");
    Ctl("vykavd", {"fail-next", code_text(IOCTL_VYKAVD_ENABLE)});
    EXPECT_FALSE(avd.Enable(true));
    EXPECT_NE(Log().find("AvdWrapper::Enable: DeviceIoControl returned error - "),
              std::string::npos)
        << Log();
  }
  // An empty list sends no list and still connects.
  const size_t lists = Requests("vykavd", code_text(IOCTL_VYKAVD_SET_PROCESS_LIST)).size();
  {
    AvdWrapper avd;
    ASSERT_TRUE(avd.Init(nullptr, {}));
    EXPECT_EQ(Requests("vykavd", code_text(IOCTL_VYKAVD_SET_PROCESS_LIST)).size(), lists);
    EXPECT_EQ(Requests("vykavd", code_text(IOCTL_VYKAVD_CONNECT_CHANNEL)).size(), 2u);
  }
  // A refused list: logged, and no connect follows.
  Ctl("vykavd", {"fail-next", code_text(IOCTL_VYKAVD_SET_PROCESS_LIST)});
  {
    AvdWrapper avd;
    ASSERT_TRUE(avd.Init(nullptr, {u"C:\\a.exe"}));
    EXPECT_EQ(Requests("vykavd", code_text(IOCTL_VYKAVD_CONNECT_CHANNEL)).size(), 2u);
  }
  EXPECT_NE(Log().find("AvdWrapper::SetProcessList: DeviceIoControl returned error - "),
            std::string::npos);
  // A list that cannot be compiled is not sent.
  {
    AvdWrapper avd;
    ASSERT_TRUE(avd.Init(nullptr, {u"C:\\a.exe", u"\ufdd0"}));
  }
  EXPECT_NE(Log().find("AvdWrapper::SetProcessList: CompileRegExp returned error"),
            std::string::npos);
}

// Descriptors and mappings of a process, from /proc.
size_t count_lines(const std::string& text) {
  return static_cast<size_t>(vyk::test::count_of(text, "\n"));
}
size_t open_fds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
pid_t kernel_host_pid(const fs::path& dir) {
  const std::string path = (dir / "run" / "kernel.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    cred.pid = 0;
  ::close(fd);
  return cred.pid;
}

TEST_F(ClientsTest, AThousandConnectCyclesLeakNoDescriptorOrMapping) {
  const pid_t host = kernel_host_pid(dir_);
  ASSERT_GT(host, 0);
  auto cycle = [] {
    Inbox inbox;
    ICommChannel* c = inbox.create();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(CoreDriverConnectChannel(c));
    ASSERT_TRUE(CoreDriverDisconnectChannel());
    ICommDestroy(c);
  };
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle());  // pools and arenas settle
  const size_t host_fds = open_fds(host),
               host_maps =
                   count_lines(vyk::test::read_all("/proc/" + std::to_string(host) + "/maps"));
  const size_t fds = open_fds(::getpid()),
               maps = count_lines(vyk::test::read_all("/proc/self/maps"));
  for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  // A leak per cycle shows as a thousand lines; a pool thread or malloc arena
  // more on a loaded machine shows as two or three.
  constexpr size_t kSlack = 16;
  EXPECT_EQ(open_fds(host), host_fds);
  EXPECT_LE(count_lines(vyk::test::read_all("/proc/" + std::to_string(host) + "/maps")),
            host_maps + kSlack);
  EXPECT_EQ(open_fds(::getpid()), fds);
  EXPECT_LE(count_lines(vyk::test::read_all("/proc/self/maps")), maps + kSlack);
}

TEST_F(ClientsTest, UnprivilegedUsersReachNeitherTheDevicesNorTestControl) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    int bits = 0;
    for (const char16_t* name : {u"\\\\.\\vykmon", u"\\\\.\\vykavd"}) {
      HANDLE h = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) bits = bits * 2 + 1;
    }
    std::string reply;
    if (!vyk::peers::peer_control("vykmon", {"dump", "state"}, &reply)) bits = bits * 2 + 1;
    if (!vyk::peers::peer_control("vykavd", {"dump", "state"}, &reply)) bits = bits * 2 + 1;
    ::_exit(bits);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 15);
}

}  // namespace
}  // namespace protection::test
