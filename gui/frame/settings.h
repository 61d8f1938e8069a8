// The settings store of the user interface: vykgui.ini in the user's
// roaming application-data folder, one group per area. Flags are stored
// as 0 or 1 and read as numbers, times as milliseconds since 1970 (-1
// never). Only the user interface thread uses it.
#pragma once
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

namespace gui {

class PageContext;

struct FileListEntry {
  std::u16string path;
  bool enabled = false;
  int type = 0;  // 1 a file, 2 a folder
  bool operator==(const FileListEntry&) const = default;
};

// An item to copy: first the full path in the virtual system
// ("C:\Users\a\notes.txt"), second the same path from the volume root
// ("Users\a\notes.txt").
using CopyEntry = std::pair<std::u16string, std::u16string>;

struct SnapshotRecord {
  QString providerId, snapshotId, snapshotName;
  qint64 snapshotDate = 0;
  int statusScan = 0;
  int countMalwares = 0;
  qint64 scanDate = 0;
  QString revision;
  qint64 startScanDateTime = 0;
  bool operator==(const SnapshotRecord&) const = default;
};

// One language: what the settings keep (the LANGID and the files) and the
// names the language list shows, which are not stored.
struct LanguageRecord {
  unsigned langId = 1033;
  QString languageFile;
  QStringList extFiles;
  QString isoLanguageName, isoCountryName, englishLanguageName, nativeLanguageName,
      englishCountryName, nativeCountryName;
  bool operator==(const LanguageRecord&) const = default;
};

// A registered restore provider: its subkey, display name and the three
// interface command lines.
struct RestoreProviderInfo {
  QString id, name, configure, about, restore;
  bool operator==(const RestoreProviderInfo&) const = default;
};

struct MsgDisplayedInfo {
  qint64 dateTime = -1;
  qint64 msgId = -1;
};

class Settings : public QObject {
  Q_OBJECT
 public:
  explicit Settings(PageContext* app);
  ~Settings() override;

  // C:\Users\<account>\AppData\Roaming\Karvesto, created when missing.
  static QString userDataFolder();
  QString iniFilePath() const { return ini_path_; }
  // The host path of the file.
  QString hostFilePath() const { return store_->fileName(); }
  // Writes what is pending to the file now.
  void sync() { store_->sync(); }

  bool boolValue(const std::u16string& key, bool def = false);
  void setBoolValue(const std::u16string& key, bool on);

  bool showTrayIcon();
  void setShowTrayIcon(bool on);
  bool showDesktopToolbar();
  void setShowDesktopToolbar(bool on);
  int transparencyToolbar();
  void setTransparencyToolbar(int percent);
  bool isFirstRun();
  void setFirstRun(bool on);
  bool vpExist();
  void setVpExist(bool on);
  void setLastSaveList(qint64 ms);
  qint64 lastScan();
  void setLastScan(qint64 ms);
  qint64 lastFullScan();
  void setLastFullScan(qint64 ms);
  qint64 lastUpdate();
  void setLastUpdate(qint64 ms);
  qint64 showSuspiciousFilesDialog();
  void setShowSuspiciousFilesDialog(qint64 ms);
  int shortcutKeys();
  void setShortcutKeys(int code);
  int repairDelay();
  std::u16string skinName();
  void setSkinName(const std::u16string& name);
  bool enableShellExtension();
  void setEnableShellExtension(bool on);
  bool dontShowMessagePopup();
  void setDontShowMessagePopup(bool on);
  bool dontShowProtectionWarningDialog();
  void setDontShowProtectionWarningDialog(bool on);
  bool dontShowSessionLockWarningDialog();
  void setDontShowSessionLockWarningDialog(bool on);
  void setDontShowConfirmSaveFilesQueue(bool on);
  void setDontShowConfirmContinueSaveFilesQueue(bool on);
  bool dontShowConfirmExitVirtualMode();
  void setDontShowConfirmExitVirtualMode(bool on);
  LanguageRecord extLangFiles();
  void setExtLangFiles(const LanguageRecord& record);

  bool allScan();
  void setAllScan(bool on);
  bool scanAllDisks();
  void setScanAllDisks(bool on);
  bool scanExternalDisks();
  void setScanExternalDisks(bool on);
  bool scanAutosaveItems();
  void setScanAutosaveItems(bool on);
  bool scanSelectedDisks();
  void setScanSelectedDisks(bool on);
  bool programsExts();
  void setProgramsExts(bool on);
  bool documentsExts();
  void setDocumentsExts(bool on);
  bool archivesExts();
  void setArchivesExts(bool on);
  bool customExts();
  void setCustomExts(bool on);
  std::u16string customExtsStr();
  void setCustomExtsStr(const std::u16string& text);
  int sensitivityMode();
  void setSensitivityMode(int mode);
  int levelForProvenDetectionRtAnalysisMode();
  void setLevelForProvenDetectionRtAnalysisMode(int level);

  void toolbarPosition(int& x, int& y, int& visX, int& visY);
  void setToolbarPosition(int x, int y, int visX, int visY);
  void mainWindowPosition(int& x, int& y);
  void setMainWindowPosition(int x, int y);
  void fullScanWindowPosition(int& x, int& y);
  void setFullScanWindowPosition(int x, int y);
  void restoreWindowPosition(int& x, int& y);
  void setRestoreWindowPosition(int x, int y);

  MsgDisplayedInfo baseMsgDisplayedInfo();
  void setBaseMsgDisplayedInfo(const MsgDisplayedInfo& info);
  MsgDisplayedInfo noTrustedMsgDisplayedInfo();
  void setNoTrustedMsgDisplayedInfo(const MsgDisplayedInfo& info);
  MsgDisplayedInfo networkMsgDisplayedInfo();
  void setNetworkMsgDisplayedInfo(const MsgDisplayedInfo& info);
  MsgDisplayedInfo securityMsgDisplayedInfo();
  void setSecurityMsgDisplayedInfo(const MsgDisplayedInfo& info);
  std::u16string exportFolder();
  void setExportFolder(const std::u16string& folder);

  std::vector<FileListEntry> localFileList();
  void setLocalFileList(const std::vector<FileListEntry>& list);
  std::vector<FileListEntry> fullScanFileList();
  void setFullScanFileList(const std::vector<FileListEntry>& list);
  std::u16string currentFile(int kind);
  void setCurrentFile(int kind, const std::u16string& path);
  std::u16string currentFolder(int kind);
  void setCurrentFolder(int kind, const std::u16string& path);

  std::vector<SnapshotRecord> snapshots();
  void setSnapshots(const std::vector<SnapshotRecord>& list);

  // The getter reads nothing: every partition starts unbound.
  bool partitionBindState(const QString& name);
  void setPartitionBindState(const QString& name, bool bound);

  void postponeState(const QString& group, bool& postponed, qint64& startTime);
  void setPostponeState(const QString& group, bool postponed, qint64 startTime);

  // In memory only.
  std::u16string quarantineFolder() const { return quarantine_folder_; }
  void setQuarantineFolder(const std::u16string& folder) { quarantine_folder_ = folder; }
  std::u16string lastRestoreFolder() const { return last_restore_folder_; }
  void setLastRestoreFolder(const std::u16string& folder) { last_restore_folder_ = folder; }

  // The installer's values (HKLM reads, the user's own writes). The
  // installation folder is the installer's "Path", else the program's own
  // folder (its drive form when it lies on a drive, else its host path).
  static QString installPath();
  static QString installerLanguage();
  static qint64 installerLastUpdate();
  static void setUserLanguage(const QString& text);
  static void setUninstallPopup(const QString& text);

  // C:\ProgramData\Karvesto (the installation makes it).
  static QString commonDataFolder();
  static QString languageFolder();
  static QString defaultHelpFilePath();
  QString helpFilePath();
  QString languageCode();
  static QString productNameText();
  // A Windows path, or a host path (from the install folder), as a host path.
  static QString hostPath(const QString& path);

  // Read once per process (again while none is registered).
  std::vector<RestoreProviderInfo> restoreProviders();
  void addRestoreProvider(const QString& name, std::vector<RestoreProviderInfo>& list);
  // Appends the folder's contents, each folder after its contents (type 2,
  // with a trailing '\\'); folder ends with '\\'.
  static void appendFolderContents(std::vector<FileListEntry>& list, const std::u16string& folder);
  // The local file list as the items to copy: folders expanded into
  // everything below them, each path once, folders first (parents before
  // children), then the files in path order.
  std::vector<CopyEntry> expandedLocalFileList();

  // The program that asks for elevation ("Preference"/"Elevator").
  QString elevator();

  // The program that opens help files and links ("Preference"/"Opener").
  QString opener();
  // The built-in bases of the maker's web links ("Preference"/"WebLinkBase",
  // "Preference"/"AdminViewBase").
  QString webLinkBase();
  QString adminViewBase();

 private:
  QVariant get(const char* group, const QString& key, const QVariant& def);
  void put(const char* group, const QString& key, const QVariant& value);
  bool flag(const char* key, bool def = false);
  void setFlag(const char* key, bool on);
  qint64 time(const char* group, const char* key);
  void position(const char* group, int& x, int& y);
  void setPosition(const char* group, int x, int y);
  MsgDisplayedInfo displayed(const char* prefix);
  void setDisplayed(const char* prefix, const MsgDisplayedInfo& info);
  std::vector<FileListEntry> fileList(const char* array);
  void setFileList(const char* array, const std::vector<FileListEntry>& list);

  PageContext* app_;  // not owned
  QString ini_path_;  // Windows form
  std::unique_ptr<QSettings> store_;
  std::vector<RestoreProviderInfo> providers_;
  std::u16string quarantine_folder_;
  std::u16string last_restore_folder_;
};

}  // namespace gui
