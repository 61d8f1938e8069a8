// The service table in the registry store (one key per service under
// Services) and the helpers that turn a service's configuration into a process.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/registry/regstore.h"
#include "platform/win/svc/svc.h"

namespace vyk::scm {

constexpr char16_t kServicesKey[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr char16_t kControlKey[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Control";
// Our own value under a service key: the path of a listening socket that
// vyk-scm owns for the service and whose first connection starts it
// (relative paths are under VYK_ROOT).
constexpr char16_t kActivationValue[] = u"VykActivationSocket";
constexpr uint32_t kDefaultPreshutdownMs = 180000;
constexpr uint32_t kDefaultWaitToKillMs = 20000;

// The stored form of FailureActions (REG_BINARY): this header, then `count`
// SC_ACTION records. The three reference fields are kept zero; the texts
// live in "RebootMessage" and "FailureCommand".
struct FailureActionsRecord {
  uint32_t reset_period;
  uint32_t reboot_msg_ref;
  uint32_t command_ref;
  uint32_t count;
  uint32_t actions_ref;
};
static_assert(sizeof(FailureActionsRecord) == 20);
static_assert(offsetof(FailureActionsRecord, count) == 12);

struct ServiceConfig {
  std::u16string name;  // the key's name as stored
  uint32_t type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start = SERVICE_DEMAND_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::u16string image_path;
  std::u16string display_name;
  std::u16string group;
  uint32_t tag = 0;  // "Tag"; only read, as the manager assigns none here
  // "DependOnService", then "DependOnGroup" with each group marked by a
  // leading '+' (SC_GROUP_IDENTIFIER), as the service API lists them.
  std::vector<std::u16string> depends;
  std::u16string object_name;  // "LocalSystem" when none was given
  std::optional<std::u16string> description;
  uint32_t preshutdown_timeout = kDefaultPreshutdownMs;
  uint32_t reset_period = 0;
  std::optional<std::u16string> reboot_message;
  std::optional<std::u16string> failure_command;
  std::vector<SC_ACTION> failure_actions;
  std::u16string activation_socket;
  bool delete_flag = false;
};

// Service names: 1..256 units, no '\' or '/'.
bool valid_service_name(std::u16string_view name);

// ERROR_SERVICE_DOES_NOT_EXIST when the key is missing or has no "Type".
uint32_t load_config(reg::Store& store, std::u16string_view name, ServiceConfig* out);
// Creates the key when missing and writes every field.
uint32_t save_config(reg::Store& store, const ServiceConfig& cfg);
uint32_t set_delete_flag(reg::Store& store, std::u16string_view name);
uint32_t remove_service_key(reg::Store& store, std::u16string_view name);
// Names of the keys under Services that carry a "Type".
std::vector<std::u16string> list_services(reg::Store& store);
// HKLM\SYSTEM\CurrentControlSet\Control "WaitToKillServiceTimeout" (REG_SZ
// decimal, or REG_DWORD), in ms.
uint32_t wait_to_kill_ms(reg::Store& store);

// Splits a command line as CommandLineToArgvW does (argv[0] up to the next
// blank or between quotes; the rest with the backslash/quote rules).
std::vector<std::u16string> split_command_line(std::u16string_view cmd);
// %NAME% replaced from the environment; unknown names stay as written.
std::u16string expand_env(std::u16string_view s);
// The host path of a service program: absolute host paths stay, "X:\..."
// maps to VYK_ROOT/mnt/X/...; a missing "name.exe" is also tried without the
// suffix. ERROR_FILE_NOT_FOUND when neither exists.
std::optional<std::string> resolve_program(std::u16string_view program, uint32_t* err);

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};
// "LocalSystem" (or empty) is root; "NT AUTHORITY\LocalService" and
// "...\NetworkService" are nobody (65534); ".\name", "DOMAIN\name" and
// "name" are host accounts. Empty when unknown.
std::optional<Account> resolve_account(std::u16string_view object_name);

}  // namespace vyk::scm
