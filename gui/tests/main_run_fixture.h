// The main run in process over the stand-in service with a call log: a
// machine folder with drive C:, the main window shown, and the log's new
// calls on demand.
#pragma once
#include <gtest/gtest.h>
#include <QDateTime>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gui/frame/control_state.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/settings.h"
#include "gui/shell/application.h"
#include "gui/shell/global_action.h"
#include "gui/shell/main_dialog.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/gui_test_support.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "tests/support/run.h"

namespace vyk::gui_test {

class MainRunTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("gui-main");
    for (const char* d : {"run", "xdg", "mnt/C/Users", "log"})
      std::filesystem::create_directories(root_ / d);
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
    // Fresh definitions: no update prompt takes the home button once the
    // messages are loaded.
    host_->setFeature(0xFFFF0009, std::to_string(QDateTime::currentMSecsSinceEpoch()));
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
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"MemoryMiB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mib),
                   sizeof mib);
    RegCloseKey(key);
  }
  // The methods called since the last look, with their arguments.
  std::vector<std::string> NewCalls() {
    std::string all = vyk::test::read_all(log_);
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i] != '\n')
        line += all[i];
      else
        lines.push_back(std::exchange(line, {}));
    }
    seen_ = all.size();
    // The background reads (state, lists, and the message store's reader,
    // which runs whenever the service announces messages) are left out.
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.find("\"GetMessageList\"") == std::string::npos &&
          l.find("\"GetMessagesDetails\"") == std::string::npos &&
          l.find("\"GetMessageDetails\"") == std::string::npos &&
          l.find("\"GetProductState\"") == std::string::npos &&
          l.find("\"GetFileList\"") == std::string::npos &&
          l.find("\"GetClientConfig\"") == std::string::npos &&
          l.find("\"GetClientID\"") == std::string::npos &&
          l.find("\"IsFMSaveOperationInProgress\"") == std::string::npos &&
          l.find("\"GetFMQueueStatus\"") == std::string::npos &&
          l.find("\"SetupUserPolicyParameters\",\"args\":[{\"vt\":3,\"value\":0}") ==
              std::string::npos)
        out.push_back(l);
    return out;
  }
  // The features written since the last look, as "ID=VALUE".
  std::vector<std::string> FeatureWrites() {
    static const std::regex change(
        R"re("method":"ChangeProductState","args":\[\{"vt":\d+,"value":\[(\d+)\]\},\{"vt":\d+,"value":\["([^"]*)"\])re");
    std::vector<std::string> out;
    for (const std::string& c : NewCalls()) {
      std::smatch m;
      if (std::regex_search(c, m, change)) out.push_back(m[1].str() + "=" + m[2].str());
    }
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
inline const char kMountCall[] =
    R"({"method":"MountRealPartition","args":[{"vt":17,"value":0},{"vt":11,"value":-1}]})";

}  // namespace vyk::gui_test
