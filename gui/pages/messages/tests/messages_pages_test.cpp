// The message pages in the main run over the stand-in service: the list
// and the detail view, the buttons and what they ask of the service, the
// menus, the reason dialog and the export.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QXmlStreamReader>
#include <fstream>

#include <QClipboard>

#include "gui/frame/control_state.h"
#include "gui/frame/device_paths.h"
#include "gui/frame/messages/export_worker.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/reason_exclusion_dialog.h"
#include "gui/frame/messages/table_menu.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/tool_tips.h"
#include "gui/pages/messages/messages_pages.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/tests/main_run_fixture.h"

namespace vyk::gui_test {
namespace {

constexpr int64_t kSecurity = 0x80000002LL;

std::string JsonText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Detection(const std::string& file, const std::string& extra = "") {
  return "<AvDetect><File>" + file + "</File><Type>Trojan</Type><Id>Win32.Bad</Id>" + extra +
         "</AvDetect>";
}

class MessagePagesTest : public MainRunTest {
 protected:
  void Add(int64_t id, const std::string& content, int64_t category, int userStatus = 1,
           int64_t arrival = 0) {
    std::string json = "{\"id\":" + std::to_string(id) + ",\"content\":\"" + JsonText(content) +
                       "\",\"category\":" + std::to_string(category) +
                       ",\"user_status\":" + std::to_string(userStatus);
    if (arrival) json += ",\"arrival\":" + std::to_string(arrival);
    ASSERT_EQ(host_->control("msg add " + json + "}"), std::to_string(id));
  }
  void AddNotice(int64_t id, const std::string& title) {
    Add(id,
        "<html><head><title>" + title + "</title></head><body><p>" + title +
            " body</p></body></html>",
        3);
  }
  template <class Page>
  Page* Open(int type, int rows) {
    app()->mainDialog()->activatePage(type, -1, -1);
    auto* page = dynamic_cast<Page*>(app()->mainDialog()->createdPage(type));
    EXPECT_NE(page, nullptr);
    if (!page) return nullptr;
    EXPECT_TRUE(SpinUntil([&] {
      return page->listModel()->rowCount() == rows &&
             app()->mainDialogAction()->areMessagesLoaded() && !app()->messageModel()->isLoading();
    })) << page->listModel()->rowCount();
    NewCalls();
    return page;
  }
  static void ClickCell(QTableView* v, int row, int column,
                        Qt::MouseButton button = Qt::LeftButton) {
    QPoint at = v->visualRect(v->model()->index(row, column)).center();
    QTest::mouseClick(v->viewport(), button, {}, at);
  }
  // The calls of one method since the last look.
  std::vector<std::string> CallsOf(const std::string& method) {
    std::vector<std::string> out;
    for (const std::string& l : NewCalls())
      if (l.find("\"method\":\"" + method + "\"") != std::string::npos) out.push_back(l);
    return out;
  }
  QString Tip(QWidget* w) {
    QLabel* l = app()->toolTipFacade()->label(w);
    return l ? l->text() : QString();
  }
};

// Runs `act` on the next visible menu, then closes it.
void OnMenu(std::function<void(QMenu*)> act) {
  auto* t = new QTimer();
  t->setInterval(10);
  QObject::connect(t, &QTimer::timeout, [t, act] {
    QMenu* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!m) return;
    t->stop();
    t->deleteLater();
    act(m);
    m->close();
  });
  t->start();
}

TEST_F(MessagePagesTest, TheInboxOpensAMessageByItsRowAndPagesThroughTheList) {
  AddNotice(101, "First");
  AddNotice(102, "Second");
  AddNotice(103, "Third");
  auto* page = Open<gui::MessagesPage>(1, 3);
  ASSERT_TRUE(page);
  QTableView* list = page->MessagesTableView;
  const int64_t top = page->listModel()->messageIdAt(0);

  // The check box column checks the row and does nothing else.
  ClickCell(list, 0, 0);
  EXPECT_FALSE(page->isDetailView());
  EXPECT_EQ(page->listModel()->checkedMessageIds(), gui::t_vec_messids{top});
  EXPECT_TRUE(page->MarkReadPushButton->isEnabled());
  EXPECT_TRUE(CallsOf("SetMessagesStatus").empty());
  EXPECT_TRUE(page->listModel()->index(0, 2).data(Qt::FontRole).value<QFont>().bold());

  // Any other column opens the message and marks it read.
  ClickCell(list, 0, 2);
  ASSERT_TRUE(page->isDetailView());
  EXPECT_TRUE(page->MessageText->isVisible() && page->MessageDetailTableView->isVisible());
  EXPECT_FALSE(list->isVisible());
  std::vector<std::string> read = CallsOf("SetMessagesStatus");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].find("{\"vt\":3,\"value\":0}"), std::string::npos) << read[0];
  EXPECT_TRUE(page->MessageText->toPlainText().contains("body"));
  EXPECT_FALSE(page->detailModel()->index(0, 2).data(Qt::FontRole).value<QFont>().bold());
  // The first row: prev grey without a link, next a link.
  EXPECT_EQ(page->PrevLinkLabel->text(), "<font color=\"gray\"><u>&lt; prev</u></font>");
  EXPECT_EQ(page->NextLinkLabel->text(), "<a href=\"next\">next &gt;</a>");

  page->handleLinkActionNextLinkLabel("next");
  page->handleLinkActionNextLinkLabel("next");
  EXPECT_EQ(page->detailModel()->messageIdAt(0), page->listModel()->messageIdAt(2));
  EXPECT_EQ(page->NextLinkLabel->text(), "<font color=\"gray\"><u>next &gt;</u></font>");
  EXPECT_EQ(page->PrevLinkLabel->text(), "<a href=\"prev\">&lt; prev</a>");
  EXPECT_EQ(CallsOf("SetMessagesStatus").size(), 2u);  // paging marks each read

  // Delete in the detail view deletes the shown one and returns to the list.
  const int64_t shown = page->detailModel()->messageIdAt(0);
  page->DeletePushButton->click();
  std::vector<std::string> deleted = CallsOf("SetMessagesStatus");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_NE(deleted[0].find(std::to_string(shown)), std::string::npos);
  EXPECT_NE(deleted[0].find("{\"vt\":3,\"value\":2}"), std::string::npos) << deleted[0];
  EXPECT_FALSE(page->isDetailView());
  EXPECT_TRUE(list->isVisible());
  EXPECT_EQ(page->listModel()->rowCount(), 2);
  EXPECT_EQ(page->listModel()->rowOfMessage(shown), -1);
}

TEST_F(MessagePagesTest, TheShownMessageRemovedInTheServiceSaysSo) {
  AddNotice(101, "Only");
  auto* page = Open<gui::MessagesPage>(1, 1);
  ASSERT_TRUE(page);
  ClickCell(page->MessagesTableView, 0, 1);
  ASSERT_TRUE(page->isDetailView());
  ASSERT_EQ(host_->control("msg status 101 2"), "ok");
  ASSERT_TRUE(
      SpinUntil([&] { return page->MessageText->toPlainText() == "Message has been removed."; }));
  EXPECT_TRUE(page->isDetailView());
  EXPECT_EQ(page->detailModel()->rowCount(), 0);
  // Nothing is chosen any more.
  EXPECT_FALSE(page->DeletePushButton->isEnabled());
}

TEST_F(MessagePagesTest, TheLoadingPictureCyclesSevenFramesWhileLoading) {
  auto* page = Open<gui::MessagesPage>(1, 0);
  ASSERT_TRUE(page);
  // An empty store: the table with its header, nothing else.
  EXPECT_TRUE(page->MessagesTableView->isVisible());
  EXPECT_TRUE(page->MessagesTableView->horizontalHeader()->isVisible());
  app()->controlState()->setMessagesLoading(true);
  page->updateControls();
  ASSERT_TRUE(page->LoadingInfoWidget->isVisible());
  auto frame = [&] {
    QString s = page->PictureWidget->styleSheet();
    int at = s.indexOf("frame");
    return at < 0 ? -1 : s.mid(at + 5, 1).toInt();
  };
  EXPECT_EQ(frame(), 1);
  std::vector<int> seen;
  for (int i = 0; i < 9; ++i) {
    page->handleTimerAnimateLoading();
    seen.push_back(frame());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1, 2}));
  // The timer drives it every 100 ms.
  QElapsedTimer t;
  t.start();
  const QString before = page->PictureWidget->styleSheet();
  ASSERT_TRUE(SpinUntil([&] { return page->PictureWidget->styleSheet() != before; }));
  app()->controlState()->setMessagesLoading(false);
  page->updateControls();
  EXPECT_FALSE(page->LoadingInfoWidget->isVisible());
  const QString stopped = page->PictureWidget->styleSheet();
  SpinFor(300);
  EXPECT_EQ(page->PictureWidget->styleSheet(), stopped);
}

TEST_F(MessagePagesTest, TheTextMenuEnablesCopyForASelectionAndSelectAllUntilAllIsSelected) {
  AddNotice(101, "Words");
  auto* page = Open<gui::MessagesPage>(1, 1);
  ASSERT_TRUE(page);
  ClickCell(page->MessagesTableView, 0, 2);
  page->prepareTextMenu();
  QAction* copy = page->textMenu()->findChild<QAction*>("CopyAction");
  QAction* all = page->textMenu()->findChild<QAction*>("SelectAllAction");
  QAction* back = page->textMenu()->findChild<QAction*>("BackToInboxAction");
  ASSERT_TRUE(copy && all && back);
  EXPECT_EQ(back->text(), "Back   ");
  EXPECT_FALSE(copy->isEnabled());
  EXPECT_TRUE(all->isEnabled());
  page->MessageText->selectAll();
  page->prepareTextMenu();
  EXPECT_TRUE(copy->isEnabled());
  EXPECT_FALSE(all->isEnabled());
  page->MessageText->clear();
  page->prepareTextMenu();
  EXPECT_TRUE(all->isEnabled());
  back->trigger();
  EXPECT_FALSE(page->isDetailView());
}

TEST_F(MessagePagesTest, TheLogsRepairFollowsTheCheckedRowsAndTheirVolume) {
  Add(201, Detection("\\Device\\HarddiskVolume1\\a.exe"), kSecurity);
  Add(202,
      Detection(QString::fromStdU16String(gui::realSystemDeviceName()).toStdString() + "\\b.exe"),
      kSecurity);
  auto* page = Open<gui::VirusGuardMessagesPage>(4, 2);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->RepairPushButton->isEnabled());
  EXPECT_FALSE(page->ExcludePushButton->isEnabled());
  EXPECT_TRUE(Tip(page->ExcludePushButton).contains("Items are not checked."));
  gui::MessagesList* m = page->listModel();
  const int real = m->rowOfMessage(202), plain = m->rowOfMessage(201);
  m->setData(m->index(real, 0), Qt::Checked, Qt::CheckStateRole);
  EXPECT_FALSE(page->RepairPushButton->isEnabled());
  EXPECT_TRUE(Tip(page->RepairPushButton).contains("Not available"));
  EXPECT_TRUE(page->ExcludePushButton->isEnabled());
  m->setData(m->index(plain, 0), Qt::Checked, Qt::CheckStateRole);
  EXPECT_TRUE(page->RepairPushButton->isEnabled());
  m->setData(m->index(real, 0), Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_TRUE(page->RepairPushButton->isEnabled());

  // The repairable ones go to the repair run.
  gui::t_vec_messids repaired;
  app()->mainDialogAction()->setRepairStarter(
      [&](const gui::t_vec_messids& ids) { repaired = ids; });
  m->setData(m->index(real, 0), Qt::Checked, Qt::CheckStateRole);
  page->RepairPushButton->click();
  EXPECT_EQ(repaired, gui::t_vec_messids{201});
  app()->mainDialogAction()->setRepairStarter(nullptr);

  // In the detail view the shown message decides.
  ClickCell(page->MessagesTableView, real, 2);
  ASSERT_TRUE(page->isDetailView());
  EXPECT_FALSE(page->RepairPushButton->isEnabled());
  EXPECT_TRUE(page->ExcludePushButton->isEnabled());
}

TEST_F(MessagePagesTest, MoreActionsOpensOnceAndNotAgainWithin300MsOfClosing) {
  Add(201, Detection("\\Device\\HarddiskVolume1\\a.exe"), kSecurity);
  auto* page = Open<gui::VirusGuardMessagesPage>(4, 1);
  ASSERT_TRUE(page);
  page->listModel()->selectAllCheckBox(true);
  int opened = 0;
  QObject::connect(page->moreActions()->menu(), &QMenu::aboutToShow, [&] { ++opened; });
  QStringList texts;
  OnMenu([&](QMenu* menu) {
    for (QAction* a : menu->actions()) texts << a->text();
  });
  page->MoreActionsPushButton->click();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(texts, (QStringList{"Hide selected", "Export selected"}));
  // Closed just now: the click that closed it opens nothing.
  page->MoreActionsPushButton->click();
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(SpinUntil([&] { return !page->moreActions()->isShown(); }));
  OnMenu([](QMenu*) {});
  page->MoreActionsPushButton->click();
  EXPECT_EQ(opened, 2);

  // Hide from the detail view deletes the shown one and returns to the list.
  ASSERT_TRUE(SpinUntil([&] { return !page->moreActions()->isShown(); }));
  ClickCell(page->MessagesTableView, 0, 3);
  ASSERT_TRUE(page->isDetailView());
  NewCalls();
  texts.clear();
  OnMenu([&](QMenu* menu) {
    for (QAction* a : menu->actions()) texts << a->text();
    menu->actions().front()->trigger();
  });
  page->MoreActionsPushButton->click();
  EXPECT_EQ(texts, (QStringList{"Hide", "Export"}));
  EXPECT_FALSE(page->isDetailView());
  std::vector<std::string> hidden = CallsOf("SetMessagesStatus");
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_NE(hidden[0].find("{\"vt\":3,\"value\":2}"), std::string::npos);
  EXPECT_EQ(page->listModel()->rowCount(), 0);
}

TEST_F(MessagePagesTest, ExcludeAsksForAReasonAndCancelSendsNothing) {
  Add(201, Detection("\\Device\\HarddiskVolume1\\a.exe"), kSecurity);
  Add(202, Detection("\\Device\\HarddiskVolume1\\b.exe"), kSecurity);
  auto* page = Open<gui::VirusGuardMessagesPage>(4, 2);
  ASSERT_TRUE(page);
  page->listModel()->selectAllCheckBox(true);
  QStringList objects;
  Answer([&](QWidget* w) {
    auto* d = qobject_cast<gui::ReasonExclusionDlg*>(w);
    ASSERT_TRUE(d);
    for (int i = 0; i < d->ObjectsListWidget->count(); ++i)
      objects << d->ObjectsListWidget->item(i)->text();
    d->reject();
  });
  page->ExcludePushButton->click();
  EXPECT_EQ(objects.size(), 2);
  EXPECT_TRUE(objects.contains("C:\\a.exe")) << objects.join(",").toStdString();
  EXPECT_TRUE(CallsOf("AddToExcludedListWithComment").empty());
  EXPECT_EQ(page->listModel()->rowCount(), 2);

  Answer([&](QWidget* w) {
    auto* d = qobject_cast<gui::ReasonExclusionDlg*>(w);
    ASSERT_TRUE(d);
    d->ReasonComboBox->setCurrentIndex(1);
    d->ReasonTextEdit->setPlainText("known tool");
    d->ButtonBox->button(QDialogButtonBox::Ok)->click();
  });
  page->ExcludePushButton->click();
  std::vector<std::string> calls = NewCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[0].find("AddToExcludedListWithComment"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("{\"vt\":3,\"value\":1}"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("known tool"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("SetMessagesStatus"), std::string::npos) << calls[1];
  EXPECT_EQ(page->listModel()->rowCount(), 0);

  // Action 8 excludes and keeps the messages.
  Add(203, Detection("\\Device\\HarddiskVolume1\\c.exe"), kSecurity);
  ASSERT_TRUE(SpinUntil([&] { return page->listModel()->rowCount() == 1; }));
  NewCalls();
  Answer([](QWidget* w) { qobject_cast<QDialog*>(w)->accept(); });
  app()->mainDialogAction()->doMessagesAction({203}, 8, page);
  EXPECT_EQ(CallsOf("AddToExcludedListWithComment").size(), 1u);
  EXPECT_EQ(page->listModel()->rowCount(), 1);
  // Action 7 does nothing.
  app()->mainDialogAction()->doMessagesAction({203}, 7, page);
  EXPECT_TRUE(NewCalls().empty());
}

TEST(ReasonExclusionDialog, TheCommentFieldComesWithTheFalsePositiveReason) {
  gui::ReasonExclusionDlg d(nullptr);
  d.show();
  EXPECT_EQ(d.size(), QSize(400, 189));
  EXPECT_FALSE(d.ReasonTextHolderWidget->isVisible());
  EXPECT_EQ(d.ReasonComboBox->itemText(0), "I need to access malicious object(s) above");
  EXPECT_EQ(d.ButtonBox->button(QDialogButtonBox::Ok)->text(), "Add");
  d.ReasonComboBox->setCurrentIndex(1);
  EXPECT_EQ(d.reasonIndex(), 1);
  EXPECT_EQ(d.height(), 320);
  EXPECT_TRUE(d.ReasonTextHolderWidget->isVisible());
  d.ReasonTextEdit->setPlainText("kept");
  d.ReasonComboBox->setCurrentIndex(0);
  EXPECT_EQ(d.height(), 189);
  EXPECT_FALSE(d.ReasonTextHolderWidget->isVisible());
  EXPECT_EQ(d.comment(), "kept");
}

TEST_F(MessagePagesTest, TheTableMenuCopiesACellAndOpensOnlyAnExistingFile) {
  std::ofstream(root_ / "mnt/C/found.exe") << "x";
  Add(201, Detection("\\Device\\HarddiskVolume1\\found.exe"), kSecurity);
  Add(202, Detection("\\Device\\HarddiskVolume1\\gone.exe"), kSecurity);
  auto* page = Open<gui::VirusGuardMessagesPage>(4, 2);
  ASSERT_TRUE(page);
  gui::MsgsTableContextMenuHolder* holder = page->tableMenu();
  QTableView* v = page->MessagesTableView;
  int shown = 0;
  QObject::connect(holder->menu(), &QMenu::aboutToShow, [&] { ++shown; });
  for (int64_t id : {201, 202}) {
    const int row = page->listModel()->rowOfMessage(id);
    OnMenu([](QMenu*) {});
    QTest::mousePress(v->viewport(), Qt::RightButton, {},
                      v->visualRect(v->model()->index(row, 3)).center());
    ASSERT_TRUE(SpinUntil([&] { return shown == (id == 201 ? 1 : 2); }));
    SpinFor(50);
    EXPECT_EQ(holder->rowText(), v->model()->index(row, 3).data().toString());
    EXPECT_EQ(holder->openFolderAction()->isEnabled(), id == 201) << id;
  }
  holder->handleCopyRowTextTriggered();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "C:\\gone.exe");
  // Below the rows: no menu.
  QTest::mousePress(v->viewport(), Qt::RightButton, {}, QPoint(20, v->viewport()->height() - 5));
  SpinFor(200);
  EXPECT_EQ(shown, 2);
}

TEST_F(MessagePagesTest, ActionNineTakesTheThreatsHostsOutOfTheTrustedHosts) {
  mediator_->setFileList(24, {{u"10.0.0.1", true, 0}, {u"10.0.0.2", true, 0}});
  Add(301, "<NetworkThreat><RemoteIP>10.0.0.1</RemoteIP></NetworkThreat>", kSecurity);
  ASSERT_TRUE(SpinUntil([&] { return app()->messageModel()->message(301).valid; }));
  app()->mainDialogAction()->doMessagesAction({301}, 9, nullptr);
  auto list = host_->fileList(24);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, u"10.0.0.2");
}

// ---- the export ----

struct Exported {
  QByteArray bytes;
  QString root, version;
  std::vector<std::pair<int64_t, int64_t>> elements;  // id, utc
  std::vector<QString> contents;
  bool wellFormed = false;
};

Exported ReadExport(const QString& path) {
  Exported e;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return e;
  e.bytes = f.readAll();
  QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(e.bytes.constData() + 2),
                                    (e.bytes.size() - 2) / 2);
  QXmlStreamReader r(text);
  while (!r.atEnd()) {
    r.readNext();
    if (!r.isStartElement()) continue;
    if (e.root.isEmpty()) {
      e.root = r.name().toString();
      e.version = r.attributes().value("version").toString();
    } else if (r.name() == QLatin1String("Security")) {
      e.elements.emplace_back(r.attributes().value("id").toLongLong(),
                              r.attributes().value("utc").toLongLong());
      QString inner;
      while (!r.atEnd()) {
        r.readNext();
        if (r.isEndElement() && r.name() == QLatin1String("Security")) break;
        if (r.isCharacters()) inner += r.text();
      }
      e.contents.push_back(inner.trimmed());
    }
  }
  e.wellFormed = !r.hasError();
  return e;
}

TEST_F(MessagePagesTest, TheExportWritesEachMessageInOrderAndSignalsItsProgress) {
  for (int i = 0; i < 25; ++i)
    Add(400 + i, Detection("\\Device\\HarddiskVolume1\\e" + std::to_string(i) + ".exe"), kSecurity,
        1, 1700000000000 + i);
  gui::t_vec_messids ids;
  for (int i = 24; i >= 0; --i) ids.push_back(400 + i);
  const QString file = QString::fromStdString((root_ / "out.xml").string());
  gui::ExportMessageWorker worker;
  std::vector<gui::ExportState> states;
  std::mutex mu;
  QObject::connect(
      &worker, &gui::ExportMessageWorker::changeState, &worker,
      [&](const gui::ExportState& s) {
        std::lock_guard lock(mu);
        states.push_back(s);
      },
      Qt::DirectConnection);
  worker.start(file, ids);
  ASSERT_TRUE(SpinUntil([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back().finished;
  }));
  ASSERT_EQ(states.size(), 26u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(states[i].done, i + 1);
    EXPECT_EQ(states[i].total, 25);
    EXPECT_EQ(states[i].currentId, ids[i]);
    EXPECT_FALSE(states[i].finished);
  }
  EXPECT_EQ(states[25].done, 25);
  EXPECT_FALSE(states[25].failed);
  Exported e = ReadExport(file);
  ASSERT_GE(e.bytes.size(), 2);
  EXPECT_EQ(static_cast<unsigned char>(e.bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(e.bytes[1]), 0xFE);
  EXPECT_TRUE(e.wellFormed);
  EXPECT_EQ(e.root, "Messages");
  EXPECT_EQ(e.version, "2");
  ASSERT_EQ(e.elements.size(), 25u);
  for (size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(e.elements[i].first, ids[i]);
    EXPECT_EQ(e.elements[i].second, 1700000000000 + (ids[i] - 400));
  }

  // A cancel during the fifth ends the file after the tenth.
  states.clear();
  QObject::disconnect(&worker, nullptr, &worker, nullptr);
  QObject::connect(
      &worker, &gui::ExportMessageWorker::changeState, &worker,
      [&](const gui::ExportState& s) {
        std::lock_guard lock(mu);
        states.push_back(s);
        if (s.done == 5 && !s.finished) worker.cancel();
      },
      Qt::DirectConnection);
  worker.start(file, ids);
  ASSERT_TRUE(SpinUntil([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back().finished;
  }));
  EXPECT_EQ(states.size(), 11u);
  e = ReadExport(file);
  EXPECT_TRUE(e.wellFormed);
  EXPECT_EQ(e.elements.size(), 10u);
  EXPECT_TRUE(QString::fromUtf16(reinterpret_cast<const char16_t*>(e.bytes.constData() + 2),
                                 (e.bytes.size() - 2) / 2)
                  .endsWith("</Messages>\n"));

  // A file that cannot be made is a failure, not an empty success.
  states.clear();
  worker.start(QString::fromStdString((root_ / "missing/out.xml").string()), ids);
  ASSERT_TRUE(SpinUntil([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back().finished;
  }));
  EXPECT_TRUE(states.back().failed);
}

TEST_F(MessagePagesTest, AnEmptyExportStartsNothingAndContentsThatAreNotXmlStayReadable) {
  gui::ExportMessageWorker worker;
  const QString file = QString::fromStdString((root_ / "none.xml").string());
  worker.start(file, {});
  EXPECT_FALSE(worker.isRunning());
  EXPECT_FALSE(QFile::exists(file));

  const std::string html = "<html><body>a<br>b ]]> c & d</body></html>";
  Add(501, html, 3);
  Add(502, Detection("\\Device\\HarddiskVolume1\\x.exe"), kSecurity);
  bool done = false;
  QObject::connect(
      &worker, &gui::ExportMessageWorker::changeState, &worker,
      [&](const gui::ExportState& s) { done = done || s.finished; }, Qt::QueuedConnection);
  worker.start(file, {501, 502});
  ASSERT_TRUE(SpinUntil([&] { return done; }));
  Exported e = ReadExport(file);
  EXPECT_TRUE(e.wellFormed);
  ASSERT_EQ(e.contents.size(), 2u);
  EXPECT_EQ(e.contents[0].toStdString(), html);
  // Well-formed contents stay as the service wrote them.
  EXPECT_TRUE(QString::fromUtf16(reinterpret_cast<const char16_t*>(e.bytes.constData() + 2),
                                 (e.bytes.size() - 2) / 2)
                  .contains(QString::fromStdString(Detection("\\Device\\HarddiskVolume1\\x.exe"))));
}

TEST_F(MessagePagesTest, AnExportWithoutTheServiceFailsAndTheNextOneConnectsAgain) {
  Add(601, Detection("\\Device\\HarddiskVolume1\\y.exe"), kSecurity);
  gui::ExportMessageWorker worker;
  std::vector<gui::ExportState> states;
  std::mutex mu;
  QObject::connect(
      &worker, &gui::ExportMessageWorker::changeState, &worker,
      [&](const gui::ExportState& s) {
        std::lock_guard lock(mu);
        states.push_back(s);
      },
      Qt::DirectConnection);
  auto finished = [&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back().finished;
  };
  const QString file = QString::fromStdString((root_ / "again.xml").string());
  host_->stop(false);
  worker.start(file, {601});
  ASSERT_TRUE(SpinUntil(finished));
  EXPECT_TRUE(states.back().failed);
  EXPECT_FALSE(QFile::exists(file));
  ASSERT_TRUE(SpinUntil([&] { return !worker.isRunning(); }));

  host_ = std::make_unique<FakeHost>(FakeHost::Options{"", "", log_});
  ASSERT_EQ(host_->start(), S_OK);
  Add(601, Detection("\\Device\\HarddiskVolume1\\y.exe"), kSecurity);
  states.clear();
  worker.start(file, {601});
  ASSERT_TRUE(SpinUntil(finished));
  EXPECT_FALSE(states.back().failed);
  EXPECT_EQ(ReadExport(file).elements.size(), 1u);
}

TEST_F(MessagePagesTest, TheMainWindowsExportAsksForTheFileAndFollowsItsProgress) {
  Add(201, Detection("\\Device\\HarddiskVolume1\\a.exe"), kSecurity);
  Add(202, Detection("\\Device\\HarddiskVolume1\\b.exe"), kSecurity);
  auto* page = Open<gui::VirusGuardMessagesPage>(4, 2);
  ASSERT_TRUE(page);
  static QString proposed, target;
  target = QString::fromStdString((root_ / "mnt/C/Users/list.xml").string());
  gui::setSaveFileNameSeam([](QWidget*, const QString& caption, const QString& p,
                              const QString& filter, QString* chosen) {
    proposed = p;
    EXPECT_EQ(caption, "Save Message List As");
    EXPECT_EQ(filter, "Message List (*.xml)");
    *chosen = filter;
    return target;
  });
  page->listModel()->selectAllCheckBox(true);
  page->exportSelections();
  gui::setSaveFileNameSeam(nullptr);
  EXPECT_TRUE(proposed.endsWith("/VykMessages.xml")) << proposed.toStdString();
  ASSERT_TRUE(SpinUntil(
      [&] { return ReadExport(target).elements.size() == 2 && !app()->progressWin()->isShown(); }));
  EXPECT_EQ(settings_->exportFolder(), u"C:\\Users");
}

}  // namespace
}  // namespace vyk::gui_test
