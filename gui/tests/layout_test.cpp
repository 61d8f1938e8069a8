// Every page of the main window and the dialogs a user opens from it, in
// each state the state cache can give, on a real X server: no text cut by
// its widget, no widget over its sibling, no needless scroll bar. Each state
// leaves its screenshots (VYK_GUI_SHOTS, else the build's gui-shots) for
// the contrast check and for people to look at.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include "gui/frame/control_state.h"
#include "gui/pages/preferences/preference_dialog.h"
#include "gui/pages/protection/create_partition.h"
#include "gui/pages/protection/file_list.h"
#include "gui/pages/protection/partitions_dialog.h"
#include "gui/pages/protection/restore_dialog.h"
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

class LayoutTest : public MainRunTest {
 protected:
  // The program's own looks (its style, palette and style sheet), as the
  // user sees them.
  static void SetUpTestSuite() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = QApplication::style()->standardPalette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
      palette.setBrush(group, QPalette::Window, QBrush(Qt::white));
    QApplication::setPalette(palette);
    QFile qss(QStringLiteral(":/qss/mainstyle.qss"));
    if (qss.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromLatin1(qss.readAll()));
  }
  void SetUp() override {
    MainRunTest::SetUp();
    host_->setFeature(6, "3.2-b3");
    host_->setFeature(20001, "1");
    state()->setUnlocked(true);
  }
  ControlState* state() { return app()->controlState(); }
  void Apply(const std::vector<std::pair<uint32_t, std::string>>& features) {
    for (const auto& [id, v] : features) host_->setFeature(id, v);
    Refresh();
  }
  // Every page in turn: faults named by page, screenshots by state.
  void CheckPages(const QString& stateName) {
    auto* dlg = app()->mainDialog();
    for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) {
      SCOPED_TRACE(type);
      dlg->showPage(type);
      Settle();
      for (const QString& f : LayoutFaults(dlg))
        ADD_FAILURE() << stateName.toStdString() << " page " << type << ": " << f.toStdString();
      SaveShot(dlg, ShotDir(), QStringLiteral("%1-page%2").arg(stateName).arg(type));
    }
  }
  void CheckDialog(QDialog* d, const QString& stateName, const QString& name) {
    d->show();
    Settle();
    for (const QString& f : LayoutFaults(d))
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
    gui::RestoreDlg* r = app()->restoreDialog();
    if (r) {
      r->show();
      Settle();
      for (const QString& f : LayoutFaults(r))
        ADD_FAILURE() << stateName.toStdString() << " restore: " << f.toStdString();
      SaveShot(r, ShotDir(), stateName + "-restore");
      r->hide();
    }
  }
  static void Settle() { SpinFor(250); }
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

}  // namespace
}  // namespace vyk::gui_test
