#include "gui/shell/splash.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <chrono>

#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "platform/win/paths/paths.h"

namespace gui {

CSplashWindow::CSplashWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Splash window"));
  QPixmap picture(QStringLiteral(":/main/images/splash_logo.png"));
  splash_ = std::make_unique<QSplashScreen>(picture, Qt::WindowStaysOnTopHint);
  if (!picture.isNull() && picture.hasAlphaChannel()) splash_->setMask(picture.mask());
  connect(&hide_timer_, &QTimer::timeout, this, &CSplashWindow::handleHideWindow);
  connect(&fade_timer_, &QTimer::timeout, this, &CSplashWindow::animateHidingWindow);
}

CSplashWindow::~CSplashWindow() = default;

void CSplashWindow::showSplash() {
  splash_->show();
  hide_timer_.start(1600);
}

void CSplashWindow::handleHideWindow() {
  hide_timer_.stop();
  fade_timer_.start(40);
  opacity_ = 100;
}

void CSplashWindow::animateHidingWindow() {
  opacity_ -= 10;
  if (opacity_ >= 0 && opacity_ <= 100) splash_->setWindowOpacity(opacity_ / 100.0);
  if (opacity_ <= 0) {
    fade_timer_.stop();
    splash_->hide();
  }
}

QString defaultHelpFilePath() { return Settings::defaultHelpFilePath(); }

QProcess* openHelpFile(Settings* settings) {
  // The chosen language's file, else the default one.
  QString path = settings ? settings->helpFilePath() : QString();
  QString target = path.isEmpty() ? QString() : Settings::hostPath(path);
  if (target.isEmpty() || !QFileInfo::exists(target)) {
    path = defaultHelpFilePath();
    target = Settings::hostPath(path);
  }
  if (target.isEmpty()) target = path;
  return openWithOpener(target, path);
}

}  // namespace gui
