// The openers of the real and virtual system browser: each creates its back
// end, opens it with the application's error reporter, shows the browse
// dialog modally unless an error was reported meanwhile, then closes and
// releases the back end.
#pragma once

namespace gui {

class PageContext;

// The registry kind; the dialog hears the single-instance window's commands
// while it runs. The registry browser run mode and the main window use it.
void runRegistryBrowser(PageContext* context);
// The file-system kind, with no parent window.
void runFileBrowser(PageContext* context);

}  // namespace gui
