// The list models, the select-all header, the hover-aware view and the
// delegates, driven by synthetic mouse and key events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include "gui/frame/error_files.h"
#include "gui/frame/helpers.h"
#include "gui/frame/item_delegates.h"
#include "gui/frame/table_models.h"
#include "gui/frame/table_view.h"

namespace {

using gui::CommonTableModel;

// Rows with a text, an initial check state and a key (invalid for odd
// keys below 0).
class RowsModel : public CommonTableModel {
 public:
  struct Row {
    QString text;
    bool initiallyChecked;
    int key;  // < 0: no key
  };
  explicit RowsModel(QObject* parent = nullptr) : CommonTableModel(parent) {}
  void setRows(std::vector<Row> rows, bool allUnchecked = false) {
    int old = static_cast<int>(rows_.size());
    rows_ = std::move(rows);
    resetRows(old, static_cast<int>(rows_.size()), allUnchecked);
  }
  int columnCount() const override { return 2; }
  int rowCount() const override { return static_cast<int>(rows_.size()); }
  QVariant cellData(int row, int column, int role) const override {
    ++cellAsks;
    if (column == 0)
      return role == Qt::DisplayRole ? QVariant(rows_[row].initiallyChecked) : QVariant();
    return role == Qt::DisplayRole ? QVariant(rows_[row].text) : QVariant();
  }
  QVariant itemKey(int row) const override {
    return rows_[row].key < 0 ? QVariant() : QVariant(rows_[row].key);
  }
  QVariant headerText(int section, bool toolTip) const override {
    headerAsks.push_back(section);
    return toolTip ? QString("tip %1").arg(section) : QString("head %1").arg(section);
  }
  mutable int cellAsks = 0;
  mutable std::vector<int> headerAsks;

 private:
  std::vector<Row> rows_;
};

using Args = QList<QVariant>;

void Check(CommonTableModel& m, int row, int state) {
  ASSERT_TRUE(m.setData(m.index(row, 0), state, Qt::CheckStateRole));
}

TEST(TableModel, ResetRowsCheckStatesAndSignals) {
  RowsModel m;
  QSignalSpy fill(&m, &CommonTableModel::fillItemsChanged);
  QSignalSpy header(&m, &CommonTableModel::switchHeaderCheckBox);
  QSignalSpy selection(&m, &CommonTableModel::selectionChanged);

  m.setRows({});
  ASSERT_EQ(fill.size(), 1);
  EXPECT_EQ(fill.takeFirst(), Args{true});
  EXPECT_EQ(header.takeFirst(), (Args{false, false}));

  // Initial states come from column 0's display value; the header still
  // shows an unchecked box.
  m.setRows({{"a", true, 1}, {"b", false, -1}, {"c", true, -1}, {"d", false, 4}});
  EXPECT_EQ(fill.takeFirst(), Args{false});
  EXPECT_EQ(header.takeFirst(), (Args{false, false}));
  EXPECT_EQ(m.data(m.index(0, 0), Qt::CheckStateRole), QVariant(int(Qt::Checked)));
  EXPECT_EQ(m.data(m.index(1, 0), Qt::CheckStateRole), QVariant(int(Qt::Unchecked)));
  // Column 0 never shows text; other roles of a text column are invalid.
  EXPECT_FALSE(m.data(m.index(0, 0), Qt::DisplayRole).isValid());
  EXPECT_EQ(m.data(m.index(0, 1), Qt::DisplayRole), QVariant("a"));
  EXPECT_FALSE(m.data(m.index(0, 1), Qt::CheckStateRole).isValid());
  EXPECT_FALSE(m.data(QModelIndex(), Qt::DisplayRole).isValid());

  // Checked rows without a key are skipped.
  EXPECT_EQ(m.checkedItems(Qt::Checked), std::vector<QVariant>{QVariant(1)});
  EXPECT_EQ(m.checkedItems(Qt::Unchecked), std::vector<QVariant>{QVariant(4)});

  struct Step {
    int row, state;
    bool selected, headerState, headerPartial;
  };
  // Checking the last unchecked row: (true, false); unchecking the only
  // checked one: (false, true).
  for (Step s : std::vector<Step>{{1, 2, true, true, true},
                                  {3, 2, true, true, false},
                                  {0, 0, true, true, true},
                                  {1, 0, true, true, true},
                                  {2, 0, true, true, true},
                                  {3, 0, false, false, true}}) {
    SCOPED_TRACE(s.row);
    Check(m, s.row, s.state);
    EXPECT_EQ(selection.takeLast(), Args{s.selected});
    EXPECT_EQ(header.takeLast(), (Args{s.headerState, s.headerPartial}));
  }

  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  header.clear();
  m.selectAllCheckBox(true);
  EXPECT_EQ(selection.takeLast(), Args{true});
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex(), m.index(0, 0));
  EXPECT_EQ(changed[0][1].toModelIndex(), m.index(3, 0));
  EXPECT_TRUE(header.isEmpty());  // the header asked; it is not told
  EXPECT_EQ(m.checkedItems(Qt::Checked).size(), 2u);

  // All unchecked whatever the rows say.
  m.setRows({{"x", true, 7}}, true);
  EXPECT_TRUE(m.checkedItems(Qt::Checked).empty());
  EXPECT_FALSE(m.setData(m.index(0, 1), 2, Qt::CheckStateRole));
  EXPECT_FALSE(m.setData(m.index(0, 0), 2, Qt::DisplayRole));
}

TEST(TableModel, NotCheckable) {
  RowsModel m;
  m.setRows({{"a", true, 1}});
  m.setCheckable(false);
  EXPECT_FALSE(m.data(m.index(0, 0), Qt::CheckStateRole).isValid());
  EXPECT_FALSE(m.flags(m.index(0, 0)) & Qt::ItemIsUserCheckable);
  EXPECT_FALSE(m.setData(m.index(0, 0), 0, Qt::CheckStateRole));
  m.headerAsks.clear();
  EXPECT_FALSE(m.headerData(0, Qt::Horizontal, Qt::DisplayRole).isValid());
  EXPECT_EQ(m.headerData(1, Qt::Horizontal, Qt::ToolTipRole), QVariant("tip 1"));
  EXPECT_EQ(m.headerAsks, std::vector<int>{1});
  m.setCheckable(true);
  EXPECT_TRUE(m.flags(m.index(0, 0)) & Qt::ItemIsUserCheckable);
  EXPECT_FALSE(m.flags(m.index(0, 1)) & Qt::ItemIsUserCheckable);
  EXPECT_EQ(m.headerData(0, Qt::Horizontal, Qt::DisplayRole), QVariant("head 0"));
  EXPECT_FALSE(m.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
}

class Upper : public gui::ITextTranslator {
 public:
  QString translate(const QString& t) override { return t.toUpper(); }
};

TEST(TableModel, TaskListLines) {
  gui::TaskListModel m(nullptr);
  QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
  m.appendTask(L"scan a");
  m.appendTask(L"scan a");
  m.appendTask(L"scan b");
  EXPECT_EQ(m.rowCount(), 2);
  EXPECT_EQ(inserted.size(), 2);
  EXPECT_EQ(m.data(m.index(1, 0), Qt::DisplayRole), QVariant("scan b"));
  EXPECT_TRUE(m.data(m.index(1, 0), Qt::FontRole).value<QFont>().bold());
  EXPECT_FALSE(m.data(m.index(0, 0), Qt::FontRole).value<QFont>().bold());
  m.resetRowsAdded();
  EXPECT_FALSE(m.data(m.index(1, 0), Qt::FontRole).value<QFont>().bold());
  Upper upper;
  m.setOwner(&upper);
  EXPECT_EQ(m.data(m.index(0, 0), Qt::DisplayRole), QVariant("SCAN A"));
  m.clear();
  EXPECT_EQ(m.rowCount(), 0);
  EXPECT_FALSE(m.data(m.index(0, 0), Qt::DisplayRole).isValid());
  m.appendTask(L"scan b");  // a fresh list takes any line
  EXPECT_EQ(m.rowCount(), 1);
}

void Mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
  Qt::MouseButtons buttons =
      type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
  if (type == QEvent::MouseMove) button = Qt::NoButton;
  QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// A window's list as the Parts set it up: the model, the header, the
// check-box delegate of column 0 with the hand cursor.
struct ListWindow {
  gui::MTableView view{nullptr};
  RowsModel* model = new RowsModel(&view);
  gui::MessageListHeader* header = new gui::MessageListHeader(Qt::Horizontal, &view);
  gui::CheckBoxItemDelegate* box = new gui::CheckBoxItemDelegate(&view, &view, true);
  ListWindow() {
    view.setModel(model);
    model->setHeaderView(header);
    view.setHorizontalHeader(header);
    view.setItemDelegateForColumn(0, box);
    header->enableHoverTracking();
    view.setupHoverTracking();
    QObject::connect(header, &gui::MessageListHeader::changeStateAllCheckBox, model,
                     &CommonTableModel::selectAllCheckBox);
    view.resize(300, 200);
    header->resizeSection(0, 26);
    view.show();
    QApplication::processEvents();
  }
  QPoint headerBox() const { return header->boxRect().center(); }
  QWidget* hv() const { return header->viewport(); }
  QPoint cellBox(int row) const {
    QStyleOptionViewItem o;
    o.rect = view.visualRect(model->index(row, 0));
    return gui::checkBoxRect(o).center();
  }
};

TEST(TableHeader, ClicksToggleAllRows) {
  ListWindow w;
  QSignalSpy toggled(w.header, &gui::MessageListHeader::changeStateAllCheckBox);
  // Empty: a click does nothing.
  w.model->setRows({});
  Mouse(w.hv(), QEvent::MouseButtonPress, w.headerBox());
  Mouse(w.hv(), QEvent::MouseButtonRelease, w.headerBox());
  EXPECT_TRUE(toggled.isEmpty());
  EXPECT_TRUE(w.header->isEmpty());

  w.model->setRows({{"a", false, 1}, {"b", false, 2}, {"c", false, 3}});
  EXPECT_FALSE(w.header->isEmpty());
  Mouse(w.hv(), QEvent::MouseButtonPress, w.headerBox());
  Mouse(w.hv(), QEvent::MouseButtonRelease, w.headerBox());
  EXPECT_EQ(toggled.takeLast(), Args{true});
  EXPECT_EQ(w.model->checkedItems(Qt::Checked).size(), 3u);
  Mouse(w.hv(), QEvent::MouseButtonPress, w.headerBox());
  Mouse(w.hv(), QEvent::MouseButtonRelease, w.headerBox());
  EXPECT_EQ(toggled.takeLast(), Args{false});
  EXPECT_TRUE(w.model->checkedItems(Qt::Checked).empty());

  // Press, move, release inside the box: no toggle. A release outside
  // after a press inside: none either.
  Mouse(w.hv(), QEvent::MouseButtonPress, w.headerBox());
  Mouse(w.hv(), QEvent::MouseMove, w.headerBox());
  Mouse(w.hv(), QEvent::MouseButtonRelease, w.headerBox());
  Mouse(w.hv(), QEvent::MouseButtonPress, w.headerBox());
  Mouse(w.hv(), QEvent::MouseButtonRelease, QPoint(200, 5));
  EXPECT_TRUE(toggled.isEmpty());

  // One row checked makes the header partial; the first click checks all.
  Check(*w.model, 1, Qt::Checked);
  EXPECT_TRUE(w.header->isChecked());
  EXPECT_TRUE(w.header->isPartial());
  Mouse(w.hv(), QEvent::MouseButtonPress, w.headerBox());
  Mouse(w.hv(), QEvent::MouseButtonRelease, w.headerBox());
  EXPECT_EQ(toggled.takeLast(), Args{false});
  EXPECT_TRUE(w.model->checkedItems(Qt::Checked).empty());
}

TEST(TableHeader, PartialBecomesCheckedOnFirstClick) {
  ListWindow w;
  w.model->setRows({{"a", false, 1}, {"b", false, 2}});
  // The rows' own state: partial but unchecked never happens through the
  // model; the header shows what it is told.
  w.header->switchCheckBox(false, true);
  QSignalSpy toggled(w.header, &gui::MessageListHeader::changeStateAllCheckBox);
  Mouse(w.hv(), QEvent::MouseButtonPress, w.headerBox());
  Mouse(w.hv(), QEvent::MouseButtonRelease, w.headerBox());
  EXPECT_EQ(toggled.takeLast(), Args{true});
  EXPECT_TRUE(w.header->isChecked());
  EXPECT_FALSE(w.header->isPartial());
  EXPECT_EQ(w.model->checkedItems(Qt::Checked).size(), 2u);
}

TEST(TableHeader, HoverAndGeometry) {
  ListWindow w;
  w.model->setRows({{"a", false, 1}});
  Mouse(w.hv(), QEvent::MouseMove, w.headerBox());
  EXPECT_TRUE(w.header->isHovered());
  Mouse(w.hv(), QEvent::MouseMove, QPoint(200, 5));
  EXPECT_FALSE(w.header->isHovered());
  Mouse(w.hv(), QEvent::MouseMove, w.headerBox());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(w.header, &leave);
  EXPECT_FALSE(w.header->isHovered());

  // The box stays centred in section 0, 2 pixels narrower, at any width.
  for (int width : {26, 60, 101}) {
    w.header->resizeSection(0, width);
    QRect box = w.header->boxRect();
    int left = box.left() - w.header->sectionViewportPosition(0);
    int right = (width - 2) - (left + box.width());
    EXPECT_LE(std::abs(left - right), 1) << width;
  }
  w.view.setLayoutDirection(Qt::RightToLeft);
  QApplication::processEvents();
  QRect box = w.header->boxRect();
  int start = w.header->sectionViewportPosition(0);
  EXPECT_GE(box.left(), start);
  EXPECT_LE(box.right(), start + w.header->sectionSize(0) - 2);
}

TEST(TableDelegates, CheckBoxClicksKeysAndHover) {
  ListWindow w;
  w.model->setRows({{"a", false, 1}, {"b", false, 2}});
  QWidget* vp = w.view.viewport();
  QStyleOptionViewItem option;
  option.rect = w.view.visualRect(w.model->index(0, 0));
  auto release = [&](QPoint at, Qt::MouseButton b) {
    QMouseEvent e(QEvent::MouseButtonRelease, QPointF(at), vp->mapToGlobal(QPointF(at)), b,
                  Qt::NoButton, Qt::NoModifier);
    return w.box->editorEvent(&e, w.model, option, w.model->index(0, 0));
  };
  auto key = [&](int k) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
    return w.box->editorEvent(&e, w.model, option, w.model->index(0, 0));
  };
  auto state = [&] { return w.model->data(w.model->index(0, 0), Qt::CheckStateRole).toInt(); };

  // Any button released inside the box toggles; outside does not.
  EXPECT_TRUE(release(w.cellBox(0), Qt::RightButton));
  EXPECT_EQ(state(), Qt::Checked);
  EXPECT_FALSE(release(option.rect.topLeft() + QPoint(1, 1), Qt::LeftButton));
  EXPECT_EQ(state(), Qt::Checked);
  EXPECT_TRUE(key(Qt::Key_Space));
  EXPECT_EQ(state(), Qt::Unchecked);
  EXPECT_FALSE(key(Qt::Key_Return));
  EXPECT_TRUE(key(Qt::Key_Select));
  EXPECT_EQ(state(), Qt::Checked);
  // Partial (1) becomes checked.
  Check(*w.model, 0, Qt::PartiallyChecked);
  EXPECT_TRUE(key(Qt::Key_Space));
  EXPECT_EQ(state(), Qt::Checked);
  // A click toggles through the view too, and the header follows.
  Mouse(vp, QEvent::MouseButtonPress, w.cellBox(1));
  Mouse(vp, QEvent::MouseButtonRelease, w.cellBox(1));
  EXPECT_EQ(w.model->data(w.model->index(1, 0), Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_TRUE(w.header->isChecked());
  EXPECT_FALSE(w.header->isPartial());

  // A column resize moves the box at the next event for that cell.
  w.header->resizeSection(0, 120);
  QStyleOptionViewItem wide;
  wide.rect = w.view.visualRect(w.model->index(0, 0));
  QMouseEvent move(QEvent::MouseMove, QPointF(w.cellBox(0)), QPointF(w.cellBox(0)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  EXPECT_TRUE(w.box->editorEvent(&move, w.model, wide, w.model->index(0, 0)));
  EXPECT_EQ(w.box->activeRect(), gui::checkBoxRect(wide));
  EXPECT_TRUE(w.box->isHovered(w.model->index(0, 0)));
  EXPECT_EQ(w.view.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_FALSE(w.box->editorEvent(&move, w.model, wide, w.model->index(0, 0)));  // no change
  w.header->resizeSection(0, 26);

  // Entering a cell over the box hovers; moving below the last row clears
  // the hover and the hand cursor; leaving clears it too.
  QCursor::setPos(vp->mapToGlobal(w.cellBox(1)));
  w.view.handleEntered(w.model->index(1, 0));
  // The offscreen platform may not move the cursor; then hover directly.
  if (!w.box->hovered()) {
    QMouseEvent over(QEvent::MouseMove, QPointF(w.cellBox(1)), QPointF(w.cellBox(1)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    option.rect = w.view.visualRect(w.model->index(1, 0));
    w.box->editorEvent(&over, w.model, option, w.model->index(1, 0));
  }
  ASSERT_TRUE(w.box->isHovered(w.model->index(1, 0)));
  Mouse(vp, QEvent::MouseMove, QPoint(5, vp->height() - 3));
  EXPECT_FALSE(w.box->hovered());
  EXPECT_FALSE(w.box->hoveredIndex().isValid());
  EXPECT_EQ(w.view.cursor().shape(), Qt::ArrowCursor);
}

TEST(TableDelegates, NotCheckableAndNoHandCursor) {
  ListWindow w;
  w.model->setRows({{"a", false, 1}});
  w.model->setCheckable(false);
  QStyleOptionViewItem option;
  option.rect = w.view.visualRect(w.model->index(0, 0));
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  EXPECT_FALSE(w.box->editorEvent(&space, w.model, option, w.model->index(0, 0)));
  w.model->setCheckable(true);
  EXPECT_EQ(w.model->data(w.model->index(0, 0), Qt::CheckStateRole).toInt(), Qt::Unchecked);

  gui::CheckBoxItemDelegate plain(nullptr, &w.view, false);
  QMouseEvent move(QEvent::MouseMove, QPointF(w.cellBox(0)), QPointF(w.cellBox(0)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  EXPECT_TRUE(plain.editorEvent(&move, w.model, option, w.model->index(0, 0)));
  EXPECT_TRUE(plain.isHovered(w.model->index(0, 0)));
  EXPECT_EQ(w.view.cursor().shape(), Qt::ArrowCursor);
}

TEST(TableDelegates, LinkTogglesAndMarkersPaint) {
  QStandardItemModel m(1, 2);
  auto* item = new QStandardItem("Protect");
  item->setCheckable(true);
  item->setCheckState(Qt::Unchecked);
  item->setData(true, gui::kChangedRole);
  m.setItem(0, 1, item);
  auto* cell = new QStandardItem("");
  cell->setCheckable(true);
  cell->setCheckState(Qt::Checked);
  cell->setData(true, gui::kChangedRole);
  m.setItem(0, 0, cell);
  gui::MTableView view(nullptr);
  view.setModel(&m);
  auto* link = new gui::VirtualStateItemDelegate(&view, &view, true);
  auto* changed = new gui::CheckBoxChangedItemDelegate(&view, &view, true);
  view.setItemDelegateForColumn(0, changed);
  view.setItemDelegateForColumn(1, link);
  view.setupHoverTracking();
  view.resize(300, 100);
  view.setColumnWidth(0, 60);
  view.setColumnWidth(1, 150);
  view.show();
  QApplication::processEvents();
  EXPECT_EQ(view.hoverDelegates().size(), 2u);

  QStyleOptionViewItem option;
  option.rect = view.visualRect(m.index(0, 1));
  QMouseEvent first(QEvent::MouseMove, QPointF(0, 0), QPointF(0, 0), Qt::NoButton, Qt::NoButton,
                    Qt::NoModifier);
  link->editorEvent(&first, &m, option, m.index(0, 1));
  QRect active = link->activeRect();
  ASSERT_FALSE(active.isEmpty());
  EXPECT_TRUE(option.rect.contains(active));
  auto release = [&](QPoint at) {
    QMouseEvent e(QEvent::MouseButtonRelease, QPointF(at), QPointF(at), Qt::LeftButton,
                  Qt::NoButton, Qt::NoModifier);
    return link->editorEvent(&e, &m, option, m.index(0, 1));
  };
  EXPECT_FALSE(release(option.rect.topLeft() + QPoint(1, 1)));
  EXPECT_EQ(item->checkState(), Qt::Unchecked);
  EXPECT_TRUE(release(active.center()));
  EXPECT_EQ(item->checkState(), Qt::Checked);

  // The change marker is drawn right of the box (orange pixels there),
  // and nowhere when the row is not marked.
  auto markerPixels = [&](bool mark) {
    cell->setData(mark, gui::kChangedRole);
    QImage image(view.viewport()->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    QStyleOptionViewItem o;
    o.rect = view.visualRect(m.index(0, 0));
    o.widget = &view;
    changed->paint(&p, o, m.index(0, 0));
    p.end();
    QRect box = gui::checkBoxRect(o);
    int orange = 0;
    for (int x = box.right() + 6; x < box.right() + 14; ++x)
      for (int y = box.top(); y <= box.bottom(); ++y) {
        QColor c = image.pixelColor(x, y);
        if (c.red() > 200 && c.green() > 90 && c.green() < 160 && c.blue() < 60) ++orange;
      }
    return orange;
  };
  EXPECT_GT(markerPixels(true), 10);
  EXPECT_EQ(markerPixels(false), 0);
}

TEST(TableDelegates, HtmlElision) {
  gui::StyledItemHtmlDelegate whole(nullptr, false, Qt::ElideRight);
  gui::StyledItemHtmlDelegate elided(nullptr, true, Qt::ElideRight);
  QFont font;
  QFontMetrics fm(font);
  const QString image = "<img src=\":/main/images/fsblocked.png\"/>";
  const QString line = "C:\\Users\\someone\\Documents\\a rather long file name.txt";

  EXPECT_EQ(whole.layoutText(image + line, 100, fm), line);
  // The image stays and the line is elided 14 pixels shorter.
  EXPECT_EQ(elided.layoutText(image + line, 100, fm),
            image + fm.elidedText(line, Qt::ElideRight, 82));
  EXPECT_EQ(elided.layoutText(line, 100, fm), fm.elidedText(line, Qt::ElideRight, 96));
  // Line by line.
  const QString two = line + "<br>" + "D:\\second line that is long too, very long indeed";
  QString out = elided.layoutText(two, 120, fm);
  EXPECT_TRUE(out.contains(fm.elidedText(line, Qt::ElideRight, 116)));
  EXPECT_TRUE(out.contains("<br>"));
  EXPECT_TRUE(out.contains(
      fm.elidedText("D:\\second line that is long too, very long indeed", Qt::ElideRight, 116)));
}

}  // namespace

namespace {

TEST(ErrorFiles, RowsShowThePathAndTheTrimmedSystemText) {
  gui::ErrorFilesDialog d(nullptr);
  EXPECT_EQ(d.windowTitle().toStdString(), "Error Files Commit");
  EXPECT_EQ(d.size(), QSize(691, 369));
  d.setErrorFiles({{u"C:\\Data\\a.txt", 5}, {u"C:\\b.txt", 32}});
  gui::ErrorFilesCommitTableModel* m = d.model();
  ASSERT_EQ(m->rowCount(), 2);
  QString text = m->data(m->index(0, 2), Qt::DisplayRole).toString();
  EXPECT_EQ(text, QString::fromStdU16String(gui::systemErrorText(5)).trimmed());
  EXPECT_FALSE(text.isEmpty());
  EXPECT_FALSE(text.endsWith('\n'));
  EXPECT_EQ(m->data(m->index(1, 1), Qt::DisplayRole).toString().toStdString(), "C:\\b.txt");
  EXPECT_EQ(m->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(), "Name");
  EXPECT_EQ(m->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(), "Error");
  EXPECT_TRUE(m->checkedItems(Qt::Checked).empty());
}

}  // namespace
