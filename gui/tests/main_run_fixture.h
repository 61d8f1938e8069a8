// The main run in process against the stand-in service, for the tests
// of the main window's windows: a fresh machine folder with drive C:, the
// stand-in with its call log, the service connection, the settings and
// the main run's objects; and helpers that answer modal windows.
#pragma once
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/frame/application.h"
#include "gui/frame/control_state.h"
#include "gui/frame/global_action.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/main_dialog.h"
#include "gui/frame/settings.h"
#include "gui/tests/fake_host.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "tests/support/run.h"

namespace gui_test {

using vyk::gui_test::FakeHost;

inline bool SpinUntil(const std::function<bool()>& cond, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline void SpinFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Answers the next modal window: the callback sees it and decides.
inline void Answer(std::function<void(QWidget*)> act) {
  auto* t = new QTimer();
  t->setInterval(20);
  QObject::connect(t, &QTimer::timeout, [t, act] {
    QWidget* w = QApplication::activeModalWidget();
    // The progress window is modal too; only dialogs are answered.
    if (!w || !w->isVisible() || !qobject_cast<QDialog*>(w)) return;
    t->stop();
    t->deleteLater();
    act(w);
  });
  t->start();
}

inline void Click(QWidget* w, const QString& text) {
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
    if (b->text() == text) return b->click();
  ADD_FAILURE() << "no button " << text.toStdString();
}

class MainRunTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("gui-main");
    for (const char* d : {"run", "xdg", "mnt/C/Users", "log"}) std::filesystem::create_directories(root_ / d);
    std::filesystem::permissions(root_ / "xdg", std::filesystem::perms::owner_all);
    setenv("VYK_ROOT", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
    MemoryMiB(1);
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    ASSERT_EQ(vyk::win::set_drive(c), 0u);
    log_ = (root_ / "calls.jsonl").string();
    host_ = std::make_unique<FakeHost>(FakeHost::Options{"", "", log_});
    ASSERT_EQ(host_->start(), S_OK);
    host_->setFeature(20104, "C");
    host_->setFeature(20006, "1");
    mediator_ = std::make_unique<gui::HostApiMediator>(true);
    ASSERT_TRUE(mediator_->isConnected());
    handler_ = std::make_unique<gui::HostApiCBHandler>();
    mediator_->bindCallbackHandler(handler_.get());
    settings_ = std::make_unique<gui::Settings>(nullptr);
    app()->setTestContext(mediator_.get(), settings_.get());
    app()->createMainRun();
    ASSERT_TRUE(SpinUntil([&] { return app()->mainDialog()->isVisible(); }));
    NewCalls();
  }
  void TearDown() override {
    app()->destroyMainRun();
    app()->setTestContext(nullptr, nullptr);
    mediator_->bindCallbackHandler(nullptr);
    mediator_.reset();
    handler_.reset();
    settings_.reset();
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static gui::Application* app() { return gui::Application::instance(); }
  static void MemoryMiB(DWORD mib) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\VykMachine", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"MemoryMiB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mib), sizeof mib);
    RegCloseKey(key);
  }
  // The methods called since the last look, with their arguments.
  std::vector<std::string> NewCalls() {
    std::string all = vyk::test::read_all(log_);
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i] != '\n') line += all[i];
      else lines.push_back(std::exchange(line, {}));
    }
    seen_ = all.size();
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.find("\"GetProductState\"") == std::string::npos && l.find("\"GetFileList\"") == std::string::npos &&
          l.find("\"GetClientConfig\"") == std::string::npos && l.find("\"GetClientID\"") == std::string::npos &&
          l.find("\"IsFMSaveOperationInProgress\"") == std::string::npos &&
          l.find("\"GetFMQueueStatus\"") == std::string::npos && l.find("\"SetupUserPolicyParameters\",\"args\":[{\"vt\":3,\"value\":0}") == std::string::npos)
        out.push_back(l);
    return out;
  }
  void Refresh() {
    app()->controlState()->refreshAll();
    app()->mainDialog()->updateWindow();
  }
  gui::GlobalAction* global() { return app()->globalAction(); }

  std::filesystem::path root_;
  std::string log_;
  size_t seen_ = 0;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<gui::HostApiMediator> mediator_;
  std::unique_ptr<gui::HostApiCBHandler> handler_;
  std::unique_ptr<gui::Settings> settings_;
};

inline const char kLockCall[] =
    R"({"method":"SetProtectionStatus","args":[{"vt":3,"value":2},{"vt":3,"value":0},{"vt":8,"value":null},{"vt":3,"value":0}]})";
inline const char kMountCall[] = R"({"method":"MountRealPartition","args":[{"vt":17,"value":0},{"vt":11,"value":-1}]})";

}  // namespace gui_test
