// vykgui-driver: the interface program's frame with a test part plugged
// in, for the tests that drive whole processes.
//
//   vykgui-driver [SWITCHES...]        runs like vykgui; every command that
//                                      reaches the mode's listener is
//                                      appended to $VYK_GUI_CODES as a line,
//                                      and every configuration event as "config"
//   vykgui-driver --send KEY TEXT      sends TEXT to the instance of KEY
//                                      ("main", "fullscan" or a whole key);
//                                      exit 0 when delivered
//   vykgui-driver --settings-write     writes a known set of values through
//                                      the settings store and exits
//   vykgui-driver --settings-dump      prints what the store reads back
//   vykgui-driver --settings-churn     saves a growing counter until killed
//   vykgui-driver --reboot             asks for the machine's restart; prints
//                                      "reboot 1" or "reboot 0 <error text>"
//   vykgui-driver --drive LETTER       gives the machine folder a fixed drive
//                                      record for the letter (no kernel)
//   vykgui-driver --hold-unlocked      holds the interface unlocked (prints
//                                      "held") until SIGTERM
//   vykgui-driver --scan TARGET [PATTERN [PAUSE_AFTER]]
//                                      runs the full scan's file enumeration
//                                      worker over the folder TARGET (all
//                                      files, or those the pattern takes;
//                                      "-" for all), pausing once after
//                                      PAUSE_AFTER files; prints its counts
//   vykgui-driver --hotkey             two triggers of Ctrl+Alt+K; prints their
//                                      ids, then "fired" at the first press
//   vykgui-driver --open-link ID       opens the web link of ID with the
//                                      settings' opener, asking the service
//   vykgui-driver --browse files|registry to-real|to-virtual FOLDER NAME
//                                      opens the browse dialog of that kind
//                                      against the service, selects FOLDER
//                                      ("-" for the root) on both sides and
//                                      copies the file or value NAME across
//                                      as its context menu does; every
//                                      question is answered (Overwrite, Ok
//                                      or Skip) and printed
//   vykgui-driver --layout DIR STATE   the main window against the running
//                                      service in the program's looks: per
//                                      page "fault TYPE TEXT" for each layout
//                                      fault and its screenshot
//                                      DIR/STATE-pageTYPE; the status page's
//                                      "version TEXT" and "updated TEXT";
//                                      "addfile NAME|NAME..." for the folders
//                                      the file list's Add File offers under
//                                      C:\; then "end"
//   vykgui-driver --restore-monitor    the main window against the running
//                                      service: clicks the restore page's
//                                      first button; prints its text before
//                                      ("before TEXT") and once the service's
//                                      change came back ("after TEXT")
// In the main run the file VYK_GUI_TRAY_CODES names gets "tray <tool tip>" (lines joined
// by '|') each time the tray icon's tool tip changes, and "menu <ms> <n>"
// (the time and the number of visible items) each time the tray menu opens.
// In the main run SIGUSR1 writes the message store to the file
// VYK_GUI_MESSAGES names: "counts TOTAL UNREAD" from the state cache, then
// one line per record in display order, "ID KIND USERSTATUS DETECTIONTYPE
// FILEPATH", then "end"; the file is replaced whole. The file
// VYK_GUI_CODES gets "notice ID MS" each time the home page shows another
// notice; the file VYK_GUI_LOADED gets "messages" once the main run's first
// read of the messages is in; SIGUSR2 shows the status page.
// SIGUSR1 also writes the message pages made so far to the file
// VYK_GUI_VIEWS names, where the tests read what is shown and where to
// click (global centres): "page TYPE DETAILVIEW", "selected TYPE ID", "button TYPE NAME
// ENABLED X Y", "link TYPE NAME X Y HTML", "header TYPE X Y" (the
// select-all box), per row of the list and the detail table "row TYPE
// VIEW ROW CHECK BOLD X0 Y X2" then the display texts of columns 1 to 3,
// tab-separated, "textat TYPE X Y W H" (the message text's viewport) and
// "text TYPE PLAIN" ('|' for line ends), and the same "button" lines for
// the Virus Guard, network protection and tools pages (types 2, 3, 5 and
// 7) once made, the tools page's also "label 7 NAME TEXT" per named label;
// before them the tab strip, "tab ID X Y" per tab title and "child ID X Y"
// per shown page entry; then "end".
//   vykgui-driver --file-manager       owns org.freedesktop.FileManager1 on
//                                      the session bus and prints "show
//                                      URIS" for each ShowItems call
//                                      ("ready" once it owns the name)
// In the main run the general notices whose kinds VYK_GUI_POPUPS lists as
// digits are posted, forced, 1.5 s after the loop starts.
// Then "popup FORM MALWARE UNTRUSTED NEW GENERAL POSTPONED" (the pop-up's
// form, its queues' lengths and whether a retry waits), and the tray pop-up
// and the preferences' dialogs that are shown:
// "window NAME X Y W H", "widget NAME OBJECT ENABLED CHECKED X Y TEXT" per
// named control (a check box's at its box; "ButtonBox:TEXT" for a button
// box's), "tabat NAME INDEX X
// Y" per tab, "linkat NAME OBJECT LINK X Y" per link of a label, "cell NAME
// VIEW ROW CHECK X0 Y0 X1 Y1 SELECTED" then the display
// texts of its columns from 1, tab-separated, per row of a table, and
// "anchor LINK X Y" per link of the main window's link row.
// In the full scan run SIGUSR1 writes the same file, with "fullscan STATE
// MALWARE SKIPPED TID START", "text NAME TEXT" for the window's labels and
// action button, "malware ID" per row of its malware table and "skipped
// CODE PATH" per skipped file, before "end".
// In the main run VYK_GUI_SHOW=networklog (untrusted, page3) shows the
// network log (the not trusted programs, the network protection page) once
// the messages are loaded.
// In every mode the file VYK_GUI_BOX_CODES names gets "box <text>" (lines
// joined by '|') for each message box shown: an X test cannot read its text.
// In the main run the file VYK_GUI_DEVICES names gets "arrival LETTERS MS"
// or "removal LETTERS MS" for each volume notice the program is handed
// (the letters of the unit mask, the time since 1970).
// When the run has ended and the program is gone but for its return, the
// file VYK_GUI_THREADS names gets "threads NAME,NAME,..." (the process's
// threads still there), so that a test sees a thread that outlived its owner.
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTreeWidget>

#include "gui/frame/control_state.h"
#include "gui/frame/error_handler.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/message_info.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/pages.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/antimalware/file_list_counter.h"
#include "gui/pages/antimalware/fullscan_window.h"
#include "gui/pages/antimalware/install_wizard.h"
#include "gui/pages/home/home_page.h"
#include "gui/pages/messages/messages_pages.h"
#include "gui/pages/preferences/message_info.h"
#include "gui/pages/protection/browse_backends.h"
#include "gui/pages/protection/browse_dialog.h"
#include "gui/pages/protection/file_list.h"
#include "gui/pages/protection/machine_picker.h"
#include "gui/shell/application.h"
#include "gui/shell/global_action.h"
#include "gui/shell/key_trigger.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/mod_application.h"
#include "gui/shell/singleton_app.h"
#include "gui/shell/tab_control.h"
#include "gui/shell/tray.h"
#include "gui/tests/layout_check.h"
#include "platform/win/paths/drives.h"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace {

void Record(const std::string& line, const char* file = "VYK_GUI_CODES") {
  if (const char* path = std::getenv(file))
    std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
}

// Sees the notices before the program's own filter (the last installed
// runs first) and lets them pass.
class DeviceNoticeRecorder : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != gui::kNoticeEventType || !message) return false;
    const auto& n = *static_cast<const gui::NativeNotice*>(message);
    if (n.message != gui::WM_DEVICECHANGE || n.deviceType != gui::DBT_DEVTYP_VOLUME) return false;
    std::string letters;
    for (unsigned bit = 0; bit < 26; ++bit)
      if (n.unitMask & (1u << bit)) letters += static_cast<char>('A' + bit);
    Record(std::string(n.wParam == gui::DBT_DEVICEARRIVAL ? "arrival " : "removal ") + letters +
               " " + std::to_string(QDateTime::currentMSecsSinceEpoch()),
           "VYK_GUI_DEVICES");
    return false;
  }
};

class BoxRecorder : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      if (auto* box = qobject_cast<QMessageBox*>(watched))
        Record("box " +
                   box->text().trimmed().replace(QLatin1Char('\n'), QLatin1Char('|')).toStdString(),
               "VYK_GUI_BOX_CODES");
    return false;
  }
};

// Joins every application the program makes, before its first window.
void InstallBoxRecorder() {
  if (std::getenv("VYK_GUI_BOX_CODES")) qApp->installEventFilter(new BoxRecorder());
}
Q_COREAPP_STARTUP_FUNCTION(InstallBoxRecorder)

int g_dump_pipe[2] = {-1, -1};

void OnDumpSignal(int sig) {
  const char c = sig == SIGUSR2 ? 2 : 1;
  [[maybe_unused]] ssize_t n = ::write(g_dump_pipe[1], &c, 1);
}

// The store as the program tests compare it.
void DumpMessages() {
  const char* path = std::getenv("VYK_GUI_MESSAGES");
  gui::Application* app = gui::Application::instance();
  if (!path || !app->messageModel()) return;
  gui::ApplicationMessageModel* store = app->messageModel();
  std::string out;
  if (ControlState* state = app->controlState())
    out += "counts " + std::to_string(state->messageCount()) + " " +
           std::to_string(state->unreadMessageCount()) + "\n";
  for (int64_t id : store->allIds()) {
    const gui::MessageRecord& r = store->message(id);
    out += std::to_string(id) + " " + std::to_string(r.kind) + " " + std::to_string(r.userStatus) +
           " " + std::to_string(r.details.detectionType) + " " +
           QString::fromStdU16String(r.details.filePath).toStdString() + "\n";
  }
  // The full scan window: its state, counts and worker thread, its texts,
  // and the malware table's rows (ids in table order).
  if (gui::FullScanWindow* w = app->fullScanWindow()) {
    gui::FullScanLogic* l = w->logic();
    out += "fullscan " + std::to_string(l->scanState()) + " " + std::to_string(l->malwareCount()) +
           " " + std::to_string(l->errorCount()) + " " + std::to_string(l->counter().threadId()) +
           " " + std::to_string(l->scanStartTime()) + "\n";
    for (const char* name :
         {"RootItemLabel", "CurrentItemLabel", "ItemsCheckedLabel", "CountSkippedLabel"})
      if (auto* label = w->findChild<QLabel*>(QString::fromLatin1(name)))
        out += std::string("text ") + name + " " + label->text().toStdString() + "\n";
    if (auto* b = w->findChild<QPushButton*>(QStringLiteral("FSActionPushButton")))
      out += "text FSActionPushButton " + b->text().toStdString() + "\n";
    gui::SecurityMessagesList* m = l->malwareModel();
    for (int row = 0; row < m->rowCount(); ++row)
      out += "malware " + std::to_string(m->messageIdAt(row)) + "\n";
    for (const gui::FailedFileEntry& e : l->errorRows())
      out += "skipped " + std::to_string(e.error) + " " +
             QString::fromStdU16String(e.path).toStdString() + "\n";
  }
  out += "end\n";
  const std::string tmp = std::string(path) + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << out << std::flush;
  std::rename(tmp.c_str(), path);
}

std::string Utf8(const QString& s) { return s.toStdString(); }
std::string At(QWidget* w, QPoint p) {
  QPoint g = w->mapToGlobal(p);
  return std::to_string(g.x()) + " " + std::to_string(g.y());
}

void DumpLabelLinks(QLabel* label, const std::string& prefix, std::string& out);

// The tray pop-up and the dialogs of the preferences, where to click them:
// "window NAME X Y W H", then per named visible control "widget NAME
// OBJECT ENABLED CHECKED X Y TEXT" (the centre) and per tab "tabat NAME
// INDEX X Y".
void DumpWindows(std::string& out) {
  if (gui::MessageInfo* p = gui::Application::instance()->trayPopup())
    out += "popup " + std::to_string(p->currentForm()) + " " +
           std::to_string(p->malwareQueue().size()) + " " +
           std::to_string(p->untrustedQueue().size()) + " " +
           std::to_string(p->newMessageQueue().size()) + " " +
           std::to_string(p->generalQueue().size()) + " " +
           (p->checkShowTimer().isActive() ? "1" : "0") + "\n";
  static const QStringList kWindows = {
      "MessagePopupFrame", "PreferenceDialog",       "ShortcutKeyDlg",   "PasswordDialog",
      "UnlockDialog",      "NoTrustedProgramDialog", "NetworkLogDialog", "InstallWizard"};
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible() || !kWindows.contains(top->objectName())) continue;
    const std::string name = Utf8(top->objectName());
    out += "window " + name + " " + At(top, QPoint(0, 0)) + " " + std::to_string(top->width()) +
           " " + std::to_string(top->height()) + "\n";
    for (QWidget* w : top->findChildren<QWidget*>()) {
      const bool boxButton =
          qobject_cast<QDialogButtonBox*>(w->parent()) && qobject_cast<QAbstractButton*>(w);
      if (!w->isVisible() || (w->objectName().isEmpty() && !boxButton) ||
          w->objectName().startsWith(QLatin1String("qt_")))
        continue;
      QString text;
      bool checked = false;
      if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        text = b->text();
        checked = b->isChecked();
      } else if (auto* l = qobject_cast<QLabel*>(w)) {
        text = l->text();
      } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        text = e->text();
      } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        text = c->currentText();
      } else if (auto* sl = qobject_cast<QSlider*>(w)) {
        text = QString::number(sl->value());
      }
      QString object = w->objectName();
      if (object.isEmpty() && qobject_cast<QDialogButtonBox*>(w->parent()))
        object = QStringLiteral("ButtonBox:") + text;
      out += "widget " + name + " " + Utf8(object) + " " + (w->isEnabled() ? "1 " : "0 ") +
             (checked ? "1 " : "0 ") +
             // A check box takes clicks on its box and text only: its box.
             At(w, qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)
                       ? QPoint(8, w->height() / 2)
                       : w->rect().center()) +
             " " + Utf8(text.replace(QLatin1Char('\n'), QLatin1Char('|'))) + "\n";
      // Not the pop-up's: hovering its labels would hold its fading.
      if (auto* l = qobject_cast<QLabel*>(w);
          l && name != "MessagePopupFrame" && l->text().contains(QLatin1String("<a ")))
        DumpLabelLinks(l, "linkat " + name + " " + Utf8(object) + " ", out);
      if (auto* v = qobject_cast<QTableView*>(w); v && v->model()) {
        QAbstractItemModel* m = v->model();
        for (int r = 0; r < m->rowCount(); ++r) {
          out +=
              "cell " + name + " " + Utf8(object) + " " + std::to_string(r) + " " +
              std::to_string(m->index(r, 0).data(Qt::CheckStateRole).toInt()) + " " +
              At(v->viewport(), v->visualRect(m->index(r, 0)).center()) + " " +
              At(v->viewport(), v->visualRect(m->index(r, 1)).center()) + " " +
              (v->selectionModel() && v->selectionModel()->isRowSelected(r, QModelIndex()) ? "1"
                                                                                           : "0");
          for (int c = 1; c < m->columnCount(); ++c)
            out += "\t" + Utf8(m->index(r, c).data(Qt::DisplayRole).toString());
          out += "\n";
        }
      }
      if (auto* tasks = qobject_cast<QTableView*>(w);
          tasks && tasks->objectName() == QLatin1String("TasksTableView"))
        for (int r = 0; r < tasks->model()->rowCount(); ++r)
          out +=
              "task " + std::to_string(r) + " " +
              (tasks->model()->index(r, 0).data(Qt::FontRole).value<QFont>().bold() ? "1 " : "0 ") +
              Utf8(tasks->model()->index(r, 0).data(Qt::DisplayRole).toString()) + "\n";
      if (auto* tabs = qobject_cast<QTabWidget*>(w))
        for (int i = 0; i < tabs->count(); ++i)
          out += "tabat " + name + " " + std::to_string(i) + " " +
                 At(tabs->tabBar(), tabs->tabBar()->tabRect(i).center()) + "\n";
    }
  }
}

// The wizard's page and buttons: "wizard PAGE RUNNING MALWARE HIDING" and
// "wizardbutton WHICH ENABLED X Y TEXT" per shown button (Qt names them).
void DumpWizard(std::string& out) {
  gui::InstallWizard* w = gui::Application::instance()->installWizard();
  if (!w || !w->isVisible()) return;
  out += "wizard " + std::to_string(w->currentId()) + " " +
         (w->isQuickScanRunning() ? "1 " : "0 ") + (w->isMalwareFound() ? "1 " : "0 ") +
         (w->isHideWhenScanEnds() ? "1" : "0") + "\n";
  static const std::pair<QWizard::WizardButton, const char*> kButtons[] = {
      {QWizard::CustomButton1, "Custom1"},
      {QWizard::NextButton, "Next"},
      {QWizard::FinishButton, "Finish"},
      {QWizard::CancelButton, "Cancel"}};
  for (const auto& [which, name] : kButtons)
    if (QAbstractButton* b = w->button(which); b && b->isVisible())
      out += std::string("wizardbutton ") + name + " " + (b->isEnabled() ? "1 " : "0 ") +
             At(b, b->rect().center()) + " " + Utf8(b->text()) + "\n";
}

// Where each link of the main window's link row is: "anchor LINK X Y", found
// by the label's own hover over its width.
// Where each link of a label is, found by the label's own hover over its
// width: "PREFIX LINK X Y" per link.
void DumpLabelLinks(QLabel* label, const std::string& prefix, std::string& out) {
  QString hovered;
  auto c =
      QObject::connect(label, &QLabel::linkHovered, [&](const QString& link) { hovered = link; });
  QStringList seen;
  const int y = label->height() / 2;
  for (int x = 0; x < label->width(); x += 2) {
    QMouseEvent move(QEvent::MouseMove, QPointF(x, y), label->mapToGlobal(QPointF(x, y)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(label, &move);
    if (!hovered.isEmpty() && !seen.contains(hovered)) {
      seen << hovered;
      out += prefix + Utf8(hovered) + " " + At(label, QPoint(x + 6, y)) + "\n";
    }
  }
  QObject::disconnect(c);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(label, &leave);
}

void DumpAnchors(std::string& out) {
  gui::CMainDialog* main = gui::Application::instance()->mainDialog();
  QLabel* label = main ? main->findChild<QLabel*>(QStringLiteral("LinksLabel")) : nullptr;
  if (!label || !label->isVisible()) return;
  DumpLabelLinks(label, "anchor ", out);
}

// The message pages as the program tests read and click them.
void DumpViews() {
  const char* path = std::getenv("VYK_GUI_VIEWS");
  gui::Application* app = gui::Application::instance();
  if (!path) return;
  std::string out;
  // The wizard's run has no main window: its windows only.
  if (!app->mainDialog()) {
    DumpWizard(out);
    DumpWindows(out);
    out += "end\n";
    const std::string tmp = std::string(path) + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << out << std::flush;
    std::rename(tmp.c_str(), path);
    return;
  }
  if (gui::TabControl* tabs = app->mainDialog()->tabControl())
    for (gui::TabWidget* tab : tabs->tabs()) {
      if (!tab->isVisible()) continue;
      if (QLabel* title = tab->titleLabel())
        out += "tab " + Utf8(tab->objectName()) + " " + At(title, title->rect().center()) + "\n";
      for (int i = 0; i < tab->childCount(); ++i)
        if (QLabel* l = tab->childLabel(tab->childId(i)); l && l->isVisible())
          out +=
              "child " + std::to_string(tab->childId(i)) + " " + At(l, l->rect().center()) + "\n";
    }
  for (int type : {1, 4, 10}) {
    auto* page = dynamic_cast<gui::MessagePageBase*>(app->mainDialog()->createdPage(type));
    if (!page) continue;
    const std::string t = std::to_string(type);
    out += "page " + t + " " + (page->isDetailView() ? "1" : "0") + "\n";
    out += "selected " + t + " " + std::to_string(page->listModel()->selectedMessageId()) + "\n";
    for (QPushButton* b : page->findChildren<QPushButton*>())
      if (b->isVisible())
        out += "button " + t + " " + Utf8(b->objectName()) + " " + (b->isEnabled() ? "1 " : "0 ") +
               At(b, b->rect().center()) + "\n";
    for (QLabel* l : page->findChildren<QLabel*>())
      if (l->isVisible() && l->objectName().endsWith(QLatin1String("LinkLabel")))
        out += "link " + t + " " + Utf8(l->objectName()) + " " + At(l, QPoint(6, l->height() / 2)) +
               " " + Utf8(l->text()) + "\n";
    for (QTableView* v : page->findChildren<QTableView*>()) {
      if (!v->isVisible()) continue;
      QHeaderView* h = v->horizontalHeader();
      if (v->objectName() == QLatin1String("MessagesTableView"))
        out +=
            "header " + t + " " +
            At(h, QPoint(h->sectionViewportPosition(0) + h->sectionSize(0) / 2, h->height() / 2)) +
            "\n";
      QAbstractItemModel* m = v->model();
      for (int r = 0; m && r < m->rowCount(); ++r) {
        QRect c0 = v->visualRect(m->index(r, 0)), c2 = v->visualRect(m->index(r, 2));
        QPoint p0 = v->viewport()->mapToGlobal(c0.center()),
               p2 = v->viewport()->mapToGlobal(c2.center());
        const bool bold = m->index(r, 1).data(Qt::FontRole).value<QFont>().bold();
        out += "row " + t + " " + Utf8(v->objectName()) + " " + std::to_string(r) + " " +
               std::to_string(m->index(r, 0).data(Qt::CheckStateRole).toInt()) + " " +
               (bold ? "1 " : "0 ") + std::to_string(p0.x()) + " " + std::to_string(p0.y()) + " " +
               std::to_string(p2.x());
        for (int c = 1; c < 4; ++c)
          out += "\t" + Utf8(m->index(r, c).data(Qt::DisplayRole).toString());
        out += "\n";
      }
    }
    if (auto* text = page->findChild<QTextBrowser*>(QStringLiteral("MessageText"));
        text && text->isVisible()) {
      out += "textat " + t + " " + At(text->viewport(), QPoint(0, 0)) + " " +
             std::to_string(text->viewport()->width()) + " " +
             std::to_string(text->viewport()->height()) + "\n";
      out += "text " + t + " " +
             Utf8(text->toPlainText().replace(QLatin1Char('\n'), QLatin1Char('|'))) + "\n";
    }
  }
  // The Virus Guard, network protection and tools pages' buttons; the
  // tools page's label texts too (its file manager's last save).
  for (int type : {2, 3, 5, 7}) {
    gui::IBasePage* page = app->mainDialog()->createdPage(type);
    if (!page || !page->widget()) continue;
    for (QPushButton* b : page->widget()->findChildren<QPushButton*>())
      if (b->isVisible())
        out += "button " + std::to_string(type) + " " + Utf8(b->objectName()) + " " +
               (b->isEnabled() ? "1 " : "0 ") + At(b, b->rect().center()) + "\n";
    if (type == 7)
      for (QLabel* l : page->widget()->findChildren<QLabel*>())
        if (l->isVisible() && !l->objectName().isEmpty())
          out += "label 7 " + Utf8(l->objectName()) + " " +
                 Utf8(QString(l->text()).replace(QLatin1Char('\n'), QLatin1Char('|'))) + "\n";
  }
  if (QWidget* progress = app->progressWin(); progress && progress->isVisible())
    for (QPushButton* b : progress->findChildren<QPushButton*>())
      if (b->isVisible()) out += "progressbutton " + At(b, b->rect().center()) + "\n";
  DumpWizard(out);
  DumpWindows(out);
  DumpAnchors(out);
  out += "end\n";
  const std::string tmp = std::string(path) + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << out << std::flush;
  std::rename(tmp.c_str(), path);
}

class Recorder : public gui::ModeHooks, public gui::IActivate, public gui::ICallBackConfig {
 public:
  bool looped = false;
  void activate(int code) override { Record("code " + std::to_string(code)); }
  void configurationChanged() override { Record("config"); }
  void beforeLoop(gui::RunMode) override {
    gui::Application* app = gui::Application::instance();
    app->singletonApp()->addListener(this);
    if (app->hostApi()) app->hostApi()->addConfigListener(this);
    Record("loop");
    looped = true;
    if (std::getenv("VYK_GUI_DEVICES")) qApp->installNativeEventFilter(&devices_);
    if (app->messageModel() && ::pipe2(g_dump_pipe, O_CLOEXEC) == 0) {
      dump_notifier_ = new QSocketNotifier(g_dump_pipe[0], QSocketNotifier::Read);
      QObject::connect(dump_notifier_, &QSocketNotifier::activated, [] {
        char c = 0;
        if (::read(g_dump_pipe[0], &c, 1) != 1) return;
        gui::Application* app = gui::Application::instance();
        if (c == 2 && app->mainDialog())
          app->mainDialog()->activatePage(12, -1, -1);
        else {
          DumpMessages();
          DumpViews();
        }
      });
      std::signal(SIGUSR1, OnDumpSignal);
      std::signal(SIGUSR2, OnDumpSignal);
    }
    // The general notices of VYK_GUI_POPUPS (kinds as digits), forced, once
    // the main window runs.
    if (const char* kinds = std::getenv("VYK_GUI_POPUPS"))
      QTimer::singleShot(1500, [k = std::string(kinds)] {
        if (gui::IMessageInfo* popup = gui::Application::instance()->messageInfo())
          for (char c : k) popup->addPopup({c - '0', gui::nowMs(), true});
      });
    // VYK_GUI_SHOW "networklog" or "untrusted": that dialog of the main
    // run, shown on its first row once the messages are loaded; "page3":
    // the network protection page, which no tab reaches.
    if (const char* show = std::getenv("VYK_GUI_SHOW")) {
      const std::string what = show;
      auto* wait = new QTimer();
      QObject::connect(wait, &QTimer::timeout, [wait, what] {
        gui::Application* app = gui::Application::instance();
        gui::MainDialogAction* actions = app->mainDialogAction();
        if (!actions || !actions->areMessagesLoaded()) return;
        wait->stop();
        wait->deleteLater();
        if (what == "networklog") actions->showNetworkLog(-1, -1);
        if (what == "untrusted") actions->showNotTrustedPrograms(-1, -1);
        if (what == "page3" && app->mainDialog()) app->mainDialog()->showPage(3);
      });
      wait->start(100);
    }
    if (!app->trayIcon()) return;
    tray_timer_ = new QTimer();
    QObject::connect(tray_timer_, &QTimer::timeout, [this] {
      gui::Application* app = gui::Application::instance();
      // The menu exists once the main window actions have started.
      QMenu* menu = app->globalAction() ? app->globalAction()->mainMenu()->menu() : nullptr;
      if (!messages_noted_ && app->mainDialogAction() &&
          app->mainDialogAction()->areMessagesLoaded()) {
        messages_noted_ = true;
        Record("messages", "VYK_GUI_LOADED");
      }
      if (menu && !menu_hooked_) {
        menu_hooked_ = true;
        QObject::connect(menu, &QMenu::aboutToShow, [menu] {
          QTimer::singleShot(0, [menu] {
            int visible = 0;
            for (QAction* a : menu->actions()) visible += a->isVisible() && !a->isSeparator();
            Record("menu " + std::to_string(QDateTime::currentMSecsSinceEpoch()) + " " +
                       std::to_string(visible),
                   "VYK_GUI_TRAY_CODES");
          });
        });
      }
      if (app->mainDialog())
        if (auto* home = dynamic_cast<gui::HomePage*>(app->mainDialog()->createdPage(0))) {
          // Stamped as the page changes its text, not at this poll: a busy
          // interface thread delays the poll, which shortened the time a
          // notice seemed to stand.
          auto note = [this, home] {
            const int64_t shown = home->shownMessage().id;
            if (shown == last_notice_) return;
            last_notice_ = shown;
            Record("notice " + std::to_string(shown) + " " +
                   std::to_string(QDateTime::currentMSecsSinceEpoch()));
          };
          if (notice_page_ != home) {
            notice_page_ = home;
            QObject::connect(home->PromoTextBrowser, &QTextEdit::textChanged, home, note);
          }
          note();
        }
      gui::SystemTryIcon* tray = app->trayIcon();
      if (!tray) return;
      const QString tip = tray->trayIcon()->toolTip();
      if (tip == last_tip_) return;
      last_tip_ = tip;
      Record("tray " + QString(tip).replace(QLatin1Char('\n'), QLatin1Char('|')).toStdString(),
             "VYK_GUI_TRAY_CODES");
    });
    tray_timer_->start(100);
  }
  void afterLoop(gui::RunMode) override {
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    delete dump_notifier_;
    dump_notifier_ = nullptr;
    delete tray_timer_;
    tray_timer_ = nullptr;
    gui::Application* app = gui::Application::instance();
    app->singletonApp()->removeListener(this);
    if (app->hostApi()) app->hostApi()->removeConfigListener(this);
    qApp->removeNativeEventFilter(&devices_);
  }

 private:
  DeviceNoticeRecorder devices_;
  QTimer* tray_timer_ = nullptr;
  QSocketNotifier* dump_notifier_ = nullptr;
  int64_t last_notice_ = -1;
  QPointer<QObject> notice_page_;
  bool menu_hooked_ = false;
  bool messages_noted_ = false;
  QString last_tip_ = QStringLiteral("-");
};

int HotKey() {
  int argc = 1;
  char name[] = "vykgui-driver";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  const QKeySequence keys(Qt::CTRL | Qt::ALT | Qt::Key_K);
  gui::KeyTrigger first(keys), second(keys);
  std::printf("ids %d %d\n", first.hotKeyId(), second.hotKeyId());
  std::fflush(stdout);
  QObject::connect(&first, &gui::KeyTrigger::activated, [] {
    std::printf("fired\n");
    std::fflush(stdout);
    QCoreApplication::quit();
  });
  QTimer::singleShot(15000, [] { QCoreApplication::exit(1); });
  return qapp.exec();
}

int OpenLink(const char* id) {
  int argc = 1;
  char name[] = "vykgui-driver";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  gui::Settings settings(nullptr);
  gui::HostApiMediator mediator(false);
  gui::Application::instance()->setTestContext(&mediator, &settings);
  const QString url = gui::webLink(QString::fromLocal8Bit(id));
  std::printf("link %s\n", url.toUtf8().constData());
  const bool opened = gui::openUrl(url);
  // The opener is the application's child: leaving before it ends killed
  // it on a loaded machine, and its failure box then came after the
  // application.
  QElapsedTimer clock;
  clock.start();
  auto running = [] {
    for (QProcess* p : qApp->findChildren<QProcess*>())
      if (p->state() != QProcess::NotRunning) return true;
    return false;
  };
  while (running() && clock.elapsed() < 60000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  gui::Application::instance()->setTestContext(nullptr, nullptr);
  return opened ? 0 : 1;
}

// Runs the loop until done() holds or ms pass; true when it held.
template <class Done>
bool RunUntil(Done done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

int Layout(const char* dir, const char* state) {
  int argc = 1;
  char name[] = "vykgui-driver";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  vyk::gui_test::UseProgramLooks();
  gui::HostApiMediator mediator(true);
  if (!mediator.isConnected()) {
    std::printf("not connected\n");
    return 1;
  }
  gui::HostApiCBHandler handler;
  mediator.bindCallbackHandler(&handler);
  gui::Settings settings(nullptr);
  gui::Application* app = gui::Application::instance();
  app->setTestContext(&mediator, &settings);
  app->createMainRun();
  int rc = 1;
  if (RunUntil([&] { return app->mainDialog()->isVisible(); }, 60000)) {
    rc = 0;
    gui::CMainDialog* dlg = app->mainDialog();
    // Settled: what the page shows follows the state cache's reads.
    auto settle = [] { RunUntil([] { return false; }, 500); };
    for (int type = 0; type <= 13; ++type) {
      dlg->showPage(type);
      settle();
      for (const QString& f : vyk::gui_test::LayoutFaults(dlg))
        std::printf("fault %d %s\n", type, f.toUtf8().constData());
      vyk::gui_test::SaveShot(
          dlg, QString::fromLocal8Bit(dir),
          QStringLiteral("%1-page%2").arg(QString::fromLocal8Bit(state)).arg(type));
      if (type == 12) {
        const std::pair<const char*, const char*> shown[] = {{"version", "ProdVersionLabel"},
                                                             {"updated", "ProdUpdateDateLabel"}};
        for (const auto& [tag, label] : shown)
          if (auto* l = dlg->findChild<QLabel*>(QLatin1String(label)))
            std::printf("%s %s\n", tag, l->text().toUtf8().constData());
      }
      std::fflush(stdout);
    }
    // Add File of the saved-files list, as the user opens it.
    gui::FileList list(app, dlg);
    list.setListType(4);
    QStringList folders;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      auto* p = dynamic_cast<gui::MachinePicker*>(QApplication::activeModalWidget());
      if (!p || !p->isVisible()) return;
      look.stop();
      if (QTreeWidgetItem* c = p->reveal(QStringLiteral("C:\\"))) {
        c->setExpanded(true);
        for (int i = 0; i < c->childCount(); ++i)
          if (gui::MachinePicker::isFolder(c->child(i))) folders << c->child(i)->text(0);
      }
      p->reject();
    });
    look.start(20);
    list.AddFilesPushButton->click();
    std::printf("addfile %s\n", folders.join('|').toUtf8().constData());
  } else {
    std::printf("no window\n");
  }
  std::printf("end\n");
  std::fflush(stdout);
  app->destroyMainRun();
  app->setTestContext(nullptr, nullptr);
  mediator.bindCallbackHandler(nullptr);
  return rc;
}

int RestoreMonitor() {
  int argc = 1;
  char name[] = "vykgui-driver";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  gui::HostApiMediator mediator(true);
  if (!mediator.isConnected()) {
    std::printf("not connected\n");
    return 1;
  }
  gui::HostApiCBHandler handler;
  mediator.bindCallbackHandler(&handler);
  gui::Settings settings(nullptr);
  gui::Application* app = gui::Application::instance();
  app->setTestContext(&mediator, &settings);
  app->createMainRun();
  int rc = 1;
  QPushButton* button = nullptr;
  if (RunUntil([&] { return app->mainDialog()->isVisible(); }, 60000)) {
    app->mainDialog()->activatePage(9, -1, -1);
    if (gui::IBasePage* page = app->mainDialog()->pageFor(9))
      button = page->widget()->findChild<QPushButton*>(QStringLiteral("TurnRestorePushButton"));
  }
  if (button) {
    const QString before = button->text();
    std::printf("before %s\n", before.toUtf8().constData());
    std::fflush(stdout);
    button->click();
    // The page follows the state cache, which reads the service again on
    // its configuration event.
    RunUntil([&] { return button->text() != before; }, 60000);
    std::printf("after %s\n", button->text().toUtf8().constData());
    rc = 0;
  } else {
    std::printf("no restore page\n");
  }
  app->destroyMainRun();
  app->setTestContext(nullptr, nullptr);
  mediator.bindCallbackHandler(nullptr);
  return rc;
}

void WriteSettings() {
  int argc = 1;
  char name[] = "vykgui-driver";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  gui::Settings s(nullptr);
  s.setShowTrayIcon(false);
  s.setDontShowMessagePopup(true);
  s.setTransparencyToolbar(70);
  s.setFirstRun(false);
  s.setLastScan(1700000000000LL);
  s.setSkinName(u"Second skin");
  s.setMainWindowPosition(12, -5);
  s.setLocalFileList({{u"C:\\Users\\a.txt", true, 1}, {u"C:\\Data", false, 2}});
  s.setSnapshots({{"prov", "snap", "name", 11, 2, 3, 44, "r1", 55}});
  gui::LanguageRecord russian;
  russian.langId = 1049;
  russian.languageFile = "C:\\lang\\ru.qm";
  russian.extFiles = QStringList{"C:\\lang\\ru_ext.qm"};
  s.setExtLangFiles(russian);
  s.setCurrentFile(3, u"C:\\x.lst");
  s.setBaseMsgDisplayedInfo({99, 7});
  s.setPostponeState("Cond1", true, 123);
  std::printf("%s\n", s.hostFilePath().toUtf8().constData());
}

void DumpSettings() {
  int argc = 1;
  char name[] = "vykgui-driver";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  gui::Settings s(nullptr);
  std::printf(
      "ShowTrayIcon=%d ShowDesktopToolbar=%d DontShowMessagePopup=%d TransparencyToolbar=%d "
      "FirstRun=%d\n",
      s.showTrayIcon(), s.showDesktopToolbar(), s.dontShowMessagePopup(), s.transparencyToolbar(),
      s.isFirstRun());
  std::printf("LocalList=%zu LangId=%u LastScan=%lld\n", s.localFileList().size(),
              s.extLangFiles().langId, static_cast<long long>(s.lastScan()));
}

// Saves a growing counter again and again (each store destroyed, so its
// file written); prints each value once it is saved.
void ChurnSettings() {
  int argc = 1;
  char name[] = "vykgui-driver";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  for (int i = 1;; ++i) {
    {
      gui::Settings s(nullptr);
      s.setTransparencyToolbar(i);
      s.setLocalFileList(
          std::vector<gui::FileListEntry>(static_cast<size_t>(i % 50 + 1), {u"C:\\f", true, 1}));
    }
    std::printf("saved %d\n", i);
    std::fflush(stdout);
  }
}

volatile sig_atomic_t g_stop = 0;

void HoldUnlocked() {
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  gui::createInterfaceLockMutex();
  std::printf("%s\n", gui::interfaceLockMutexExists() ? "held" : "not held");
  std::fflush(stdout);
  while (!g_stop) ::usleep(20000);
  gui::closeInterfaceLockMutex();
}

class ScanEngine : public gui::IDataEngine {
 public:
  ScanTargetList list;
  void fill(ScanTargetList& out) override { out = list; }
  int started(unsigned) override { return 0; }
};

int Scan(int argc, char** argv) {
  ScanEngine engine;
  ScanTarget t;
  t.kind = 1;
  t.path = QString::fromLocal8Bit(argv[2]).toStdU16String();
  engine.list.targets = {t};
  if (argc > 3 && std::strcmp(argv[3], "-") != 0) {
    engine.list.extensionPattern = QString::fromLocal8Bit(argv[3]).toStdU16String();
    engine.list.allFiles = false;
  }
  const int pause_after = argc > 4 ? std::atoi(argv[4]) : 0;
  FileListCounter worker;
  worker.setDataEngine(&engine);
  worker.start();
  FileListCounterProgress p;
  bool paused = false;
  for (;;) {
    worker.getProgress(p);
    if (p.state == 1) break;
    if (pause_after > 0 && !paused && p.state == 4 && p.filesDone >= pause_after) {
      worker.pause();
      do {
        ::usleep(2000);
        worker.getProgress(p);
      } while (p.state != 5);
      int held = p.filesDone;
      ::usleep(300000);
      worker.getProgress(p);
      std::printf("paused %d still %d\n", held, p.filesDone);
      worker.pause();
      paused = true;
    }
    ::usleep(1000);
  }
  worker.closeThread();
  std::vector<ScanFailure> failures;
  worker.swapCollected(failures);
  std::printf("files %d folders %d total %llu done %llu failures %zu\n", p.filesDone, p.foldersDone,
              static_cast<unsigned long long>(p.totalBytes),
              static_cast<unsigned long long>(p.bytesDone), failures.size());
  for (const ScanFailure& f : failures)
    std::printf("failure %s %d\n", QString::fromStdU16String(f.path).toUtf8().constData(), f.error);
  return 0;
}

// Prints what the back end reports instead of showing it.
class PrintedErrors : public gui::IErrorCallBack {
 public:
  int count = 0;
  void onHResult(const HRESULT& hr) override {
    print("hresult " + std::to_string(static_cast<unsigned>(hr)));
  }
  void onError(int code) override { print("error " + std::to_string(code)); }
  void showError(const char16_t* text) override {
    print("error " + QString::fromUtf16(text).toStdString());
  }

 private:
  void print(const std::string& s) {
    ++count;
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  }
};

std::string Names(QTableWidget* t) {
  std::string out;
  for (int r = 0; r < t->rowCount(); ++r)
    if (QTableWidgetItem* i = t->item(r, 0))
      out += (out.empty() ? "" : "|") + i->text().toStdString();
  return out;
}

// The folder below the tree's root, expanded on the way; null when absent.
QTreeWidgetItem* Folder(QTreeWidget* tree, const QString& folder) {
  QTreeWidgetItem* item = tree->topLevelItem(0);
  if (folder == QLatin1String("-")) return item;
  for (const QString& part : folder.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
    if (!item) return nullptr;
    item->setExpanded(true);
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < item->childCount() && !next; ++i)
      if (item->child(i)->text(0).compare(part, Qt::CaseInsensitive) == 0) next = item->child(i);
    item = next;
  }
  return item;
}

int Browse(char** argv) {
  int argc = 1;
  char name[] = "vykgui-driver";
  char* args[] = {name, nullptr};
  QApplication qapp(argc, args);
  const bool files = !std::strcmp(argv[2], "files"), toReal = !std::strcmp(argv[3], "to-real");
  const QString folder = QString::fromLocal8Bit(argv[4]), item = QString::fromLocal8Bit(argv[5]);
  gui::Settings settings(nullptr);
  gui::HostApiMediator mediator(false);
  if (!mediator.isConnected()) return std::printf("no service\n"), 1;
  gui::Application::instance()->setTestContext(&mediator, &settings);
  PrintedErrors errors;
  gui::IBrowseCallBack* backEnd =
      gui::createBrowseCallBack(files ? 1 : 2, gui::Application::instance()->hostApi());
  backEnd->setErrorCallBack(&errors);
  backEnd->open();
  int rc = errors.count == 0 ? 0 : 1;
  if (rc == 0) {
    gui::BrowseDialog dialog(gui::Application::instance());
    dialog.setBrowseCallBack(backEnd);
    dialog.show();
    QTreeWidget* trees[] = {dialog.RealPartDirsTreeWidget, dialog.VirtPartDirsTreeWidget};
    QTableWidget* tables[] = {dialog.RealPartFilesTableWidget, dialog.VirtPartFilesTableWidget};
    std::printf("title %s\nroots %s|%s\n", dialog.windowTitle().toUtf8().constData(),
                trees[0]->topLevelItem(0)->text(0).toUtf8().constData(),
                trees[1]->topLevelItem(0)->text(0).toUtf8().constData());
    for (int side = 0; side < 2; ++side) {
      QTreeWidgetItem* at = Folder(trees[side], folder);
      if (!at) return std::printf("no folder %s\n", argv[4]), 1;
      trees[side]->setCurrentItem(at);
      std::printf("%s %s\n", side == 0 ? "real" : "virtual", Names(tables[side]).c_str());
    }
    QTableWidget* source = tables[toReal ? 1 : 0];
    bool selected = false;
    for (int r = 0; r < source->rowCount() && !selected; ++r)
      if (source->item(r, 0) && source->item(r, 0)->text() == item)
        source->setCurrentCell(r, 0), selected = true;
    if (!selected) return std::printf("no item %s\n", argv[5]), 1;
    // Every question answered: Overwrite where it is offered, else Ok or
    // Skip (never Retry, which would ask again).
    QTimer answers;
    QObject::connect(&answers, &QTimer::timeout, [&dialog] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d || d == &dialog || d == dialog.copyDialog() || !d->isVisible()) return;
      QString text;
      for (QLabel* l : d->findChildren<QLabel*>())
        if (!l->text().isEmpty()) text += (text.isEmpty() ? "" : " / ") + l->text();
      QList<QAbstractButton*> buttons = d->findChildren<QAbstractButton*>();
      QAbstractButton* pick = nullptr;
      for (const char* want : {"Overwrite", "Ok", "OK", "Skip"})
        for (QAbstractButton* b : buttons)
          if (!pick && b->text() == QLatin1String(want)) pick = b;
      std::printf("asked %s: %s\n", d->windowTitle().toUtf8().constData(),
                  text.toUtf8().constData());
      std::fflush(stdout);
      if (pick)
        pick->click();
      else
        d->reject();
    });
    answers.start(50);
    std::string during = "none";
    QObject::connect(dialog.fileCopier(), &QtFileCopier::started, [&](int) {
      const std::u16string letter = dialog.realSystemDrive()->driveName();
      char16_t target[300] = {};
      during = QString::fromStdU16String(letter).toStdString() +
               (QueryDosDeviceW(letter.c_str(), target, 300) ? " defined" : " undefined");
    });
    const char* slot = files ? (toReal ? "copyFileVirtToReal" : "copyFileRealToVirt")
                             : (toReal ? "copyRegValueVirtToReal" : "copyRegValueRealToVirt");
    QMetaObject::invokeMethod(&dialog, slot);
    QElapsedTimer t;
    t.start();
    while ((dialog.fileCopier()->currentState() != QtFileCopier::Idle || !dialog.isClosable()) &&
           t.elapsed() < 60000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (files)
      std::printf("letter %s, %s after\n", during.c_str(),
                  dialog.realSystemDrive()->isOpen() ? "open" : "closed");
    std::printf("target %s\n", Names(tables[toReal ? 0 : 1]).c_str());
    if (const char* shot = std::getenv("VYK_BROWSE_SHOT"))
      dialog.grab().save(QString::fromLocal8Bit(shot));
    dialog.close();
  }
  backEnd->close();
  backEnd->setErrorCallBack(nullptr);
  backEnd->release();
  std::printf("holders %d\n", mediator.realPartitionUsers());
  gui::Application::instance()->setTestContext(nullptr, nullptr);
  return rc;
}

QString KeyOf(const char* name) {
  if (!std::strcmp(name, "main")) return gui::mainWindowKey();
  if (!std::strcmp(name, "fullscan")) return gui::fullScanWindowKey();
  return QString::fromLocal8Bit(name);
}

}  // namespace

// A file manager on the session bus that prints what it is asked to show.
class FileManagerObject : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
        "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" "
        "direction=\"in\"/></method></interface>");
  }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.member() != QLatin1String("ShowItems")) return false;
    QStringList uris = m.arguments().value(0).toStringList();
    std::printf("show %s\n", uris.join(QLatin1Char(' ')).toUtf8().constData());
    std::fflush(stdout);
    bus.send(m.createReply());
    return true;
  }
};

int FileManager(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  FileManagerObject object;
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &object) ||
      !bus.registerService(QStringLiteral("org.freedesktop.FileManager1")))
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

int main(int argc, char** argv) {
  if (argc == 2 && !std::strcmp(argv[1], "--file-manager")) return FileManager(argc, argv);
  if (argc == 4 && !std::strcmp(argv[1], "--send"))
    return gui::sendInstanceMessage(KeyOf(argv[2]), QString::fromLocal8Bit(argv[3]), 5000) ? 0 : 1;
  if (argc == 2 && !std::strcmp(argv[1], "--settings-write")) return WriteSettings(), 0;
  if (argc == 2 && !std::strcmp(argv[1], "--settings-dump")) return DumpSettings(), 0;
  if (argc == 2 && !std::strcmp(argv[1], "--settings-churn")) return ChurnSettings(), 0;
  if (argc == 3 && !std::strcmp(argv[1], "--drive")) {
    vyk::win::DriveRecord r;
    r.letter = static_cast<char16_t>(argv[2][0]);
    r.device = u"\\Device\\HarddiskVolume1";
    r.file_system = u"NTFS";
    return vyk::win::set_drive(r) == 0 ? 0 : 1;
  }
  if (argc == 2 && !std::strcmp(argv[1], "--hold-unlocked")) return HoldUnlocked(), 0;
  if (argc >= 3 && argc <= 5 && !std::strcmp(argv[1], "--scan")) return Scan(argc, argv);
  if (argc == 2 && !std::strcmp(argv[1], "--hotkey")) return HotKey();
  if (argc == 3 && !std::strcmp(argv[1], "--open-link")) return OpenLink(argv[2]);
  if (argc == 6 && !std::strcmp(argv[1], "--browse")) return Browse(argv);
  if (argc == 2 && !std::strcmp(argv[1], "--restore-monitor")) return RestoreMonitor();
  if (argc == 4 && !std::strcmp(argv[1], "--layout")) return Layout(argv[2], argv[3]);
  if (argc == 2 && !std::strcmp(argv[1], "--reboot")) {
    std::u16string error;
    bool ok = gui::rebootSystem(error);
    std::printf("reboot %d %s\n", ok ? 1 : 0,
                QString::fromStdU16String(error).toUtf8().constData());
    return ok ? 0 : 1;
  }
  Recorder recorder;
  gui::Application::instance()->setModeHooks(&recorder);
  int rc = gui::Application::instance()->run(argc, argv);
  gui::Application::release();
  if (recorder.looped) {
    std::string names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      names += (names.empty() ? "" : ",") + name;
    }
    Record("threads " + names, "VYK_GUI_THREADS");
    Record("exit " + std::to_string(rc));
  }
  return rc;
}
