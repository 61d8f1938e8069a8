// vykrcvr-driver: vykrcvr with a view of its window for the tests that
// drive the program under an X server. On SIGUSR1 it writes the file
// VYK_RCVR_VIEW names (replaced whole), one item a line, with global
// centres where a test clicks:
//   title TEXT
//   heading TEXT                      (control 1013)
//   row N X Y<TAB>col0<TAB>...<TAB>col4
//   button ID ENABLED X Y TEXT        (1002, 1012, 2 and the check box 2000)
//   counter ID TEXT                   (1006 to 1009)
//   box TEXT                          a message box on top (line ends as '|')
//   boxbutton TEXT X Y                its buttons
//   folderdialog WINID                the folder browser on top (its X window)
//   mapped X: DEVICE                  the drive a run maps to its snapshot, and
//                                     what QueryDosDevice answers for it here
//   end
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTreeWidget>

#include "client/agent/restoreutility/main_dialog.h"
#include "client/agent/restoreutility/utility_main.h"
#include "platform/win/paths/drives.h"

namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  (void)!::write(g_pipe[1], &c, 1);
}

QString Centre(QWidget* w, const QRect& local) {
  const QPoint p = w->mapToGlobal(local.center());
  return QString::number(p.x()) + " " + QString::number(p.y());
}

QString Flat(QString s) { return s.replace('\n', '|'); }

void WriteView(rcvr::MainDialog& d) {
  const QString path = qEnvironmentVariable("VYK_RCVR_VIEW");
  if (path.isEmpty()) return;
  QString out = "title " + d.windowTitle() + "\n";
  if (auto* h = d.findChild<QLabel*>("1013")) out += "heading " + h->text() + "\n";
  QTreeWidget* list = d.list();
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list->topLevelItem(i);
    out += "row " + QString::number(i) + " " + Centre(list->viewport(), list->visualItemRect(item));
    for (int c = 0; c < 5; ++c) out += "\t" + item->text(c);
    out += "\n";
  }
  for (const char* id : {"1002", "1012", "2", "2000"})
    if (auto* b = d.findChild<QAbstractButton*>(id))
      out += QString("button ") + id + " " + (b->isEnabled() ? "1" : "0") + " " +
             Centre(b, b->rect()) + " " + b->text() +
             (qobject_cast<QCheckBox*>(b) ? (b->isChecked() ? " [x]" : " [ ]") : "") + "\n";
  for (int id = 1006; id <= 1009; ++id)
    if (auto* l = d.findChild<QLabel*>(QString::number(id)))
      out += "counter " + QString::number(id) + " " + l->text() + "\n";
  QWidget* modal = QApplication::activeModalWidget();
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    out += "box " + Flat(box->text()) + "\n";
    for (QAbstractButton* b : box->buttons())
      out += "boxbutton " + b->text() + " " + Centre(b, b->rect()) + "\n";
  } else if (qobject_cast<QFileDialog*>(modal)) {
    out += "folderdialog " + QString::number(modal->winId()) + "\n";
  }
  if (const std::u16string drive = d.engine().mapped_drive(); !drive.empty()) {
    char16_t target[1024] = {};
    QueryDosDeviceW(drive.c_str(), target, 1024);
    out += "mapped " + QString::fromStdU16String(drive) + " " + QString::fromStdU16String(target) +
           "\n";
  }
  out += "end\n";
  QSaveFile f(path);
  if (f.open(QIODevice::WriteOnly)) {
    f.write(out.toUtf8());
    f.commit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &sa, nullptr);
  return rcvr::UtilityMain(argc, argv, [](rcvr::MainDialog& d) {
    auto* n = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, &d);
    QObject::connect(n, &QSocketNotifier::activated, &d, [&d] {
      char buf[64];
      while (::read(g_pipe[0], buf, sizeof buf) > 0) {
      }
      WriteView(d);
    });
  });
}
