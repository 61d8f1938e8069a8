// The composer's bindings of the messages, anti-malware, tools and restore
// pages, and the about page's text (the Virtual Mode pages have their own
// file).
#include <QCoreApplication>
#include <QDateTime>

#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"

namespace gui {
namespace {

QString Tr(const char* text) {
  return QCoreApplication::translate("gui::ComposerControlState", text);
}

using A = ControlAppearance;
using C = ComposerControlState;

QString DateText(int64_t ms) {
  return formatDateTime(QDateTime::fromSecsSinceEpoch(ms / 1000).toLocalTime());
}

class Bindings {
 public:
  Bindings(ComposerControlState* c, ControlState* s, Settings* st) : c_(c), s_(s), settings_(st) {}

  bool locked() const { return !s_->isUnlocked(); }
  void lock(A& a) const {
    if (locked()) a.reason = 2;
  }
  void lockUnlessFileManager(A& a) const {
    if (locked() && !s_->isFileManagerWithoutPassword()) a.reason = 2;
  }
  static void link(A& a, const char* word, const char* key) {
    const QString w = Tr(word);
    a.text = a.reason != 0 ? C::inactiveLink(w) : C::activeLink(key, w);
    a.keepEnabled = true;
  }
  static void onOff(A& a, bool on) {
    a.text = on ? Tr("Turn Off") : Tr("Turn On");
    a.styleSheet = C::onOffButtonStyle(on);
  }

  void add(int type, const char* name, ComposerControlState::Binding b) {
    c_->registerBinding(type, QLatin1String(name), std::move(b));
  }
  void addLock(int type, std::initializer_list<const char*> names) {
    for (const char* n : names) add(type, n, [this](A& a) { lock(a); });
  }
  void addPlain(int type, std::initializer_list<const char*> names) {
    for (const char* n : names) add(type, n, [](A&) {});
  }
  void loading(int type) {
    add(type, "LoadingInfoWidget", [this](A& a) { a.visible = s_->isMessagesLoading(); });
  }
  void scanTime(int type, const char* name, bool full) {
    add(type, name, [this, full](A& a) {
      const int64_t t = settings_ ? (full ? settings_->lastFullScan() : settings_->lastScan()) : -1;
      a.text = t == -1 ? Tr("No scan") : DateText(t);
      lock(a);
    });
  }

  void registerAll();

 private:
  void messagesPages();
  void virusGuardPages();
  void toolsPage();
  void restorePages();
  void aboutPage();

  ComposerControlState* c_;
  ControlState* s_;
  Settings* settings_;
};

void Bindings::messagesPages() {
  loading(1);
  addLock(1, {"MarkReadPushButton", "MarkUnreadPushButton", "DeletePushButton"});
  loading(4);
  add(4, "RepairPushButton", [this](A& a) {
    lock(a);
    a.altStyle = true;
  });
  addLock(4, {"ExcludePushButton", "MoreActionsPushButton"});
}

void Bindings::virusGuardPages() {
  add(2, "ProtectionPushButton", [this](A& a) {
    onOff(a, s_->isVirusGuardOn());
    lock(a);
  });
  add(2, "StartQuickScanPushButton", [this](A& a) {
    lock(a);
    if (a.reason == 0 && s_->isScanRunning()) a.reason = 3;
  });
  scanTime(2, "QuickScanTimeLabel", false);
  addPlain(2, {"FullScanGroupBox"});
  addLock(2, {"StartFullScanPushButton"});
  scanTime(2, "FullScanTimeLabel", true);
  addLock(2, {"DescAvdIntegrationLabel"});
  add(2, "AvdIntegrationPushButton", [this](A& a) {
    onOff(a, s_->isAvdIntegrationOn());
    lock(a);
  });
  add(2, "ViewQuarantineLabel", [this](A& a) {
    lock(a);
    link(a, "View", "viewquarantine");
  });
  add(2, "ExclusionListLabel", [this](A& a) {
    lock(a);
    link(a, "Define list", "exclusionlist");
  });
  addLock(2, {"DescProtectionLabel", "DescQuickScanLabel", "DescFullScanLabel",
              "DescQuickScanTimeLabel", "DescFullScanTimeLabel", "RulesDescriptionLabel",
              "AdvancedRulesDescriptionLabel", "QuarantineDescriptionLabel",
              "ExclusionListDescriptionLabel"});

  add(3, "NetworkProtectionPushButton", [this](A& a) {
    onOff(a, s_->isNetworkProtectionOn());
    lock(a);
  });
  addLock(3, {"DescNetworkProtectionLabel", "DescManageTrustedListLabel",
              "ManageTrustedListPushButton", "DescNetworkLogLabel", "ShowNetworkLogPushButton"});

  add(5, "UploadQueueLabel", [this](A& a) {
    lock(a);
    link(a, "Upload Queue", "uploadqueue");
  });
  addLock(5, {"VirusGuardApplyPushButton", "VirusGuardResetPushButton"});
}

void Bindings::toolsPage() {
  addPlain(7, {"AddInfoLabel", "FileProtGroupBox", "FileManagerGroupBox", "AccessRealDiskButton",
               "VirtualDiskButton", "SpaceOnDiskProgressBar"});
  add(7, "SaveListPushButton", [this](A& a) {
    lockUnlessFileManager(a);
    if (a.reason != 0) return;
    if (!s_->isVirtualModeActive())
      a.reason = 4;
    else if (s_->fileSavingQueueSize() == 0)
      a.reason = 9;
  });
  add(7, "DefineListLabel", [this](A& a) {
    lockUnlessFileManager(a);
    link(a, "Define list", "localdefinelist");
  });
  for (const char* name : {"BrowseFilesButton", "BrowseRegistryButton"})
    add(7, name, [this](A& a) {
      lockUnlessFileManager(a);
      if (a.reason == 0 && !s_->isVirtualModeActive()) a.reason = 4;
    });
  add(7, "StatusSaveListLabel", [this](A& a) {
    const int64_t t = s_->lastSaveTime();
    a.text = (t == 0 || t == -1) ? Tr("Nothing saved yet") : Tr("Last save %1").arg(DateText(t));
    lockUnlessFileManager(a);
  });
  add(7, "DefineFileProtListLabel", [this](A& a) {
    lock(a);
    link(a, "Define List", "exclusiondefinelist");
  });
  addLock(7, {"DescFileProtListLabel", "DescSwitchFileProtLabel"});
  add(7, "SwitchProtectionPushButton", [this](A& a) {
    a.text = s_->isFileProtectionOn() ? Tr("Disable Protection") : Tr("Enable Protection");
    lock(a);
  });
  add(7, "StatusDefineListLabel", [this](A& a) { lockUnlessFileManager(a); });
  addLock(7,
          {"DescBrowseFilesLabel", "DescriptionErrorLabel", "DescSizeFilesQueueLabel",
           "AutoSaveTimeIntervalComboBox", "DescSaveFilesLogoffLabel", "DescBrowseRegistryLabel"});
  add(7, "ViewErrorLabel", [this](A& a) {
    lock(a);
    a.keepEnabled = true;
    const QString words = Tr("View errors");
    a.text = a.reason == 0
                 ? QStringLiteral("<a href=\"viewerror\"><font color=red>%1</font></a>").arg(words)
                 : C::inactiveLink(words);
  });
  add(7, "SizeFilesQueueLabel", [this](A& a) {
    a.text = formatFileSize(static_cast<int64_t>(s_->fileSavingQueueSize()), true);
    lock(a);
  });
  add(7, "DescAutoSaveTimeIntervalLabel", [this](A& a) {
    a.text = Tr("Autosave interval");
    lock(a);
  });
  add(7, "SaveFilesLogoffCheckBox", [this](A& a) {
    a.checked = s_->isSaveFilesOnLogoffOn();
    lock(a);
  });
  add(7, "PartitionStatusLabel", [this](A& a) {
    QString inner;
    switch (s_->virtualDiskInfo().state) {
      case 1:
        inner = Tr("Status:&nbsp;&nbsp;Virtual Disk mounted to %1:")
                    .arg(s_->mountedVirtualDiskLetter());
        break;
      case 2:
        inner = Tr("Status:&nbsp;&nbsp;Virtual Disk not mounted");
        break;
      case 3:
        inner = Tr("Status:&nbsp;&nbsp;No Virtual Disk detected");
        break;
      default:
        break;
    }
    a.text = QStringLiteral("<b>%1</b>").arg(inner);
    lock(a);
  });
  add(7, "MountLabel", [this](A& a) {
    lock(a);
    a.keepEnabled = true;
    static const char* const kLinks[4][2] = {
        {nullptr, nullptr}, {"dismount", nullptr}, {"mount", "remove"}, {"create", "open"}};
    const int state = s_->virtualDiskInfo().state;
    if (state < 1 || state > 3) {
      a.text.clear();
      return;
    }
    auto word = [&a](const char* key) {
      const QString w = Tr(key);
      return a.reason == 0 ? C::activeLink(key, w) : C::inactiveLink(w);
    };
    a.text = word(kLinks[state][0]);
    if (kLinks[state][1]) a.text += QStringLiteral("&nbsp;/&nbsp;") + word(kLinks[state][1]);
  });
  addLock(7, {"DriveComboBox", "DescDriverLabel", "DescAutoMountLabel", "DescReadOnlyLabel",
              "DescriptionSettingsLabel"});
  add(7, "AutoMountCheckBox", [this](A& a) {
    a.checked = s_->isVirtualDiskAutoMountOn();
    lock(a);
  });
  add(7, "MountReadonlyCheckBox", [this](A& a) {
    a.checked = s_->isVirtualDiskReadOnly();
    lock(a);
  });
  add(7, "DiskInfoWidget", [this](A& a) { a.visible = s_->virtualDiskInfo().state == 1; });
  add(7, "DiskSpaceLabel", [this](A& a) {
    const VirtualDiskInfo& d = s_->virtualDiskInfo();
    if (d.state == 1)
      a.text = Tr("%1 MB free of %2 MB").arg(d.freeBytes >> 20).arg(d.totalBytes >> 20);
  });
  add(7, "DescriptionStatusLabel", [this](A& a) {
    a.visible = s_->virtualDiskInfo().state != 1;
    if (a.visible)
      a.text =
          Tr("When the Virtual Mode feature is ON, you can use the Virtual Disk function to store "
             "your files and "
             "documents. All content saved here will remain after your computer is restarted.");
    lock(a);
  });
}

void Bindings::restorePages() {
  addLock(9, {"DescriptionTurnRestoreLabel", "DescFullRestoreLabel", "DescFileRecoveryLabel",
              "FileRecoveryPushButton"});
  add(9, "TurnRestorePushButton", [this](A& a) {
    onOff(a, s_->isRecoveryMonitorOn());
    lock(a);
  });
  add(9, "FullRestorePushButton", [this](A& a) {
    lock(a);
    if (a.reason == 0 && s_->isFullRestoreRunning()) a.reason = 3;
  });
  loading(10);
  add(10, "RepairPushButton", [this](A& a) {
    lock(a);
    a.altStyle = true;
  });
  addLock(10, {"ExcludePushButton", "MoreActionsPushButton"});
  add(10, "ThreatDetailsPushButton", [](A& a) { a.visible = false; });
  add(11, "AboutProviderPushButton", [this](A& a) {
    if (s_->restoreProviders().empty()) a.reason = 8;
  });
  add(11, "ConfigureProviderPushButton", [this](A& a) {
    lock(a);
    if (a.reason == 0 && s_->restoreProviders().empty()) a.reason = 8;
  });
  addPlain(11, {"ProvidersListWidget"});
}

void Bindings::aboutPage() {
  add(13, "InfoTextEdit", [this](A& a) {
    QString name = QString::fromStdU16String(s_->clientConfig().productName);
    QString version = s_->productVersion();
    if (name.isEmpty()) name = productName();
    a.text =
        Tr("<html><head></head><body>%1 Version %2<br/><br/><p>%3 %4 and %5 make this program. "
           "Parts of the "
           "antivirus engine are used under the terms of their "
           "authors.</p><br/><br/><br/><br/><p>This program "
           "is protected by copyright law and international treaties. Unauthorized reproduction or "
           "distribution of this program, or any portion of it, may result in severe civil and "
           "criminal "
           "penalties.</p></body></html>")
            .arg(name, version, Tr("Copyright (c) 2011"), Tr("the Karvesto team"),
                 Tr("Karvesto Ltd."));
  });
}

void Bindings::registerAll() {
  messagesPages();
  virusGuardPages();
  toolsPage();
  restorePages();
  aboutPage();
}

}  // namespace

void registerFeaturePageBindings(ComposerControlState* composer, ControlState* state,
                                 Settings* settings) {
  // The bindings live as long as the composer.
  auto* bindings = new Bindings(composer, state, settings);
  bindings->registerAll();
  QObject::connect(composer, &QObject::destroyed, [bindings] { delete bindings; });
}

}  // namespace gui
