#include "service/frame/lifecycle/service_generic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>

#include "common/applog.h"
#include "common/log_rotate.h"
#include "common/win_error.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "common/win_system.h"
#include "platform/base/utf.h"
#include "platform/com/hostapi_table.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "platform/win/identity/trust.h"
#include "platform/win/paths/paths.h"
#include "platform/win/registry/registry.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_loop.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/db/sqlite_db.h"
#include "service/frame/db/start_failure.h"
#include "service/frame/lifecycle/profile_file.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/store/machine_identity.h"
#include "service/frame/store/product_paths.h"
#include "service/frame/store/system_helpers.h"
#include "service/protection/quarantine/quarantine.h"

namespace {

std::string g_client_id;  // kept for the process's life
std::atomic<bool> g_no_user_at_start{false};

SQLitePool& ProcessPool() {
  static SQLitePool pool;
  return pool;
}

bool Yes(const OptionMap& o, const char16_t* name) { return GetOption(o, name) == u"yes"; }

bool PathExists(const std::u16string& p) {
  return !p.empty() && GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The automation clients' first connect starts the core service: the
// service manager listens on this socket while the service is stopped, from
// the moment it is named, and hands the listener over at start (a path
// relative to the machine folder).
void RegisterActivationSocket(const char16_t* service) {
  static constexpr char16_t kSocket[] = u"run/hostapi.sock";
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = manager ? OpenServiceW(manager, service, SERVICE_CHANGE_CONFIG) : nullptr;
  DWORD e = s ? vyk::win::set_service_activation_socket(s, kSocket) : GetLastError();
  if (s) CloseServiceHandle(s);
  if (manager) CloseServiceHandle(manager);
  if (e != ERROR_SUCCESS) throw win::os_error("ServiceWrapper::Install", e, "VykActivationSocket");
}

ComRegistrationCalls& ComRegistration() {
  static ComRegistrationCalls calls;
  return calls;
}

// The product's own programs, beside the service program: installation puts
// them on the machine's trust list under the maker's name, as their
// signatures vouch for them on Windows (the caller check admits them).
constexpr const char* kProductPrograms[] = {"vykmon",  "vyk-hostapi", "vykgui",
                                            "vykrcvr", "vykvss",      "vykvssgui"};

void TrustProductPrograms() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string folder(self, size_t(n));
  folder.erase(folder.rfind('/') + 1);
  for (const char* name : kProductPrograms) {
    std::string program = folder + name;
    DWORD a = GetFileAttributesW(vyk::u16(program).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (uint32_t e = vyk::win::trust_program(program, hostapi::kMakerSignerName))
      applog_write(3, "wmain", "cannot trust %s: %u", program.c_str(), e);
  }
}

// The shared folders the product writes into (the common application data
// and its Karvesto folder, where users keep their virtual disk images), as
// the installation makes them: root's and sticky, open to every user's
// writes as Windows' inherited access there is (users create, each owns
// what they create), so that no user's first run makes and owns them. A
// link or file in their place is moved aside.
void PrepareSharedFolders() {
  constexpr const char* kWho = "PrepareSharedFolders";
  char16_t common[260] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common))) return;
  const std::u16string top = common;
  for (const std::u16string& folder : {top, top + u"\\Karvesto"}) {
    const auto host = vyk::win::to_host_path(folder);
    if (!host) {
      applog_write(2, kWho, "no folder for %s", vyk::u8(folder).c_str());
      return;
    }
    struct stat st {};
    const bool there = ::lstat(host->c_str(), &st) == 0;
    if (there && !S_ISDIR(st.st_mode)) {
      const std::string aside = *host + ".moved";
      applog_write(3, kWho, "%s is no folder: moved to %s", host->c_str(), aside.c_str());
      if (::rename(host->c_str(), aside.c_str()) != 0) return;
    }
    const bool made = ::mkdir(host->c_str(), 01777) == 0;
    if (!made && errno != EEXIST) {
      applog_write(2, kWho, "cannot make %s: %s", host->c_str(), std::strerror(errno));
      return;
    }
    // The top folder keeps the mode an administrator gave it; any folder a
    // user made is taken back.
    const bool ours = folder != top || made || !there || !S_ISDIR(st.st_mode) || st.st_uid != 0;
    if (!ours) continue;
    const int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 01777) != 0)
      applog_write(2, kWho, "cannot give %s to root with mode 1777: %s", host->c_str(),
                   std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
}

std::string CommandLineText(int argc, char16_t** argv) {
  std::string s;
  for (int i = 0; i < argc; ++i) {
    std::string a = vyk::u8(argv[i]);
    if (i) s += ' ';
    if (a.empty() || a.find_first_of(" \t") != std::string::npos)
      s += "\"" + a + "\"";
    else
      s += a;
  }
  return s;
}

// A pool size: decimal digits only, 1 to 10000.
bool ValidPoolSize(const std::u16string& v, unsigned* out) {
  if (v.empty() || v.size() > 5) return false;
  unsigned n = 0;
  for (char16_t c : v) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + static_cast<unsigned>(c - u'0');
  }
  if (n == 0 || n > 10000) return false;
  if (out) *out = n;
  return true;
}

}  // namespace

bool NoUserLoggedOnAtStart() { return g_no_user_at_start.load(); }
const std::string& ServiceClientId() { return g_client_id; }

// ---- ServiceGeneric ----

ServiceGeneric::ServiceGeneric(const ServiceIdentity& identity, OptionMap options)
    : ServiceWrapper(identity.name, identity.display_name, u"", u"", nullptr),
      options_(std::move(options)) {}

ServiceGeneric::~ServiceGeneric() {
  if (main_thread_) CloseHandle(main_thread_);
}

DBHandlerGeneric* ServiceGeneric::CreateDBHandler(const std::u16string& path) {
  return new DBHandlerGeneric(path);
}

void ServiceGeneric::PrepareDataFolder(const char* client_id, bool first_pass) {
  InitProductPaths(client_id, first_pass);
}

void ServiceGeneric::SelectHandlerTable(bool communication) {
  table_ = communication ? CommunicationHandlerTable() : CoreHandlerTable();
}

bool ServiceGeneric::StartPayLoad() {
  constexpr const char* kWho = "ServiceGeneric::StartPayLoad";
  try {
    EnableAllPrivileges();
    g_no_user_at_start = CountInteractiveSessions() == 0;
    PrepareDataFolder("", true);
    if (!ConfigFolderOnMachine()) {
      applog_write(
          2, kWho,
          "the configuration folder %s is not on the machine: the installer key's ConfigPath "
          "must name a folder on C: (the service keeps no data outside the machine)",
          vyk::u8(GetProductPaths().config_folder).c_str());
      return false;
    }
    std::u16string rsp = GetProductPaths().response_file;
    if (GetPrivateProfileIntW(u"setup", u"installation_id", 0, rsp.c_str()) == 1) {
      applog_write(1, kWho, "Creating salt file");
      CreateSaltFile(nullptr);
    }
    char id[64] = {};
    if (!CalculateClientIdString(id, sizeof id)) return false;
    g_client_id = id;
    win::register_wer_memory_block(g_client_id.data(), g_client_id.size());
    PrepareDataFolder(g_client_id.c_str(), false);

    ProductPaths paths = GetProductPaths();
    SetServiceDatabasePath(paths.database_file);
    SetServiceDatabaseForFeatures(paths.database_file);
    if (!db_) db_.reset(CreateDBHandler(paths.database_file));

    if (!GetConnectionPool()) SetConnectionPool(&ProcessPool());
    SQLitePool* pool = GetConnectionPool();
    pool->set_path(paths.database_file);
    unsigned size = 0;
    if (ValidPoolSize(GetOption(options_, u"-fixedpoolsize"), &size)) pool->resize(size);

    db_->CreateTables();
    if (!db_->InitializeDB()) {
      SetStartFailure(DatabaseStartFailure());
      return false;
    }
    // The handlers share this one handler object; it stays open for them.
    if (!db_->IsOpen() && !db_->OpenDB(false)) return false;

    SelectHandlerTable(Yes(options_, u"-communication"));
    main_thread_ =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, MainThreadProc, this, 0, nullptr));
    if (!main_thread_) SetStartFailure(GetLastError());
    return main_thread_ != nullptr;
  } catch (const win::os_error& e) {
    applog_write(2, kWho, "%s", e.what());
    SetStartFailure(e.code());
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  } catch (...) {
    applog_write(2, kWho, "Unknown exception");
  }
  return false;
}

unsigned WINAPI ServiceGeneric::MainThreadProc(void* arg) {
  auto* self = static_cast<ServiceGeneric*>(arg);
  applog_write(1, "ServiceGeneric::MainThreadProc", "STARTED THREAD - %i",
               static_cast<int>(GetCurrentThreadId()));
  self->Process();
  return 0;
}

void ServiceGeneric::Process() {
  constexpr const char* kWho = "ServiceGeneric::Process";
  // This system's automation server needs no apartment or process security.
  std::vector<size_t> order(table_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return table_[a].start_order < table_[b].start_order;
  });

  handlers_.clear();
  handler_entry_.clear();
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const HandlerTableEntry& e = table_[order[pos]];
    CommandHandler* h = nullptr;
    try {
      h = e.factory ? e.factory(queue_, options_, db_.get(), slots()) : nullptr;
      if (!h) continue;
      h->stop_order_ = e.stop_order;
      if (h->Init()) {
        handlers_.push_back(h);
        handler_entry_.push_back(static_cast<int>(order[pos]));
        continue;
      }
      applog_write(2, kWho, "Handler initialization failed - %i", static_cast<int>(pos));
    } catch (const std::exception& ex) {
      applog_write(2, kWho, "%s", ex.what());
    } catch (...) {
      applog_write(2, kWho, "Unknown exception");
    }
    if (h) {
      try {
        delete h;
      } catch (...) {
      }
      handlers_.push_back(nullptr);
      handler_entry_.push_back(static_cast<int>(order[pos]));
    }
  }

  for (CommandHandler* h : handlers_) {
    if (!h) continue;
    try {
      h->Start();
    } catch (const std::exception& ex) {
      applog_write(2, kWho, "%s", ex.what());
    } catch (...) {
      applog_write(2, kWho, "Unknown exception");
    }
  }

  ReportStatus(SERVICE_RUNNING, NO_ERROR, 0);
  RunCommandLoop(queue_, handlers_);

  applog_write(4, kWho, "Service processed queue and is starting stop procedure");
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);

  std::vector<size_t> stop(handlers_.size());
  std::iota(stop.begin(), stop.end(), 0);
  std::stable_sort(stop.begin(), stop.end(), [&](size_t a, size_t b) {
    bool ea = !handlers_[a], eb = !handlers_[b];
    if (ea || eb) return ea && !eb;
    return handlers_[a]->stop_order_ < handlers_[b]->stop_order_;
  });

  // Each handler's step is a debug line; the stage lines around them are
  // what an administrator reads.
  auto step = [&](const char* who, const char* started, const char* finished, bool prepare) {
    for (size_t i : stop) {
      CommandHandler* h = handlers_[i];
      int order_no = h ? h->stop_order_ : -1;
      applog_write(7, who, started, order_no);
      try {
        if (h) prepare ? h->PrepareForStop() : h->Stop();
      } catch (const std::exception& ex) {
        applog_write(2, who, "%s", ex.what());
      } catch (...) {
        applog_write(2, who, "Unknown exception");
      }
      applog_write(7, who, finished, order_no);
    }
  };
  step("DoPrepareForStop::operator ()", "Prepare for STOP handler started - %i",
       "Prepare for STOP handler finished - %i", true);
  applog_write(4, kWho, "DoPrepareForStop processed");
  step("DoStop::operator ()", "STOP handler started - %i", "STOP handler finished - %i", false);
  applog_write(4, kWho, "DoStop processed");

  try {
    for (size_t i : stop) {
      CommandHandler* h = handlers_[i];
      if (!h) continue;
      const HandlerDestroy& destroy = table_[handler_entry_[i]].destroy;
      if (destroy)
        destroy(h);
      else
        DestroyHandler(h);
      handlers_[i] = nullptr;
    }
  } catch (...) {
    applog_write(2, kWho, "Unhandled exception while removing handlers");
  }
  handlers_.clear();
  handler_entry_.clear();

  std::u16string db_path = GetProductPaths().database_file;
  std::string host = DatabaseFilePath(db_path);
  bool exists = !host.empty() && ::access(host.c_str(), F_OK) == 0;
  applog_write(1, kWho, "Session finished, DB - %s is %s", vyk::u8(db_path).c_str(),
               exists ? "ok" : "absent");
}

bool ServiceGeneric::Run(int, char16_t**) {
  if (!ReportStatus(SERVICE_START_PENDING, NO_ERROR, kStopWaitHintMs) || !StartPayLoad())
    return false;
  HANDLE waits[2] = {stop_event(), logoff_event()};
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 + 1) {
      ResetEvent(logoff_event());
      OnLogOff();
      continue;
    }
    return StopPayLoad();
  }
}

bool ServiceGeneric::StopPayLoad() {
  constexpr const char* kWho = "ServiceGeneric::StopPayLoad";
  try {
    queue_.SetQuit();
    applog_write(7, kWho, "wait begin");
    if (main_thread_ && WaitForSingleObject(main_thread_, INFINITE) == WAIT_OBJECT_0)
      applog_write(7, kWho, "wait end");
    else
      applog_write(3, kWho, "wait err %d", static_cast<int>(GetLastError()));
    db_.reset();
  } catch (const std::exception& e) {
    applog_write(3, kWho, "%s", e.what());
  }
  if (main_thread_) {
    CloseHandle(main_thread_);
    main_thread_ = nullptr;
  }
  applog_use_cache();
  return true;
}

// ---- ServiceImpl ----

DBHandlerGeneric* ServiceImpl::CreateDBHandler(const std::u16string& path) {
  return new DBHandler(path);
}

void ServiceImpl::OnLogOff() { queue().PostCommand(QCMD_LOG_OFF, nullptr); }

void ServiceImpl::Process() {
  // The command loop's thread works for the service for its whole life, on
  // every way out too.
  ServiceThreadScope service_work;
  ServiceGeneric::Process();
}

void ServiceImpl::PrepareDataFolder(const char* client_id, bool first_pass) {
  ServiceGeneric::PrepareDataFolder(client_id, first_pass);
  if (first_pass || !client_id || !*client_id) return;
  // Also at each start: a machine installed before the installation made
  // them, or a session that dropped them.
  PrepareSharedFolders();

  std::u16string config = GetConfigPath();
  bool config_exists = !config.empty() && PathExists(config);
  char root8[260] = {};
  bool have_root = GetWindowsDriveProductFolder(root8, sizeof root8);
  std::u16string product_root = have_root ? vyk::u16(root8) : std::u16string();
  std::u16string base = config_exists ? config : product_root;
  if (!base.empty() && base.back() != u'\\') base += u'\\';
  std::u16string old_root, old_quarantine, old_cache;
  if (config_exists && have_root) {
    old_root = product_root;
    old_quarantine = old_root + u"Q1";
    old_cache = old_root + u"VYKSYSTEM.CCH";
  }
  std::u16string quarantine = base + u"Q1";

  // The older layout kept the quarantine under the product root.
  if (!old_quarantine.empty() && old_quarantine != quarantine && PathExists(old_quarantine)) {
    if (!PathExists(quarantine)) {
      if (CreateDirectoryW(quarantine.c_str(), nullptr)) {
        if (ShellFileOperation(old_quarantine.c_str(), base.c_str(), FO_COPY)) {
          ShellFileOperation(old_quarantine.c_str(), nullptr, FO_DELETE);
        } else {
          vyk::win::remove_tree(quarantine);
          quarantine = old_quarantine;
        }
      }
    } else {
      ShellFileOperation(old_quarantine.c_str(), nullptr, FO_DELETE);
    }
  }
  SetProductQuarantineFolder(quarantine);
  if (DWORD e = SetQuarantineFolder(quarantine))
    applog_write(2, "ServiceImpl::PrepareDataFolder", "quarantine folder %s: %u",
                 vyk::u8(quarantine).c_str(), static_cast<unsigned>(e));

  ProductPaths paths = GetProductPaths();
  // With the configuration in the product root the two data folders are one:
  // deleting it would take the installed updates at every start.
  auto same_folder = [](const std::u16string& a, const std::u16string& b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
  };
  if (!same_folder(paths.shared_data_folder, paths.data_folder) &&
      PathExists(paths.shared_data_folder))
    ShellFileOperation(paths.shared_data_folder.c_str(), nullptr, FO_DELETE);
  if (!old_cache.empty() && old_cache != base + u"VYKSYSTEM.CCH" && PathExists(old_cache)) {
    SetFileAttributesW(old_cache.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(old_cache.c_str());
  }
  // Earlier versions kept the file monitor's definitions file and their
  // folders in the system directory.
  char16_t system_dir[260] = {};
  const UINT n = win::os::GetSystemDirectoryW(system_dir, 260);
  const std::u16string vendor =
      n > 0 && n < 260 ? std::u16string(system_dir, n) + u"\\Karvesto" : u"";
  const std::u16string old_definitions = vendor.empty() ? u"" : vendor + u"\\VYK3\\vykmonf.def";
  if (!old_definitions.empty() && PathExists(old_definitions)) {
    SetFileAttributesW(old_definitions.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(old_definitions.c_str());
  }
  if (!old_root.empty() && old_root != base && PathExists(old_root)) {
    SetFileAttributesW(old_root.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(old_root.c_str());  // only when empty
  }
  const std::u16string old_folder = vendor.empty() ? u"" : vendor + u"\\VYK3";
  if (!old_folder.empty() && PathExists(old_folder)) {
    SetFileAttributesW(old_folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (RemoveDirectoryW(old_folder.c_str()) && PathExists(vendor)) {
      SetFileAttributesW(vendor.c_str(), FILE_ATTRIBUTE_NORMAL);
      RemoveDirectoryW(vendor.c_str());
    }
  }
}

// ---- removal ----

void SetComRegistrationCalls(ComRegistrationCalls calls) { ComRegistration() = std::move(calls); }

int RemoveService(ServiceWrapper& wrapper, bool full, bool communication, bool) {
  applog_write(3, "RemoveService", "Remove operation started");
  if (!communication && ComRegistration().unregister_all) {
    try {
      ComRegistration().unregister_all();
    } catch (...) {
      applog_write(3, "RemoveService", "Unknown exception while CFactory::UnregisterAll()");
    }
  }
  int flags = wrapper.Remove();
  int result;
  if ((flags & ServiceWrapper::kRemovedDeleted) && (flags & ServiceWrapper::kRemovedStopped)) {
    result = 0;
  } else if (flags & ServiceWrapper::kRemovedDeleted) {
    result = 1;
  } else {
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + wrapper.name();
    result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str()) == ERROR_SUCCESS &&
                     RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()) == ERROR_SUCCESS
                 ? 1
                 : -1;
  }
  if (full) RemoveProductFolders(true);
  ProductPaths paths = GetProductPaths();
  const std::u16string& folder =
      paths.shared_data_folder.empty() ? paths.data_folder : paths.shared_data_folder;
  if (!folder.empty() && PathExists(folder)) EmptyDataFolder(folder);
  return result;
}

// ---- command line ----

std::u16string InstalledArgumentText(const OptionMap& options) {
  std::u16string t = u"-log \"" + GetOption(options, u"-srvlog") + u"\"";
  std::u16string host = GetOption(options, u"-host");
  if (!host.empty()) t += u" -host " + host;
  std::u16string level = GetOption(options, u"-srverrlevel");
  if (!level.empty()) t += u" -errlevel " + level;
  // The communication identity must start as itself.
  if (Yes(options, u"-communication")) t += u" -communication yes";
  return t;
}

std::string UsageText(const std::string& program) {
  std::string u = "Usage:\n";
  for (const char* line : {" -version yes -- print version of service",
                           " -remove|-fullremove yes -- to uninstall the service",
                           " -install yes [-host <Host name>] -log <Log file name> [-errlevel "
                           "<level>] -- install the service",
                           " -debug yes [-host <Host name>] -log <Log file name> [-errlevel "
                           "<level>] -- run as console application"})
    u += "\t" + program + line + "\n";
  return u;
}

int ServiceMain(int argc, char16_t** argv) {
  // The first thread works for the service until the program returns,
  // whichever way it does.
  ServiceThreadScope service_work;
  std::string program = argc > 0 ? vyk::u8(argv[0]) : "vykmon";
  try {
    if (argc < 3 || argc % 2 == 0) throw std::runtime_error("bad cmd-line arguments");
    OptionMap options;
    for (int i = 1; i + 1 < argc; i += 2) options.emplace(argv[i], argv[i + 1]);

    if (Yes(options, u"-version")) {
      std::printf("VYKMON version: %s\nROZUDEV version: %s\n", kServiceVersion, kCommVersion);
      return 0;
    }
    std::u16string pool_size = GetOption(options, u"-fixedpoolsize");
    if (!pool_size.empty() && !ValidPoolSize(pool_size, nullptr))
      throw std::runtime_error("bad -fixedpoolsize value");

    int level = applog_parse_level(vyk::u8(GetOption(options, u"-errlevel")).c_str(), APPLOG_ERR);
    applog_set_level(level);
    bool install = Yes(options, u"-install");
    bool removal = Yes(options, u"-remove") || Yes(options, u"-fullremove");
    std::u16string log = GetOption(options, u"-log");
    if (!log.empty()) {
      DWORD e;
      std::string mapped = vyk::win::host_file_path(log, &e);
      std::u16string host = e ? log : vyk::u16(mapped);
      if (!install && !removal) log_rotate::rotate_if_needed(host.c_str());
      if (applog_open_file(host.c_str()) != 0)
        throw std::runtime_error("Cannot function without logger");
      if (level >= 6)
        applog_write(6, "wmain", "===== V%s: %s", kServiceVersion,
                     CommandLineText(argc, argv).c_str());
      win::register_wer_file(host.c_str());
    }

    bool communication = Yes(options, u"-communication");
    int result = 0;
    {
      ServiceImpl service(communication ? kCommunicationIdentity : kCoreIdentity, options);
      if (install || removal) {
        InitProductPaths("", true);
        char id[64] = {};
        // Outside the machine there is no identifier to compute (it would
        // leave a salt file beside the program).
        if (ConfigFolderOnMachine() && CalculateClientIdString(id, sizeof id)) {
          g_client_id = id;
          win::register_wer_memory_block(g_client_id.data(), g_client_id.size());
          InitProductPaths(id, false);
        }
      }
      applog_write(3, "wmain", "wmain called");
      if (removal) {
        bool full = Yes(options, u"-fullremove");
        result = RemoveService(service, full, communication, full);
        std::printf("Removal finish %i\n", result);
      } else if (install && !log.empty()) {
        RemoveService(service, false, false, false);
        if (!communication && ComRegistration().register_all) {
          const HRESULT hr = ComRegistration().register_all();
          if (FAILED(hr))
            throw win::os_error("wmain", static_cast<uint32_t>(hr) & 0xFFFF, "installation failed");
        }
        service.Install(InstalledArgumentText(options));
        if (!communication) RegisterActivationSocket(kCoreIdentity.name);
        TrustProductPrograms();
        PrepareSharedFolders();
        std::printf("Installation succeeded\n");
      } else if (!install && !Yes(options, u"-debug")) {
        // "-install yes" without a log is a usage error, not a service start.
        service.Dispatch();
      } else if (!log.empty()) {
        service.ConsoleRun(argc, argv);
      } else {
        std::fputs(UsageText(program).c_str(), stdout);
        result = -1;
      }
    }
    std::fflush(stdout);
    return result;
  } catch (const std::exception& e) {
    applog_write(2, "wmain", "%s", e.what());
    std::printf("%s\n", e.what());
    std::fputs(UsageText(program).c_str(), stdout);
  } catch (...) {
    applog_write(2, "wmain", "Unknown error");
    std::printf("Unknown error\n");
  }
  std::fflush(stdout);
  return -1;
}
