// The configuration manager handler: at start it records the installation
// time, writes default features into a fresh database, applies the
// installer's response file and asks for Security Center registration; it
// reports the client information to the servers when it changed, follows
// configuration changes (server host, log level) and carries out the reboot
// commands.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/sync/handle.h"
#include "service/frame/core/command_handler.h"
#include "service/frame/lifecycle/handler_table.h"

class CallbackSlots;
class DBHandlerGeneric;
class ServiceQueue;
struct ResultCell;

// Payload of QCMD_REPORT_CLIENT_CONFIG. Texts are UTF-8, NUL-terminated.
struct ClientInformation {
  int32_t os_major;
  int32_t os_minor;
  int32_t os_build;
  char service_pack[128];
  char language[100];
  char product_name[100];
  char product_version[100];
  char computer_name[132];
  uint32_t hardware;
  uint32_t processors;
  uint32_t flags;
  char address[40];
};
static_assert(sizeof(ClientInformation) == 624);
static_assert(offsetof(ClientInformation, service_pack) == 12);
static_assert(offsetof(ClientInformation, language) == 140);
static_assert(offsetof(ClientInformation, product_name) == 240);
static_assert(offsetof(ClientInformation, product_version) == 340);
static_assert(offsetof(ClientInformation, computer_name) == 440);
static_assert(offsetof(ClientInformation, hardware) == 572);
static_assert(offsetof(ClientInformation, processors) == 576);
static_assert(offsetof(ClientInformation, flags) == 580);
static_assert(offsetof(ClientInformation, address) == 584);

// Payload head of QCMD_REBOOT_SYSTEM; the server reference follows.
struct RebootRequest {
  int64_t notification_duration;  // low 32 bits: the time-out in seconds
  char reason[512];
  uint8_t reason_given;
  uint8_t pad[3];
  ResultCell* cell;  // the record's reference, or null
  HANDLE event;      // the poster's, or null
  uint32_t reference_length;
  uint8_t reference[4];
};
static_assert(offsetof(RebootRequest, reason) == 8);
static_assert(offsetof(RebootRequest, reason_given) == 520);
static_assert(offsetof(RebootRequest, reference_length) == 544);
constexpr size_t kRebootRequestHead = offsetof(RebootRequest, reference);

// Payload of QCMD_CANCEL_REBOOT.
struct CancelRebootRequest {
  ResultCell* cell;
  HANDLE event;
};

// Built for the posters of the reboot commands. The cell (may be null) gets
// a reference for the record.
CommandData* CreateRebootRequest(const char* reason, int64_t duration, bool reason_given,
                                 ResultCell* cell, HANDLE event, const uint8_t* reference,
                                 uint32_t reference_length);
CommandData* CreateCancelRebootRequest(ResultCell* cell, HANDLE event);

// The memory class of the hardware word for installed memory in MB.
uint32_t MemoryClass(uint64_t megabytes);
// Fills the record; every step is guarded (a failing step leaves its
// fields empty).
void CollectClientInformation(ClientInformation* info);

constexpr char kProductName[] = "Karvesto Bastionel 2011";
constexpr char kProductVersion[] = "3.2.12918.5857-REL14";
constexpr int64_t kClientConfigExpiryMs = 2678400000;

class ConfigMgrHandler : public CommandHandler {
 public:
  ConfigMgrHandler(ServiceQueue& queue, DBHandlerGeneric* db, CallbackSlots& slots,
                   std::string host);

  bool AcceptsCommand(int32_t id) override;
  void HandleCommand(int32_t id, CommandData* record) override;
  bool Init() override;
  void Stop() override {}

  int64_t installation_time() const { return installation_time_; }
  const std::string& cached_host() const { return cached_host_; }
  // Set at process start, cleared by the first client report.
  static void ResetFirstReportForTest();

 protected:
  void CollectClientConfig();
  void ReportClientConfig(CommandData* record);
  void ProcessConfigurationFile();
  void OnConfigurationChanged();

  ServiceQueue& queue_;
  DBHandlerGeneric* db_;
  CallbackSlots& slots_;
  std::string cached_host_;
  std::atomic<int64_t> installation_time_{0};  // read by the slot getters of other threads
};

class VykConfigMgrHandler final : public ConfigMgrHandler {
 public:
  VykConfigMgrHandler(ServiceQueue& queue, DBHandlerGeneric* db, CallbackSlots& slots,
                      std::string host)
      : ConfigMgrHandler(queue, db, slots, std::move(host)) {}

  void HandleCommand(int32_t id, CommandData* record) override;
  bool Init() override;
  void PrepareForStop() override { ++stopping_; }

  bool reboot_mode_real() const { return reboot_mode_real_; }
  bool simulated_reboot_succeeds() const { return simulated_succeeds_; }

 private:
  void RebootSystem(CommandData* record);
  void CancelReboot(CommandData* record);
  void ReportRebootResult();
  void PostResult(uint32_t status, const char* text, const uint8_t* reference, uint32_t length);

  std::atomic<int32_t> stopping_{0};
  bool reboot_mode_real_ = true;
  bool simulated_succeeds_ = true;
};

CommandHandler* CreateConfigMgrHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                       CallbackSlots&);
