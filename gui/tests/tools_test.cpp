// The tools page of the main run over the stand-in service: the tab strip,
// the file manager's saving panel, its settings, the end of the session
// and the copy of chosen files to the real system.
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "gui/frame/main_dialog_action.h"
#include "gui/protection/file_manager_page.h"
#include "gui/protection/progress_commit_widget.h"
#include "gui/protection/real_disk_page.h"
#include "gui/protection/tools_page.h"
#include "gui/tests/main_run_fixture.h"

namespace vyk::gui_test {
namespace {

class ToolsTest : public MainRunTest {
 protected:
  gui::ToolsPage* Tools() {
    app()->mainDialog()->activatePage(7, -1, -1);
    return dynamic_cast<gui::ToolsPage*>(app()->mainDialog()->pageFor(7));
  }
  gui::FileManagerPage* FileManager() { return static_cast<gui::FileManagerPage*>(Tools()->tool(0)); }
  static QString Style(QPushButton* b) { return b->styleSheet(); }
};

const char kActive[] = "QPushButton{background-image: url(:/main/images/tools_tab_active.png);}";
const char kInactive[] = "QPushButton{background-image: url(:/main/images/tools_tab_inactive.png);}";

TEST_F(ToolsTest, TheTabStripShowsOneToolAndShowItemPicksToolAndSubItem) {
  gui::ToolsPage* page = Tools();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->objectName(), "ToolsPage");
  auto shown = [&] {
    std::vector<int> v;
    for (int i = 0; i < 3; ++i)
      if (page->tool(i)->isVisible()) v.push_back(i);
    return v;
  };
  EXPECT_EQ(shown(), std::vector<int>{0});
  EXPECT_EQ(Style(page->FileManagerButton), kActive);
  EXPECT_EQ(Style(page->VirtualDiskButton), kInactive);
  EXPECT_EQ(Style(page->AccessRealDiskButton), kInactive);

  page->AccessRealDiskButton->click();
  EXPECT_EQ(shown(), std::vector<int>{2});
  page->AccessRealDiskButton->click();  // the shown tool's tab changes nothing
  EXPECT_EQ(shown(), std::vector<int>{2});
  EXPECT_EQ(Style(page->AccessRealDiskButton), kActive);
  EXPECT_EQ(Style(page->FileManagerButton), kInactive);

  // A low byte above 2 keeps the tool; 0x100 is the file manager with its
  // save button flashing.
  page->showItem(0x105, 0);
  EXPECT_EQ(shown(), std::vector<int>{2});
  const QString normal = Style(FileManager()->SaveListPushButton);
  page->showItem(0x100, 0);
  EXPECT_EQ(shown(), std::vector<int>{0});
  ASSERT_TRUE(SpinUntil([&] { return Style(FileManager()->SaveListPushButton) != normal; }, 1000));
  ASSERT_TRUE(SpinUntil([&] { return Style(FileManager()->SaveListPushButton) == normal; }, 1000));

  // With Virtual Mode off the real disk buttons say so; the labels stay.
  auto* real = static_cast<gui::RealDiskPage*>(page->tool(2));
  EXPECT_FALSE(real->BrowseFilesButton->isEnabled());
  EXPECT_FALSE(real->BrowseRegistryButton->isEnabled());
  EXPECT_TRUE(real->DescBrowseFilesLabel->isEnabled());
  host_->setFeature(20102, "1");
  Refresh();
  EXPECT_TRUE(real->BrowseFilesButton->isEnabled());
}

}  // namespace
}  // namespace vyk::gui_test
