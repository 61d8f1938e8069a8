// Chosen files of a virtual session written to the real disk on a booted
// machine: the stand-in serves the automation socket and its
// MountRealPartition mounts the driver's hidden direct volume; after the
// restart that drops the session, ntfscat on the disk image shows what
// reached the real disk.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include "drivers/vyksystem/tests/e2e_fixture.h"

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/settings.h"
#include "gui/pages/protection/file_manager_page.h"
#include "gui/pages/protection/tools_page.h"
#include "gui/shell/application.h"
#include "gui/shell/main_dialog.h"
#include "gui/tests/fake_host.h"
#include "platform/win/files.h"
#include "platform/win/paths/paths.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using vyk::gui_test::FakeHost;
using vyk::test::write_all;

class RealCopyTest : public vyksystem::e2e::BootedMachine {
 protected:
  static QApplication* Qt() {
    static int argc = 1;
    static char name[] = "gui_machine_tests";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static auto* app = new QApplication(argc, argv);
    return app;
  }
  static std::string Relative(const QString& windowsPath) {
    return windowsPath.mid(3).replace(QLatin1Char('\\'), QLatin1Char('/')).toStdString();
  }
};

TEST_F(RealCopyTest, TheLocalListAndTheSettingsFileReachTheRealDiskPastTheSession) {
  Qt();
  ASSERT_NO_FATAL_FAILURE(Boot());
  // The real disk before the session: a read-only file and one the list
  // will not hold; the profile folder of the settings file.
  fs::create_directories(C() / "Data");
  write_all(C() / "Data" / "ro.txt", "real read-only\n");
  write_all(C() / "Data" / "old.txt", "only on the real disk\n");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Data\\ro.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(GetFileAttributesW(u"C:\\Data\\ro.txt") & FILE_ATTRIBUTE_READONLY);
  auto settings = std::make_unique<gui::Settings>(nullptr);
  const QString ini = settings->iniFilePath();
  settings->sync();
  ASSERT_NO_FATAL_FAILURE(ProtectFromNextBoot());
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_EQ(Status().ProtectionState, vyksystem::kProtectedSinceStart);

  // The session.
  write_all(C() / "Data" / "a.txt", "a of the session\n");
  write_all(C() / "Data" / "b.txt", "b of the session\n");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Data\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  write_all(C() / "Data" / "ro.txt", "changed in the session\n");
  write_all(C() / "session-only.txt", "gone after the restart\n");
  fs::remove(C() / "Data" / "old.txt");  // deleted in the session

  FakeHost host(FakeHost::Options{"", "", (top_ / "calls.jsonl").string()});
  ASSERT_EQ(host.start(), S_OK);
  host.setFeature(20102, "1");
  host.setFeature(20104, "C");
  auto m = std::make_unique<gui::HostApiMediator>(false);
  ASSERT_TRUE(m->isConnected());
  std::u16string real;
  ASSERT_TRUE(m->acquireRealPartition(real, true));  // held, to look at the real side
  auto realFile = [&](const char16_t* rel) {
    auto host_path = vyk::win::to_host_path(real + u"\\" + rel);
    return host_path ? vyk::test::read_all(*host_path) : std::string("<no path>");
  };
  auto realHas = [&](const char16_t* rel) {
    return GetFileAttributesW((real + u"\\" + rel).c_str()) != INVALID_FILE_ATTRIBUTES;
  };

  // A failing third entry: the first two are on the real disk, the folder
  // keeps its other file, the fourth is not tried.
  EXPECT_FALSE(m->copyToRealSystem({{u"C:\\Data\\", u"Data\\"},
                                    {u"C:\\Data\\a.txt", u"Data\\a.txt"},
                                    {u"C:\\Data\\missing.txt", u"Data\\missing.txt"},
                                    {u"C:\\Data\\b.txt", u"Data\\b.txt"}},
                                   true));
  EXPECT_EQ(realFile(u"Data\\a.txt"), "a of the session\n");
  EXPECT_TRUE(realHas(u"Data\\old.txt"));
  EXPECT_FALSE(realHas(u"Data\\b.txt"));

  // The local list as FILEUPDATE saves it, then the settings file as the
  // end of the session saves it.
  settings->setLocalFileList({{u"C:\\Data\\", true, 2}});
  EXPECT_TRUE(m->copyToRealSystem(settings->expandedLocalFileList(), true));
  EXPECT_EQ(realFile(u"Data\\ro.txt"), "changed in the session\n");
  EXPECT_FALSE(realHas(u"Data\\old.txt"));
  settings->setLastSaveList(1234567);
  gui::Application* app = gui::Application::instance();
  app->setTestContext(m.get(), settings.get());
  app->saveSettingsToRealSystem(true);
  app->setTestContext(nullptr, nullptr);
  m->releaseRealPartition();
  m.reset();
  host.stop(false);
  settings.reset();

  ASSERT_NO_FATAL_FAILURE(Shutdown());
  bool ok = false;
  EXPECT_EQ(FromImage("Data/a.txt", &ok), "a of the session\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(FromImage("Data/b.txt", &ok), "b of the session\n");
  EXPECT_EQ(FromImage("Data/ro.txt", &ok), "changed in the session\n");
  FromImage("Data/old.txt", &ok);
  EXPECT_FALSE(ok) << "a file the list no longer holds stayed on the real disk";
  FromImage("session-only.txt", &ok);
  EXPECT_FALSE(ok) << "the session's own file reached the real disk";
  const std::string saved = FromImage(Relative(ini), &ok);
  EXPECT_TRUE(ok) << Relative(ini);
  EXPECT_NE(saved.find("LastSaveList=1234567"), std::string::npos) << saved;
}

// The file manager's log-off box and interval against the real core
// service: what the user changes is what the service then reports.
TEST_F(RealCopyTest, TheLogOffBoxAndTheIntervalReachTheService) {
  Qt();
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string bin = vyk::test::bin_dir();
  const std::string env = "VYK_ROOT=" + dir_.string() + " ";
  fs::create_directories(dir_ / "logs");
  fs::create_directories(C() / "Karvesto");
  fs::create_directories(dir_ / "xdg");
  fs::permissions(dir_ / "xdg", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir_ / "xdg").c_str(), 1);
  std::string out;
  ASSERT_EQ(
      vyk::test::sh(env + bin +
                        "/vyk-reg set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ "
                        "'C:\\Karvesto' && " +
                        env + bin + "/vykmon -install yes -log " +
                        (dir_ / "logs/install.log").string() + " -srvlog " +
                        (dir_ / "logs/service.log").string() + " -srverrlevel 7",
                    &out),
      0)
      << out;
  auto state = [&](int id) {
    std::string o;
    vyk::test::sh(env + bin + "/vyk-hostapi GetProductState 'i4[]:" + std::to_string(id) + "'", &o);
    return o;
  };
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = state(20201).find("hr 0x00000000") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << vyk::test::read_all(dir_ / "logs/service.log");
  const bool logoffBefore = state(20116).find("bstr:\"1\"") != std::string::npos;

  {
    gui::HostApiMediator m(true);
    ASSERT_TRUE(m.isConnected());
    gui::HostApiCBHandler handler;
    m.bindCallbackHandler(&handler);
    gui::Settings settings(nullptr);
    gui::Application* app = gui::Application::instance();
    app->setTestContext(&m, &settings);
    app->createMainRun();
    QElapsedTimer t;
    t.start();
    while (!app->mainDialog()->isVisible() && t.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(app->mainDialog()->isVisible());
    app->mainDialog()->activatePage(7, -1, -1);
    auto* tools = dynamic_cast<gui::ToolsPage*>(app->mainDialog()->pageFor(7));
    ASSERT_NE(tools, nullptr);
    auto* fm = static_cast<gui::FileManagerPage*>(tools->tool(0));
    ASSERT_TRUE(fm->SaveFilesLogoffCheckBox->isEnabled());
    fm->AutoSaveTimeIntervalComboBox->setCurrentIndex(1);  // "5 min"
    fm->SaveFilesLogoffCheckBox->click();
    QCoreApplication::processEvents();
    app->destroyMainRun();
    app->setTestContext(nullptr, nullptr);
    m.bindCallbackHandler(nullptr);
  }
  EXPECT_NE(state(20115).find("bstr:\"5\""), std::string::npos) << state(20115);
  EXPECT_NE(state(20116).find(logoffBefore ? "bstr:\"0\"" : "bstr:\"1\""), std::string::npos)
      << state(20116);
  vyk::test::sh(env + bin + "/vyk-sc stop VYKMONBL > /dev/null");
}

}  // namespace
