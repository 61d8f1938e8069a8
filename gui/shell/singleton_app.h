// One process per mode, and short commands to the process that runs it.
//
// A listening instance publishes its key as a local socket, named for the
// key, in a per-user folder of this machine (instance_folder()). Finding
// and publishing happen under the key's lock file, so a starting process
// either finds the first one or becomes it. A command is one word of at
// most 64 UTF-16 units ending in NUL; the sender waits up to its time
// limit for the receiver to handle it (an unanswered command counts as
// delivered). Commands are taken only from processes of the same user.
#pragma once
#include <QLocalServer>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "gui/frame/interfaces.h"

namespace gui {

inline constexpr int kMaxCommandUnits = 64;  // with the NUL

// The code of a command word (0 for any other text).
int commandCode(const QString& word);

std::string instance_socket_path(const QString& key);

// The key's lock, held until the returned descriptor is closed; -1 when
// it cannot be taken.
int lockInstanceKey(const QString& key);
void unlockInstanceKey(int fd);
// The socket of a listening instance of the key, found under its lock.
std::optional<std::string> findInstanceWindow(const QString& key);
bool isInstanceRunning(const QString& key);
// Delivers the text to the key's instance; false when none listens or the
// text does not fit.
bool sendInstanceMessage(const QString& key, const QString& text, int timeoutMs);

QString mainWindowKey();
QString fullScanWindowKey();
QString quarantineWindowKey();
QString restoreWindowKey();
QString browseRegistryKey();
QString defineFileListKey();

class SingletonApp : public QWidget {
  Q_OBJECT
 public:
  explicit SingletonApp(const QString& key, QWidget* parent = nullptr);
  ~SingletonApp() override;

  const QString& key() const { return key_; }
  bool isListening() const { return listening_; }
  void startListening(bool handleCommands);

  // Not owned; a listener must be removed before it is destroyed.
  void addListener(IActivate* listener);
  void removeListener(IActivate* listener);

 signals:
  void messageReceived(const QString& message);

 public slots:
  void activateWindow(const QString& message);
  bool sendMessage(const QString& message, int timeoutMs);
  bool sendMessage(const QString& message);
  bool sendMessage(const QString& appId, const QString& message, int timeoutMs);
  bool sendMessage(const QString& appId, const QString& message);

 private slots:
  void onNewConnection();

 private:
  QString key_;
  std::vector<IActivate*> listeners_;
  bool listening_ = false;
  bool connected_ = false;
  QLocalServer server_;
};

}  // namespace gui
