#include "service/frame/lifecycle/security_center.h"

#include <cstring>

#include "common/applog.h"
#include "common/win_registry.h"
#include "platform/base/le.h"
#include "platform/win/sync/sync.h"
#include "platform/win/wsc/wsc.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/lifecycle/frame_features.h"
#include "service/frame/lifecycle/os_version.h"

namespace {

constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000Au);  // E_PENDING
constexpr uint32_t kEnabledFeature = 20201;
constexpr uint32_t kParamSuccessfulUpdate = 0xFFFF0009;

const char16_t* WmiClass(int kind) {
  switch (kind) {
    case SecurityCenterProduct::kAntivirus:
      return u"AntiVirusProduct";
    case SecurityCenterProduct::kAntispyware:
      return u"AntiSpywareProduct";
    default:
      return u"FirewallProduct";
  }
}

// ---- WMI ----

class WmiProduct final : public SecurityCenterProduct {
 public:
  explicit WmiProduct(int kind) : kind_(kind) {}
  ~WmiProduct() override {
    vyk::wsc::wmi_delete_instance(std::u16string(WmiClass(kind_)) + u".instanceGuid=\"" +
                                  GuidText(guid_) + u"\"");
  }

  HRESULT Report() override {
    vyk::wsc::WmiInstance inst;
    {
      std::lock_guard<std::mutex> g(mu_);
      inst.strings[u"instanceGuid"] = GuidText(guid_);
      inst.strings[u"displayName"] = name_;
      inst.strings[u"pathToSignedProductExe"] = path_;
    }
    PutClassProperties(inst);
    return vyk::wsc::wmi_put_instance(WmiClass(kind_), inst);
  }

 private:
  void PutClassProperties(vyk::wsc::WmiInstance& inst) {
    switch (kind_) {
      case kAntivirus:
        inst.booleans[u"productUptoDate"] = up_to_date_;
        inst.booleans[u"onAccessScanningEnabled"] = enabled_;
        break;
      case kAntispyware:
        inst.booleans[u"productUptoDate"] = up_to_date_;
        inst.booleans[u"productEnabled"] = enabled_;
        break;
      default:
        inst.booleans[u"enabled"] = enabled_;
        break;
    }
  }

  int kind_;
};

// ---- registration interface ----

void CALLBACK EmptyApc(ULONG_PTR) {}

class RegisteredProduct final : public SecurityCenterProduct {
 public:
  explicit RegisteredProduct(int kind) : kind_(static_cast<vyk::wsc::Kind>(kind)) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_) timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (timer_) thread_ = CreateThread(nullptr, 0, Worker, this, 0, nullptr);
  }

  ~RegisteredProduct() override {
    vyk::wsc::unregister_product(kind_);
    if (stop_) SetEvent(stop_);
    if (thread_) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    if (timer_) {
      CancelWaitableTimer(timer_);
      CloseHandle(timer_);
    }
    if (stop_) CloseHandle(stop_);
  }

  void SetProductPath(const std::u16string& path) override {
    SecurityCenterProduct::SetProductPath(path);
    registered_ = false;
  }
  void SetDisplayName(const std::u16string& name) override {
    SecurityCenterProduct::SetDisplayName(name);
    registered_ = false;
  }

  HRESULT Report() override {
    if (!thread_) return E_FAIL;
    return QueueUserAPC(EmptyApc, thread_, 0) ? S_OK : E_FAIL;
  }

 private:
  HRESULT Register() {
    std::u16string path, name;
    {
      std::lock_guard<std::mutex> g(mu_);
      path = path_;
      name = name_;
    }
    HRESULT hr;
    while ((hr = vyk::wsc::register_product(kind_, path, name)) == kPending) Sleep(10);
    return hr;
  }

  HRESULT UpdateStatus() {
    bool on = enabled_;
    uint32_t state = on ? 0 : 1;
    uint32_t fresh = on ? (up_to_date_ ? 1 : 0) : 1;
    return vyk::wsc::update_status(kind_, state, kind_ == vyk::wsc::Kind::kFirewall ? 0 : fresh);
  }

  void Pass() {
    if (!running_) return;
    if (!registered_) {
      if (FAILED(Register())) return;
      registered_ = true;
    }
    UpdateStatus();
  }

  static DWORD WINAPI Worker(LPVOID arg) {
    auto* self = static_cast<RegisteredProduct*>(arg);
    // The watch delivers on this thread, during the alertable wait below.
    auto watch = vyk::wsc::StatusWatch::create([self](bool running) { self->running_ = running; });
    if (!watch) return static_cast<DWORD>(E_FAIL);
    self->running_ = vyk::wsc::service_running();
    HANDLE waits[2] = {self->stop_, self->timer_};
    for (;;) {
      LARGE_INTEGER due;
      due.QuadPart = -50000000;  // 5 s
      SetWaitableTimer(self->timer_, &due, 0, nullptr, nullptr, FALSE);
      DWORD w = WaitForMultipleObjectsEx(2, waits, FALSE, INFINITE, TRUE);
      if (w != WAIT_OBJECT_0 + 1 && w != WAIT_IO_COMPLETION) break;
      self->Pass();
    }
    return 0;
  }

  vyk::wsc::Kind kind_;
  HANDLE stop_ = nullptr;
  HANDLE timer_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<bool> running_{false};     // worker thread writes (in its APCs)
  std::atomic<bool> registered_{false};  // cleared by the setters
};

}  // namespace

std::u16string GuidText(const GUID& guid) { return vyk::guid_format16(guid); }

void SecurityCenterProduct::SetInstanceGuid(const GUID* guid) { guid_ = guid ? *guid : GUID{}; }

void SecurityCenterProduct::SetProductPath(const std::u16string& path) {
  std::lock_guard<std::mutex> g(mu_);
  path_ = path;
}

void SecurityCenterProduct::SetDisplayName(const std::u16string& name) {
  std::lock_guard<std::mutex> g(mu_);
  name_ = name;
}

std::unique_ptr<SecurityCenterProduct> CreateWmiSecurityCenterProduct(int kind) {
  return std::make_unique<WmiProduct>(kind);
}

std::unique_ptr<SecurityCenterProduct> CreateRegisteredSecurityCenterProduct(int kind) {
  return std::make_unique<RegisteredProduct>(kind);
}

std::unique_ptr<SecurityCenterProduct> CreateSecurityCenterProduct(int kind) {
  if (kind < 0 || kind > 2) return nullptr;
  OsVersion v = GetOsVersion();
  bool vista_rtm = v.major == 6 && v.minor == 0 && v.service_pack.empty();
  if (v.major >= 6 && !vista_rtm) return CreateRegisteredSecurityCenterProduct(kind);
  return CreateWmiSecurityCenterProduct(kind);
}

// ---- handler ----

SecurityCenterHandler::~SecurityCenterHandler() = default;

void SecurityCenterHandler::HandleCommand(int32_t, CommandData*) {
  std::string enabled;
  if (!ReadFeatureText(db_, kEnabledFeature, &enabled)) {
    product_.reset();
    return;
  }
  if (!product_) {
    product_ = CreateSecurityCenterProduct(SecurityCenterProduct::kAntivirus);
    if (!product_) return;
    product_->SetInstanceGuid(&kProductInstanceGuid);
    product_->SetDisplayName(kProductDisplayName);
    product_->SetProductPath(GetInstallerPath() + u"\\vykgui.exe");
  }
  product_->SetUpToDate(false);
  if (auto p = db_->GetParameter(GetParameterName(kParamSuccessfulUpdate)); p && p->size() == 8) {
    auto t = static_cast<int64_t>(vyk::le64(p->data()));
    if (FrameNowMs() < t + kUpToDateMs) product_->SetUpToDate(true);
  }
  product_->SetEnabled(enabled == "1");
  product_->Report();
}

void SecurityCenterHandler::Stop() {
  applog_write(4, "WSCImpl::Stop", "start");
  product_.reset();
  applog_write(4, "WSCImpl::Stop", "stop");
}

CommandHandler* CreateSecurityCenterHandler(ServiceQueue&, const OptionMap&, DBHandlerGeneric* db,
                                            CallbackSlots&) {
  return new SecurityCenterHandler(db);
}
