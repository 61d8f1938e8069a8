// The tray pop-up in the main run over the stand-in service: what arrives
// is classified, queued and shown one at a time; the timers are stepped by
// hand where their order matters.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextDocument>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/tool_tips.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/preferences/message_info.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/tests/main_run_fixture.h"

namespace vyk::gui_test {
namespace {

constexpr int64_t kSecurity = 0x80000002LL;
constexpr int64_t kUntrusted = 0x80000007LL;
constexpr int64_t kProduct = 3;
constexpr int64_t kT = 1800000000000LL;

std::string Json(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Detection(const std::string& file, const std::string& type = "Trojan",
                      const std::string& scan = "r") {
  return "<AvDetect><File>" + file + "</File><Type>" + type +
         "</Type><Id>Win32.Bad</Id><Accuracy>Exactly identified</Accuracy><ScanDescriptors><Scan "
         "Type=\"" +
         scan + "\" Level=\"2\" Start=\"1\"/></ScanDescriptors></AvDetect>";
}

struct Probe : gui::IUserNotificationState {
  bool welcome = true;
  bool acceptsNotifications() override { return welcome; }
};

class PopupTest : public MainRunTest {
 protected:
  void SetUp() override {
    MainRunTest::SetUp();
    if (HasFatalFailure()) return;
    host_->setFeature(20201, "1");
    host_->setFeature(20100, "1");
    ASSERT_TRUE(SpinUntil([&] { return app()->mainDialogAction()->areMessagesLoaded(); }));
    app()->controlState()->refreshAll();
    popup_ = app()->trayPopup();
    ASSERT_NE(popup_, nullptr);
    popup_->initialize(app(), &probe_);
    popup_->setCursorSource([this] { return cursor_; });
  }
  void Add(int64_t id, int64_t category, const std::string& content, int64_t arrival) {
    ASSERT_EQ(host_->control("msg add {\"id\":" + std::to_string(id) + ",\"category\":" +
                             std::to_string(category) + ",\"arrival\":" + std::to_string(arrival) +
                             ",\"content\":\"" + Json(content) + "\"}"),
              std::to_string(id));
  }
  void AddNotice(int64_t id, int64_t arrival, const std::string& body = "news") {
    Add(id, kProduct, "<html><head><title>N</title></head><body>" + body + "</body></html>",
        arrival);
  }
  bool Stored(std::initializer_list<int64_t> ids) {
    return SpinUntil([&] {
      for (int64_t id : ids)
        if (!app()->messageModel()->message(id).valid) return false;
      return true;
    });
  }
  // Fades the shown pop-up out to its end by the animate timer's steps.
  void Finish() {
    popup_->handleClickCloseButton();
    popup_->animateTimer().stop();
    for (int i = 0; i < 30 && popup_->currentForm() != gui::MessageInfo::kNone; ++i)
      popup_->handleTimerAnimate();
    ASSERT_EQ(popup_->currentForm(), gui::MessageInfo::kNone);
    EXPECT_FALSE(popup_->isVisible());
  }
  void Next() { popup_->handleTimerShowNextMessage(); }
  gui::MsgDisplayedInfo Marker() { return settings_->securityMsgDisplayedInfo(); }

  gui::MessageInfo* popup_ = nullptr;
  Probe probe_;
  QPoint cursor_{0, 0};
};

TEST_F(PopupTest, ARepairableRealTimeDetectionPopsUpAboveTheTrayAndItsCloseIsRemembered) {
  Add(201, kSecurity, Detection("\\Device\\HarddiskVolume1\\bad.exe"), kT);
  ASSERT_TRUE(SpinUntil([&] { return popup_->currentForm() == gui::MessageInfo::kMalware; }));
  EXPECT_TRUE(popup_->isVisible());
  EXPECT_EQ(popup_->currentMessageId(), 201);
  EXPECT_EQ(popup_->size(), QSize(370, 170));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(popup_->pos(), QPoint(area.right() + 1 - 370 - 40, area.bottom() + 1 - 170 - 60));
  EXPECT_EQ(popup_->TitleLabel->text(), "Warning! Malware Detected!");
  EXPECT_TRUE(popup_->InfoLabel->text().startsWith(
      "Type: Trojan (Win32.Bad, Exactly identified)<br/>File: "))
      << popup_->InfoLabel->text().toStdString();
  EXPECT_TRUE(popup_->RepairPushButton->isVisible());
  EXPECT_TRUE(popup_->RepairPushButton->isEnabled());
  EXPECT_FALSE(popup_->CloseNotrustedPushButton->isVisible());
  // No auto-hide: it waits for the user.
  EXPECT_NE(popup_->styleSheet().indexOf("popup_red.png"), -1);
  Finish();
  EXPECT_EQ(Marker().dateTime, kT + 1);
  EXPECT_EQ(Marker().msgId, 201);
  EXPECT_TRUE(popup_->malwareQueue().empty());
}

// The six-hour rule, the merge of update results and the one-per-kind rule.
TEST_F(PopupTest, UpdateResultsKeepTheSixHourRuleAndMergeWhileTheyWait) {
  constexpr int64_t kHour = 3600000;
  struct Step {
    gui::PopupRecord notice;
    bool shows;
  } steps[] = {
      {{1, kT, false}, true},
      {{1, kT + kHour, false}, false},         // within six hours
      {{1, kT + 2 * kHour, true}, true},       // forced: always, and the hours start again
      {{1, kT + 7 * kHour, false}, false},     // 5 h after the forced one
      {{1, kT + 8 * kHour + 1, false}, true},  // 6 h and 1 ms after it
      {{4, kT, false}, true},                  // the prompt knows no rule
  };
  for (const Step& s : steps) {
    popup_->addPopup(s.notice);
    EXPECT_EQ(popup_->currentForm() == gui::MessageInfo::kGeneral, s.shows) << s.notice.time - kT;
    if (popup_->currentForm() == gui::MessageInfo::kGeneral) Finish();
    EXPECT_TRUE(popup_->generalQueue().empty());
  }

  // Behind a shown prompt: an error turns a waiting kind 0 into an error
  // with the old time; a second kind 1 is not queued again.
  popup_->addPopup({4, kT, false});
  ASSERT_EQ(popup_->currentForm(), gui::MessageInfo::kGeneral);
  popup_->addPopup({0, kT + 20 * kHour, false});
  popup_->addPopup({3, kT + 21 * kHour, false});
  popup_->addPopup({1, kT + 22 * kHour, true});
  popup_->addPopup({1, kT + 23 * kHour, true});
  ASSERT_EQ(popup_->generalQueue().size(), 3u);
  EXPECT_EQ(popup_->generalQueue()[1].kind, 3);
  EXPECT_EQ(popup_->generalQueue()[1].time, kT + 20 * kHour);
  EXPECT_EQ(popup_->generalQueue()[2].kind, 1);
  EXPECT_EQ(popup_->generalQueue()[2].time, kT + 22 * kHour);
  Finish();
  // The next waiting notice follows half a second later.
  EXPECT_EQ(popup_->showNextTimer().interval(), 500);
  Next();
  EXPECT_EQ(popup_->currentForm(), gui::MessageInfo::kGeneral);
  EXPECT_NE(popup_->PictureWidget->styleSheet().indexOf("unexpected_error.png"), -1);
  EXPECT_TRUE(popup_->InfoLabel->text().contains("Unexpected error during download"));
}

TEST_F(PopupTest, ADetectionPushesANewMessageOffAndTheMessageComesBackAfterIt) {
  AddNotice(101, kT);
  ASSERT_TRUE(SpinUntil([&] { return popup_->currentForm() == gui::MessageInfo::kNewMessage; }));
  EXPECT_EQ(popup_->TitleLabel->text(), "New messages in Ozv");
  EXPECT_NE(popup_->styleSheet().indexOf("popup_blue.png"), -1);
  EXPECT_FALSE(popup_->PictureWidget->isVisible());
  Add(201, kSecurity, Detection("\\Device\\HarddiskVolume1\\a.exe"), kT + 10);
  ASSERT_TRUE(SpinUntil([&] { return popup_->currentForm() == gui::MessageInfo::kMalware; }));
  EXPECT_EQ(popup_->currentMessageId(), 201);
  // Pushed off, neither remembered nor dropped.
  EXPECT_EQ(settings_->baseMsgDisplayedInfo().msgId, -1);
  EXPECT_EQ(popup_->newMessageQueue(), std::vector<int64_t>{101});
  Finish();
  Next();
  EXPECT_EQ(popup_->currentForm(), gui::MessageInfo::kNewMessage);
  EXPECT_EQ(popup_->currentMessageId(), 101);
  Finish();
  EXPECT_EQ(settings_->baseMsgDisplayedInfo().msgId, 101);
  EXPECT_EQ(settings_->baseMsgDisplayedInfo().dateTime, kT);
}

TEST_F(PopupTest, TheTitleCountsTheQueuedDetectionsAndRepairTakesThemAll) {
  std::vector<int64_t> repaired;
  app()->mainDialogAction()->setRepairStarter(
      [&](const gui::t_vec_messids& ids) { repaired = ids; });
  for (int64_t id : {201, 202, 203})
    Add(id, kSecurity, Detection("\\Device\\HarddiskVolume1\\m" + std::to_string(id) + ".exe"),
        kT + id);
  ASSERT_TRUE(SpinUntil([&] {
    return popup_->TitleLabel->text() == "Warning! Malwares Detected (3)!";
  })) << popup_->TitleLabel->text().toStdString();
  const int64_t shown = popup_->currentMessageId();
  Add(204, kSecurity, Detection("\\Device\\HarddiskVolume1\\m204.exe", "Worm", "m"), kT + 204);
  ASSERT_TRUE(
      SpinUntil([&] { return popup_->TitleLabel->text() == "Warning! Malwares Detected (4)!"; }));
  EXPECT_EQ(popup_->currentMessageId(), shown);
  // Quarantined already, or fixed, or found by a full scan: no pop-up.
  Add(205, kSecurity,
      "<AvDetect><File>\\Device\\HarddiskVolume1\\q.exe</File><Type>T</Type><Id>I</Id><Fixed>1</"
      "Fixed>"
      "<ScanDescriptors><Scan Type=\"r\" Level=\"2\" Start=\"1\"/></ScanDescriptors></AvDetect>",
      kT + 205);
  Add(206, kSecurity, Detection("\\Device\\HarddiskVolume1\\d.exe", "T", "d"), kT + 206);
  ASSERT_TRUE(Stored({205, 206}));
  SpinFor(200);
  EXPECT_EQ(popup_->malwareQueue().size(), 4u);
  popup_->RepairPushButton->click();
  std::sort(repaired.begin(), repaired.end());
  EXPECT_EQ(repaired, (std::vector<int64_t>{201, 202, 203, 204}));
  Finish();
  EXPECT_EQ(Marker().msgId, 204);
  EXPECT_EQ(Marker().dateTime, kT + 204 + 1);
}

TEST_F(PopupTest, ARepairRunInProgressTakesNewDetectionsWithoutAPopUp) {
  std::vector<int64_t> repaired;
  app()->mainDialogAction()->setRepairStarter(
      [&](const gui::t_vec_messids& ids) { repaired = ids; });
  ASSERT_NE(app()->repairController(), nullptr);
  app()->repairController()->setRunningForTests(true);
  Add(201, kSecurity, Detection("\\Device\\HarddiskVolume1\\a.exe"), kT);
  ASSERT_TRUE(SpinUntil([&] { return !repaired.empty(); }));
  EXPECT_EQ(repaired, std::vector<int64_t>{201});
  EXPECT_EQ(popup_->currentForm(), gui::MessageInfo::kNone);
  EXPECT_TRUE(popup_->malwareQueue().empty());
  app()->repairController()->setRunningForTests(false);
}

TEST_F(PopupTest, BlankMessagesNeverPopAndOlderOnesStayAnnouncedAfterARestart) {
  AddNotice(101, kT, " ");
  Add(102, kProduct, "   ", kT + 1);
  ASSERT_TRUE(Stored({101, 102}));
  SpinFor(200);
  // A title alone is not text either: the first has none besides its blank.
  EXPECT_NE(popup_->currentMessageId(), 102);
  if (popup_->currentForm() == gui::MessageInfo::kNewMessage) Finish();
  AddNotice(103, kT + 2, "third");
  ASSERT_TRUE(SpinUntil([&] { return popup_->currentMessageId() == 103; }));
  Finish();
  EXPECT_EQ(settings_->baseMsgDisplayedInfo().msgId, 103);

  // A new pop-up over the same settings, as after a restart: neither that
  // message nor an older one comes again; a newer one does.
  gui::MessageInfo again;
  again.initialize(app(), &probe_);
  again.showNewMessages({103, 101});
  EXPECT_EQ(again.currentForm(), gui::MessageInfo::kNone);
  AddNotice(104, kT + 3, "fourth");
  ASSERT_TRUE(Stored({104}));
  again.showNewMessages({104, 103});
  EXPECT_EQ(again.currentMessageId(), 104);
}

TEST_F(PopupTest, TheRepairButtonSaysWhyItCannotBeUsed) {
  struct Case {
    bool locked;
    const char* file;
    bool enabled;
    const char* tip;
  } cases[] = {
      {true, "\\Device\\HarddiskVolume1\\a.exe", false,
       "Unlock the interface to enable the feature"},
      {false, "\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F\\b.exe", false, "Not available"},
      {false, "\\Device\\HarddiskVolume1\\c.exe", true, ""},
  };
  int64_t id = 300;
  for (const Case& c : cases) {
    app()->controlState()->setUnlocked(!c.locked);
    ++id;
    Add(id, kSecurity, Detection(c.file), kT + id);
    ASSERT_TRUE(SpinUntil([&] { return popup_->currentMessageId() == id; })) << id;
    EXPECT_EQ(popup_->RepairPushButton->isEnabled(), c.enabled) << id;
    QLabel* tip = app()->toolTipFacade()->label(popup_->RepairPushButton);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->text().contains(c.tip), true) << tip->text().toStdString();
    if (!*c.tip) {
      EXPECT_TRUE(tip->text().isEmpty());
    }
    Finish();
    Next();
  }
  app()->controlState()->setUnlocked(true);
}

TEST_F(PopupTest, HalfOpacityFadesInByTensAndTheMouseMakesItWhole) {
  settings_->setTransparencyToolbar(50);
  popup_->initialize(app(), &probe_);
  EXPECT_EQ(popup_->opacityStep(), 10);
  popup_->addPopup({4, kT, false});
  ASSERT_EQ(popup_->currentForm(), gui::MessageInfo::kGeneral);
  EXPECT_EQ(popup_->animateTimer().interval(), 100);
  popup_->animateTimer().stop();
  std::vector<int> seen;
  for (int i = 0; i < 5 && popup_->isAnimating(); ++i) {
    popup_->handleTimerAnimate();
    seen.push_back(popup_->opacity());
  }
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50}));
  EXPECT_NEAR(popup_->windowOpacity(), 0.5, 0.01);
  EXPECT_GE(popup_->hideTimer().interval(), 5000);
  QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), QPointF(10, 10), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(popup_, &move);
  EXPECT_NEAR(popup_->windowOpacity(), 1.0, 0.01);
  cursor_ = popup_->geometry().center();
  popup_->handleTimerDetectMouseMove();
  EXPECT_NEAR(popup_->windowOpacity(), 1.0, 0.01);
  EXPECT_TRUE(popup_->mouseTimer().isActive());
  cursor_ = popup_->geometry().topLeft() - QPoint(5, 5);
  popup_->handleTimerDetectMouseMove();
  EXPECT_NEAR(popup_->windowOpacity(), 0.5, 0.01);
  // The hide timer fades it out from 50 to nothing.
  popup_->handleTimerHide();
  popup_->animateTimer().stop();
  seen.clear();
  while (popup_->currentForm() != gui::MessageInfo::kNone && seen.size() < 10) {
    popup_->handleTimerAnimate();
    seen.push_back(popup_->opacity());
  }
  EXPECT_EQ(seen, (std::vector<int>{40, 30, 20, 10, 0}));
}

TEST_F(PopupTest, ModalWindowsAndUnwelcomeTimesPostponeAndHiddenHintsDropButMoveTheMarkers) {
  probe_.welcome = false;
  popup_->addPopup({4, kT, false});
  EXPECT_EQ(popup_->currentForm(), gui::MessageInfo::kNone);
  EXPECT_TRUE(popup_->checkShowTimer().isActive());
  EXPECT_EQ(popup_->checkShowTimer().interval(), 30000);
  probe_.welcome = true;
  popup_->handleTimerCheckShow();
  EXPECT_EQ(popup_->currentForm(), gui::MessageInfo::kGeneral);
  Finish();

  settings_->setDontShowMessagePopup(true);
  Add(201, kSecurity, Detection("\\Device\\HarddiskVolume1\\a.exe"), kT + 5);
  AddNotice(101, kT + 6);
  ASSERT_TRUE(Stored({201, 101}));
  SpinFor(200);
  EXPECT_EQ(popup_->currentForm(), gui::MessageInfo::kNone);
  EXPECT_EQ(Marker().msgId, 201);
  EXPECT_EQ(Marker().dateTime, kT + 6);
  EXPECT_EQ(settings_->baseMsgDisplayedInfo().msgId, 101);
  settings_->setDontShowMessagePopup(false);
  popup_->showNewMessages({101, 201});
  EXPECT_EQ(popup_->currentForm(), gui::MessageInfo::kNone);
}

// A file that names itself with markup shows it as text; a type far too
// long for the window is cut, and the window keeps its size.
TEST_F(PopupTest, WhatTheMessageSaysIsShownAsTextAndCutToTheWindow) {
  Add(201, kSecurity,
      Detection("\\Device\\HarddiskVolume1\\x&lt;a href=\"y\"&gt;z.exe", std::string(50000, 'T')),
      kT);
  ASSERT_TRUE(SpinUntil([&] { return popup_->currentMessageId() == 201; }));
  EXPECT_EQ(popup_->size(), QSize(370, 170));
  const QString html = popup_->InfoLabel->text();
  EXPECT_LT(html.size(), 1000);
  EXPECT_TRUE(html.contains("x&lt;a href=&quot;y&quot;&gt;z.exe")) << html.toStdString();
  QTextDocument doc;
  doc.setHtml(html);
  EXPECT_TRUE(doc.toPlainText().contains("x<a href=\"y\">z.exe"));
}

TEST(ElideHtml, CutsAtBlanksAndTagsUntilTheTextFits) {
  const QString suffix = "<br/>...";
  const QString shortText = "one two";
  EXPECT_EQ(gui::elideHtmlToHeight(shortText, 300, 100, suffix), shortText);
  QString longText;
  for (int i = 0; i < 200; ++i) longText += "word ";
  const QString cut = gui::elideHtmlToHeight(longText, 200, 60, suffix);
  EXPECT_TRUE(cut.endsWith(suffix));
  QTextDocument doc;
  doc.setTextWidth(200);
  doc.setHtml(cut);
  EXPECT_LE(doc.size().height(), 60.5);
  // Nothing to cut at: the text stands.
  EXPECT_EQ(gui::elideHtmlToHeight(QString(3000, 'x'), 50, 10, suffix), QString(3000, 'x'));
}

}  // namespace
}  // namespace vyk::gui_test
