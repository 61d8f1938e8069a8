// The picture-shaped window base of the main window and the full restore
// wizard: the window's mask follows the picture named by the style
// sheet's shapeName property. Ok and Escape do not close it.
#pragma once
#include <QDialog>
#include <QString>

namespace gui {

class MDialog : public QDialog {
  Q_OBJECT
  Q_PROPERTY(QString shapeName READ shapeName WRITE setShapeName)
 public:
  explicit MDialog(QWidget* parent);
  ~MDialog() override;
  QString shapeName() const { return shape_name_; }
  void setShapeName(const QString& name);

 public slots:
  void accept() override {}
  void reject() override {}

 private:
  QString shape_name_;
};

}  // namespace gui
