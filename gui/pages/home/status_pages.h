// The status page (type 12: protection, definitions, Virtual Mode and
// System Restore with their links, the progress of an update, the
// product's version) and the about page (type 13).
#pragma once
#include <QFrame>
#include <QTextBrowser>

#include "gui/frame/pages.h"
#include "gui/frame/table_view.h"  // MTextBrowser of the forms
#include "gui/frame/update_facade.h"

class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QVBoxLayout;

#include "ui_about_page.h"

#include "ui_status_page.h"

namespace gui {

class StatusPage : public QFrame, public IBasePage, public IProgressUpdate, public Ui_StatusPage {
  Q_OBJECT
 public:
  explicit StatusPage(QWidget* parent);
  ~StatusPage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;
  QWidget* widget() override { return this; }
  void updateProgress(int percent, bool lastSucceeded, bool startedByUser) override;

 private slots:
  void handleLinkRealProtActionLabel(const QString& link);
  void handleLinkVirusDefActionLabel(const QString& link);
  void handleLinkVirtualModeActionLabel(const QString& link);
  void handleLinkSystemRestoreActionLabel(const QString& link);

 private:
  QLabel* actionLabels(int i) const;
};

class AboutPage : public QFrame, public IBasePage, public Ui_AboutPage {
  Q_OBJECT
 public:
  explicit AboutPage(QWidget* parent);
  void connectControls() override {}
  void updateControls() override;
  void retranslate() override;
  QWidget* widget() override { return this; }
};

}  // namespace gui
