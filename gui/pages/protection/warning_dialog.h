// The warning before Virtual Mode starts for the session or at every
// start of Windows, and the titles of paths on the real system volume.
#pragma once
#include <QDialog>
#include <string>

#include "gui/frame/device_paths.h"  // isRealSystemPath, toDisplayPath
#include "gui/frame/interfaces.h"
#include "ui_protection_warning.h"

class QCheckBox;
class QDialogButtonBox;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace gui {

class ProtectionWarningDialog : public QDialog, public Ui_ProtectionWarning {
  Q_OBJECT
 public:
  explicit ProtectionWarningDialog(QWidget* parent);
  ~ProtectionWarningDialog() override;
  void setDescription(const QString& text);
  // Ignored for id -1 or a null listener.
  void setWarningDialogAction(int dialogId, IWarningDialogAction* listener);

 private slots:
  void handleClickCheckBox(int state);
  void handleClickDesriptionLabel(const QString& link);

 private:
  int id_ = -1;
  IWarningDialogAction* listener_ = nullptr;
};

}  // namespace gui
