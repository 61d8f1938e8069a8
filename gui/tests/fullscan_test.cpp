// The full scan window, its logic and its skipped-files table, in process
// on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "gui/pages/antimalware/fullscan_errors_model.h"

namespace {

using gui::FailedFileEntry;
using gui::FullscanErrorsTableModel;

QString Cell(FullscanErrorsTableModel& m, int row, int column, int role = Qt::DisplayRole) {
  return m.data(m.index(row, column), role).toString();
}

TEST(FullscanErrorsTable, EmptyTableKeepsItsHeaderAndRowsShowPictureAndReason) {
  FullscanErrorsTableModel m(nullptr);
  EXPECT_EQ(m.rowCount(), 0);
  EXPECT_EQ(m.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Name");
  EXPECT_EQ(m.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Error");
  EXPECT_FALSE(m.checkable());

  // 5 has a system text, 0x7FFFABCD none; the path is shown as named.
  m.setRows({{u"C:\\a\\<b>x</b>", 5}, {u"C:\\b", 0x7FFFABCD}});
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(Cell(m, 0, 1),
            "<img src=\":/main/images/fsblocked.png\"/> C:\\a\\&lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(Cell(m, 0, 1, Qt::ToolTipRole), Cell(m, 0, 1));
  EXPECT_FALSE(Cell(m, 0, 2).isEmpty());
  EXPECT_TRUE(Cell(m, 1, 2).isEmpty());
  EXPECT_TRUE(Cell(m, 0, 0).isEmpty());
  EXPECT_FALSE(m.data(m.index(0, 1), Qt::DecorationRole).isValid());

  // A second fill replaces the rows as a whole.
  m.setRows({{u"C:\\c", 2}});
  EXPECT_EQ(m.rowCount(), 1);
  EXPECT_TRUE(Cell(m, 0, 1).endsWith("C:\\c"));
}

}  // namespace
