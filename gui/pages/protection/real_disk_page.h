// The tools page's third tool: the buttons that open the browsers of the
// real file system and the real registry past the virtualization.
#pragma once
#include "gui/pages/protection/tools_page.h"
#include "ui_real_disk_page.h"

class QGridLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace gui {

class RealDiskPage : public BaseToolPage, public Ui_RealDiskPage {
  Q_OBJECT
 public:
  explicit RealDiskPage(QWidget* parent);
  ~RealDiskPage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;

 private slots:
  void handleClickBrowseFilesButton();
  void handleClickBrowseRegistryButton();
};

}  // namespace gui
