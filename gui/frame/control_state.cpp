#include "gui/frame/control_state.h"

#include <QFileInfo>
#include <algorithm>
#include <cstdlib>

#include "gui/frame/composer.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "gui/frame/update_facade.h"
#include "gui/frame/win_helpers.h"
#include "platform/win/paths/drives.h"

namespace gui {

namespace {
const char* const kVirtualDiskLinks[] = {"dismount", "mount", "remove", "create", "open"};
}

QString virtualDiskLinkText(int index) {
  if (index < 0 || index >= 5) return {};
  return QLatin1String(kVirtualDiskLinks[index]);
}

int virtualDiskLinkIndex(const QString& text) {
  for (int i = 0; i < 5; ++i)
    if (text == QLatin1String(kVirtualDiskLinks[i])) return i;
  return 0xFFFF;
}

std::vector<QString> virtualDiskDriveList(const std::u16string& configured,
                                          const std::u16string& mounted, int* current) {
  const std::vector<std::u16string> free = freeDriveLetters();
  std::vector<QString> letters;
  for (const std::u16string& l : free) letters.push_back(QString::fromStdU16String(l));
  if (!mounted.empty())
    letters.push_back(QString::fromStdU16String(mounted.substr(0, 1)) + QLatin1Char(':'));
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  QString preferred;
  if (!configured.empty())
    preferred = QString::fromStdU16String(configured.substr(0, 1)) + QLatin1Char(':');
  else if (!free.empty())
    preferred = QString::fromStdU16String(free.back());
  auto it = std::find(letters.begin(), letters.end(), preferred);
  *current = letters.empty()       ? -1
             : it != letters.end() ? static_cast<int>(it - letters.begin())
                                   : static_cast<int>(letters.size()) - 1;
  return letters;
}

}  // namespace gui

ControlState::ControlState() = default;

ControlState::~ControlState() {
  delete composer_;
  if (unlocked_) gui::closeInterfaceLockMutex();
}

void ControlState::init(gui::PageContext* app, QObject* qtApp, gui::HostApiMediator* mediator,
                        gui::Settings* settings) {
  app_ = app;
  qt_app_ = qtApp;
  mediator_ = mediator;
  settings_ = settings;
  delete composer_;
  composer_ = new gui::ComposerControlState(this, settings);
  if (settings_) restore_providers_ = settings_->restoreProviders();
  user_is_admin_ = gui::isUserAdmin();
  uac_enabled_ = gui::isUacEnabled();
  initFeatureTable();
}

void ControlState::initFeatureTable() {
  static const uint32_t kIds[] = {
      12,         6,          7,          5,          4,          15,         2,
      3,          20002,      20001,      20003,      20004,      20006,      20102,
      20100,      20106,      20101,      20111,      20114,      20104,      20105,
      20108,      20112,      20110,      20109,      20113,      20107,      20115,
      20116,      20203,      20202,      20201,      20205,      20206,      20213,
      20207,      20208,      20200,      20215,      20214,      20212,      20216,
      20219,      20220,      0xFFFF0009, 0xFFFF001C, 0xFFFF001D, 0xFFFF0004, 0xFFFF001E,
      0xFFFF0021, 0xFFFF0023, 0xFFFF0002, 0xFFFF0003, 0xFFFF001F};
  for (uint32_t id : kIds) features_.emplace(static_cast<int32_t>(id), std::u16string());
}

std::vector<int> ControlState::featureIds() const {
  std::vector<int> ids;
  ids.reserve(features_.size());
  for (const auto& [id, value] : features_) ids.push_back(id);
  return ids;
}

const std::u16string& ControlState::feature(int id) { return features_[id]; }

bool ControlState::isFeatureOn(int id) { return feature(id) == u"1"; }

int64_t ControlState::number(int id) {
  const std::u16string& t = feature(id);
  std::string ascii;
  for (char16_t c : t) ascii += c < 0x80 ? static_cast<char>(c) : '?';
  char* end = nullptr;
  long long v = std::strtoll(ascii.c_str(), &end, 10);
  return end && *end == '\0' && !ascii.empty() ? v : 0;
}

void ControlState::refreshFeatures() {
  if (!mediator_) return;
  std::vector<int> ids = featureIds();
  std::vector<std::u16string> values;
  size_t asked = ids.size();
  if (!mediator_->getProductState(ids, values)) return;
  // Unchanged lists mean the answer's counts differed.
  if (values.size() != ids.size() || (values.empty() && asked != 0)) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = features_.find(ids[i]);
    if (it != features_.end()) it->second = values[i];
  }
}

void ControlState::refresh() {
  refreshFeatures();
  if (!mediator_) return;
  mediator_->getClientConfig(client_config_);
  client_id_ = QString::fromStdU16String(mediator_->getClientId());
  file_saving_in_progress_ = mediator_->isFmSaveOperationInProgress();
  refreshFileLists();
}

void ControlState::refreshFileLists() {
  protection_list_.clear();
  save_list_.clear();
  if (!mediator_) return;
  mediator_->getFileList(1, protection_list_);
  mediator_->getFileList(3, save_list_);
}

void ControlState::refreshAll() {
  refresh();
  rebuildDerivedState();
}

void ControlState::rebuildDerivedState() {
  const int locked = unlocked_ ? 0 : 2;
  anti_malware_.informationCollection = isFeatureOn(20205);
  anti_malware_.analysisCollection = isFeatureOn(20206);
  anti_malware_.rescanAfterUpdate = isFeatureOn(20212);
  anti_malware_.bandwidthLimit = static_cast<int>(number(12));
  anti_malware_.scanSensitivityLevel = feature(20203).empty() ? 2 : static_cast<int>(number(20203));
  anti_malware_.advancedBehaviorAnalysis = isFeatureOn(20220);
  anti_malware_.controlState = anti_malware_.secondControlState = locked;

  virtual_mode_.freeDiskPercent = static_cast<int>(number(20114));
  virtual_mode_.wipeChangesAtStartup = isFeatureOn(20113);
  virtual_mode_.trustProgramsFromRealDiskOnly = isFeatureOn(20200);
  virtual_mode_.trustServicesFromRealDiskOnly = isFeatureOn(20215);
  int action = shutdownAction();
  if (action == 0 || action == 2)
    virtual_mode_.dropChanges = true;
  else if (action == 1)
    virtual_mode_.dropChanges = false;
  virtual_mode_.doNotWarnOnExit = settings_ && settings_->dontShowConfirmExitVirtualMode();
  virtual_mode_.driveText = feature(20104) + u": " + feature(20105);
  virtual_mode_.controlState = virtual_mode_.secondControlState = locked;

  refreshVirtualDisk();
}

void ControlState::refreshVirtualDisk() {
  // First-run repair: an image left in the common data folder is
  // registered again.
  if (settings_ && settings_->vpExist()) {
    settings_->setVpExist(false);
    QString folder = gui::Settings::commonDataFolder();
    if (feature(20108).empty() && !folder.isEmpty()) {
      QString image = folder + QStringLiteral("\\Vyksystem.img");
      if (gui::fileExists(image.toStdU16String()) && mediator_)
        mediator_->createVirtualPartition(image.toStdU16String(), 0);
    }
  }
  const std::u16string& image = feature(20108);
  const std::u16string& mounted = feature(20109);
  if (image.empty()) {
    virtual_disk_.state = 3;
  } else if (!mounted.empty()) {
    virtual_disk_.state = 1;
    std::u16string root = mounted.substr(0, 1) + u":\\";
    uint64_t free_bytes = 0, total = 0;
    if (GetDiskFreeSpaceExW(root.c_str(), &free_bytes, &total, nullptr)) {
      virtual_disk_.freeBytes = free_bytes;
      virtual_disk_.totalBytes = total;
    }
    QString letter = QString::fromStdU16String(mounted.substr(0, 1));
    if (!virtual_disk_.announcedLetter.isEmpty() && virtual_disk_.announcedLetter != letter) {
      gui::broadcastVolumeChange(virtual_disk_.announcedLetter.at(0).unicode(), true);
      virtual_disk_.announcedLetter.clear();
    } else if (virtual_disk_.announcedLetter.isEmpty()) {
      virtual_disk_.announcedLetter = letter;
      gui::broadcastVolumeChange(letter.at(0).unicode(), false);
    }
  } else {
    virtual_disk_.state = 2;
    if (!virtual_disk_.announcedLetter.isEmpty()) {
      gui::broadcastVolumeChange(virtual_disk_.announcedLetter.at(0).unicode(), true);
      virtual_disk_.announcedLetter.clear();
    }
  }

  int current = -1;
  drive_letters_ = gui::virtualDiskDriveList(feature(20110), mounted, &current);
  if (current >= 0) virtual_disk_.offeredIndex = current;
}

void ControlState::refreshFileSavingQueueSize() {
  if (!isVirtualModeActive() || !mediator_) return;
  std::vector<int64_t> items;
  if (!mediator_->getFmQueueStatus(items)) return;
  uint64_t sum = 0;
  for (int64_t v : items) sum += static_cast<uint64_t>(v);
  queue_size_ = sum;
}

int ControlState::shutdownAction() {
  const std::u16string& t = feature(20106);
  if (t == u"0") return 0;
  if (t == u"1") return 1;
  if (t == u"2") return 2;
  return 3;
}

void ControlState::proxyServer(QString& host, int& port) {
  QString t = text(2);
  int at = t.indexOf(QLatin1Char(':'));
  if (t.isEmpty() || at < 0) {
    host.clear();
    port = 0;
    return;
  }
  host = t.left(at);
  port = t.mid(at + 1).toInt();
}

void ControlState::proxyCredentials(QString& user, QString& password) {
  QString t = text(3);
  int at = t.indexOf(QLatin1Char('/'));
  if (at < 0) {
    user = t;
    password.clear();
    return;
  }
  user = t.left(at);
  password = t.mid(at + 1);
}

gui::RevisionTriple ControlState::listsRevision() {
  return gui::parseRevisionTriple(feature(static_cast<int>(0xFFFF001F)));
}

QString ControlState::productVersion() {
  QString v = versionText();
  if (v.isEmpty()) v = QString::fromStdU16String(client_config_.productVersion);
  if (v.isEmpty()) v = gui::ComposerControlState::productVersion();
  return v;
}

int ControlState::protectionStatus() {
  if (isFeatureOn(20006)) return isVirtualModeActive() ? 2 : 3;
  return isVirusGuardWorking() ? 0 : 1;
}

void ControlState::setUnlocked(bool on) {
  unlocked_ = on;
  if (on)
    gui::createInterfaceLockMutex();
  else
    gui::closeInterfaceLockMutex();
}

QString ControlState::lockIconPath() const {
  return unlocked_ ? QStringLiteral(":/main/images/unlocked.png")
                   : QStringLiteral(":/main/images/locked.png");
}

// The update flow is a later part; until it exists nothing updates.
bool ControlState::isUpdating() const {
  return app_ && app_->updateFacade() && app_->updateFacade()->isUpdating();
}
