#include "gui/shell/mod_application.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QKeyEvent>
#include <QLabel>
#include <QSessionManager>
#include <QTextDocumentFragment>
#include <QTimerEvent>

#include "gui/shell/application.h"
#include "platform/base/machine.h"
#include "platform/win/paths/drives.h"

namespace gui {

bool postNativeNotice(const NativeNotice& notice, qintptr* result) {
  qintptr ignored = 0;
  auto* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher) return false;
  return dispatcher->filterNativeEvent(
      QByteArray(kNoticeEventType), const_cast<NativeNotice*>(&notice), result ? result : &ignored);
}

QModApplication::QModApplication(int& argc, char** argv) : QApplication(argc, argv) {
  connect(this, &QCoreApplication::aboutToQuit, this, &QModApplication::handleAboutToQuit);
  connect(this, &QGuiApplication::commitDataRequest, this, &QModApplication::handleCommitData,
          Qt::DirectConnection);
  installNativeEventFilter(this);
  for (const auto& d : vyk::win::list_drives()) drives_.insert(d.letter);
  connect(&drive_timer_, &QTimer::timeout, this, &QModApplication::pollDrives);
  drive_timer_.start(2000);
  // The run folder tells when the notices folder appears.
  std::error_code ec;
  if (const auto run = vyk::machine_path("run"); std::filesystem::is_directory(run, ec))
    notice_watcher_.addPath(QString::fromStdString(run.string()));
  watchNoticeFolder();
  connect(&notice_watcher_, &QFileSystemWatcher::directoryChanged, this,
          &QModApplication::readDeviceNotices);
  watchLogind();
}

QModApplication::~QModApplication() { removeNativeEventFilter(this); }

void QModApplication::setMode(int mode) {
  mode_ = mode;
  app_ = Application::instance();
}

bool QModApplication::event(QEvent* e) {
  if (e->type() == QEvent::ApplicationActivate) {
    if (activation_timer_) killTimer(activation_timer_);
    activation_timer_ = startTimer(150);
  } else if (e->type() == QEvent::ApplicationDeactivate) {
    if (activation_timer_) killTimer(activation_timer_);
    activation_timer_ = 0;
    Application::instance()->setActive(false);
  }
  return QApplication::event(e);
}

void QModApplication::timerEvent(QTimerEvent* e) {
  if (e->timerId() == activation_timer_) {
    killTimer(activation_timer_);
    activation_timer_ = 0;
    Application::instance()->setActive(true);
    return;
  }
  QApplication::timerEvent(e);
}

void QModApplication::handleAboutToQuit() {
  if (mode_ != 1 || quit_saved_) return;
  quit_saved_ = true;
  Application::instance()->saveSettingsToRealSystem(end_of_session_ != 0);
}

void QModApplication::handleCommitData(QSessionManager& manager) {
  NativeNotice n;
  n.message = WM_QUERYENDSESSION;
  qintptr answer = 1;
  if (postNativeNotice(n, &answer) && answer == 0) manager.cancel();
}

void QModApplication::pollDrives() {
  std::set<char16_t> now;
  for (const auto& d : vyk::win::list_drives()) now.insert(d.letter);
  auto notify = [](char16_t letter, unsigned event) {
    if (letter < u'A' || letter > u'Z') return;
    NativeNotice n;
    n.message = WM_DEVICECHANGE;
    n.wParam = event;
    n.deviceType = DBT_DEVTYP_VOLUME;
    n.unitMask = 1u << (letter - u'A');
    postNativeNotice(n, nullptr);
  };
  for (char16_t l : now)
    if (!drives_.count(l)) notify(l, DBT_DEVICEARRIVAL);
  for (char16_t l : drives_)
    if (!now.count(l)) notify(l, DBT_DEVICEREMOVECOMPLETE);
  drives_ = std::move(now);
}

void QModApplication::watchNoticeFolder() {
  const auto folder = vyk::win::device_notice_folder();
  const QString name = QString::fromStdString(folder.string());
  std::error_code ec;
  if (!notice_watcher_.directories().contains(name) && std::filesystem::is_directory(folder, ec))
    notice_watcher_.addPath(name);
}

void QModApplication::readDeviceNotices() {
  watchNoticeFolder();
  for (const auto& d : device_notices_.takeNew()) {
    NativeNotice n;
    n.message = WM_DEVICECHANGE;
    n.wParam = d.event;
    n.deviceType = d.deviceType;
    n.unitMask = d.unitMask;
    postNativeNotice(n, nullptr);
    // The table's poll must not announce the same drive again.
    if (d.deviceType != DBT_DEVTYP_VOLUME) continue;
    for (unsigned bit = 0; bit < 26; ++bit) {
      if (!(d.unitMask & (1u << bit))) continue;
      const char16_t l = static_cast<char16_t>(u'A' + bit);
      if (d.event == DBT_DEVICEARRIVAL)
        drives_.insert(l);
      else if (d.event == DBT_DEVICEREMOVECOMPLETE)
        drives_.erase(l);
    }
  }
}

void QModApplication::watchLogind() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  const QString service = QStringLiteral("org.freedesktop.login1");
  bus.connect(service, QStringLiteral("/org/freedesktop/login1"),
              QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
              this, SLOT(onPrepareForSleep(bool)));
  QDBusInterface manager(service, QStringLiteral("/org/freedesktop/login1"),
                         QStringLiteral("org.freedesktop.login1.Manager"), bus);
  QDBusReply<QDBusObjectPath> session = manager.call(
      QStringLiteral("GetSessionByPID"), static_cast<quint32>(QCoreApplication::applicationPid()));
  if (session.isValid())
    bus.connect(service, session.value().path(), QStringLiteral("org.freedesktop.login1.Session"),
                QStringLiteral("Lock"), this, SLOT(onSessionLock()));
}

void QModApplication::onPrepareForSleep(bool start) {
  if (!start) return;
  NativeNotice n;
  n.message = WM_POWERBROADCAST;
  n.wParam = PBT_APMSUSPEND;
  postNativeNotice(n, nullptr);
}

void QModApplication::onSessionLock() {
  NativeNotice n;
  n.message = WM_WTSSESSION_CHANGE;
  n.wParam = WTS_SESSION_LOCK;
  postNativeNotice(n, nullptr);
}

bool QModApplication::nativeEventFilter(const QByteArray& eventType, void* message,
                                        qintptr* result) {
  if (eventType != kNoticeEventType || !message) return false;
  return handleNotice(*static_cast<const NativeNotice*>(message), result);
}

bool QModApplication::handleNotice(const NativeNotice& n, qintptr* result) {
  Application* app = Application::instance();
  ISystemNotices* actions = app->systemNotices();
  switch (n.message) {
    case WM_QUERYENDSESSION:
      end_of_session_ = 1;
      if (IEndSession* e = app->endSession(); e && !e->queryEndSession()) {
        *result = 0;
        return true;
      }
      if (!session_saved_) {
        session_saved_ = true;
        app->saveSettingsToRealSystem(true);
      }
      *result = 1;
      return true;
    case WM_SETTINGCHANGE:
      if (actions) actions->onSettingChange();
      return true;
    case WM_POWERBROADCAST:
      if (n.wParam == PBT_APMSUSPEND && actions) actions->onSessionLock();
      return true;
    case WM_DEVICECHANGE:
      if ((n.wParam == DBT_DEVICEARRIVAL || n.wParam == DBT_DEVICEREMOVECOMPLETE) &&
          n.deviceType == DBT_DEVTYP_VOLUME && actions) {
        for (unsigned bit = 0; bit < 26; ++bit) {
          if (!(n.unitMask & (1u << bit))) continue;
          QString letter(QChar(u'A' + bit));
          if (n.wParam == DBT_DEVICEARRIVAL)
            actions->onVolumeArrival(letter);
          else
            actions->onVolumeRemoval(letter);
          break;
        }
      }
      return true;
    case WM_WTSSESSION_CHANGE:
      if (actions && n.wParam == WTS_SESSION_LOCK) actions->onSessionLock();
      if (actions && n.wParam == WTS_CONSOLE_CONNECT) actions->onConsoleConnect(0);
      return true;
    case 798:
    case 799:
    case 800:
    case 801:
      *result = 1;
      return true;
    default:
      return false;
  }
}

bool KeyReleaseEater::eventFilter(QObject* watched, QEvent* event) {
  if (enabled_ && event->type() == QEvent::KeyRelease) {
    int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_F1 || key == Qt::Key_F11) && target_) {
      if (key == Qt::Key_F1)
        target_->showHelp();
      else
        target_->toggleFullScreen();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

namespace {

class LabelAccessibleInterface : public QAccessibleWidget {
 public:
  explicit LabelAccessibleInterface(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override {
    auto* label = qobject_cast<QLabel*>(widget());
    if (t == QAccessible::Name && label && label->isVisible())
      return QTextDocumentFragment::fromHtml(label->text()).toPlainText();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* LabelFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("QLabel") && object && object->isWidgetType())
    return new LabelAccessibleInterface(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

void installLabelAccessibility() { QAccessible::installFactory(LabelFactory); }
void removeLabelAccessibility() { QAccessible::removeFactory(LabelFactory); }

}  // namespace gui
