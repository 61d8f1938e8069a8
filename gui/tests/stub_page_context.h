// A page context for pages and windows run alone (tests, benchmarks): the
// service, the settings and the message store it is given, nothing else.
#pragma once
#include "gui/frame/page_context.h"

namespace vyk::gui_test {

class StubPageContext : public gui::PageContext {
 public:
  gui::HostApiMediator* hostApi() const override { return host; }
  gui::Settings* settings() const override { return settings_store; }
  ControlState* controlState() const override { return nullptr; }
  gui::ApplicationMessageModel* messageModel() const override { return messages; }
  gui::ErrorHandler* errorHandler() const override { return nullptr; }
  gui::ProgressWin* progressWin() const override { return nullptr; }
  gui::UpdateFacade* updateFacade() const override { return nullptr; }
  gui::ToolTipFacade* toolTipFacade() const override { return nullptr; }
  gui::IMessageInfo* messageInfo() const override { return nullptr; }
  gui::ErrorFilesDialog* errorFilesDialog() const override { return nullptr; }
  gui::PageActions* pageActions() const override { return nullptr; }
  QWidget* mainWindow() const override { return nullptr; }
  void updateMainWindow() override {}
  void pushModalWindow(bool, QWidget*) override {}
  bool hasModalWindow() const override { return false; }
  bool isActive() const override { return true; }
  void quit() override { ++quits; }
  void addCommandListener(gui::IActivate*) override {}
  void removeCommandListener(gui::IActivate*) override {}

  gui::HostApiMediator* host = nullptr;
  gui::Settings* settings_store = nullptr;
  gui::ApplicationMessageModel* messages = nullptr;
  int quits = 0;
};

}  // namespace vyk::gui_test
