// The page table: which page type makes which page of the main window. A
// new page is one entry here and its own library under gui/pages.
#pragma once

class QWidget;

namespace gui {

class IBasePage;
class PageContext;

// The page of that type, hidden, its controls connected to the context
// (not owned, outlives the page); null for a type without a page.
IBasePage* createPage(int pageType, QWidget* parent, PageContext* context);

}  // namespace gui
