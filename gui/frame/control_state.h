// The application state cache of the main run: the text values of the
// product features the interface shows, read from the service in one
// call, with the client's configuration, the file lists of File
// Protection and of the saving queue, the virtual disk state, the two
// records the settings pages edit and the flags of the running interface.
// Drawing code reads only this cache. User interface thread only.
#pragma once
#include <QString>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gui/frame/service_records.h"
#include "gui/frame/settings.h"

class QObject;

namespace gui {
class PageContext;
class HostApiMediator;
class ComposerControlState;
}  // namespace gui

struct AntiMalwareSettings {
  bool informationCollection = false;
  bool analysisCollection = false;
  bool rescanAfterUpdate = false;
  int bandwidthLimit = 0;
  int scanSensitivityLevel = 0;
  bool advancedBehaviorAnalysis = false;
  int controlState = 0;  // 0 normal, 2 interface locked
  int secondControlState = 0;
  // The six values; the availability reasons are not compared.
  bool operator==(const AntiMalwareSettings& o) const {
    return informationCollection == o.informationCollection &&
           analysisCollection == o.analysisCollection && rescanAfterUpdate == o.rescanAfterUpdate &&
           bandwidthLimit == o.bandwidthLimit && scanSensitivityLevel == o.scanSensitivityLevel &&
           advancedBehaviorAnalysis == o.advancedBehaviorAnalysis;
  }
};

struct VirtualModeSettings {
  VirtualModeSettings() = default;
  int freeDiskPercent = 0;
  bool wipeChangesAtStartup = false;
  bool trustProgramsFromRealDiskOnly = false;
  bool trustServicesFromRealDiskOnly = false;
  bool dropChanges = false;
  bool doNotWarnOnExit = false;
  std::u16string driveText;
  int controlState = 0;
  int secondControlState = 0;
  // The six values the settings page edits; the rest does not count.
  bool operator==(const VirtualModeSettings& o) const {
    return freeDiskPercent == o.freeDiskPercent && wipeChangesAtStartup == o.wipeChangesAtStartup &&
           dropChanges == o.dropChanges &&
           trustProgramsFromRealDiskOnly == o.trustProgramsFromRealDiskOnly &&
           trustServicesFromRealDiskOnly == o.trustServicesFromRealDiskOnly &&
           doNotWarnOnExit == o.doNotWarnOnExit;
  }
};

struct VirtualDiskInfo {
  int state = 3;  // 1 mounted, 2 image present but not mounted, 3 no image
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  int offeredIndex = -1;
  QString announcedLetter;
};

// The condition prompt the main window actions keep here.
struct ConditionPrompt {
  bool active = false;
  std::u16string actionText;
  std::u16string secondaryText;
};

// The links of the virtual disk page: "dismount", "mount", "remove",
// "create", "open".
namespace gui {
QString virtualDiskLinkText(int index);
int virtualDiskLinkIndex(const QString& text);  // 0xFFFF unknown
// The drive texts "X:" offered for the virtual disk: the free letters (never
// A: or B:) and the mounted one, sorted. *current is the index of the
// configured letter, else of the last free one, else the last entry; -1
// for an empty list.
std::vector<QString> virtualDiskDriveList(const std::u16string& configured,
                                          const std::u16string& mounted, int* current);
}  // namespace gui

class ControlState {
 public:
  ControlState();
  ~ControlState();
  ControlState(const ControlState&) = delete;
  ControlState& operator=(const ControlState&) = delete;

  void init(gui::PageContext* app, QObject* qtApp, gui::HostApiMediator* mediator,
            gui::Settings* settings);
  void initFeatureTable();
  void refreshFeatures();
  void refresh();
  void refreshFileLists();
  void refreshAll();
  void rebuildDerivedState();
  void refreshVirtualDisk();
  void refreshFileSavingQueueSize();

  // The ids of the table in key order.
  std::vector<int> featureIds() const;
  // The cached text; a missing id is inserted empty.
  const std::u16string& feature(int id);

  bool isFeatureOn(int id);
  bool isProtectionOn() { return isFeatureOn(20100); }
  bool isSessionLock() { return isFeatureOn(20102); }
  bool isProtectionOnBoot() { return isFeatureOn(20101); }
  bool isPasswordProtectionOn() { return isFeatureOn(20001); }
  bool isVirusGuardOn() { return isFeatureOn(20201); }
  bool isInformationCollectionOn() { return isFeatureOn(20205); }
  bool isAnalysisCollectionOn() { return isFeatureOn(20206); }
  bool isVirtualDiskAutoMountOn() { return isFeatureOn(20111); }
  bool isTrustProgramsFromRealDiskOnly() { return isFeatureOn(20200); }
  bool isFileProtectionOn() { return isFeatureOn(20202); }
  bool isFileManagerWithoutPassword() { return isFeatureOn(20003); }
  bool isVirtualModeWithoutPassword() { return isFeatureOn(20002); }
  bool isRecoveryMonitorOn() { return isFeatureOn(20214); }
  bool isSelfProtectionOn() { return isFeatureOn(20213); }
  bool isRemoteControlAllowed() { return isFeatureOn(5); }
  bool isRescanAfterUpdateOn() { return isFeatureOn(20212); }
  bool isVirtualDiskReadOnly() { return isFeatureOn(20112); }
  bool isNotifyVirtualMode() { return isFeatureOn(20006); }
  bool isSaveFilesOnLogoffOn() { return isFeatureOn(20116); }
  bool isAutoDetectProxyOn() { return isFeatureOn(15); }
  bool isNetworkProtectionOn() { return isFeatureOn(20216); }
  bool isAvdIntegrationOn() { return isFeatureOn(20219); }
  bool isNoVirtualModeInSafeMode() { return isFeatureOn(20107); }
  bool undoSnapshotsAvailable() { return isFeatureOn(static_cast<int>(0xFFFF0021)); }
  // Virtual Mode on: 20102 or 20100.
  bool isVirtualModeActive() { return isSessionLock() || isProtectionOn(); }

  QString versionText() { return text(6); }
  int32_t updateRevision() { return static_cast<int32_t>(number(7)); }
  int32_t avBaseRevision() { return static_cast<int32_t>(number(static_cast<int>(0xFFFF001E))); }
  int32_t lastUploadActualChunks() {
    return static_cast<int32_t>(number(static_cast<int>(0xFFFF001C)));
  }
  int32_t lastUploadPlannedChunks() {
    return static_cast<int32_t>(number(static_cast<int>(0xFFFF001D)));
  }
  int64_t definitionsTime() { return number(static_cast<int>(0xFFFF0009)); }
  int64_t suspiciousFilesPromptUntil() { return number(20207); }
  int64_t suspiciousFilesPromptInterval() { return number(20208); }
  int64_t autoUpdateInterval() { return number(4); }
  int64_t lastSaveTime() { return number(static_cast<int>(0xFFFF0023)); }
  int64_t lastSuccessfulContact() { return number(static_cast<int>(0xFFFF0002)); }
  int64_t lastFailedContact() { return number(static_cast<int>(0xFFFF0003)); }
  int64_t autoSaveInterval() { return number(20115); }
  QString protectedDriveLetter() { return text(20104); }
  QString systemPartition() { return text(20105); }
  QString virtualDiskImagePath() { return text(20108); }
  QString virtualDiskDriveLetter() { return text(20110); }
  QString mountedVirtualDiskLetter() { return text(20109); }
  QString interfacePassword() { return text(static_cast<int>(0xFFFF0004)); }
  QString webLinkBase() { return text(20004); }
  // "0" 0, "1" 1, "2" 2, anything else 3.
  int shutdownAction();
  void proxyServer(QString& host, int& port);
  void proxyCredentials(QString& user, QString& password);
  gui::RevisionTriple listsRevision();
  // The product version as the service reports it (feature 6), else the
  // client configuration's, else the one compiled in: one text everywhere.
  QString productVersion();
  // Definitions are loaded: without them no engine scans, whatever feature
  // 20201 says.
  bool hasAntivirusEngine() { return updateRevision() != 0 && definitionsTime() != 0; }
  // Virus Guard on and an engine behind it.
  bool isVirusGuardWorking() { return isVirusGuardOn() && hasAntivirusEngine(); }

  // 0 Virus Guard on, 1 off (told about Virus Guard); 2 Virtual Mode on,
  // 3 off (told about Virtual Mode, 20006 "1").
  int protectionStatus();

  // The interface-unlocked flag; true holds the interface-unlocked mark.
  void setUnlocked(bool on);
  bool isUnlocked() const { return unlocked_; }
  QString lockIconPath() const;
  void setScanRunning(bool on) { scan_running_ = on; }
  bool isScanRunning() const { return scan_running_; }
  void setFullRestoreRunning(bool on) { full_restore_running_ = on; }
  bool isFullRestoreRunning() const { return full_restore_running_; }
  void setExitConfirmationPending(bool on) { exit_confirmation_pending_ = on; }
  bool isExitConfirmationPending() const { return exit_confirmation_pending_; }
  void setMessagesLoading(bool on) { messages_loading_ = on; }
  bool isMessagesLoading() const { return messages_loading_; }
  void setFileSavingStarted(bool on) { file_saving_started_ = on; }
  bool isFileSavingStarted() const { return file_saving_started_; }
  void setFileSavingInProgress(bool on) { file_saving_in_progress_ = on; }
  bool isFileSavingInProgress() const { return file_saving_in_progress_; }
  void setMessageCount(int n) { message_count_ = n; }
  int messageCount() const { return message_count_; }
  void setUnreadMessageCount(int n) { unread_message_count_ = n; }
  int unreadMessageCount() const { return unread_message_count_; }
  bool isUpdating() const;
  bool isUserAdmin() const { return user_is_admin_; }
  bool isUacEnabled() const { return uac_enabled_; }

  gui::ClientConfig& clientConfig() { return client_config_; }
  QString& clientId() { return client_id_; }
  AntiMalwareSettings& antiMalwareSettings() { return anti_malware_; }
  VirtualModeSettings& virtualModeSettings() { return virtual_mode_; }
  VirtualDiskInfo& virtualDiskInfo() { return virtual_disk_; }
  std::vector<QString>& virtualDiskDriveLetters() { return drive_letters_; }
  std::vector<gui::RestoreProviderInfo>& restoreProviders() { return restore_providers_; }
  std::vector<gui::FileListEntry>& protectionList() { return protection_list_; }
  std::vector<gui::FileListEntry>& saveList() { return save_list_; }
  uint64_t& fileSavingQueueSize() { return queue_size_; }
  ConditionPrompt& conditionPrompt() { return condition_prompt_; }
  void setConditionPrompt(const ConditionPrompt& p) { condition_prompt_ = p; }
  gui::ComposerControlState* composer() const { return composer_; }

 private:
  QString text(int id) { return QString::fromStdU16String(feature(id)); }
  int64_t number(int id);

  gui::PageContext* app_ = nullptr;
  QObject* qt_app_ = nullptr;
  gui::HostApiMediator* mediator_ = nullptr;
  gui::Settings* settings_ = nullptr;
  gui::ComposerControlState* composer_ = nullptr;
  std::vector<gui::RestoreProviderInfo> restore_providers_;
  bool user_is_admin_ = false;
  bool uac_enabled_ = false;
  std::map<int32_t, std::u16string> features_;
  bool unlocked_ = true;
  bool scan_running_ = false;
  bool full_restore_running_ = false;
  bool exit_confirmation_pending_ = true;
  gui::ClientConfig client_config_;
  QString client_id_;
  AntiMalwareSettings anti_malware_;
  VirtualModeSettings virtual_mode_;
  VirtualDiskInfo virtual_disk_;
  std::vector<QString> drive_letters_;
  bool file_saving_in_progress_ = false;
  std::vector<gui::FileListEntry> protection_list_;
  std::vector<gui::FileListEntry> save_list_;
  uint64_t queue_size_ = 0;
  bool file_saving_started_ = false;
  int unread_message_count_ = 0;
  int message_count_ = 0;
  ConditionPrompt condition_prompt_;
  bool messages_loading_ = false;
};
