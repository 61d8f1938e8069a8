// Message boxes with the common look, and the texts of system errors.
#pragma once
#include <QIcon>
#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <string>

class QDialog;
class QWidget;

namespace gui {

// Runs the dialog on the running application's modal-window stack; 0 for
// a null dialog.
int execModal(QDialog* dialog);  // then the tray pop-up tries its queue

QString productName();       // "Karvesto Bastionel 2011"
QString productShortName();  // "Ozv"

// The text of a Win32 error code; 350 has its own translated text; empty
// for a code without text.
std::u16string systemErrorText(int code);
// The text of a failing HRESULT (a Win32 one through its code).
std::u16string hresultText(int32_t hr);

// Gives the box's text label a preferred size policy; every box passes
// through it before it is shown.
void adjustMessageBoxText(QMessageBox* box);
// One Ok button relabelled "Ok", titled with the application name, run
// with execModal.
void showMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon);
// A standard action's icon ("document-open", "edit-delete", ...) from the
// desktop's icon theme, Adwaita where none is set; empty when the theme
// lacks it.
QIcon actionIcon(const char* name);
// A window of a fixed width takes the height its layout needs at that
// width (long translations wrap to more lines), never less than it has.
void growToFit(QWidget* window);
// Yes/No, default Yes; true for Yes.
bool askStopOperation(QWidget* parent);

// "Now" as the prompts and the update flow see it: local time in whole
// seconds since 1970, times 1000. Tests set it; a value below 0 returns
// to the clock.
int64_t nowMs();
void setNowMsForTests(int64_t ms);

// A resource name with ".." resolved as Qt 4 did: it stops at the root
// (":/main/../../config/x" is ":/config/x"); Qt 6 keeps it above the root.
QString resourcePath(const QString& name);

// The first element equal to value, or null.
const unsigned short* findUShort(const unsigned short* array, unsigned short value, int count);

// Running time over starts and stops, in wall-clock milliseconds; 0
// before the first start.
class Stopwatch {
 public:
  void start();
  void stop();
  void reset();
  int64_t elapsedMs() const;

 private:
  int64_t start_ = 0;        // 100 ns units since 1601
  int64_t accumulated_ = 0;  // 100 ns units
  bool running_ = false;
};

}  // namespace gui
