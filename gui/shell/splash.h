// The splash window of the main run, the stop watch and the help launcher.
#pragma once
#include <QSplashScreen>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "gui/frame/helpers.h"

class QProcess;

namespace gui {

class Settings;

class CSplashWindow : public QWidget {
  Q_OBJECT
 public:
  explicit CSplashWindow(QWidget* parent = nullptr);
  ~CSplashWindow() override;
  // Fully visible for 1.6 s, then fades out in ten 40 ms steps.
  void showSplash();
  QSplashScreen* splashScreen() const { return splash_.get(); }
  int opacity() const { return opacity_; }

 private slots:
  void handleHideWindow();
  void animateHidingWindow();

 private:
  std::unique_ptr<QSplashScreen> splash_;
  QTimer hide_timer_;
  QTimer fade_timer_;
  int opacity_ = 0;
};

// The installation folder's help file.
QString defaultHelpFilePath();
// Opens the help file with the settings' opener.
QProcess* openHelpFile(Settings* settings);

}  // namespace gui
