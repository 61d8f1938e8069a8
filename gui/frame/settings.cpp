#include "gui/frame/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/win_registry.h"
#include "platform/win/paths/paths.h"
#include "platform/win/registry/registry.h"

namespace gui {
namespace {

QString U(const std::u16string& s) { return QString::fromStdU16String(s); }
std::u16string W(const QVariant& v) { return v.toString().toStdU16String(); }

QString AccountName() {
  if (const passwd* pw = ::getpwuid(::getuid())) return QString::fromLocal8Bit(pw->pw_name);
  return QString::number(::getuid());
}

// Host form of a Windows path; the machine need not be running.
QString HostPath(const QString& windows) {
  auto host = vyk::win::to_host_path(windows.toStdU16String(), vyk::win::kMapAnyLetter);
  return host ? QString::fromStdString(*host) : QString();
}

}  // namespace

Settings::Settings(PageContext* app) : app_(app) {
  QString folder = userDataFolder();
  ini_path_ = folder + QStringLiteral("\\vykgui.ini");
  QString host = HostPath(ini_path_);
  if (host.isEmpty()) host = QStringLiteral("vykgui.ini");
  store_ = std::make_unique<QSettings>(host, QSettings::IniFormat);
}

Settings::~Settings() = default;

QString Settings::userDataFolder() {
  QString folder = QStringLiteral("C:\\Users\\") + AccountName() +
                   QStringLiteral("\\AppData\\Roaming\\Karvesto");
  QString host = HostPath(folder);
  if (host.isEmpty()) return {};
  // The folders we make are the user's own, as a profile is.
  std::filesystem::path p = host.toStdString();
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto q = p; !q.empty() && q != q.parent_path() && !std::filesystem::exists(q, ec);
       q = q.parent_path())
    missing.push_back(q);
  std::filesystem::create_directories(p, ec);
  std::string profile = HostPath(QStringLiteral("C:\\Users\\") + AccountName()).toStdString();
  for (const auto& q : missing)
    if (q.string().rfind(profile, 0) == 0)
      std::filesystem::permissions(q, std::filesystem::perms::owner_all, ec);
  return folder;
}

QVariant Settings::get(const char* group, const QString& key, const QVariant& def) {
  store_->beginGroup(QLatin1String(group));
  QVariant v = store_->value(key, def);
  store_->endGroup();
  return v;
}

void Settings::put(const char* group, const QString& key, const QVariant& value) {
  store_->beginGroup(QLatin1String(group));
  store_->setValue(key, value);
  store_->endGroup();
}

bool Settings::boolValue(const std::u16string& key, bool def) {
  return get("Preference", U(key), def ? 1 : 0).toInt() != 0;
}
void Settings::setBoolValue(const std::u16string& key, bool on) {
  put("Preference", U(key), on ? 1 : 0);
}
bool Settings::flag(const char* key, bool def) {
  return boolValue(QString::fromLatin1(key).toStdU16String(), def);
}
void Settings::setFlag(const char* key, bool on) {
  setBoolValue(QString::fromLatin1(key).toStdU16String(), on);
}
qint64 Settings::time(const char* group, const char* key) {
  return get(group, QLatin1String(key), qint64(-1)).toLongLong();
}

#define VYK_INT(getter, setter, group, key, def)                                  \
  int Settings::getter() { return get(group, QStringLiteral(key), def).toInt(); } \
  void Settings::setter(int v) { put(group, QStringLiteral(key), v); }
#define VYK_BOOL(getter, setter, group, key, def)                                   \
  bool Settings::getter() { return get(group, QStringLiteral(key), def).toBool(); } \
  void Settings::setter(bool v) { put(group, QStringLiteral(key), v); }
#define VYK_FLAG(getter, setter, key, def)           \
  bool Settings::getter() { return flag(key, def); } \
  void Settings::setter(bool on) { setFlag(key, on); }
#define VYK_TIME(getter, setter, group, key)             \
  qint64 Settings::getter() { return time(group, key); } \
  void Settings::setter(qint64 ms) { put(group, QStringLiteral(key), ms); }
#define VYK_TEXT(getter, setter, group, key, def)                   \
  std::u16string Settings::getter() {                               \
    return W(get(group, QStringLiteral(key), QStringLiteral(def))); \
  }                                                                 \
  void Settings::setter(const std::u16string& v) { put(group, QStringLiteral(key), U(v)); }

VYK_FLAG(showTrayIcon, setShowTrayIcon, "ShowTrayIcon", true)
VYK_FLAG(showDesktopToolbar, setShowDesktopToolbar, "ShowDesktopToolbar", true)
VYK_INT(transparencyToolbar, setTransparencyToolbar, "Preference", "TransparencyToolbar", 100)
VYK_BOOL(isFirstRun, setFirstRun, "Preference", "FirstRun", true)
VYK_BOOL(vpExist, setVpExist, "Preference", "VpExist", true)
VYK_TIME(lastScan, setLastScan, "Preference", "LastScan")
VYK_TIME(lastFullScan, setLastFullScan, "Preference", "LastFullScan")
VYK_TIME(lastUpdate, setLastUpdate, "Preference", "LastUpdate")
VYK_TIME(showSuspiciousFilesDialog, setShowSuspiciousFilesDialog, "Preference",
         "ShowSuspiciousFilesDialog")
VYK_INT(shortcutKeys, setShortcutKeys, "Preference", "ShortcutKeys", 0)
VYK_TEXT(skinName, setSkinName, "Preference", "SkinName", "First skin")
VYK_FLAG(enableShellExtension, setEnableShellExtension, "EnableShellExtension", false)
VYK_FLAG(dontShowMessagePopup, setDontShowMessagePopup, "DontShowMessagePopup", false)
VYK_FLAG(dontShowProtectionWarningDialog, setDontShowProtectionWarningDialog,
         "DontShowProtectionWarningDialog", false)
VYK_FLAG(dontShowSessionLockWarningDialog, setDontShowSessionLockWarningDialog,
         "DontShowSessionLockWarningDialog", false)
VYK_FLAG(dontShowConfirmExitVirtualMode, setDontShowConfirmExitVirtualMode,
         "DontShowConfirmExitVirtualMode", false)
VYK_BOOL(allScan, setAllScan, "FullScan", "AllScan", true)
VYK_BOOL(scanAllDisks, setScanAllDisks, "FullScan", "ScanAllDisks", true)
VYK_BOOL(scanExternalDisks, setScanExternalDisks, "FullScan", "ScanExternalDisks", true)
VYK_BOOL(scanAutosaveItems, setScanAutosaveItems, "FullScan", "ScanAutosaveItems", true)
VYK_BOOL(scanSelectedDisks, setScanSelectedDisks, "FullScan", "ScanSelectedDisks", false)
VYK_BOOL(programsExts, setProgramsExts, "FullScan", "ProgramsExts", true)
VYK_BOOL(documentsExts, setDocumentsExts, "FullScan", "DocumentsExts", true)
VYK_BOOL(archivesExts, setArchivesExts, "FullScan", "ArchivesExts", true)
VYK_BOOL(customExts, setCustomExts, "FullScan", "CustomExts", false)
VYK_TEXT(customExtsStr, setCustomExtsStr, "FullScan", "CustomExtsStr", ".html,.asp")
VYK_INT(sensitivityMode, setSensitivityMode, "FullScan", "SensitivityMode", -1)
VYK_INT(levelForProvenDetectionRtAnalysisMode, setLevelForProvenDetectionRtAnalysisMode,
        "VirusGuard", "LevelForProvenDetectionRtAnalysisMode", 3)
VYK_TEXT(exportFolder, setExportFolder, "Messages", "ExportFolder", "")

int Settings::repairDelay() { return get("Preference", QStringLiteral("RepairDelay"), 0).toInt(); }
void Settings::setLastSaveList(qint64 ms) { put("Preference", QStringLiteral("LastSaveList"), ms); }
void Settings::setDontShowConfirmSaveFilesQueue(bool on) {
  setFlag("DontShowConfirmSaveFilesQueue", on);
}
void Settings::setDontShowConfirmContinueSaveFilesQueue(bool on) {
  setFlag("DontShowConfirmContinueSaveFilesQueue", on);
}

LanguageRecord Settings::extLangFiles() {
  LanguageRecord r;
  r.extFiles.clear();
  store_->beginGroup(QStringLiteral("Preference"));
  r.langId = store_->value(QStringLiteral("LangId"), 1033u).toUInt();
  r.languageFile = store_->value(QStringLiteral("LanguageFile"), QString()).toString();
  int n = store_->beginReadArray(QStringLiteral("ExtLangFiles"));
  for (int i = 0; i < n; ++i) {
    store_->setArrayIndex(i);
    r.extFiles << store_->value(QStringLiteral("LanguageFile")).toString();
  }
  store_->endArray();
  store_->endGroup();
  return r;
}

void Settings::setExtLangFiles(const LanguageRecord& r) {
  store_->beginGroup(QStringLiteral("Preference"));
  store_->setValue(QStringLiteral("LangId"), static_cast<int>(r.langId));
  store_->setValue(QStringLiteral("LanguageFile"), r.languageFile);
  store_->beginWriteArray(QStringLiteral("ExtLangFiles"));
  for (int i = 0; i < r.extFiles.size(); ++i) {
    store_->setArrayIndex(i);
    store_->setValue(QStringLiteral("LanguageFile"), r.extFiles[i]);
  }
  store_->endArray();
  store_->endGroup();
  setUserLanguage(QString::asprintf("%d", static_cast<int>(r.langId)).left(15));
}

void Settings::position(const char* group, int& x, int& y) {
  store_->beginGroup(QLatin1String(group));
  x = store_->value(QStringLiteral("posx"), 0).toInt();
  y = store_->value(QStringLiteral("posy"), 0).toInt();
  store_->endGroup();
}

void Settings::setPosition(const char* group, int x, int y) {
  store_->beginGroup(QLatin1String(group));
  store_->setValue(QStringLiteral("posx"), x);
  store_->setValue(QStringLiteral("posy"), y);
  store_->endGroup();
}

void Settings::toolbarPosition(int& x, int& y, int& visX, int& visY) {
  position("Toolbar", x, y);
  visX = get("Toolbar", QStringLiteral("visposx"), 0).toInt();
  visY = get("Toolbar", QStringLiteral("visposy"), 0).toInt();
}

void Settings::setToolbarPosition(int x, int y, int visX, int visY) {
  setPosition("Toolbar", x, y);
  put("Toolbar", QStringLiteral("visposx"), visX);
  put("Toolbar", QStringLiteral("visposy"), visY);
}

void Settings::mainWindowPosition(int& x, int& y) { position("MainWindow", x, y); }
void Settings::setMainWindowPosition(int x, int y) { setPosition("MainWindow", x, y); }
void Settings::fullScanWindowPosition(int& x, int& y) { position("FullScanWindow", x, y); }
void Settings::setFullScanWindowPosition(int x, int y) { setPosition("FullScanWindow", x, y); }
void Settings::restoreWindowPosition(int& x, int& y) { position("RestoreWindow", x, y); }
void Settings::setRestoreWindowPosition(int x, int y) { setPosition("RestoreWindow", x, y); }

MsgDisplayedInfo Settings::displayed(const char* prefix) {
  QString p = QLatin1String(prefix);
  return {get("Messages", p + QStringLiteral("MsgDisplayedInfoDateTime"), qint64(-1)).toLongLong(),
          get("Messages", p + QStringLiteral("MsgDisplayedInfoMsgId"), qint64(-1)).toLongLong()};
}

void Settings::setDisplayed(const char* prefix, const MsgDisplayedInfo& info) {
  QString p = QLatin1String(prefix);
  put("Messages", p + QStringLiteral("MsgDisplayedInfoDateTime"), info.dateTime);
  put("Messages", p + QStringLiteral("MsgDisplayedInfoMsgId"), info.msgId);
}

MsgDisplayedInfo Settings::baseMsgDisplayedInfo() { return displayed("Base"); }
void Settings::setBaseMsgDisplayedInfo(const MsgDisplayedInfo& i) { setDisplayed("Base", i); }
MsgDisplayedInfo Settings::noTrustedMsgDisplayedInfo() { return displayed("NoTrusted"); }
void Settings::setNoTrustedMsgDisplayedInfo(const MsgDisplayedInfo& i) {
  setDisplayed("NoTrusted", i);
}
MsgDisplayedInfo Settings::networkMsgDisplayedInfo() { return displayed("Network"); }
void Settings::setNetworkMsgDisplayedInfo(const MsgDisplayedInfo& i) { setDisplayed("Network", i); }
MsgDisplayedInfo Settings::securityMsgDisplayedInfo() { return displayed("Security"); }
void Settings::setSecurityMsgDisplayedInfo(const MsgDisplayedInfo& i) {
  setDisplayed("Security", i);
}

std::vector<FileListEntry> Settings::fileList(const char* array) {
  std::vector<FileListEntry> out;
  store_->beginGroup(QStringLiteral("FileList"));
  int n = store_->beginReadArray(QLatin1String(array));
  out.resize(static_cast<size_t>(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) {
    store_->setArrayIndex(i);
    FileListEntry& e = out[static_cast<size_t>(i)];
    e.path = W(store_->value(QStringLiteral("NameFile")));
    e.enabled = store_->value(QStringLiteral("Enabled")).toString().toInt(nullptr, 10) != 0;
    e.type = store_->value(QStringLiteral("Type")).toString().toInt(nullptr, 10);
  }
  store_->endArray();
  store_->endGroup();
  return out;
}

void Settings::setFileList(const char* array, const std::vector<FileListEntry>& list) {
  store_->beginGroup(QStringLiteral("FileList"));
  store_->beginWriteArray(QLatin1String(array));
  for (size_t i = 0; i < list.size(); ++i) {
    store_->setArrayIndex(static_cast<int>(i));
    store_->setValue(QStringLiteral("NameFile"), U(list[i].path));
    store_->setValue(QStringLiteral("Enabled"), QString::number(list[i].enabled ? 1 : 0));
    store_->setValue(QStringLiteral("Type"), QString::number(list[i].type));
  }
  store_->endArray();
  store_->endGroup();
}

std::vector<FileListEntry> Settings::localFileList() { return fileList("LocalList"); }
void Settings::setLocalFileList(const std::vector<FileListEntry>& l) {
  setFileList("LocalList", l);
}
std::vector<FileListEntry> Settings::fullScanFileList() { return fileList("FullScan"); }
void Settings::setFullScanFileList(const std::vector<FileListEntry>& l) {
  setFileList("FullScan", l);
}

std::u16string Settings::currentFile(int kind) {
  return W(get("FileList", QStringLiteral("CurrentFile/%1").arg(kind), QString()));
}
void Settings::setCurrentFile(int kind, const std::u16string& path) {
  put("FileList", QStringLiteral("CurrentFile/%1").arg(kind), U(path));
}
std::u16string Settings::currentFolder(int kind) {
  return W(get("FileList", QStringLiteral("CurrentFolder/%1").arg(kind), QString()));
}
void Settings::setCurrentFolder(int kind, const std::u16string& path) {
  put("FileList", QStringLiteral("CurrentFolder/%1").arg(kind), U(path));
}

std::vector<SnapshotRecord> Settings::snapshots() {
  std::vector<SnapshotRecord> out;
  store_->beginGroup(QStringLiteral("SnapshotsList"));
  int n = store_->beginReadArray(QStringLiteral("Snapshots"));
  out.resize(static_cast<size_t>(n < 0 ? 0 : n));
  auto num = [&](const char* k) {
    return store_->value(QLatin1String(k)).toString().toLongLong(nullptr, 10);
  };
  for (int i = 0; i < n; ++i) {
    store_->setArrayIndex(i);
    SnapshotRecord& r = out[static_cast<size_t>(i)];
    r.providerId = store_->value(QStringLiteral("ProviderId")).toString();
    r.snapshotId = store_->value(QStringLiteral("SnaphotId")).toString();
    r.snapshotName = store_->value(QStringLiteral("SnaphotName")).toString();
    r.snapshotDate = num("SnaphotDate");
    r.statusScan = static_cast<int>(num("StatusScan"));
    r.countMalwares = static_cast<int>(num("CountMalwares"));
    r.scanDate = num("ScanDate");
    r.revision = store_->value(QStringLiteral("Revision")).toString();
    r.startScanDateTime = num("StartScanDateTime");
  }
  store_->endArray();
  store_->endGroup();
  return out;
}

void Settings::setSnapshots(const std::vector<SnapshotRecord>& list) {
  store_->beginGroup(QStringLiteral("SnapshotsList"));
  store_->beginWriteArray(QStringLiteral("Snapshots"));
  for (size_t i = 0; i < list.size(); ++i) {
    const SnapshotRecord& r = list[i];
    store_->setArrayIndex(static_cast<int>(i));
    store_->setValue(QStringLiteral("ProviderId"), r.providerId);
    store_->setValue(QStringLiteral("SnaphotId"), r.snapshotId);
    store_->setValue(QStringLiteral("SnaphotName"), r.snapshotName);
    store_->setValue(QStringLiteral("SnaphotDate"), QString::number(r.snapshotDate));
    store_->setValue(QStringLiteral("StatusScan"), QString::number(r.statusScan));
    store_->setValue(QStringLiteral("CountMalwares"), QString::number(r.countMalwares));
    store_->setValue(QStringLiteral("ScanDate"), QString::number(r.scanDate));
    store_->setValue(QStringLiteral("Revision"), r.revision);
    store_->setValue(QStringLiteral("StartScanDateTime"), QString::number(r.startScanDateTime));
  }
  store_->endArray();
  store_->endGroup();
}

bool Settings::partitionBindState(const QString&) {
  store_->beginGroup(QStringLiteral("VrtualPartionBindState"));
  store_->endGroup();
  return false;
}

void Settings::setPartitionBindState(const QString& name, bool bound) {
  put("VrtualPartionBindState", name, bound ? 1 : 0);
}

void Settings::postponeState(const QString& group, bool& postponed, qint64& startTime) {
  store_->beginGroup(group);
  postponed = store_->value(QStringLiteral("IsPostpone"), false).toBool();
  startTime = store_->value(QStringLiteral("StartTime"), qint64(-1)).toLongLong();
  store_->endGroup();
}

void Settings::setPostponeState(const QString& group, bool postponed, qint64 startTime) {
  store_->beginGroup(group);
  store_->setValue(QStringLiteral("IsPostpone"), postponed);
  store_->setValue(QStringLiteral("StartTime"), startTime);
  store_->endGroup();
}

namespace {
constexpr char16_t kInstallerKey[] = u"SOFTWARE\\Karvesto\\VYK3\\Installer";
constexpr char16_t kRestoreKey[] = u"SOFTWARE\\Karvesto\\Restore";

QString g_install_path;  // cached once read

// A string value as CRegKey reads it: SZ or EXPAND_SZ of an even byte count
// ending in a NUL, at most `chars` characters; nullopt otherwise.
std::optional<QString> ReadString(HKEY key, const char16_t* name, size_t chars) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size % 2 != 0) return std::nullopt;
  if (size == 0) return QString();
  std::vector<char16_t> buffer(size / 2);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  if (buffer.empty() || buffer.back() != 0) return std::nullopt;
  if (buffer.size() > chars) return std::nullopt;
  return QString::fromUtf16(buffer.data());
}

std::optional<QString> ReadInstaller(const char16_t* name, size_t chars,
                                     bool* key_opened = nullptr) {
  HKEY key = nullptr;
  bool opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallerKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
  if (key_opened) *key_opened = opened;
  if (!opened) return std::nullopt;
  std::optional<QString> v = ReadString(key, name, chars);
  RegCloseKey(key);
  return v;
}

void WriteUser(const char16_t* name, const QString& text) {
  std::u16string value = text.toStdU16String();
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kInstallerKey, 0,
                             KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key);
  if (rc == ERROR_FILE_NOT_FOUND)
    rc = RegCreateKeyExW(HKEY_CURRENT_USER, kInstallerKey, 0, nullptr, 0,
                         KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return;
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
}

// The text after the first '_' of the whole path: its first five
// characters when at least six follow, else empty.
QString FileCode(const QString& file) {
  int at = file.indexOf(QLatin1Char('_'));
  if (at < 0 || file.size() - at - 1 < 6) return {};
  return file.mid(at + 1, 5);
}

}  // namespace

QString Settings::installPath() {
  if (!g_install_path.isEmpty()) return g_install_path;
  bool opened = false;
  std::optional<QString> path = ReadInstaller(u"Path", 260, &opened);
  if (opened) {
    if (path) g_install_path = path->left(259);
  } else if (QCoreApplication::instance()) {
    QString folder = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    auto dos = vyk::win::from_host_path(QCoreApplication::applicationDirPath().toStdString());
    g_install_path = dos ? U(*dos) : folder;
  }
  return g_install_path;
}

QString Settings::installerLanguage() { return ReadInstaller(u"Language", 16).value_or(QString()); }

qint64 Settings::installerLastUpdate() {
  std::optional<QString> v = ReadInstaller(u"LastUpdate", 128);
  if (!v || v->isEmpty()) return 0;
  return v->toLongLong();
}

void Settings::setUserLanguage(const QString& text) { WriteUser(u"Language", text); }
void Settings::setUninstallPopup(const QString& text) { WriteUser(u"UninstallPopup", text); }

QString Settings::hostPath(const QString& path) {
  if (path.startsWith(QLatin1Char('/')))
    return QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
  return HostPath(path);
}

QString Settings::commonDataFolder() {
  // The installation makes it, root's: a folder the first user's run made
  // would be that user's, and so would what an administrator keeps in it.
  const QString folder = QStringLiteral("C:\\ProgramData\\Karvesto");
  if (HostPath(folder).isEmpty()) return {};
  return folder;
}

QString Settings::languageFolder() { return installPath() + QStringLiteral("\\language"); }
QString Settings::defaultHelpFilePath() { return installPath() + QStringLiteral("\\vyk3.html"); }
QString Settings::productNameText() { return QStringLiteral("Karvesto Bastionel 2011"); }

QString Settings::helpFilePath() {
  LanguageRecord r = extLangFiles();
  if (r.languageFile.isEmpty() && r.langId == 1033) return defaultHelpFilePath();
  QString code = FileCode(r.languageFile);
  if (code.isEmpty()) return {};
  return languageFolder() + QStringLiteral("\\vyk3_") + code + QStringLiteral(".html");
}

QString Settings::languageCode() {
  LanguageRecord r = extLangFiles();
  if (r.languageFile.isEmpty() && r.langId == 1033) return QStringLiteral("en_us");
  QString code = FileCode(r.languageFile);
  if (code.size() != 5) return {};
  return code.left(3) + code.right(2).toUpper();
}

std::vector<RestoreProviderInfo> Settings::restoreProviders() {
  if (!providers_.empty()) return providers_;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRestoreKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return providers_;
  DWORD count = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    for (DWORD i = 0; i < count; ++i) {
      char16_t name[256];
      DWORD chars = 256;
      if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        continue;
      addRestoreProvider(QString::fromUtf16(name, static_cast<qsizetype>(chars)), providers_);
    }
  }
  RegCloseKey(key);
  return providers_;
}

void Settings::addRestoreProvider(const QString& name, std::vector<RestoreProviderInfo>& list) {
  RestoreProviderInfo info;
  info.id = name;
  std::u16string sub =
      (QString::fromUtf16(kRestoreKey) + QLatin1Char('\\') + name).toStdU16String();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    info.name = ReadString(key, u"", 260).value_or(QString());
    info.configure = ReadString(key, u"GUI.Configure", 260).value_or(QString());
    info.about = ReadString(key, u"GUI.About", 260).value_or(QString());
    info.restore = ReadString(key, u"GUI.Restore", 260).value_or(QString());
    RegCloseKey(key);
  }
  list.push_back(info);
}

void Settings::appendFolderContents(std::vector<FileListEntry>& list,
                                    const std::u16string& folderPath) {
  const QString folder = QString::fromStdU16String(folderPath);
  QString host = hostPath(folder);
  if (host.isEmpty()) return;
  QDir dir(host);
  for (const QFileInfo& info : dir.entryInfoList()) {
    QString name = info.fileName();
    if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
    QString path = folder + name;
    if (!info.isDir() || info.isSymLink()) {
      list.push_back({path.toStdU16String(), false, 1});
      continue;
    }
    appendFolderContents(list, (path + QLatin1Char('\\')).toStdU16String());
    list.push_back({(path + QLatin1Char('\\')).toStdU16String(), false, 2});
  }
}

std::vector<CopyEntry> Settings::expandedLocalFileList() {
  std::vector<FileListEntry> all;
  for (const FileListEntry& e : localFileList()) {
    if (e.type == 2) {
      appendFolderContents(all, e.path);
      all.push_back(e);
    } else if (e.type == 1) {
      all.push_back(e);
    }
  }
  auto byPath = [](const FileListEntry& a, const FileListEntry& b) { return a.path < b.path; };
  std::stable_sort(all.begin(), all.end(), byPath);
  all.erase(
      std::unique(all.begin(), all.end(),
                  [](const FileListEntry& a, const FileListEntry& b) { return a.path == b.path; }),
      all.end());
  std::stable_sort(all.begin(), all.end(), [](const FileListEntry& a, const FileListEntry& b) {
    const bool fa = a.type == 2, fb = b.type == 2;
    if (fa != fb) return fa;
    return fa && a.path.size() < b.path.size();
  });
  std::vector<CopyEntry> out;
  for (const FileListEntry& e : all)
    out.emplace_back(e.path, e.path.size() > 3 ? e.path.substr(3) : std::u16string());
  return out;
}

QString Settings::elevator() {
  return get("Preference", QStringLiteral("Elevator"), QStringLiteral("pkexec")).toString();
}

QString Settings::opener() {
  return get("Preference", QStringLiteral("Opener"), QStringLiteral("xdg-open")).toString();
}

QString Settings::webLinkBase() {
  return get("Preference", QStringLiteral("WebLinkBase"),
             QStringLiteral("http://www.karvesto.com/r/"))
      .toString();
}

QString Settings::adminViewBase() {
  return get("Preference", QStringLiteral("AdminViewBase"),
             QStringLiteral("https://console.karvesto.com/ta/view/"))
      .toString();
}

}  // namespace gui
