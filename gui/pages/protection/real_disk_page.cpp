#include "gui/pages/protection/real_disk_page.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/page_actions.h"
#include "gui/frame/win_helpers.h"

namespace gui {

namespace {

QFont BoldFont() {
  QFont f;
  f.setBold(true);
  return f;
}

}  // namespace

RealDiskPage::RealDiskPage(QWidget* parent) : BaseToolPage(parent) { setupUi(this); }

RealDiskPage::~RealDiskPage() {
  for (QPushButton* b : {BrowseFilesButton, BrowseRegistryButton}) {
    b->disconnect(this);
    removeToolTip(b);
  }
}

void RealDiskPage::connectControls() {
  addToolTip(BrowseFilesButton);
  addToolTip(BrowseRegistryButton);
  connect(BrowseFilesButton, &QPushButton::clicked, this,
          &RealDiskPage::handleClickBrowseFilesButton);
  connect(BrowseRegistryButton, &QPushButton::clicked, this,
          &RealDiskPage::handleClickBrowseRegistryButton);
}

void RealDiskPage::updateControls() {
  applyButtonState(BrowseFilesButton);
  applyButtonState(BrowseRegistryButton);
  setElevationShield(BrowseRegistryButton);
  applyLabelState(DescBrowseFilesLabel);
  applyLabelState(DescBrowseRegistryLabel);
}

void RealDiskPage::retranslate() {
  retranslateUi(this);
  updateControls();
  for (QWidget* w :
       std::initializer_list<QWidget*>{DescRealDiskLabel, BrowseFilesButton, BrowseRegistryButton,
                                       DescBrowseFilesLabel, DescBrowseRegistryLabel})
    w->setFont(QFont());
  AccesRealPartGroupBox->setFont(BoldFont());
}

void RealDiskPage::handleClickBrowseFilesButton() {
  if (action()) action()->browseRealFiles();
}

void RealDiskPage::handleClickBrowseRegistryButton() {
  if (action()) action()->browseRealRegistry();
}

}  // namespace gui
