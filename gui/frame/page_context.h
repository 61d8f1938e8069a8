// What a page or dialog of gui/pages gets from the running program, handed
// to it at creation: the service client, the settings, the state cache,
// the message store, the modal-window stack, the progress window and the
// actions pages trigger. The application (gui/shell) implements it; tests
// may lend their own. Pointers may be null in modes that do not make the
// object (no state cache outside the main run, for one); callers skip null
// ones. User interface thread only.
#pragma once

class ControlState;
class QWidget;

namespace gui {

class ApplicationMessageModel;
class ErrorFilesDialog;
class ErrorHandler;
class HostApiMediator;
class IActivate;
class IMessageInfo;
class PageActions;
class ProgressWin;
class Settings;
class ToolTipFacade;
class UpdateFacade;

class PageContext {
 public:
  virtual HostApiMediator* hostApi() const = 0;
  virtual Settings* settings() const = 0;
  virtual ControlState* controlState() const = 0;
  virtual ApplicationMessageModel* messageModel() const = 0;
  virtual ErrorHandler* errorHandler() const = 0;
  virtual ProgressWin* progressWin() const = 0;
  virtual UpdateFacade* updateFacade() const = 0;
  virtual ToolTipFacade* toolTipFacade() const = 0;
  virtual IMessageInfo* messageInfo() const = 0;
  virtual ErrorFilesDialog* errorFilesDialog() const = 0;
  // The main window's actions; null outside the main run.
  virtual PageActions* pageActions() const = 0;
  // The main window, the parent of what a page opens; null outside the
  // main run.
  virtual QWidget* mainWindow() const = 0;
  // Redraws the main window from the state cache.
  virtual void updateMainWindow() = 0;

  // The modal-window stack: a window pushes itself while it is modal.
  virtual void pushModalWindow(bool push, QWidget* window) = 0;
  virtual bool hasModalWindow() const = 0;
  // False while another instance's window is in front (the unlock modes).
  virtual bool isActive() const = 0;
  // Ends the running mode's event loop.
  virtual void quit() = 0;
  // The commands of other instances of this mode (not owned).
  virtual void addCommandListener(IActivate* listener) = 0;
  virtual void removeCommandListener(IActivate* listener) = 0;

 protected:
  ~PageContext() = default;
};

}  // namespace gui
