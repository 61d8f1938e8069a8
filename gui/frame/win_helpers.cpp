#include "gui/frame/win_helpers.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/win_registry.h"
#include "gui/frame/control_state.h"
#include "gui/frame/globals.h"
#include "gui/frame/helpers.h"
#include "gui/frame/page_context.h"
#include "gui/frame/settings.h"
#include "platform/base/machine.h"
#include "platform/hosts/peer.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sysinfo.h"

namespace gui {
namespace {

QString Elevator() {
  PageContext* app = frameContext();
  if (app && app->settings()) return app->settings()->elevator();
  Settings settings(nullptr);
  return settings.elevator();
}

QString HostOf(const std::u16string& windows) {
  auto host = vyk::win::to_host_path(windows);
  return host ? QString::fromStdString(*host) : QString();
}

}  // namespace

void runProgram(QWidget* parent, const QString& program, const QStringList& arguments,
                bool elevated) {
  if (elevated) {
    runElevated(parent, program, arguments);
    return;
  }
  QProcess::startDetached(program, arguments);
}

int elevationError(int exitCode) {
  // pkexec: 126 the prompt was dismissed, 127 not authorised.
  if (exitCode == 126) return kErrorCancelled;
  if (exitCode == 127) return kErrorAccessDenied;
  return 0;
}

bool runElevated(QWidget*, const QString& program, const QStringList& arguments) {
  QString helper = Elevator();
  QString helper_path = QStandardPaths::findExecutable(helper);
  if (helper_path.isEmpty()) helper_path = helper;
  auto* p = new QProcess(qApp);
  auto exit_code = std::make_shared<int>(-1);
  QObject::connect(p, &QProcess::finished, p,
                   [p, exit_code](int code, QProcess::ExitStatus status) {
                     *exit_code = status == QProcess::NormalExit ? code : 1;
                     p->deleteLater();
                   });
  QObject::connect(p, &QProcess::errorOccurred, p, [p](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) p->deleteLater();
  });
  QPointer<QProcess> guard(p);
  p->setProgram(helper_path);
  p->setArguments(QStringList{program} + arguments);
  p->start();
  int error = 0;
  if (!p->waitForStarted(5000)) {
    error = 2;  // ERROR_FILE_NOT_FOUND
  } else {
    // The helper asks, then becomes the program: started once the
    // process's image is the program's; its exit before that is the answer.
    std::string exe_link = "/proc/" + std::to_string(p->processId()) + "/exe";
    QString resolved =
        program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(resolved.toStdString(), ec);
    QTimer poll;
    bool done = false, started = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (!guard || guard->state() == QProcess::NotRunning || *exit_code >= 0) {
        done = true;
        return;
      }
      std::error_code e2;
      auto exe = std::filesystem::read_symlink(exe_link, e2);
      if (!e2 && !target.empty() && exe == target) {
        started = true;
      }
    });
    poll.start(20);
    // Events are handled meanwhile (a loop of our own would end at once
    // after an exit() of the application's).
    while (!done && !started)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (done) {
      int code = std::max(*exit_code, 0);
      error = elevationError(code);
      if (!error && code != 0) error = 1;  // ERROR_INVALID_FUNCTION
    }
  }
  if (!error) return true;
  if (error == kErrorCancelled) return false;
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                  QString::fromStdU16String(systemErrorText(error)), QMessageBox::Ok);
  adjustMessageBoxText(&box);
  execModal(&box);
  return false;
}

bool isUacEnabled() {
  DWORD v = 0;
  return win::reg_get_value(HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                            u"EnableLUA", v, 0) == 0 &&
         v != 0;
}

bool isUserAdmin() {
  if (::geteuid() == 0) return true;
  std::optional<gid_t> admin = vyk::hosts::admin_group();
  if (!admin) return false;
  if (::getegid() == *admin) return true;
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 0)));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == *admin) return true;
  return false;
}

bool needsElevation() { return !isUserAdmin() && isUacEnabled(); }

bool setElevationShield(QAbstractButton* button) {
  if (!button || !isUacEnabled() || isUserAdmin()) return false;
  button->setIcon(button->style()->standardIcon(QStyle::SP_VistaShield));
  return true;
}

bool rebootSystem(std::u16string& errorText) {
  // The machine's restart request; its service manager checks the caller's
  // right to shut down (root or the admin group).
  if (InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, TRUE,
                                SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION |
                                    SHTDN_REASON_MINOR_MAINTENANCE))
    return true;
  errorText = systemErrorText(static_cast<int>(GetLastError()));
  return false;
}

void flashWindow(QWidget* dialog) {
  if (dialog) QApplication::alert(dialog, 6 * 200);
}

void bringToForeground(QWidget* window) {
  if (!window || !window->isVisible()) return;
  window->raise();
  window->activateWindow();
  // Qt stamps its focus request with the time of the last event this
  // process saw; the X server ignores a request older than the last focus
  // change, so a process woken by another one (no event since another
  // window took the focus) asked in vain. The request again, stamped now.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return;
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT,
                      static_cast<xcb_window_t>(window->window()->winId()), XCB_CURRENT_TIME);
  xcb_flush(c);
}

int popupDisplayTime(int messageDuration, int hoverTime) {
  int ms = messageDuration != 0 ? (messageDuration < 180 ? messageDuration * 1000 : messageDuration)
                                : 10 * hoverTime;
  return std::max(ms, 5000);
}

int popupDisplayTime() {
  DWORD duration = 0;
  if (!SystemParametersInfoW(SPI_GETMESSAGEDURATION, 0, &duration, 0)) duration = 0;
  UINT hover = 400;
  if (!SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hover, 0)) hover = 400;
  return popupDisplayTime(static_cast<int>(std::min<DWORD>(duration, 3600000)),
                          static_cast<int>(std::min<UINT>(hover, 360000)));
}

int screenDpiY() {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? static_cast<int>(s->logicalDotsPerInchY()) : 0;
}

int findNearestIndex(int value, const int* table, int count) {
  if (!table || count <= 0) return -1;
  int best = 0;
  long long best_d = std::llabs(static_cast<long long>(value) - table[0]);
  for (int i = 1; i < count; ++i) {
    long long d = std::llabs(static_cast<long long>(value) - table[i]);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

QString formatFileSize(int64_t value, bool exact) {
  bool negative = value < 0;
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  uint64_t unit = 1;
  QString name = QStringLiteral("B");
  if (v < 1024) {
    exact = false;
  } else if (v < 1048576) {
    unit = 1024;
    name = QCoreApplication::translate("gui::Application", "kB");
  } else if (v < 1073741824) {
    unit = 1048576;
    name = QCoreApplication::translate("gui::Application", "MB");
  } else {
    unit = 1073741824;
    name = QCoreApplication::translate("gui::Application", "GB");
  }
  QString number;
  if (exact)
    number = QString::asprintf("%.2f", static_cast<double>(v) / static_cast<double>(unit));
  else
    number = QString::number((v + unit / 2) / unit);
  return (negative ? QStringLiteral("-") : QString()) + number + QLatin1Char(' ') + name;
}

QString formatDateTime(const QDateTime& t) {
  return QLocale::system().toString(t, QLocale::ShortFormat);
}
QString formatDate(const QDateTime& t) {
  return QLocale::system().toString(t.date(), QLocale::ShortFormat);
}
QString formatTime(const QDateTime& t) {
  return QLocale::system().toString(t.time(), QLocale::ShortFormat);
}

std::u16string toUpper(const std::u16string& text) {
  std::u16string out = text;
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

bool fileExists(const std::u16string& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isJunction(const std::u16string& path) {
  // Symbolic links stand for reparse points here.
  QString host = HostOf(path);
  if (host.isEmpty()) return true;
  struct stat st {};
  if (::lstat(host.toLocal8Bit().constData(), &st) != 0) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  struct stat target {};
  return ::stat(host.toLocal8Bit().constData(), &target) == 0 && S_ISDIR(target.st_mode);
}

std::u16string commonDocumentsFolder() {
  const std::u16string folder = u"C:\\Users\\Public\\Documents";
  return vyk::win::to_host_path(folder) ? folder : u"C:\\";
}

void fileTypeIcon(const QString& path, QPixmap& pixmap, QString& typeName) {
  QMimeDatabase db;
  QMimeType type = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
  typeName = type.comment();
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QFileIconProvider().icon(QFileIconProvider::File);
  if (!icon.isNull()) pixmap = icon.pixmap(16, 16);
}

void showInExplorer(const std::u16string& path) {
  if (path.empty()) return;
  QString host = HostOf(path);
  if (host.isEmpty()) return;
  PageContext* app = frameContext();
  QString opener = app && app->settings() ? app->settings()->opener() : QStringLiteral("xdg-open");
  QProcess::startDetached(opener, {QFileInfo(host).absolutePath()});
}

void showFileInExplorer(const std::u16string& path) {
  if (path.empty()) return;
  QString host = HostOf(path);
  if (host.isEmpty()) return;
  // A file manager on the session bus selects the file itself; without
  // one the folder opens with the settings' opener.
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString name = QStringLiteral("org.freedesktop.FileManager1");
  if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(name).value()) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        name, QStringLiteral("/org/freedesktop/FileManager1"), name, QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(host).toString(QUrl::FullyEncoded)} << QString();
    bus.call(call, QDBus::NoBlock);
    return;
  }
  showInExplorer(path);
}

// Window messages between instances do not exist here: commands travel
// over the instances' own sockets.
void allowWindowMessage(unsigned) {}

namespace {

// A folder that only this user can enter: ours, not a link, mode 0700.
bool PrivateFolder(const std::string& path, bool create) {
  if (create) ::mkdir(path.c_str(), 0700);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

std::string instance_folder() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && PrivateFolder(xdg, false)) {
    base = xdg;
  } else {
    base = "/tmp/vykgui-" + std::to_string(::getuid());
    if (!PrivateFolder(base, true)) return {};
  }
  char name[40];
  std::snprintf(name, sizeof name, "/vykgui-%016llx",
                static_cast<unsigned long long>(Fnv1a(vyk::machine_root().string())));
  std::string folder = base + name;
  if (!PrivateFolder(folder, true)) return {};
  return folder;
}

QString tempFileName() {
  std::string folder = instance_folder();
  if (folder.empty()) return {};
  for (int attempt = 0; attempt < 16; ++attempt) {
    QString name = QString::fromStdString(folder) +
                   QStringLiteral("/Kar%1.dat").arg(QUuid::createUuid().toString());
    int fd = ::open(name.toLocal8Bit().constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

namespace {
char g_crash_id[256];
}
void registerCrashReportId(const std::u16string& id) {
  std::snprintf(g_crash_id, sizeof g_crash_id, "ID:%s",
                QString::fromStdU16String(id).toLocal8Bit().constData());
}
const char* crashReportId() { return g_crash_id; }

bool freeDriveLetterFromTop(char16_t* letter) {
  DWORD used = GetLogicalDrives() | 0x3;
  for (int i = 25; i >= 2; --i) {
    if (!(used & (1u << i))) {
      if (letter) *letter = static_cast<char16_t>(u'A' + i);
      return true;
    }
  }
  return false;
}

std::vector<std::u16string> freeDriveLetters() {
  DWORD used = GetLogicalDrives() | 0x3;
  std::vector<std::u16string> out;
  for (int i = 0; i < 26; ++i)
    if (!(used & (1u << i))) out.push_back({static_cast<char16_t>(u'A' + i), u':'});
  return out;
}

uint32_t volumeUnitMask(char16_t letter) {
  int n = (letter >= u'a' && letter <= u'z') ? letter - u'a' : letter - u'A';
  return 1u << (static_cast<unsigned>(n) % 32);
}

// Every process reads the machine's drive table; nobody is told.
void broadcastVolumeChange(char16_t, bool) {}

// ---- the interface-unlocked mark ----
// A file in the user's private runtime folder, held with a shared lock by
// every handle: it exists exactly while a process of this user holds one
// (a killed process's lock goes with it). Other users cannot reach it.
namespace {
int g_lock_fd = -1;
std::string LockPath() {
  std::string folder = instance_folder();
  return folder.empty() ? std::string() : folder + "/KarvestoMutexLockGui";
}
}  // namespace

void createInterfaceLockMutex() {
  if (g_lock_fd >= 0) return;
  std::string path = LockPath();
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return;
  }
  g_lock_fd = fd;
}

void closeInterfaceLockMutex() {
  if (g_lock_fd < 0) return;
  ::close(g_lock_fd);
  g_lock_fd = -1;
}

bool interfaceLockMutexExists() {
  std::string path = LockPath();
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && S_ISREG(st.st_mode);
  // Held by someone when an exclusive lock cannot be had.
  bool held = ours && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// ---- the three process-wide objects ----
namespace {

// The screen saver's state over the session bus; without a bus nobody
// says otherwise, so notifications are welcome.
class UserNotificationState : public IUserNotificationState {
 public:
  bool acceptsNotifications() override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return true;
    QDBusInterface saver(QStringLiteral("org.freedesktop.ScreenSaver"),
                         QStringLiteral("/org/freedesktop/ScreenSaver"),
                         QStringLiteral("org.freedesktop.ScreenSaver"), bus);
    if (!saver.isValid()) return true;
    QDBusReply<bool> active = saver.call(QStringLiteral("GetActive"));
    return active.isValid() && !active.value();
  }
};

// Shutdown blocking through logind's inhibitor locks.
class ShutdownBlockReason : public IShutdownBlockReason {
 public:
  bool isSupported() override {
    QDBusConnection bus = QDBusConnection::systemBus();
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value();
  }
  bool create(QWidget* window, const QString& reason) override {
    if (!isSupported()) return false;
    QDBusInterface login(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QDBusConnection::systemBus());
    QDBusReply<QDBusUnixFileDescriptor> fd =
        login.call(QStringLiteral("Inhibit"), QStringLiteral("shutdown"), productName(), reason,
                   QStringLiteral("delay"));
    if (!fd.isValid()) return false;
    locks_[window] = fd.value();
    return true;
  }
  bool destroy(QWidget* window) override { return locks_.remove(window) > 0; }

 private:
  QMap<QWidget*, QDBusUnixFileDescriptor> locks_;
};

// Named streams of ntfs-3g, which shows them as "user." attributes.
class QueryStreams : public IQueryStreams {
 public:
  void enableBackupPrivilege() override {}
  QStringList streams(int fd) override {
    QStringList out;
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n <= 0) return out;
    std::string names(static_cast<size_t>(n), '\0');
    n = ::flistxattr(fd, names.data(), names.size());
    for (size_t at = 0; n > 0 && at < static_cast<size_t>(n);) {
      std::string name = names.c_str() + at;
      at += name.size() + 1;
      if (name.rfind("user.", 0) != 0 || name.size() == 5) continue;
      out << QStringLiteral(":") + QString::fromUtf8(name.substr(5)).left(259);
    }
    return out;
  }
};

IUserNotificationState* g_notification = nullptr;
IShutdownBlockReason* g_shutdown_block = nullptr;
IQueryStreams* g_streams = nullptr;

}  // namespace

IUserNotificationState* userNotificationState() {
  if (!g_notification) g_notification = new UserNotificationState();
  return g_notification;
}
void releaseUserNotificationState() {
  delete g_notification;
  g_notification = nullptr;
}
IShutdownBlockReason* shutdownBlockReason() {
  if (!g_shutdown_block) g_shutdown_block = new ShutdownBlockReason();
  return g_shutdown_block;
}
void releaseShutdownBlockReason() {
  delete g_shutdown_block;
  g_shutdown_block = nullptr;
}
IQueryStreams* queryStreams() {
  if (!g_streams) g_streams = new QueryStreams();
  return g_streams;
}
void releaseQueryStreams() {
  delete g_streams;
  g_streams = nullptr;
}

bool openUrl(const QString& url) {
  QUrl u(url, QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      u.host().isEmpty())
    return false;
  openWithOpener(u.toString(QUrl::FullyEncoded), url);
  return true;
}

QProcess* openWithOpener(const QString& target, const QString& shown) {
  Settings* s = frameContext() ? frameContext()->settings() : nullptr;
  const QString opener = s ? s->opener() : QStringLiteral("xdg-open");
  auto* p = new QProcess(qApp);
  p->setProcessChannelMode(QProcess::ForwardedChannels);
  auto fail = [p, shown] {
    showMessage(QApplication::activeWindow(),
                QCoreApplication::translate(
                    "gui::Application", "%1 could not be opened: no program is set up to open it.")
                    .arg(shown),
                QMessageBox::Warning);
    p->deleteLater();
  };
  QObject::connect(p, &QProcess::errorOccurred, p, [fail](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) fail();
  });
  QObject::connect(p, &QProcess::finished, p, [p, fail](int code, QProcess::ExitStatus status) {
    if (status != QProcess::NormalExit || code != 0)
      fail();
    else
      p->deleteLater();
  });
  p->start(opener, {target});
  return p;
}

}  // namespace gui
