#include "gui/frame/helpers.h"

#include <QLayout>

#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QPushButton>
#include <chrono>

#include <QDialog>

#include "gui/frame/globals.h"
#include "gui/frame/message_info.h"
#include "gui/frame/page_context.h"
#include "platform/base/status.h"

namespace gui {

int execModal(QDialog* dialog) {
  if (!dialog) return 0;
  PageContext* app = frameContext();
  if (app) app->pushModalWindow(true, dialog);
  int rc = dialog->exec();
  if (app) {
    app->pushModalWindow(false, nullptr);
    // What the tray pop-up held back while the dialog was open.
    if (IMessageInfo* popup = app->messageInfo()) popup->processQueue();
  }
  return rc;
}

QString productName() { return QStringLiteral("Karvesto Bastionel 2011"); }
QString productShortName() { return QStringLiteral("Ozv"); }

namespace {
int64_t g_now_for_tests = -1;
}  // namespace

int64_t nowMs() {
  if (g_now_for_tests >= 0) return g_now_for_tests;
  return QDateTime::currentDateTime().toSecsSinceEpoch() * 1000;
}
void setNowMsForTests(int64_t ms) { g_now_for_tests = ms; }

namespace {
// Our fallbacks for codes without an English text ("Win32 error N").
bool IsFallback(const std::string& text) {
  return text.rfind("Win32 error ", 0) == 0 || text.rfind("HRESULT 0x", 0) == 0;
}
}  // namespace

std::u16string systemErrorText(int code) {
  if (code == 350)
    return QCoreApplication::translate("gui::Application",
                                       "System reboot required to complete operation.")
        .toStdU16String();
  std::string text = vyk::win32_error_text(static_cast<uint32_t>(code));
  if (IsFallback(text)) return {};
  return QString::fromStdString(text).toStdU16String();
}

std::u16string hresultText(int32_t hr) {
  // A Win32 failure reads as the system's text of its code.
  if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u) return systemErrorText(hr & 0xFFFF);
  std::string text = vyk::hresult_text(hr);
  if (IsFallback(text)) return {};
  return QString::fromStdString(text).toStdU16String();
}

void adjustMessageBoxText(QMessageBox* box) {
  if (!box) return;
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  if (!grid) return;
  if (QLayoutItem* item = grid->itemAtPosition(0, 1); item && item->widget())
    item->widget()->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void showMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
  QMessageBox box(icon, QCoreApplication::applicationName(), text, QMessageBox::Ok, parent);
  box.button(QMessageBox::Ok)->setText(QCoreApplication::translate("gui::Application", "Ok"));
  adjustMessageBoxText(&box);
  execModal(&box);
}

QIcon actionIcon(const char* name) {
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
    QIcon::setThemeName(QStringLiteral("Adwaita"));
  const QString n = QLatin1String(name);
  // Adwaita draws its action icons as symbolic ones only.
  return QIcon::fromTheme(n, QIcon::fromTheme(n + QStringLiteral("-symbolic")));
}

void growToFit(QWidget* window) {
  QLayout* layout = window->layout();
  if (!layout) return;
  layout->activate();
  int need = layout->totalHeightForWidth(window->width());
  if (need < 0) need = layout->totalMinimumSize().height();
  if (need <= window->height()) return;
  window->setMaximumHeight(QWIDGETSIZE_MAX);
  window->setMinimumHeight(need);
  window->resize(window->width(), need);
}

bool askStopOperation(QWidget* parent) {
  QMessageBox box(QMessageBox::Question, productName(),
                  QCoreApplication::translate(
                      "gui::Application", "Are you sure you want to stop the current operation?"),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.button(QMessageBox::Yes)->setText(QCoreApplication::translate("gui::Application", "Yes"));
  box.button(QMessageBox::No)->setText(QCoreApplication::translate("gui::Application", "No"));
  box.setDefaultButton(QMessageBox::Yes);
  adjustMessageBoxText(&box);
  return execModal(&box) == QMessageBox::Yes;
}

QString resourcePath(const QString& name) {
  if (!name.startsWith(QLatin1String(":/"))) return name;
  QStringList kept;
  for (const QString& part : name.mid(2).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (!kept.isEmpty()) kept.removeLast();
      continue;
    }
    kept << part;
  }
  return QStringLiteral(":/") + kept.join(QLatin1Char('/'));
}

const unsigned short* findUShort(const unsigned short* array, unsigned short value, int count) {
  for (int i = 0; array && i < count; ++i)
    if (array[i] == value) return array + i;
  return nullptr;
}

namespace {
int64_t NowFiletime() {
  using namespace std::chrono;
  // 100 ns units between 1601 and 1970.
  constexpr int64_t kEpoch = 116444736000000000LL;
  return kEpoch + duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}
}  // namespace

void Stopwatch::start() {
  start_ = NowFiletime();
  running_ = true;
}

void Stopwatch::stop() {
  if (start_ != 0) accumulated_ += NowFiletime() - start_;
  start_ = 0;
}

void Stopwatch::reset() {
  start_ = 0;
  accumulated_ = 0;
  running_ = false;
}

int64_t Stopwatch::elapsedMs() const {
  if (!running_) return 0;
  // Between a stop and the next start the start time is 0 and only the
  // accumulated time counts.
  int64_t since = start_ != 0 ? NowFiletime() - start_ : 0;
  return (accumulated_ + since) / 10000;
}

}  // namespace gui
