// Every page of the main window and the dialogs a user opens from it, in
// each state the state cache can give, on a real X server: no text cut by
// its widget, no widget over its sibling, no needless scroll bar. Each state
// leaves its screenshots (VYK_GUI_SHOTS, else the build's gui-shots) for
// the contrast check and for people to look at.
#include <chrono>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTranslator>

#include "gui/frame/control_state.h"
#include "gui/frame/pages.h"
#include "gui/pages/preferences/preference_dialog.h"
#include "gui/pages/protection/create_partition.h"
#include "gui/pages/protection/file_list.h"
#include "gui/pages/protection/machine_picker.h"
#include "gui/pages/protection/partitions_dialog.h"
#include "gui/pages/protection/restore_dialog.h"
#include "gui/pages/protection/tools_page.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/tests/layout_check.h"
#include "gui/tests/main_run_fixture.h"
#include "tests/support/com.h"

namespace vyk::gui_test {
namespace {

QString ShotDir() {
  const char* d = getenv("VYK_GUI_SHOTS");
  return d && *d ? QString::fromLocal8Bit(d) : QStringLiteral(VYK_BINARY_DIR_PATH "/gui-shots");
}

// Long translations: every word a third longer (it repeats its first
// letters), markup, entities and placeholders as they are.
QString Lengthen(const QString& text) {
  QString out;
  out.reserve(text.size() * 2);
  for (int i = 0; i < text.size();) {
    const QChar c = text[i];
    if (c == '<') {
      const int end = text.indexOf('>', i);
      if (end > i) {
        out += text.mid(i, end - i + 1);
        i = end + 1;
        continue;
      }
    }
    if (c == '&' || c == '%') {
      int j = i + 1;
      while (j < text.size() && (text[j].isLetterOrNumber() || text[j] == '#')) ++j;
      const bool entity = c == '&' && j < text.size() && text[j] == ';' && j > i + 1;
      const bool placeholder = c == '%' && j > i + 1 && text[i + 1].isDigit();
      if (entity || placeholder) {
        out += text.mid(i, j - i + (entity ? 1 : 0));
        i = j + (entity ? 1 : 0);
        continue;
      }
    }
    if (!c.isLetter()) {
      out += c;
      ++i;
      continue;
    }
    int j = i;
    while (j < text.size() && text[j].isLetter()) ++j;
    const QString word = text.mid(i, j - i);
    out += word + word.left((word.size() + 2) / 3).toLower();
    i = j;
  }
  return out;
}

class LongTranslator : public QTranslator {
 public:
  bool isEmpty() const override { return false; }
  QString translate(const char*, const char* source, const char*, int) const override {
    return source && *source ? Lengthen(QString::fromUtf8(source)) : QString();
  }
};

class LayoutTest : public MainRunTest {
 protected:
  static void SetUpTestSuite() { UseProgramLooks(); }
  void SetUp() override {
    MainRunTest::SetUp();
    host_->setFeature(6, "3.2-b3");
    host_->setFeature(20001, "1");
    state()->setUnlocked(true);
  }
  ControlState* state() { return app()->controlState(); }
  // Longer texts may scroll a page; the English ones never do.
  bool scrolls_ = false;
  void Apply(const std::vector<std::pair<uint32_t, std::string>>& features) {
    for (const auto& [id, v] : features) host_->setFeature(id, v);
    Refresh();
  }
  // Every page in turn (or those given): faults named by page,
  // screenshots by state.
  void CheckPages(const QString& stateName,
                  const std::vector<int>& types = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) {
    auto* dlg = app()->mainDialog();
    for (int type : types) {
      SCOPED_TRACE(type);
      dlg->showPage(type);
      const QString name = QStringLiteral("%1 page %2").arg(stateName).arg(type);
      CheckShownPage(name, QStringLiteral("%1-page%2").arg(stateName).arg(type));
      // The tools page shows one tool at a time: each in turn.
      if (auto* tools = dynamic_cast<gui::ToolsPage*>(dlg->currentPage())) {
        for (int tool : {1, 2}) {
          tools->activateTool(tool);
          CheckShownPage(name + QStringLiteral(" tool %1").arg(tool),
                         QStringLiteral("%1-page%2-tool%3").arg(stateName).arg(type).arg(tool));
        }
        tools->activateTool(0);
      }
    }
  }
  void CheckShownPage(const QString& name, const QString& shot) {
    auto* dlg = app()->mainDialog();
    for (const QString& f : SettledFaults(dlg))
      ADD_FAILURE() << name.toStdString() << ": " << f.toStdString();
    // The English pages look as they were drawn: whole, without a scroll bar.
    if (!scrolls_) {
      QScrollArea* area = nullptr;
      for (QWidget* w = dlg->currentPage()->widget(); w && !area; w = w->parentWidget())
        area = qobject_cast<QScrollArea*>(w);
      ASSERT_NE(area, nullptr);
      EXPECT_FALSE(area->verticalScrollBar()->isVisible()) << name.toStdString() << " scrolls";
    }
    SaveShot(dlg, ShotDir(), shot);
  }
  void CheckDialog(QDialog* d, const QString& stateName, const QString& name) {
    d->show();
    for (const QString& f : SettledFaults(d))
      ADD_FAILURE() << stateName.toStdString() << " " << name.toStdString() << ": "
                    << f.toStdString();
    SaveShot(d, ShotDir(), stateName + '-' + name);
    d->hide();
  }
  void CheckDialogs(const QString& stateName) {
    host_->setAnswer("AdditionalPartitionEnum",
                     {vyk::test::bstr_array({u"E:", u"F:"}), vyk::test::i4_array({0, 3})});
    {
      gui::VirtualPartitionSettingsDialog d(app(), app()->mainDialog());
      CheckDialog(&d, stateName, "partitions");
    }
    {
      gui::CreateVirtualPartition d(app(), app()->mainDialog());
      CheckDialog(&d, stateName, "create-disk");
    }
    {
      gui::FileList d(app(), app()->mainDialog());
      d.setListType(4);
      CheckDialog(&d, stateName, "file-list");
    }
    {
      gui::PreferenceDialog d(app(), app()->mainDialog());
      CheckDialog(&d, stateName, "preferences");
    }
    {
      gui::MachinePicker d(app()->mainDialog(), "Save files list",
                           gui::MachinePicker::Mode::SaveFile, "C:\\",
                           {"List Files (*.lst)", "Ozv 2.x File Lists (*.txt)"});
      CheckDialog(&d, stateName, "save-list");
    }
    gui::RestoreDlg* r = app()->restoreDialog();
    if (r) {
      r->show();
      for (const QString& f : SettledFaults(r))
        ADD_FAILURE() << stateName.toStdString() << " restore: " << f.toStdString();
      SaveShot(r, ShotDir(), stateName + "-restore");
      r->hide();
    }
  }
  // The faults that stay: after a state change a loaded machine may still be
  // laying the window out, so a fault must outlast a limit for a hang.
  static QStringList SettledFaults(QWidget* w) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      SpinFor(250);
      QStringList faults = LayoutFaults(w);
      if (faults.isEmpty() || std::chrono::steady_clock::now() > until) return faults;
    }
  }
};

TEST_F(LayoutTest, SessionOffAndOn) {
  Apply({{20006, "1"}, {20102, "0"}, {20100, "0"}});
  CheckPages("session-off");
  CheckDialogs("session-off");
  Apply({{20102, "1"}, {20106, "0"}});
  CheckPages("session-on");
}

TEST_F(LayoutTest, LockedInterface) {
  state()->setUnlocked(false);
  Refresh();
  CheckPages("locked");
}

TEST_F(LayoutTest, EnginesAbsentAndPresent) {
  Apply({{20006, "0"}, {20201, "1"}, {7, ""}, {0xFFFF0009, "0"}});
  CheckPages("no-engine");
  Apply({{7, "42"}, {0xFFFF0009, std::to_string(QDateTime::currentMSecsSinceEpoch())}});
  CheckPages("engine");
}

// The same pages and dialogs in a translation a third longer than the
// English: text wraps, its window grows or its page scrolls, none is cut.
class LongTranslationLayoutTest : public LayoutTest {
 protected:
  void SetUp() override {
    QCoreApplication::installTranslator(&translator_);
    LayoutTest::SetUp();
    scrolls_ = true;
  }
  void TearDown() override {
    LayoutTest::TearDown();
    QCoreApplication::removeTranslator(&translator_);
  }
  LongTranslator translator_;
};

TEST_F(LongTranslationLayoutTest, Dialogs) {
  EXPECT_EQ(
      QCoreApplication::translate("gui::FileList", "<b>%1</b> &amp; &Not defined").toStdString(),
      "<b>%1</b> &amp; &Notn defineddef");
  Apply({{20006, "1"}, {20102, "0"}, {20100, "0"}});
  CheckDialogs("long-session-off");
}

TEST_F(LongTranslationLayoutTest, PagesSessionOffOnAndLocked) {
  Apply({{20006, "1"}, {20102, "0"}, {20100, "0"}});
  CheckPages("long-session-off");
  Apply({{20102, "1"}, {20106, "0"}});
  CheckPages("long-session-on");
  state()->setUnlocked(false);
  Refresh();
  CheckPages("long-locked");
}

}  // namespace
}  // namespace vyk::gui_test
