// What the pages and dialogs ask of the main window's actions: every button,
// link and switch of a page calls one of these. The main run's controller
// (gui/shell's MainDialogAction) implements them; a page never sees more.
#pragma once
#include <QString>

#include "gui/frame/interfaces.h"

struct VirtualModeSettings;

namespace gui {

class ICallBackProgress;

class PageActions : public ILinkHandler {
 public:
  // Protection switches.
  virtual void switchVirtualMode() = 0;
  // False when the service refused.
  virtual bool setProtectionOnBoot(bool on) = 0;
  virtual void switchVirusGuard() = 0;
  virtual void switchRecoveryMonitor() = 0;
  virtual void switchFileProtection() = 0;
  virtual void switchSaveFilesOnLogoff() = 0;
  virtual void setAutoSaveInterval(int minutes) = 0;
  virtual void applyVirtualModeSettings(const VirtualModeSettings& s) = 0;

  // Other pages and windows.
  virtual void showVirtualModePage() = 0;
  virtual void showVirusGuardPage() = 0;
  virtual void showRestorePage() = 0;
  virtual void showMessagesPage() = 0;
  virtual void showSavingFiles() = 0;
  virtual void showFullRestoreWizard() = 0;
  virtual void showNotTrustedPrograms(int itemLow, int itemHigh) = 0;
  virtual void manageAdditionalPartitions() = 0;
  virtual void startFileRecovery() = 0;
  virtual void updateDefinitions() = 0;
  virtual void homePrimaryAction() = 0;
  virtual void homeSecondaryAction() = 0;

  // The restore providers' About and Configure commands.
  virtual void showRestoreProviderAbout(int index) = 0;
  virtual void configureRestoreProvider(int index) = 0;

  // The file manager tool: the saving run and its lists.
  virtual void defineSaveList() = 0;
  virtual void defineFileProtectionList() = 0;
  virtual void saveFiles() = 0;
  virtual void cancelFileSaving() = 0;
  virtual void onFileSavingFinished() = 0;
  // Not owned; null stops the hand-over of the saving run's progress.
  virtual void setFileSavingProgressReceiver(ICallBackProgress* receiver) = 0;

  // The real disk tool.
  virtual void browseRealFiles() = 0;
  virtual void browseRealRegistry() = 0;

  // The virtual disk tool: 0 dismount, 1 mount on the drive, 2 remove,
  // 3 create, 4 open; others nothing.
  virtual void virtualDiskAction(int action, const QString& drive) = 0;
  virtual void setVirtualDiskDriveLetter(const QString& drive) = 0;
  virtual void setVirtualDiskAutoMount(bool on) = 0;
  virtual void setVirtualDiskReadOnly(bool on) = 0;
  virtual void exploreVirtualDisk() = 0;

 protected:
  ~PageActions() override = default;
};

}  // namespace gui
