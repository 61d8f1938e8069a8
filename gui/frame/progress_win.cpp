#include "gui/frame/progress_win.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/frame/globals.h"
#include "gui/frame/page_context.h"

namespace gui {
namespace {

QString Tr(const char* text) { return QCoreApplication::translate("gui::ProgressWin", text); }

const Qt::WindowFlags kFlags =
    Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;

bool Is(const char16_t* text, const char16_t* want) {
  return text && std::u16string_view(text) == std::u16string_view(want);
}

}  // namespace

ProgressWin::ProgressWin(QWidget* parent) : QWidget(parent, kFlags) {
  auto* layout = new QVBoxLayout(this);
  description_ = new QLabel(this);
  description_->setObjectName(QStringLiteral("DescriptionProgress"));
  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("ProgressBar"));
  bar_->setValue(0);
  bar_->setTextVisible(false);
  cancel_holder_ = new QWidget(this);
  cancel_holder_->setObjectName(QStringLiteral("CanceButtonHolderWidget"));
  auto* holder_layout = new QHBoxLayout(cancel_holder_);
  holder_layout->setObjectName(QStringLiteral("CanceButtonHorizontalLayout"));
  holder_layout->setSpacing(0);
  holder_layout->setContentsMargins(0, 0, 0, 0);
  holder_layout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  cancel_ = new QPushButton(cancel_holder_);
  cancel_->setObjectName(QStringLiteral("ProgressCancelPushButton"));
  holder_layout->addWidget(cancel_);
  layout->addWidget(description_);
  layout->addWidget(bar_);
  layout->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
  layout->addWidget(cancel_holder_);
  cancel_holder_->hide();
  cancel_->setEnabled(false);
  setFixedSize(350, 100);
  animation_ = new QTimer(this);
  connect(animation_, &QTimer::timeout, this, &ProgressWin::handleTimer);
  connect(cancel_, &QPushButton::clicked, this, &ProgressWin::handleClickProgressCancelPushButton);
  retranslate();
}

ProgressWin::~ProgressWin() {
  animation_->stop();
  disconnect(animation_, nullptr, this, nullptr);
  disconnect(cancel_, nullptr, this, nullptr);
  if (pushed_ && frameContext()) frameContext()->pushModalWindow(false, nullptr);
}

void ProgressWin::setOperation(int kind, IProgressLastAction* receiver) {
  cancel_holder_->hide();
  cancel_->setEnabled(false);
  bar_->setValue(0);
  kind_ = kind;
  animation_value_ = 0;
  animation_->stop();
  switch (kind) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
      animation_->start(200);
      break;
    case 7:
      cancel_holder_->show();
      cancel_->setEnabled(true);
      break;
    default:
      break;
  }
  receiver_ = receiver;
  retranslate();
}

void ProgressWin::showCentered(QWidget* parent) {
  setParent(parent, kFlags);
  setWindowModality(Qt::ApplicationModal);
  // The window itself goes on the modal-window stack (a null entry would
  // not be pushed, and the pop at the end would take another's).
  if (!pushed_) {
    if (frameContext()) frameContext()->pushModalWindow(true, this);
    pushed_ = true;
  }
  if (parent) move(parent->geometry().center() - rect().center());
  if (kind_ != 6) {
    show();
    raise();
    activateWindow();
    setFocus();
  }
  shown_ = true;
}

void ProgressWin::hideWindow() {
  if (animation_->isActive()) animation_->stop();
  hide();
  setWindowModality(Qt::NonModal);
  setParent(nullptr, kFlags);
  if (pushed_ && frameContext()) frameContext()->pushModalWindow(false, nullptr);
  pushed_ = false;
}

int ProgressWin::barValue() const { return bar_->value(); }
QString ProgressWin::description() const { return description_->text(); }

bool ProgressWin::updateProgress(int progress, const char16_t* taskName, int completion,
                                 const char16_t* result) {
  // Which progress kinds belong to which operation kinds.
  bool belongs = false;
  switch (progress) {
    case 2:
      belongs = kind_ == 1 || kind_ == 2 || kind_ == 6;
      break;
    case 3:
      belongs = kind_ == 3;
      break;
    case 4:
      belongs = kind_ == 4 || kind_ == 5;
      break;
    case 12:
      belongs = kind_ == 8;
      break;
    case 14:
      belongs = kind_ == 7;
      break;
    default:
      break;
  }
  if (!belongs) return false;
  bar_->setValue(completion);
  if (completion != 100) return false;
  switch (progress) {
    case 2:
      if (kind_ == 6) {
        if (!Is(taskName, u"Creating Virtual Disk")) return false;
        if (Is(result, u"Failed to create Virtual Disk!"))
          return finish(true, Tr("Failed to create Virtual Disk!")), true;
        if (Is(result, u"Virtual Disk created successfully")) return finish(false, {}), true;
        return false;
      }
      if (!Is(taskName, u"Starting Virtual Mode")) return false;
      if (Is(result, u"Virtual Mode started successfully")) return finish(false, {}), true;
      if (Is(result, u"Failed to start Virtual Mode!"))
        return finish(true, kind_ == 1
                                ? Tr("Failed to start Virtual Mode!")
                                : Tr("Failed to reset Virtual Mode after Windows was restarted!")),
               true;
      return false;
    case 3:
      if (Is(result, u"Formatting succeeded")) return finish(false, {}), true;
      if (Is(result, u"Failed to format")) return finish(true, Tr("Format failed!")), true;
      return false;
    case 4:
      if (kind_ == 4) {
        if (!Is(taskName, u"Mounting of Virtual Disk")) return false;
        if (Is(result, u"Mounting of Virtual Disk succeeded")) return finish(false, {}), true;
        if (Is(result, u"Mounting of Virtual Disk failed"))
          return finish(true, Tr("Failed to mount Virtual Disk!")), true;
        return false;
      }
      if (Is(result, u"Dismounting of Virtual Disk succeeded")) return finish(false, {}), true;
      return finish(true, Tr("Failed to dismount Virtual Disk!")), true;
    default:
      return finish(false, {}), true;  // 12 for 8, 14 for 7
  }
}

void ProgressWin::finish(bool failed, const QString& text) {
  hideWindow();
  shown_ = false;
  IProgressLastAction* receiver = receiver_;
  receiver_ = nullptr;
  if (receiver)
    receiver->lastActionFinished(failed, reinterpret_cast<const char16_t*>(text.utf16()));
}

void ProgressWin::handleTimer() {
  animation_value_ += 10;
  bar_->setValue(animation_value_);
  if (animation_value_ >= 100) animation_value_ = 0;
}

void ProgressWin::handleClickProgressCancelPushButton() {
  if (receiver_) receiver_->cancelLastAction();
}

void ProgressWin::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    retranslate();
    description_->setFont(QFont());
    bar_->setFont(QFont());
    cancel_->setFont(QFont());
  }
}

void ProgressWin::retranslate() {
  setWindowTitle(Tr("Progress"));
  cancel_->setText(Tr("Cancel"));
  static const char* const kTexts[] = {
      "Initializing Virtual Mode ...", "Resetting Virtual Mode after a reboot ...",
      "Formatting Virtual Disk ...",   "Mounting Virtual Disk ...",
      "Dismounting Virtual Disk ...",  "Creating Virtual Disk ...",
      "Export security messages ...",  "Saving queue files ..."};
  description_->setText(kind_ >= 1 && kind_ <= 8 ? Tr(kTexts[kind_ - 1]) : QString());
}

}  // namespace gui
