// Asks why detections go to the exclusion list: the objects, a reason (0
// the user needs the objects, 1 a false positive, which asks for a
// comment) and the comment. The caller sends the answer.
#pragma once
#include <QDialog>
#include <QString>
#include <string>
#include <vector>

#include "ui_reason_exclusion_dialog.h"

namespace gui {

class ReasonExclusionDlg : public QDialog, public Ui_ReasonExclusionDlg {
  Q_OBJECT
 public:
  explicit ReasonExclusionDlg(QWidget* parent);
  ~ReasonExclusionDlg() override;

  // One row per object: a file path, or a network threat's remote host.
  void setObjects(const std::vector<std::u16string>& objects);
  int reasonIndex() const { return reason_; }
  // The typed text, whatever the reason.
  QString comment() const;

 private slots:
  void handelCurrentIndexChanged(int index);

 private:
  int reason_ = 0;
};

}  // namespace gui
