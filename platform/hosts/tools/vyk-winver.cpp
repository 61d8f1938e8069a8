// winver.exe of the machine (C:\Windows\System32): a small "About" window
// of the system; it ends when the window is closed.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/base/machine.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QDialog about;
  about.setWindowTitle("About the Vyk machine");
  auto* layout = new QVBoxLayout(&about);
  auto* text = new QLabel(
      QString("<b>Vyk machine</b><br>A Windows-shaped machine on Linux<br><br>Machine folder: %1")
          .arg(QString::fromStdString(vyk::machine_root().string()).toHtmlEscaped()));
  text->setTextFormat(Qt::RichText);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &about, &QDialog::accept);
  layout->addWidget(buttons);
  about.show();
  about.exec();
  return 0;
}
