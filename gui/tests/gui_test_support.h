// Helpers of the in-process interface tests: running the event loop until
// something holds, and answering the next modal dialog.
#pragma once
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

namespace vyk::gui_test {

// Runs the event loop until cond holds or ms pass. The limit is for a
// fault only: on a loaded machine the interface's low-priority message
// reader can take several seconds to get its turn.
inline bool SpinUntil(const std::function<bool()>& cond, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline void SpinFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Answers the next modal dialog: the callback sees it and decides.
inline void Answer(std::function<void(QWidget*)> act) {
  auto* t = new QTimer();
  t->setInterval(20);
  QObject::connect(t, &QTimer::timeout, [t, act] {
    QWidget* w = QApplication::activeModalWidget();
    // The progress window is modal too; only dialogs are answered.
    if (!w || !w->isVisible() || !qobject_cast<QDialog*>(w)) return;
    t->stop();
    t->deleteLater();
    act(w);
  });
  t->start();
}

inline void Click(QWidget* w, const QString& text) {
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
    if (b->text() == text) return b->click();
  ADD_FAILURE() << "no button " << text.toStdString();
  // Closed all the same, so that the test goes on.
  if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
}

}  // namespace vyk::gui_test
