// What stays global in the interface, and why. Pages and dialogs get the
// program through the PageContext they are created with; they never use
// what is here.
//
// - frameContext(): the running application's context, for the frame's own
//   helpers that are called with no window at hand: the program starter's
//   elevator and opener, the web links, the tool tip registry of any
//   control, the copy to the real disk and the mediator's end of the mode
//   on a lost service. Threading a context through every free function
//   would change each caller for one object that exists once per process.
//   Null until the application sets it, and in tests that make none.
// - The Qt application object (qApp) and its translators, global in Qt.
#pragma once

namespace gui {

class PageContext;

PageContext* frameContext();
// Not owned; the application sets it for its whole life, then null.
void setFrameContext(PageContext* context);

}  // namespace gui
