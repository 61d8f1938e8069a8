// The five-step level control: five segments drawn from pictures, the
// lit ones up to the level, a hover look up to the segment under the
// mouse; the user picks a level with the mouse or the keys.
#pragma once
#include <QFrame>

namespace gui {

class VolumeCtrl : public QFrame {
  Q_OBJECT
 public:
  explicit VolumeCtrl(QWidget* parent = nullptr);
  // Levels outside 1 to 5 are ignored; no valueChanged.
  void setValue(int level);
  int value() const { return level_; }
  // The picture each segment shows now.
  QString segmentImage(int index) const;

 signals:
  void valueChanged(int aValue);

 protected:
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void restyle();
  int segmentWidth() const;

  QFrame* segments_[5];
  int level_ = 1;
  bool hovered_ = false;
  int hovered_segment_ = 0;
};

}  // namespace gui
