// Security Center reporting: the product registered as an antivirus product
// with its state (enabled, up to date). Two reporters, chosen by the system
// version: before 6.0 SP1 an instance of a WMI class of root\SecurityCenter,
// from then on the registration interface with a worker thread that keeps
// registration and status current while the Security Center service runs.
// Destroying a reporter removes the product again.
//
// The setters and Report run on the command loop's thread; the
// registration reporter's worker reads the texts under the reporter's lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/status.h"
#include "platform/win/sync/handle.h"
#include "service/frame/core/command_handler.h"
#include "service/frame/lifecycle/handler_table.h"

class DBHandlerGeneric;

class SecurityCenterProduct {
 public:
  enum Kind : int { kAntivirus = 0, kAntispyware = 1, kFirewall = 2 };

  SecurityCenterProduct() = default;
  SecurityCenterProduct(const SecurityCenterProduct&) = delete;
  SecurityCenterProduct& operator=(const SecurityCenterProduct&) = delete;
  virtual ~SecurityCenterProduct() = default;

  // Null sets all zeros.
  virtual void SetInstanceGuid(const GUID* guid);
  virtual void SetProductPath(const std::u16string& path);
  virtual void SetDisplayName(const std::u16string& name);
  virtual void SetUpToDate(bool on) { up_to_date_ = on; }
  virtual void SetEnabled(bool on) { enabled_ = on; }
  virtual HRESULT Report() = 0;

 protected:
  std::mutex mu_;  // guards path_ and name_, which a worker may read
  GUID guid_{};
  std::u16string path_;
  std::u16string name_;
  std::atomic<bool> up_to_date_{false};
  std::atomic<bool> enabled_{false};
};

// The reporter for this system's version, or null.
std::unique_ptr<SecurityCenterProduct> CreateSecurityCenterProduct(int kind);
// The reporters by name (tests pick one; the service uses the factory).
std::unique_ptr<SecurityCenterProduct> CreateWmiSecurityCenterProduct(int kind);
std::unique_ptr<SecurityCenterProduct> CreateRegisteredSecurityCenterProduct(int kind);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
std::u16string GuidText(const GUID& guid);

constexpr GUID kProductInstanceGuid = {
    0x535A8864, 0xC2D9, 0x4337, {0xB4, 0x9A, 0xB5, 0xE3, 0x58, 0x15, 0xB9, 0xBB}};
constexpr char16_t kProductDisplayName[] = u"Karvesto Bastionel 2011";
constexpr int64_t kUpToDateMs = 604800000;  // 7 days

// Takes 24 and 41: keeps the product's registration current.
class SecurityCenterHandler final : public CommandHandler {
 public:
  explicit SecurityCenterHandler(DBHandlerGeneric* db) : db_(db) {}
  ~SecurityCenterHandler() override;

  bool AcceptsCommand(int32_t id) override { return id == 24 || id == 41; }
  void HandleCommand(int32_t id, CommandData* record) override;
  bool Init() override { return true; }
  void Stop() override;

  SecurityCenterProduct* product() const { return product_.get(); }

 private:
  DBHandlerGeneric* db_;
  std::unique_ptr<SecurityCenterProduct> product_;
};

CommandHandler* CreateSecurityCenterHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric*,
                                            CallbackSlots&);
