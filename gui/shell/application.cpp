#include "gui/shell/application.h"
#include "gui/frame/error_files.h"
#include "gui/frame/globals.h"
#include "gui/pages/protection/file_list.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>

#include "gui/frame/control_state.h"
#include "gui/frame/device_paths.h"
#include "gui/frame/error_handler.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/languages.h"
#include "gui/frame/message_info.h"
#include "gui/frame/messages/content_handlers.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/password.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/settings.h"
#include "gui/frame/tool_tips.h"
#include "gui/frame/update_facade.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/antimalware/fullscan_window.h"
#include "gui/pages/antimalware/install_wizard.h"
#include "gui/pages/antimalware/network_log_dialog.h"
#include "gui/pages/antimalware/not_trusted_dialog.h"
#include "gui/pages/antimalware/quarantine_dialog.h"
#include "gui/pages/antimalware/repair_run.h"
#include "gui/pages/antimalware/suspicious_files_dialog.h"
#include "gui/pages/preferences/message_info.h"
#include "gui/pages/protection/browse_openers.h"
#include "gui/pages/protection/restore_dialog.h"
#include "gui/shell/checker.h"
#include "gui/shell/global_action.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/mod_application.h"
#include "gui/shell/singleton_app.h"
#include "gui/shell/splash.h"
#include "gui/shell/tray.h"

namespace gui {
namespace {

Application* g_instance = nullptr;

enum Action { kEnable = 1, kUpdate = 2, kAv = 3 };

void ServiceMissingBox() {
  QMessageBox box(
      QMessageBox::Critical, productName(),
      QCoreApplication::translate("gui::Application", "%1 core system is not available!")
          .arg(productName()),
      QMessageBox::Ok);
  box.button(QMessageBox::Ok)->setText(QCoreApplication::translate("gui::Application", "Ok"));
  adjustMessageBoxText(&box);
  execModal(&box);
}

}  // namespace

Application* Application::instance() {
  if (!g_instance) g_instance = new Application();
  return g_instance;
}

void Application::release() {
  delete g_instance;
  g_instance = nullptr;
}

Application::Application() {
  installLabelAccessibility();
  setFrameContext(this);
}

Application::~Application() {
  if (frameContext() == this) setFrameContext(nullptr);
  removeLabelAccessibility();
}

PageActions* Application::pageActions() const { return main_dialog_action_; }

QWidget* Application::mainWindow() const { return main_dialog_; }

void Application::updateMainWindow() {
  if (main_dialog_) main_dialog_->updateWindow();
}

void Application::addCommandListener(IActivate* listener) {
  if (singleton_) singleton_->addListener(listener);
}

void Application::removeCommandListener(IActivate* listener) {
  if (singleton_) singleton_->removeListener(listener);
}

QString Application::mainKey() { return mainWindowKey(); }

void Application::parseCommandLine(int argc, char** argv) {
  struct Entry {
    const char* word;
    bool SwitchFlags::*flag;
    int action;
  };
  static const Entry kTable[] = {
      {"HELP", &SwitchFlags::help, 0},
      {"INST_WIZ", &SwitchFlags::instWiz, 0},
      {"INST_AUTO", &SwitchFlags::instAuto, 0},
      {"INST_POST_UI_RUN", &SwitchFlags::instPostUiRun, 0},
      {"SESSIONLOCK", &SwitchFlags::sessionLock, 0},
      {"FILEUPDATE", &SwitchFlags::fileUpdate, 0},
      {"NOSPLASH", &SwitchFlags::noSplash, 0},
      {"INST_WIZ=P", &SwitchFlags::instWizPostponed, 0},
      {"NOCHECK", &SwitchFlags::noCheck, 0},
      {"DEFINE_LIST", &SwitchFlags::defineList, 0},
      {"BROWSE_REGISTRY", &SwitchFlags::browseRegistry, 0},
      {"FULLSCAN", &SwitchFlags::fullScan, 0},
      {"QUARANTINE", &SwitchFlags::quarantine, 0},
      {"RESTORE", &SwitchFlags::restore, 0},
      {"UNLOCK", &SwitchFlags::unlock, 0},
      {"CHECKUNLOCK", &SwitchFlags::checkUnlock, 0},
      {"ENABLE", nullptr, kEnable},
      {"UPDATE", nullptr, kUpdate},
      {"AV", nullptr, kAv},
  };
  for (int i = 1; i < argc; ++i) {
    QString arg = QString::fromLocal8Bit(argv[i]);
    if (!arg.startsWith(QLatin1Char('/'))) continue;
    QString word = arg.mid(1).toUpper();
    for (const Entry& e : kTable) {
      if (word != QLatin1String(e.word)) continue;
      if (e.flag)
        flags_.*(e.flag) = true;
      else if (queued_count_ < 4)
        queued_[queued_count_++] = e.action;
      if (e.flag == &SwitchFlags::restore && argc > 2)
        restore_argument_ = QString::fromLocal8Bit(argv[2]);
      break;
    }
  }
  if (argc > 1) {
    bool av = false;
    for (int i = 0; i < queued_count_; ++i) {
      if (queued_[i] == kEnable) flags_.enableRequested = true;
      if (queued_[i] == kUpdate) flags_.updateRequested = true;
      if (queued_[i] == kAv) av = true;
    }
    if (!av) flags_.enableRequested = flags_.updateRequested = false;
  }
  flags_.wizardOnCommandLine = flags_.instWiz;
}

QString Application::instanceKey() const {
  const char* suffix = "_SingleMain";
  if (flags_.help)
    suffix = "_SingleHelp";
  else if (flags_.defineList)
    suffix = "_SingleDefineFileListCommit";
  else if (flags_.browseRegistry)
    suffix = "_SingleBrowseRegistry";
  else if (flags_.fullScan)
    suffix = "_SingleFullScanWindow";
  else if (flags_.quarantine)
    suffix = "_SingleQuarantineWindow";
  else if (flags_.restore)
    suffix = "_SingleRestoreWindow";
  return productName() + QLatin1String(suffix);
}

void Application::tellRunningInstance() {
  QString key = instanceKey();
  if (flags_.defineList || flags_.browseRegistry || flags_.fullScan || flags_.quarantine ||
      flags_.restore) {
    sendInstanceMessage(key, QStringLiteral("WAKEUP"), 5000);
    return;
  }
  if (!(flags_.instAuto || flags_.sessionLock || flags_.fileUpdate || flags_.enableRequested ||
        flags_.updateRequested))
    sendInstanceMessage(key, QStringLiteral("WAKEUP"), 5000);
  if (flags_.sessionLock) sendInstanceMessage(key, QStringLiteral("SESSIONLOCK"), 5000);
  if (flags_.fileUpdate) sendInstanceMessage(key, QStringLiteral("FILEUPDATE"), 5000);
  if (flags_.enableRequested) sendInstanceMessage(key, QStringLiteral("ENABLEAV"), 5000);
  if (flags_.updateRequested) sendInstanceMessage(key, QStringLiteral("UPDATEAV"), 5000);
}

bool Application::init(int& argc, char** argv) {
  QString key = instanceKey();
  // The unlock runs share the main key but never listen: told to a running
  // main window, they would answer 0 without any check while it is locked.
  const bool unlockRun = flags_.unlock || flags_.checkUnlock;
  if (!unlockRun && isInstanceRunning(key)) {
    tellRunningInstance();
    return false;
  }
  initCom();
  acquireComSecurity();
  com_started_ = true;
  mod_app_ = new QModApplication(argc, argv);
  translations_ = new TranslationManager();
  settings_ = new Settings(this);
  tool_tips_ = new ToolTipFacade();
  singleton_ = new SingletonApp(key);
  error_handler_ = new ErrorHandler(this);
  key_filter_ = new KeyReleaseEater();
  mod_app_->installEventFilter(key_filter_);
  startLanguage(settings_);
  applyLanguage();
  return true;
}

IMessageInfo* Application::messageInfo() const { return message_info_; }

void Application::applyLanguage() { gui::applyLanguage(settings_, translations_); }

int Application::runUnlockMode() {
  createConnection();
  if (!mediator_->isConnected()) {
    ServiceMissingBox();
    return 1;
  }
  bindConnection();
  bool protection = true;
  CheckerPostpone checker;
  if (checker.readPasswordProtection(&protection)) return 1;
  if (!protection) return 0;
  if (interfaceLockMutexExists()) return 0;
  if (flags_.unlock && checkInterfacePassword()) return 0;
  return 1;
}

void Application::setupAppearance() {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette palette = QApplication::style()->standardPalette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    palette.setBrush(group, QPalette::Window, QBrush(QColor(255, 255, 255, 255), Qt::SolidPattern));
  QApplication::setPalette(palette);
  QApplication::setWindowIcon(
      QIcon(resourcePath(QStringLiteral(":/main/../../config/vyk_main.ico"))));
  QCoreApplication::setApplicationName(productName());
  QFile qss(QStringLiteral(":/qss/mainstyle.qss"));
  if (qss.open(QIODevice::ReadOnly)) mod_app_->setStyleSheet(QString::fromLatin1(qss.readAll()));
}

void Application::createConnection() {
  if (!mediator_) mediator_ = new HostApiMediator(true);
}

void Application::bindConnection() {
  if (!cb_handler_) cb_handler_ = new HostApiCBHandler();
  mediator_->bindCallbackHandler(cb_handler_);
  mediator_->setErrorCallback(error_handler_);
}

int Application::runLoop(RunMode mode) {
  if (hooks_) hooks_->beforeLoop(mode);
  mod_app_->setMode(1);
  int rc = QApplication::exec();
  if (hooks_) hooks_->afterLoop(mode);
  return rc;
}

bool Application::runStandaloneMode(RunMode mode, bool silentWithoutService,
                                    const char* closingCommand) {
  singleton_->startListening(true);
  if (flags_.noCheck) return true;
  createConnection();
  if (!mediator_->isConnected()) {
    if (!silentWithoutService) ServiceMissingBox();
    return true;
  }
  if (mode == RunMode::FullScan || mode == RunMode::RegistryBrowser)
    bindConnection();
  else
    mediator_->setErrorCallback(error_handler_);
  // The registry browser runs modally; the other windows run in the
  // mode's event loop.
  std::unique_ptr<DefineListWindow> list;
  if (mode == RunMode::FileList) list = std::make_unique<DefineListWindow>(this);
  std::unique_ptr<QuarantineDialog> quarantine;
  if (mode == RunMode::Quarantine) {
    quarantine = std::make_unique<QuarantineDialog>(this, nullptr);
    // Alone, the elevated instance is started directly: this one ends
    // with the dialog.
    quarantine->setElevatedOpener([] {
      runProgram(nullptr, QCoreApplication::applicationFilePath(), {QStringLiteral("/QUARANTINE")},
                 true);
    });
    addCommandListener(quarantine.get());
    QObject::connect(quarantine.get(), &QDialog::finished, qApp, [this] { quit(); });
    quarantine->scheduleRunFirst();
  }
  std::unique_ptr<RepairStarter> starter;
  if (mode == RunMode::FullScan || mode == RunMode::Repair) createRepairController();
  if (mode == RunMode::Repair) {
    starter = std::make_unique<RepairStarter>(repair_controller_, this);
    starter->start(restore_argument_);
  }
  if (mode == RunMode::FullScan) createFullScanRun();
  if (mode == RunMode::RegistryBrowser) {
    if (hooks_) hooks_->beforeLoop(mode);
    mod_app_->setMode(1);
    runRegistryBrowser(this);
    if (hooks_) hooks_->afterLoop(mode);
  } else {
    runLoop(mode);
  }
  list.reset();
  if (mode == RunMode::FullScan) destroyFullScanRun();
  if (quarantine) removeCommandListener(quarantine.get());
  quarantine.reset();
  starter.reset();
  destroyRepairController();
  if (closingCommand) sendInstanceMessage(mainKey(), QString::fromLatin1(closingCommand), 5000);
  return true;
}

void Application::createFullScanRun() {
  if (!tool_tips_) tool_tips_ = new ToolTipFacade();
  update_facade_ = new UpdateFacade();
  message_model_ = new ApplicationMessageModel();
  FullScanSeams seams;
  seams.editDefinedList = [this](QWidget* parent) {
    FileList editor(this, parent);
    editor.setListType(5);
    return execModal(&editor) == QDialog::Accepted;
  };
  seams.repair = [this](const t_vec_messids& ids) {
    if (repair_controller_) repair_controller_->startRepair(ids);
  };
  full_scan_window_ = new FullScanWindow(nullptr, this, std::move(seams));
  placeWindow(full_scan_window_, true);
  full_scan_window_->runFirst();
  addCommandListener(full_scan_window_);
}

void Application::destroyFullScanRun() {
  removeCommandListener(full_scan_window_);
  // The window first: its logic leaves the store and the mediator.
  delete std::exchange(full_scan_window_, nullptr);
  delete std::exchange(message_model_, nullptr);
  delete std::exchange(update_facade_, nullptr);
}

bool Application::connectStep() {
  createConnection();
  if (flags_.noCheck) return false;
  if (!mediator_->isConnected()) {
    ServiceMissingBox();
    return true;
  }
  bindConnection();
  return false;
}

void Application::showSplash() {
  if (flags_.instWiz || flags_.noSplash) return;
  splash_ = new CSplashWindow();
  splash_->showSplash();
  QCoreApplication::processEvents();
}

void Application::createMainRun() {
  QApplication::setQuitOnLastWindowClosed(false);
  if (!tool_tips_) tool_tips_ = new ToolTipFacade();
  control_state_ = new ControlState();
  message_model_ = new ApplicationMessageModel();
  update_facade_ = new UpdateFacade();
  message_info_ = new MessageInfo();
  main_dialog_action_ = new MainDialogAction();
  global_action_ = new GlobalAction();
  createRepairController();
  // The quick scan window, made once and restarted for each quick scan.
  wizard_ = createInstallWizard();
  wizard_->setQuickScanMode(true, nullptr);
  progress_win_ = new ProgressWin();
  restore_dlg_ = new RestoreDlg(this);
  error_files_ = new ErrorFilesDialog(nullptr);
  suspicious_files_ = new SuspiciousFilesDialog(this, nullptr);
  network_log_ = new NetworkLogDialog(nullptr);
  no_trusted_ = new NoTrustedProgramDialog(nullptr);
  system_notices_ = global_action_;
  if (singleton_) singleton_->addListener(global_action_);
  main_dialog_ = new CMainDialog(nullptr);
  main_dialog_->setWindowTitle(productName());
  placeWindow(main_dialog_, false);
  desk_toolbar_ = new DeskToolBar(nullptr);
  tray_icon_ = new SystemTryIcon(nullptr);
  main_dialog_->scheduleRunOnce();
  if (key_filter_) key_filter_->setTarget(global_action_);
  if (mod_app_) mod_app_->setMode(1);
}

void Application::destroyMainRun() {
  // Hidden and unparented first: shown over the main window it is that
  // window's child and would go with it.
  if (progress_win_ && (progress_win_->isVisible() || progress_win_->parent()))
    progress_win_->hideWindow();
  if (key_filter_) key_filter_->setTarget(nullptr);
  if (singleton_ && global_action_) singleton_->removeListener(global_action_);
  if (main_dialog_) {
    main_dialog_->shutdown();
    main_dialog_->hide();
  }
  if (system_notices_ == global_action_) system_notices_ = nullptr;
  // Its thread ends here, before the actions it reports to go.
  destroyRepairController();
  delete std::exchange(tray_icon_, nullptr);
  delete std::exchange(desk_toolbar_, nullptr);
  CMainDialog* dialog = std::exchange(main_dialog_, nullptr);
  ProgressWin* progress = std::exchange(progress_win_, nullptr);
  RestoreDlg* restore = std::exchange(restore_dlg_, nullptr);
  GlobalAction* global = std::exchange(global_action_, nullptr);
  MainDialogAction* actions = std::exchange(main_dialog_action_, nullptr);
  ControlState* state = std::exchange(control_state_, nullptr);
  delete std::exchange(update_facade_, nullptr);
  delete std::exchange(message_info_, nullptr);
  // Pages reach the actions and the cache while they go: the window first.
  // It leaves the mediator's listeners, before the store it reads goes.
  delete std::exchange(wizard_, nullptr);
  delete progress;
  delete restore;
  delete dialog;
  delete std::exchange(network_log_, nullptr);
  delete std::exchange(no_trusted_, nullptr);
  // After the pages (their table models leave its listeners), before the
  // actions it notifies; its reader thread ends here.
  delete std::exchange(message_model_, nullptr);
  delete std::exchange(error_files_, nullptr);
  delete std::exchange(suspicious_files_, nullptr);
  delete global;
  delete actions;
  delete state;
}

void Application::createRepairController() {
  if (repair_controller_) return;
  repair_controller_ = new RepairController(settings_);
  repair_controller_->setElevatedRestoreHandler(
      [this](const t_vec_messids& ids) { GlobalAction::launchRestore(main_dialog_, ids); });
  // Show details brings back the window the user came from: the main
  // window's messages page in the main run.
  repair_controller_->setShowDetailsHandler([this] {
    if (global_action_ && isMainDialogWithWizard())
      global_action_->showMainWindow(4, -1, -1);
    else if (full_scan_window_)
      full_scan_window_->showResults();
  });
}

void Application::destroyRepairController() { delete std::exchange(repair_controller_, nullptr); }

void Application::setTestContext(HostApiMediator* mediator, Settings* settings) {
  mediator_ = mediator;
  settings_ = settings;
  if (!tool_tips_) tool_tips_ = new ToolTipFacade();
}

InstallWizard* Application::createInstallWizard() {
  InstallWizardSeams seams;
  seams.setRunMainWindow = [this](bool on) { setRunMainWindow(on); };
  seams.repairController = [this] { return repair_controller_; };
  return new InstallWizard(this, std::move(seams), nullptr);
}

void Application::runInstallWizard() {
  if (!tool_tips_) tool_tips_ = new ToolTipFacade();
  DevicePathResolver::instance();
  update_facade_ = new UpdateFacade();
  createRepairController();
  message_model_ = new ApplicationMessageModel();
  wizard_ = createInstallWizard();
  wizard_->setup(flags_.wizardOnCommandLine);
  mediator_->addConfigListener(wizard_);
  mediator_->addProgressListener(wizard_);
  mediator_->addMessageListener(wizard_);
  addCommandListener(wizard_);
  if (key_filter_) key_filter_->setTarget(wizard_);
  QObject::connect(wizard_, &QDialog::finished, qApp, [this] { quit(); });
  runLoop(RunMode::Wizard);
  if (key_filter_) key_filter_->setTarget(nullptr);
  removeCommandListener(wizard_);
  mediator_->removeMessageListener(wizard_);
  mediator_->removeProgressListener(wizard_);
  mediator_->removeConfigListener(wizard_);
  message_model_->setMessageAction(nullptr);
  delete std::exchange(wizard_, nullptr);
  delete std::exchange(message_model_, nullptr);
  destroyRepairController();
  delete std::exchange(update_facade_, nullptr);
}

void Application::runMainWindow(int* rc) {
  *rc = 0;
  if (!flags_.runMainWindow) return;
  createMainRun();
  *rc = runLoop(RunMode::Main);
  destroyMainRun();
}

int Application::run(int argc, char** argv) {
  parseCommandLine(argc, argv);
  argc_ = argc;
  if (!init(argc_, argv)) return 0;
  initMessageContentHandlers();
  int rc = 0;
  [&] {
    setupAppearance();
    if (flags_.unlock || flags_.checkUnlock) {
      rc = runUnlockMode();
      return;
    }
    if (flags_.help) {
      // The opener (and a box saying it failed) outlive nothing else here.
      QPointer<QProcess> opener = openHelpFile(settings_);
      QEventLoop loop;
      if (opener) QObject::connect(opener, &QObject::destroyed, &loop, &QEventLoop::quit);
      if (opener) loop.exec();
      return;
    }
    if (flags_.browseRegistry) {
      runStandaloneMode(RunMode::RegistryBrowser, false, "UNLOCKMAINWIN");
      return;
    }
    if (flags_.fullScan) {
      runStandaloneMode(RunMode::FullScan, true, "FINISHFULLSCAN");
      return;
    }
    if (flags_.defineList) {
      runStandaloneMode(RunMode::FileList, true, "UPDATEMAINWINDOW");
      return;
    }
    if (flags_.quarantine) {
      runStandaloneMode(RunMode::Quarantine, true, nullptr);
      return;
    }
    if (flags_.restore) {
      runStandaloneMode(RunMode::Repair, true, nullptr);
      return;
    }
    singleton_->startListening(true);
    if (connectStep()) return;
    if (flags_.instWizPostponed) {
      CheckerPostpone checker;
      checker.postpone(true);
      return;
    }
    if (!flags_.instWiz && !flags_.instPostUiRun) {
      bool postponed = false;
      CheckerPostpone checker;
      if (checker.readPostponed(&postponed)) return;
      if (postponed) flags_.instWiz = true;
    }
    showSplash();
    if (flags_.instWiz) runInstallWizard();
    runMainWindow(&rc);
  }();
  cleanup();
  return rc;
}

void Application::placeWindow(QWidget* window, bool fullScan) {
  if (!mod_app_ || !settings_ || !window) return;
  int x = 0, y = 0;
  if (fullScan)
    settings_->fullScanWindowPosition(x, y);
  else
    settings_->mainWindowPosition(x, y);
  if (x == 0 && y == 0) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = screen ? screen->availableGeometry() : QRect();
    x = (area.width() - window->width()) / 2;
    y = (area.height() - window->height()) / 2;
    if (fullScan)
      settings_->setFullScanWindowPosition(x, y);
    else
      settings_->setMainWindowPosition(x, y);
  }
  window->move(x, y);
}

// Every window is closed, then the loop ends whatever a window answered:
// Qt 6's quit gives up when a close is refused, and the main window's close
// only hides it.
void Application::quit() {
  QApplication::closeAllWindows();
  QCoreApplication::exit(0);
}

void Application::pushModalWindow(bool push, QWidget* window) {
  if (push) {
    if (window) modal_stack_.push_back(window);
  } else if (!modal_stack_.empty()) {
    modal_stack_.pop_back();
  }
}

void Application::saveSettingsToRealSystem(bool quiet) {
  if (!mediator_ || !settings_ || !mediator_->hasConnection()) return;
  if (mediator_->isProtectionOn() != 1 && mediator_->isSessionLock() != 1) return;
  const std::u16string path = settings_->iniFilePath().toStdU16String();
  const std::u16string letter = mediator_->protectedDriveLetter();
  if (path.size() < 4 || letter.empty() || QChar(path[0]).toUpper() != QChar(letter[0]).toUpper())
    return;
  // What is still pending goes into the file before it is copied.
  settings_->sync();
  mediator_->copyToRealSystem({{path, path.substr(3)}}, quiet);
}

void Application::cleanup() {
  if (cb_handler_) cb_handler_->attach(nullptr);
  if (mediator_) {
    mediator_->bindCallbackHandler(nullptr);
    mediator_->setErrorCallback(nullptr);
  }
  if (mod_app_ && key_filter_) mod_app_->removeEventFilter(key_filter_);
  if (translations_) translations_->remove();
  DevicePathResolver::release();
  delete splash_;
  splash_ = nullptr;
  delete cb_handler_;
  cb_handler_ = nullptr;
  delete mediator_;
  mediator_ = nullptr;
  delete key_filter_;
  key_filter_ = nullptr;
  delete error_handler_;
  error_handler_ = nullptr;
  delete singleton_;
  singleton_ = nullptr;
  delete tool_tips_;
  tool_tips_ = nullptr;
  delete settings_;
  settings_ = nullptr;
  delete translations_;
  translations_ = nullptr;
  delete mod_app_;
  mod_app_ = nullptr;
  if (com_started_) {
    releaseComSecurity();
    uninitCom();
    com_started_ = false;
  }
}

}  // namespace gui
