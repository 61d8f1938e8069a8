#include "gui/frame/globals.h"

namespace gui {

namespace {
PageContext* g_context = nullptr;
}

PageContext* frameContext() { return g_context; }
void setFrameContext(PageContext* context) { g_context = context; }

}  // namespace gui
