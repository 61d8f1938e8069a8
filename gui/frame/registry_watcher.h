// Tells the interface when the user's proxy server setting changes: a
// thread waits on a registry change notice of the Internet Settings key
// and emits changeReg() when "ProxyServer" reads differently.
#pragma once
#include <QString>
#include <QThread>

#include "platform/win/sync/handle.h"

namespace gui {

class RegistryWatcher : public QThread {
  Q_OBJECT
 public:
  explicit RegistryWatcher(QObject* parent = nullptr);
  // Stops the thread by its event and waits for it.
  ~RegistryWatcher() override;
  void startWatching();

 signals:
  void changeReg();

 protected:
  void run() override;

 private:
  void compare();
  // The change event first, then the stop event: one array of two.
  HANDLE events_[2] = {};
  QString last_proxy_;
};

// "ProxyServer" of the current user (up to 256 characters, empty when the
// key or a string value is missing).
QString readProxyServer();

}  // namespace gui
