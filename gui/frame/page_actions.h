// What the pages and dialogs ask of the main window's actions: every button,
// link and switch of a page calls one of these. The main run's controller
// (gui/shell's MainDialogAction) implements them; a page never sees more.
#pragma once
#include <QString>
#include <cstdint>
#include <vector>

#include "gui/frame/interfaces.h"

class QWidget;
struct AntiMalwareSettings;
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
  virtual void switchNetworkProtection() = 0;
  virtual void switchRecoveryMonitor() = 0;
  virtual void switchFileProtection() = 0;
  virtual void switchSaveFilesOnLogoff() = 0;
  virtual void setAutoSaveInterval(int minutes) = 0;
  virtual void applyVirtualModeSettings(const VirtualModeSettings& s) = 0;

  // The Virus Guard pages.
  virtual void switchAvdIntegration() = 0;
  // Writes the level when it differs from the cached one.
  virtual void setScanSensitivity(int level) = 0;
  virtual void applyAntiMalwareSettings(const AntiMalwareSettings& s) = 0;
  // True only when the user insists on collecting nothing.
  virtual bool confirmNoDataCollection() = 0;
  virtual void startQuickScan() = 0;
  virtual void startFullScan() = 0;
  virtual void openQuarantine() = 0;
  virtual void editExclusionList() = 0;
  // The trusted hosts list, modal over the main window.
  virtual void editTrustedList() = 0;
  virtual void showSuspiciousFiles() = 0;

  // Other pages and windows.
  virtual void showVirtualModePage() = 0;
  virtual void showVirusGuardPage() = 0;
  virtual void showRestorePage() = 0;
  virtual void showMessagesPage() = 0;
  virtual void showSavingFiles() = 0;
  virtual void showFullRestoreWizard() = 0;
  virtual void showNotTrustedPrograms(int itemLow, int itemHigh) = 0;
  // The network log on a message (-1, -1: its first row).
  virtual void showNetworkLog(int itemLow, int itemHigh) = 0;
  virtual void manageAdditionalPartitions() = 0;
  virtual void startFileRecovery() = 0;
  virtual void updateDefinitions() = 0;
  virtual void homePrimaryAction() = 0;
  virtual void homeSecondaryAction() = 0;

  // The message pages' actions on message ids: 1 delete, 2 mark read, 3
  // mark unread, 4 exclude with a reason and delete, 5 repair the
  // repairable ones, 6 export to a file the user chooses, 8 exclude with
  // a reason over `parent` and keep them, 9 take the remote hosts of
  // network threats out of the trusted hosts; others nothing. `parent`
  // (may be null: the main window) carries what the action opens.
  virtual void doMessagesAction(const std::vector<int64_t>& ids, int action, QWidget* parent) = 0;
  // A link of a message's text.
  virtual void handleMessageLink(const QString& link) = 0;
  // The administration view of a detection.
  virtual void openMessageLink(int64_t id) = 0;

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

  // The tray pop-up: the main window on a page (0 home, 1 inbox, 4
  // security log, 12 status) with the message selected (-1 none); the
  // repair run of detections.
  virtual void showMainWindowPage(int pageType, int64_t item) = 0;
  virtual bool isRepairRunning() = 0;
  virtual void startRepair(const std::vector<int64_t>& ids) = 0;

  // The preferences dialog's changes that reach the program around it.
  virtual void updateTrayIcon() = 0;
  virtual void updateDeskToolBar() = 0;
  virtual void setDeskToolBarOpacity(int percent) = 0;
  // Places the desktop toolbar from the stored position again.
  virtual void placeDeskToolBar() = 0;
  // The stored hot key, unregistered and registered again.
  virtual void disconnectHotKey() = 0;
  virtual void connectHotKey() = 0;
  // The condition prompts the user hid show again.
  virtual void resetHiddenMessages() = 0;
  // Installs the stored language; the open windows translate themselves.
  virtual void applyLanguage() = 0;
  // The F1 and F11 release filter (off while a key is captured).
  virtual void setHelpKeysEnabled(bool on) = 0;

 protected:
  ~PageActions() override = default;
};

}  // namespace gui
