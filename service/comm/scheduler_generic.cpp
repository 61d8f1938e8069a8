#include "service/comm/scheduler_generic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/applog.h"
#include "common/win_registry.h"
#include "common/win_system.h"
#include "platform/base/utf.h"
#include "platform/hosts/peer.h"
#include "platform/win/crypt.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/identity/accounts.h"
#include "platform/win/identity/identity.h"
#include "platform/win/svc/svc.h"
#include "service/comm/digests.h"
#include "service/frame/core/utility.h"
#include "service/frame/store/product_paths.h"

namespace {

constexpr char16_t kAccountSeed[] = u"{504C7236-0D46-4B11-A0CA-28F00496C972}";
constexpr char16_t kKeyFile[] = u"Remote.key";
constexpr DWORD kMoveDelayUntilReboot = 0x4;

void Wipe(std::u16string& s) {
  volatile char16_t* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

std::u16string WithSeparator(std::u16string folder) {
  const char16_t sep = !folder.empty() && folder[0] == u'/' ? u'/' : u'\\';
  if (folder.empty() || folder.back() != sep) folder += sep;
  return folder;
}

std::u16string KeyPath() {
  std::u16string data = GetProductPaths().data_folder;
  if (data.empty()) return {};
  return WithSeparator(data) + kKeyFile;
}

std::u16string ReadKey(const std::u16string& path) {
  HANDLE h = vyk::win::create_file(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return {};
  char buf[64] = {};
  DWORD done = 0;
  bool ok = vyk::win::file_read(h, buf, sizeof buf, &done, nullptr);
  CloseHandle(h);
  std::string text(buf, ok ? done : 0);
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return {};
  return vyk::u16(text);
}

}  // namespace

// ---- the account key and password ----

std::u16string LoadOrCreateAccountKey() {
  const char* func = "LoadOrCreateAccountKey";
  const std::u16string path = KeyPath();
  if (path.empty()) return {};
  if (std::u16string key = ReadKey(path); !key.empty()) return key;
  HCRYPTPROV prov = 0;
  BYTE g[16];
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return {};
  const bool drawn = CryptGenRandom(prov, sizeof g, g);
  CryptReleaseContext(prov, 0);
  if (!drawn) return {};
  char text[40];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[0],
                g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  CreateDirectoryW(GetProductPaths().data_folder.c_str(), nullptr);
  // Written whole beside its place, then moved there without replacing:
  // a cut never leaves a short key, and two services racing keep the first.
  const std::u16string tmp = path + u"." + vyk::u16(std::to_string(::getpid()));
  HANDLE h = vyk::win::create_file(tmp.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS,
                                   FILE_FLAG_WRITE_THROUGH, 0640);
  if (h == INVALID_HANDLE_VALUE) return ReadKey(path);
  DWORD done = 0;
  bool ok = vyk::win::file_write(h, text, 38, &done) && done == 38;
  const std::string host = vyk::win::file_host_path(h);
  CloseHandle(h);
  if (ok)
    if (auto admin = vyk::hosts::admin_group(); admin && !host.empty())
      if (chown(host.c_str(), 0, *admin) != 0)
        applog_write(3, func, "Cannot give the key to the admin group");
  if (!ok)
    applog_write(2, func, "Cannot write the account key - %i", static_cast<int>(GetLastError()));
  if (!ok || !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
    DeleteFileW(tmp.c_str());
  return ReadKey(path);
}

vyk_password_generator::vyk_password_generator(const std::u16string& account,
                                               const std::u16string& client_id) {
  std::u16string key = LoadOrCreateAccountKey();
  if (key.empty()) return;
  std::u16string seed = account + client_id + key;
  std::string hex = Md5HexDigest(seed.data(), seed.size() * sizeof(char16_t));
  password_ = vyk::u16(hex);
  Wipe(seed);
  Wipe(key);
  std::fill(hex.begin(), hex.end(), '\0');
}

vyk_password_generator::~vyk_password_generator() {
  if (password_.empty())
    applog_write(3, "vyk_password_generator::~vyk_password_generator",
                 "Zero length password provided");
  Wipe(password_);
}

// ---- the frame ----

std::u16string SchedulerGeneric::MakeAccountName(const std::u16string& short_name) {
  std::u16string digits;
  for (char16_t c : std::u16string_view(kAccountSeed))
    if (c != u'{' && c != u'}' && c != u'-') digits += c;
  return (short_name + u"_" + digits).substr(0, kMaxLocalUserName);
}

SchedulerGeneric::SchedulerGeneric(const std::u16string& scripts_folder,
                                   const std::u16string& client_id,
                                   const std::u16string& short_name)
    : scripts_folder_(scripts_folder),
      account_name_(MakeAccountName(short_name)),
      client_id_(client_id),
      short_name_(short_name) {
  auto vista = std::make_unique<VistaScheduler>(short_name);
  if (vista->Connect()) {
    vista->Disconnect();
    back_end_ = std::move(vista);
  } else {
    applog_write(4, "SchedulerGeneric::SchedulerGeneric",
                 "Forced try to connect to scheduler of older version");
    back_end_ = std::make_unique<XPScheduler>(short_name);
  }
  if (!scripts_folder_.empty()) {
    CreateDirectoryW(scripts_folder_.c_str(), nullptr);
    // The account reads its scripts and the library here, whatever the
    // service's umask.
    DWORD e = 0;
    const std::string host = vyk::win::host_file_path(scripts_folder_, &e);
    if (!e && chmod(host.c_str(), 0755) != 0)
      applog_write(3, "SchedulerGeneric::SchedulerGeneric",
                   "Cannot open the scripts folder to the account");
  }
  scripts_folder_ = WithSeparator(scripts_folder_);
}

SchedulerGeneric::~SchedulerGeneric() = default;

bool SchedulerGeneric::IsSchedulerServiceEnabled() {
  QUERY_SERVICE_CONFIGW* config = nullptr;
  if (!win::get_service_config(u"Schedule", &config) || !config) return false;
  const bool enabled = config->dwStartType != SERVICE_DISABLED;
  std::free(config);
  return enabled;
}

bool SchedulerGeneric::IsScriptHostDisabled() {
  DWORD enabled = 1;
  win::reg_get_value(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows Script Host\\Settings",
                     u"Enabled", enabled, 1);
  return enabled == 0;
}

bool SchedulerGeneric::CreateVykAccount() {
  const char* func = "SchedulerGeneric::CreateVykAccount";
  std::u16string comment = short_name_ + u" Remote Control User";
  if (comment.size() >= short_name_.size() + 100) {
    applog_write(2, func, "Cannot format account comments - %s", vyk::u8(short_name_).c_str());
    return false;
  }
  vyk_password_generator password(account_name_, client_id_);
  if (password.password().empty()) return false;
  std::u16string name = account_name_;
  std::u16string pw = password.password();
  USER_INFO_1 info{};
  info.usri1_name = name.data();
  info.usri1_password = pw.data();
  info.usri1_priv = USER_PRIV_USER;
  info.usri1_comment = comment.data();
  info.usri1_flags = UF_SCRIPT | UF_PASSWD_CANT_CHANGE | UF_DONT_EXPIRE_PASSWD;
  DWORD parm_err = 0;
  const NET_API_STATUS status =
      NetUserAdd(nullptr, 1, reinterpret_cast<const BYTE*>(&info), &parm_err);
  Wipe(pw);
  if (status != NERR_Success) {
    applog_write(4, func, "Cannot create user - %i", static_cast<int>(status));
    return false;
  }
  LSA_HANDLE policy = nullptr;
  if (NTSTATUS st = OpenLsaPolicy(nullptr, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &policy);
      !NT_SUCCESS(st)) {
    applog_write(2, func, "Could not OpenPolicy - %i", static_cast<int>(st));
    return true;
  }
  PSID sid = nullptr;
  if (GetAccountSid(nullptr, account_name_.c_str(), &sid)) {
    if (NTSTATUS st = SetAccountRight(policy, sid, u"SeBatchLogonRight", true); !NT_SUCCESS(st))
      applog_write(2, func, "Could not set privilege - %i", static_cast<int>(st));
    FreeAccountSid(sid);
  }
  LsaClose(policy);
  return true;
}

bool SchedulerGeneric::DeleteVykAccount() {
  const NET_API_STATUS status = NetUserDel(nullptr, account_name_.c_str());
  return status == NERR_Success || status == NERR_UserNotFound;
}

std::string SchedulerGeneric::ScriptDocument(const RemoteJob& job) const {
  const std::string tabs(11, '\t');
  char head[128];
  std::snprintf(head, sizeof head, "<job><resource id=\"vykMsgId\">%lld</resource> ",
                static_cast<long long>(job.message_id));
  char id[64];
  std::snprintf(id, sizeof id, "<resource id=\"vykJobId\">%i</resource> ", job.job_id);
  std::string doc = "<?xml version=\"1.0\" standalone=\"yes\" ?> " + tabs + head + tabs + id +
                    tabs + "<script language=\"JScript\" src=\"" +
                    vyk::u8(scripts_folder_ + u"vyklib.js") + "\"/> " + tabs +
                    "<script language=\"" + vyk::u8(job.language) + "\"><![CDATA[" +
                    vyk::u8(job.script) + "]]></script></job>";
  std::erase(doc, '\t');
  return doc;
}

void SchedulerGeneric::ExtractScript(RemoteJob& job) {
  const std::string doc = ScriptDocument(job);
  char name[64];
  std::snprintf(name, sizeof name, "%lld_%i.wsf", static_cast<long long>(job.message_id),
                job.job_id);
  job.script_path = scripts_folder_ + vyk::u16(name);
  // The account reads it; it holds what the server sent, nothing of ours.
  HANDLE h = vyk::win::create_file(job.script_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                   CREATE_ALWAYS, 0, 0644);
  DWORD done = 0;
  bool ok = h != INVALID_HANDLE_VALUE &&
            vyk::win::file_write(h, doc.data(), static_cast<DWORD>(doc.size()), &done) && done != 0;
  DWORD error = GetLastError();
  if (h != INVALID_HANDLE_VALUE) {
    const std::string host = vyk::win::file_host_path(h);
    if (!host.empty()) chmod(host.c_str(), 0644);
    CloseHandle(h);
  }
  if (!ok)
    applog_write(2, "SchedulerGeneric::ExtractScript", "Error creating file %s - %i",
                 vyk::u8(job.script_path).c_str(), static_cast<int>(error));
}

bool SchedulerGeneric::RemoveScript(int64_t message_id, int32_t job_id) {
  char name[64];
  std::snprintf(name, sizeof name, "%lld_%i.wsf", static_cast<long long>(message_id), job_id);
  const std::u16string path = scripts_folder_ + vyk::u16(name);
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    applog_write(3, "SchedulerGeneric::RemoveScript", "Error - %i while deleting file - %s",
                 static_cast<int>(GetLastError()), vyk::u8(path).c_str());
    return false;
  }
  return true;
}

bool SchedulerGeneric::RemoveScript(const TaskInfo& task) {
  auto [message_id, job_id] = back_end_->ParseTaskName(task);
  if (message_id == 0 && job_id == 0) {
    applog_write(3, "SchedulerGeneric::RemoveScript", "Error parsing - %s",
                 vyk::u8(task.name).c_str());
    return false;
  }
  return RemoveScript(message_id, job_id);
}

std::vector<TaskStatus> SchedulerGeneric::Synchronize(const std::vector<RemoteJob>& jobs,
                                                      bool remote_control) {
  const char* func = "SchedulerGeneric::Synchronize";
  std::map<int64_t, RemoteJob> by_key;
  for (const RemoteJob& job : jobs) by_key[job.message_id * 1000 + job.job_id] = job;
  std::vector<TaskStatus> out;
  if (!back_end_->Connect()) return out;
  std::vector<TaskInfo> tasks;
  back_end_->EnumTasks(&tasks, nullptr);
  applog_write(1, func, "%i tasks found in Windows Scheduler", static_cast<int>(tasks.size()));
  if (remote_control) {
    for (const TaskInfo& task : tasks) {
      if (by_key.count(task.message_id * 1000 + task.job_id)) continue;
      applog_write(1, func, "Removing task %s - since it is not in messages list",
                   vyk::u8(task.name).c_str());
      TaskStatus status;
      back_end_->RemoveTask(task, &status);
      RemoveScript(task.message_id, task.job_id);
      out.push_back(std::move(status));
    }
    for (auto& [key, job] : by_key) {
      TaskStatus status;
      TaskInfo task = back_end_->MakeTaskInfo(job.message_id, job.job_id);
      applog_write(1, func, "Creating or updating task %s", vyk::u8(task.name).c_str());
      ExtractScript(job);
      vyk_password_generator password(account_name_, client_id_);
      back_end_->RegisterTask(account_name_, password.password(), task, job, &status);
      if (status.status_word != 0) {
        applog_write(1, func, "Task was created or updated");
        out.push_back(std::move(status));
      }
    }
  } else {
    for (const TaskInfo& task : tasks) {
      applog_write(1, func, "Removing task %s - due to remote control is disabled",
                   vyk::u8(task.name).c_str());
      TaskStatus status;
      back_end_->RemoveTask(task, &status);
      RemoveScript(task);
      out.push_back(std::move(status));
    }
  }
  back_end_->Disconnect();
  return out;
}

std::vector<TaskStatus> SchedulerGeneric::EnumTasksStatus(const std::vector<int64_t>& message_ids) {
  std::vector<TaskStatus> out;
  if (!back_end_->Connect()) {
    applog_write(3, "SchedulerGeneric::EnumTasksStatus", "Cannot connect to scheduler");
    return out;
  }
  std::vector<TaskInfo> tasks;
  back_end_->EnumTasks(&tasks, &message_ids);
  back_end_->Disconnect();
  for (TaskInfo& t : tasks) out.push_back(static_cast<TaskStatus&>(t));
  return out;
}

void SchedulerGeneric::Cleanup() {
  const char* func = "SchedulerGeneric::Cleanup";
  // A bare drive root ("C:\") is never removed.
  if (scripts_folder_.size() > 3) {
    std::u16string folder = scripts_folder_;
    folder.pop_back();
    if (DWORD e = vyk::win::remove_tree(folder); e != 0 && e != ERROR_FILE_NOT_FOUND)
      applog_write(3, func, "Error removing %s - %i", vyk::u8(folder).c_str(), static_cast<int>(e));
  }
  Synchronize({}, false);
  back_end_->Cleanup();
  HANDLE token = nullptr;
  bool logged_on = false;
  {
    vyk_password_generator password(account_name_, client_id_);
    logged_on = !password.password().empty() &&
                LogonUserW(account_name_.c_str(), nullptr, password.password().c_str(),
                           LOGON32_LOGON_BATCH, LOGON32_PROVIDER_DEFAULT, &token);
  }
  const std::string account = vyk::u8(account_name_);
  if (logged_on) {
    if (GetAccountSidString(account_name_.c_str()).empty()) {
      applog_write(3, func, "Error getting sid - %s", account.c_str());
    } else {
      char16_t profile[512] = {};
      DWORD size = 512;
      if (!GetUserProfileDirectoryW(token, profile, &size) || !profile[0]) {
        applog_write(3, func, "Error getting profile - %s", account.c_str());
      } else if (!ShellFileOperation(profile, nullptr, FO_DELETE)) {
        if (MoveFileExW(profile, nullptr, kMoveDelayUntilReboot))
          applog_write(3, func, "Error removing profile - %s - will be removed after reboot",
                       vyk::u8(profile).c_str());
        else
          applog_write(3, func, "Error removing profile - %s - will not be removed - %i",
                       vyk::u8(profile).c_str(), static_cast<int>(GetLastError()));
      }
    }
    CloseHandle(token);
  } else {
    applog_write(3, func, "Error logon user - %s", account.c_str());
  }
  if (!DeleteVykAccount()) applog_write(3, func, "Error deleting Ozv account");
}
