#include "gui/shell/singleton_app.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "gui/frame/helpers.h"
#include "gui/frame/win_helpers.h"
#include "platform/base/machine.h"

namespace gui {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Connects to a listening socket within the time limit; -1 when nobody
// listens there.
int ConnectTo(const std::string& path, int timeoutMs) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno == EAGAIN || errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0)
      return fd;
  }
  ::close(fd);
  return -1;
}

bool Listening(const std::string& path) {
  int fd = ConnectTo(path, 1000);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

QString Key(const char* suffix) { return productName() + QString::fromLatin1(suffix); }

}  // namespace

int commandCode(const QString& word) {
  static const char* const kWords[] = {"WAKEUP",           "SESSIONLOCK",  "FILEUPDATE",
                                       "UPDATEMAINWINDOW", "UNLOCKWIZARD", "UNLOCKMAINWIN",
                                       "FINISHFULLSCAN",   "ENABLEAV",     "UPDATEAV"};
  for (int i = 0; i < 9; ++i)
    if (word == QLatin1String(kWords[i])) return i + 1;
  return 0;
}

std::string instance_socket_path(const QString& key) {
  std::string folder = instance_folder();
  if (folder.empty()) return {};
  return folder + "/" + key.toStdString();
}

int lockInstanceKey(const QString& key) {
  std::string path = instance_socket_path(key);
  if (path.empty()) return -1;
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void unlockInstanceKey(int fd) {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> findInstanceWindow(const QString& key) {
  std::string path = instance_socket_path(key);
  if (path.empty()) return std::nullopt;
  int lock = lockInstanceKey(key);
  bool found = Listening(path);
  unlockInstanceKey(lock);
  if (!found) return std::nullopt;
  return path;
}

bool isInstanceRunning(const QString& key) { return findInstanceWindow(key).has_value(); }

bool sendInstanceMessage(const QString& key, const QString& text, int timeoutMs) {
  if (text.size() + 1 > kMaxCommandUnits) return false;
  std::optional<std::string> path = findInstanceWindow(key);
  if (!path) return false;
  int64_t deadline = NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  int fd = ConnectTo(*path, timeoutMs);
  if (fd < 0) return false;
  std::u16string word = text.toStdU16String();
  word.push_back(u'\0');
  const char* data = reinterpret_cast<const char*>(word.data());
  size_t left = word.size() * sizeof(char16_t);
  bool delivered = true;
  while (left > 0) {
    ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    pollfd p{fd, POLLOUT, 0};
    int wait = static_cast<int>(deadline - NowMs());
    if (n < 0 && errno == EAGAIN && wait > 0 && ::poll(&p, 1, wait) == 1) continue;
    delivered = n < 0 && errno == EAGAIN;  // a receiver that hangs counts as reached
    break;
  }
  if (left == 0) {
    // The answer comes once the receiver handled the command.
    for (;;) {
      int wait = static_cast<int>(deadline - NowMs());
      pollfd p{fd, POLLIN, 0};
      int r = wait > 0 ? ::poll(&p, 1, wait) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // time limit: delivered
      char answer[4];
      ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      delivered = n > 0;  // closed without an answer: refused
      break;
    }
  }
  ::close(fd);
  return delivered;
}

QString mainWindowKey() { return Key("_SingleMain"); }
QString fullScanWindowKey() { return Key("_SingleFullScanWindow"); }
QString quarantineWindowKey() { return Key("_SingleQuarantineWindow"); }
QString restoreWindowKey() { return Key("_SingleRestoreWindow"); }
QString browseRegistryKey() { return Key("_SingleBrowseRegistry"); }
QString defineFileListKey() { return Key("_SingleDefineFileListCommit"); }

SingletonApp::SingletonApp(const QString& key, QWidget* parent) : QWidget(parent), key_(key) {
  setAttribute(Qt::WA_DontShowOnScreen);
  connect(&server_, &QLocalServer::newConnection, this, &SingletonApp::onNewConnection);
}

SingletonApp::~SingletonApp() { server_.close(); }

void SingletonApp::startListening(bool handleCommands) {
  if (listening_) return;
  std::string path = instance_socket_path(key_);
  int lock = lockInstanceKey(key_);
  listening_ = true;
  if (!path.empty() && !Listening(path)) {
    ::unlink(path.c_str());  // a crashed instance's socket
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(QString::fromStdString(path));
  }
  setWindowTitle(key_);
  unlockInstanceKey(lock);
  if (handleCommands && !connected_) {
    connected_ = true;
    connect(this, &SingletonApp::messageReceived, this, &SingletonApp::activateWindow);
  }
}

void SingletonApp::onNewConnection() {
  while (QLocalSocket* s = server_.nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                     &len) != 0 ||
        cred.uid != ::getuid()) {
      s->abort();
      s->deleteLater();
      continue;
    }
    auto buffer = std::make_shared<QByteArray>();
    connect(s, &QLocalSocket::readyRead, this, [this, s, buffer] {
      buffer->append(s->readAll());
      for (qsizetype i = 0; i + 1 < buffer->size(); i += 2) {
        if ((*buffer)[i] != 0 || (*buffer)[i + 1] != 0) continue;
        QString text =
            QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer->constData()), i / 2);
        buffer->clear();
        emit messageReceived(text);
        s->write(QByteArray(4, '\0'));
        s->flush();
        s->disconnectFromServer();
        return;
      }
      if (buffer->size() >= kMaxCommandUnits * 2) s->abort();  // no NUL where a word must end
    });
  }
}

void SingletonApp::activateWindow(const QString& message) {
  if (listeners_.empty()) return;
  int code = commandCode(message);
  std::vector<IActivate*> listeners = listeners_;  // a listener may remove itself
  for (IActivate* l : listeners) l->activate(code);
}

void SingletonApp::addListener(IActivate* listener) {
  if (listener) listeners_.push_back(listener);
}

void SingletonApp::removeListener(IActivate* listener) {
  if (!listener) return;
  std::erase(listeners_, listener);
}

bool SingletonApp::sendMessage(const QString& message, int timeoutMs) {
  return sendInstanceMessage(key_, message, timeoutMs);
}
bool SingletonApp::sendMessage(const QString& message) { return sendMessage(message, 5000); }
bool SingletonApp::sendMessage(const QString& appId, const QString& message, int timeoutMs) {
  return sendInstanceMessage(appId, message, timeoutMs);
}
bool SingletonApp::sendMessage(const QString& appId, const QString& message) {
  return sendMessage(appId, message, 5000);
}

}  // namespace gui
