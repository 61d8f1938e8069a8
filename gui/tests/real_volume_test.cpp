// The real volume past the virtualization on a booted machine without the
// core service: the stand-in serves the automation socket, and its
// MountRealPartition sends the driver's hidden direct-volume mount.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "drivers/vyksystem/tests/e2e_fixture.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/tests/fake_host.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"

namespace {

namespace fs = std::filesystem;
using vyk::gui_test::FakeHost;

std::set<std::u16string> Listing(const std::u16string& folder) {
  std::set<std::u16string> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.insert(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

std::string ReadThrough(const std::u16string& path) {
  auto host = vyk::win::to_host_path(path);
  return host ? vyk::test::read_all(*host) : std::string("<no path>");
}

class RealVolumeTest : public vyksystem::e2e::BootedMachine {};

TEST_F(RealVolumeTest, TheDevicePathShowsTheRealVolumeWhileCShowsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(ProtectFromNextBoot());
  fs::create_directories(C() / "Docs");
  vyk::test::write_all(C() / "Docs" / "change.txt", "before the session\n");
  vyk::test::write_all(C() / "delete.bin", "old");
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_EQ(Status().ProtectionState, vyksystem::kProtectedSinceStart);
  vyk::test::write_all(C() / "new.txt", "new");
  vyk::test::write_all(C() / "Docs" / "change.txt", "in the session\n");
  fs::remove(C() / "delete.bin");

  const std::string log = (top_ / "calls.jsonl").string();
  FakeHost host(FakeHost::Options{"", "", log});
  ASSERT_EQ(host.start(), S_OK);
  gui::HostApiMediator m(false);
  ASSERT_TRUE(m.isConnected());
  auto calls = [&](const char* method) { return vyk::test::count_of(vyk::test::read_all(log), method); };

  // Not mounted: the device path lists nothing.
  EXPECT_TRUE(Listing(gui::kDirectVolumePath).empty());
  std::u16string root, second;
  ASSERT_TRUE(m.acquireRealPartition(root, true));
  EXPECT_EQ(root, gui::kDirectVolumePath);
  EXPECT_EQ(calls("\"MountRealPartition\""), 1);
  std::set<std::u16string> real = Listing(root);
  EXPECT_TRUE(real.count(u"delete.bin")) << "the real root lacks the file deleted in the session";
  EXPECT_TRUE(real.count(u"Docs"));
  EXPECT_FALSE(real.count(u"new.txt"));
  EXPECT_EQ(ReadThrough(root + u"\\Docs\\change.txt"), "before the session\n");
  EXPECT_EQ(ReadThrough(u"C:\\Docs\\change.txt"), "in the session\n");
  std::set<std::u16string> session = Listing(u"C:");
  EXPECT_TRUE(session.count(u"new.txt"));
  EXPECT_FALSE(session.count(u"delete.bin"));

  // A second holder shares it; the last release dismounts, once.
  ASSERT_TRUE(m.acquireRealPartition(second, true));
  EXPECT_EQ(second, root);
  EXPECT_EQ(calls("\"MountRealPartition\""), 1);
  m.releaseRealPartition();
  EXPECT_EQ(calls("\"DismountRealPartition\""), 0);
  EXPECT_FALSE(Listing(root).empty());
  m.releaseRealPartition();
  EXPECT_EQ(calls("\"DismountRealPartition\""), 1);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = Listing(root).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the device path still lists after the last release";
  m.releaseRealPartition();
  EXPECT_EQ(calls("\"DismountRealPartition\""), 1);

  // Drive mode: a letter of this process names the service's letter.
  ASSERT_TRUE(m.acquireRealPartition(root, false));
  ASSERT_EQ(root.size(), 2u);
  char16_t target[80] = {};
  ASSERT_GT(QueryDosDeviceW(root.c_str(), target, 80), 0u);
  EXPECT_EQ(std::u16string(target), u"\\GLOBAL??\\R:");
  EXPECT_EQ(root, u"Z:");
  m.releaseRealPartition();
  EXPECT_EQ(QueryDosDeviceW(root.c_str(), target, 80), 0u);
  EXPECT_EQ(calls("\"DismountRealPartition\""), 2);
  host.stop(false);
}

}  // namespace
