// What a user sees go wrong in a window's layout: text cut by its widget,
// widgets lying over their siblings, a horizontal scroll bar where nothing
// is wider than the view. Screenshots with the rectangles of every visible
// text, for the contrast check (scripts/check-contrast).
#pragma once
#include <QString>
#include <QStringList>

class QWidget;

namespace vyk::gui_test {

// The program's own looks (its style, palette and style sheet), as the
// user sees them.
void UseProgramLooks();

// One line per fault, naming the widget by its object name path.
QStringList LayoutFaults(QWidget* window);

// Writes DIR/NAME.png (for people), DIR/NAME.ppm and DIR/NAME.txt (one line
// per visible label, button, check box or group box title: "x y w h name"
// in the picture's pixels) for the contrast script.
void SaveShot(QWidget* window, const QString& dir, const QString& name);

}  // namespace vyk::gui_test
