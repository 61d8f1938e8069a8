#include "gui/tests/fake_host.h"

#include "platform/win/paths/drives.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

#include "drivers/vyksystem/vyksystem_interface.h"
#include "platform/base/guid.h"
#include "platform/base/machine.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/com/hostapi_table.h"
#include "platform/win/device/device.h"
#include "service/frame/db/feature_table.h"
#include "tests/support/com.h"

namespace vyk::gui_test {
namespace {

using vyk::com::Variant;

GUID Guid(const char* text) { return *vyk::guid_parse(std::string_view(text)); }

std::string Utf8(const std::u16string& s) { return vyk::u8(s); }

void JsonString(std::ostringstream& o, const std::string& s) {
  o << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      o << '\\' << c;
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o << buf;
    } else {
      o << c;
    }
  }
  o << '"';
}

void JsonValue(std::ostringstream& o, const VARIANT& v);

void JsonArray(std::ostringstream& o, const VARIANT& v) {
  SAFEARRAY* psa = v.parray;
  LONG lo = 0, hi = -1;
  VARTYPE elt = VT_EMPTY;
  o << '[';
  if (psa && SUCCEEDED(SafeArrayGetLBound(psa, 1, &lo)) &&
      SUCCEEDED(SafeArrayGetUBound(psa, 1, &hi)) && SUCCEEDED(SafeArrayGetVartype(psa, &elt))) {
    for (LONG i = lo; i <= hi; ++i) {
      if (i > lo) o << ',';
      VARIANT item;
      VariantInit(&item);
      if (elt == VT_VARIANT) {
        SafeArrayGetElement(psa, &i, &item);
      } else {
        item.vt = elt;
        if (FAILED(SafeArrayGetElement(psa, &i, &item.llVal))) item.vt = VT_EMPTY;
      }
      JsonValue(o, item);
      VariantClear(&item);
    }
  }
  o << ']';
}

void JsonValue(std::ostringstream& o, const VARIANT& v) {
  if (v.vt & VT_ARRAY) return JsonArray(o, v);
  switch (v.vt) {
    case VT_I2:
      o << v.iVal;
      break;
    case VT_I4:
      o << v.lVal;
      break;
    case VT_UI1:
      o << static_cast<unsigned>(v.bVal);
      break;
    case VT_UI4:
      o << v.ulVal;
      break;
    case VT_I8:
      o << v.llVal;
      break;
    case VT_UI8:
      o << v.ullVal;
      break;
    case VT_BOOL:
      o << v.boolVal;
      break;
    case VT_R8:
      o << v.dblVal;
      break;
    case VT_BSTR:
      if (!v.bstrVal)
        o << "null";
      else
        JsonString(o, Utf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal))));
      break;
    default:
      o << "null";
      break;
  }
}

std::vector<ProgressStep> DefaultScript(const std::string& method) {
  auto two = [](int32_t kind, const char16_t* name, const char16_t* done) {
    return std::vector<ProgressStep>{{kind, 1, 1, name, 0, u""}, {kind, 1, 1, name, 100, done}};
  };
  if (method == "SetProtectionStatus")
    return two(2, u"Starting Virtual Mode", u"Virtual Mode started successfully");
  if (method == "CreateVirtualPartition")
    return {{2, 1, 1, u"Creating Virtual Disk", 100, u"Virtual Disk created successfully"}};
  if (method == "MountVirtualPartition")
    return two(4, u"Mounting of Virtual Disk", u"Mounting of Virtual Disk succeeded");
  if (method == "DismountVirtualPartition")
    return two(4, u"Dismounting of Virtual Disk", u"Dismounting of Virtual Disk succeeded");
  if (method == "FormatDrive") return two(3, u"Formatting disk drive", u"Formatting succeeded");
  // A quick scan runs by the control line "progress"; its cancel ends it.
  if (method == "CancelQuickScan")
    return {{0, 1, 1, u"Quick Scan aborted", 100, u"Quick Scan was canceled by user"}};
  // A save of the queue GetFMQueueStatus reports: its start with the total
  // size, one event per file, its end.
  if (method == "StartFMSaveOperation")
    return {{12, 0, 0, u"300", 100, u""},
            {12, 2, 1, u"300", 100, u"C:\\Users\\a.txt"},
            {12, 2, 2, u"300", 100, u"C:\\Users\\b.txt"},
            {12, 0, -1, u"300", 100, u""}};
  return {};
}

// A snapshot scan: four tasks, each started (0) and ended (100), the
// last one's end with a result text; `from` and `to` cut the run.
std::vector<ProgressStep> SnapshotScanSteps(size_t from, size_t to) {
  static const char16_t* const kTasks[] = {u"Initializing Quick Scan", u"Analyzing", u"Scanning",
                                           u"Finishing Quick Scan"};
  std::vector<ProgressStep> all;
  for (int32_t t = 0; t < 4; ++t) {
    all.push_back({8, 4, t + 1, kTasks[t], 0, u""});
    all.push_back({8, 4, t + 1, kTasks[t], 100, t == 3 ? u"Quick Scan completed" : u""});
  }
  return std::vector<ProgressStep>(all.begin() + static_cast<long>(from),
                                   all.begin() + static_cast<long>(to));
}
constexpr size_t kHeldSteps = 3;  // a held scan stops inside its second task

// Arrays of the service's answers.
Variant Array(VARTYPE vt, size_t n, const std::function<void(SAFEARRAY*, LONG)>& put) {
  SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n));
  for (LONG i = 0; i < static_cast<LONG>(n); ++i) put(psa, i);
  return Variant::array(psa);
}
Variant TextArray(const std::vector<std::u16string>& v, bool variants = false) {
  return Array(variants ? VT_VARIANT : VT_BSTR, v.size(), [&](SAFEARRAY* psa, LONG i) {
    Variant text = Variant::bstr(v[static_cast<size_t>(i)]);
    if (variants)
      SafeArrayPutElement(psa, &i, text.get());
    else
      SafeArrayPutElement(psa, &i, text->bstrVal);
  });
}
template <class T>
Variant NumberArray(VARTYPE vt, const std::vector<T>& v) {
  return Array(vt, v.size(), [&](SAFEARRAY* psa, LONG i) {
    T x = v[static_cast<size_t>(i)];
    SafeArrayPutElement(psa, &i, &x);
  });
}
void Put(VARIANT& slot, Variant v) {
  VariantClear(&slot);
  slot = v.release();
}
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A flat JSON object of strings and integers (the control line "msg
// add"); false when it is not one.
bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>* strings,
                   std::map<std::string, int64_t>* numbers) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto str = [&](std::string* out) {
    if (i >= text.size() || text[i] != '"') return false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\') {
        out->push_back(text[i]);
        continue;
      }
      if (++i >= text.size()) return false;
      switch (text[i]) {
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          if (i + 4 >= text.size()) return false;
          const unsigned cp = static_cast<unsigned>(std::stoul(text.substr(i + 1, 4), nullptr, 16));
          i += 4;
          if (cp < 0x80) {
            out->push_back(char(cp));
          } else if (cp < 0x800) {
            out->push_back(char(0xC0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3F)));
          } else {
            out->push_back(char(0xE0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default:
          out->push_back(text[i]);
      }
    }
    if (i >= text.size()) return false;
    ++i;
    return true;
  };
  skip();
  if (i >= text.size() || text[i++] != '{') return false;
  for (;;) {
    skip();
    if (i < text.size() && text[i] == '}') return true;
    std::string key;
    if (!str(&key)) return false;
    skip();
    if (i >= text.size() || text[i++] != ':') return false;
    skip();
    if (i < text.size() && text[i] == '"') {
      std::string value;
      if (!str(&value)) return false;
      (*strings)[key] = value;
    } else {
      size_t used = 0;
      try {
        (*numbers)[key] = std::stoll(text.substr(i), &used, 0);
      } catch (...) {
        return false;
      }
      i += used;
    }
    skip();
    if (i < text.size() && text[i] == ',') ++i;
  }
}

// A request on the virtualization driver's control device: 0 or the
// Win32 error.
DWORD DriverRequest(ULONG code, void* record, DWORD size) {
  std::error_code ec;
  if (!std::filesystem::exists(vyk::machine_path("run/kernel.sock"), ec))
    return 0;  // no machine runs
  HANDLE h = CreateFileW(vyksystem::kControlDeviceUserPath, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD n = 0;
  DWORD err =
      DeviceIoControl(h, code, record, size, record, size, &n, nullptr) ? 0 : GetLastError();
  CloseHandle(h);
  return err;
}

std::string SocketPath(const std::string& given) {
  return given.empty() ? vyk::machine_path("run/hostapi.sock").string() : given;
}

}  // namespace

FakeHost::FakeHost(Options options) : options_(std::move(options)) {
  // Three fixed rows that the call tests read: user statuses 0, 1 and an
  // unknown 5; none of them is active.
  const StoredMessage seed[] = {
      {7,
       u"<msg n=\"7\"/>",
       1,
       1000,
       u"approved",
       100,
       0,
       1,
       1700000000000,
       1,
       0,
       {{1, u"property one"}}},
      {8,
       u"<msg n=\"8\"/>",
       2,
       2000,
       u"approved",
       200,
       0,
       2,
       1700000001000,
       2,
       1,
       {{1, u"property one"}}},
      {9,
       u"<msg n=\"9\"/>",
       3,
       3000,
       u"new",
       300,
       400,
       3,
       1700000002000,
       3,
       5,
       {{1, u"property one"}}},
  };
  for (const StoredMessage& m : seed) messages_.emplace(m.id, m);
  quarantine_ = {{u"{Q1}", 1600000000000, u"C:\\bad.exe", u"malware", 1024},
                 {u"{Q2}", 1600000001000, u"C:\\worse.dll", u"suspicious", 1LL << 33}};
  uploads_ = {{11, u"upload one", true, 100, 50}, {12, u"upload two", false, 200, 0}};
  server_.register_class(Guid(hostapi::kClsid),
                         {hostapi::kProgId, hostapi::kVersionIndependentProgId},
                         {Guid(hostapi::kIidHostApi), Guid(hostapi::kIidHostApiVyk)});
  server_.register_event_interface(Guid(hostapi::kDiidGuiEvents));
  vyk::com::ServerHooks hooks;
  hooks.advise = [this](const vyk::com::CallContext&, vyk::com::SinkPtr sink, uint32_t* cookie) {
    return sinks_.advise(std::move(sink), cookie);
  };
  hooks.unadvise = [this](uint32_t cookie) { return sinks_.unadvise(cookie); };
  server_.set_hooks(std::move(hooks));
  for (const hostapi::MethodEntry& entry : hostapi::Methods()) {
    vyk::com::Method m;
    m.name = entry.name;
    m.id = entry.id;
    m.params = hostapi::MethodParams(entry);
    std::string name = entry.name;
    m.fn = [this, name](const vyk::com::CallContext&, std::span<VARIANT> p) {
      return serve(name, p);
    };
    server_.add_method(std::move(m));
  }
}

FakeHost::~FakeHost() { stop(false); }

HRESULT FakeHost::start() {
  std::string path = SocketPath(options_.socket_path);
  HRESULT hr = server_.listen_path(path);
  if (FAILED(hr)) return hr;
  hr = server_.ready();
  if (FAILED(hr)) return hr;
  if (!options_.control_path.empty()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (options_.control_path.size() >= sizeof addr.sun_path) return E_INVALIDARG;
    std::memcpy(addr.sun_path, options_.control_path.c_str(), options_.control_path.size() + 1);
    ::unlink(options_.control_path.c_str());
    control_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (control_fd_ < 0 ||
        ::bind(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(control_fd_, 8) != 0)
      return HRESULT_FROM_WIN32(vyk::win32_from_errno(errno));
    ::chmod(options_.control_path.c_str(), 0600);  // only the tests' user steers it
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    control_thread_ = std::thread([this] { controlLoop(); });
  }
  return S_OK;
}

void FakeHost::stop(bool announce) {
  if (stopped_.exchange(true)) return;
  if (announce) sinks_.fire(hostapi::DISPID_SERVICE_SHUTS_DOWN);
  release();
  server_.disconnect();
  sinks_.clear();
  server_.stop();
  if (control_thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    control_thread_.join();
  }
  if (control_fd_ >= 0) ::close(control_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  control_fd_ = wake_fd_ = -1;
  if (!options_.control_path.empty()) ::unlink(options_.control_path.c_str());
}

HRESULT FakeHost::fire(int32_t dispid) {
  if (dispid == hostapi::DISPID_PROGRESS_CALLBACK) return fireProgress({});
  return sinks_.fire(dispid);
}

HRESULT FakeHost::fireProgress(const ProgressStep& s) {
  Variant args[6] = {Variant::i4(s.kind),   Variant::i4(s.tasks),      Variant::i4(s.current),
                     Variant::bstr(s.name), Variant::i4(s.completion), Variant::bstr(s.item)};
  return sinks_.fire(hostapi::DISPID_PROGRESS_CALLBACK,
                     std::span<const VARIANT>(reinterpret_cast<VARIANT*>(args), 6));
}

void FakeHost::failNext(const std::string& method, HRESULT hr, int count) {
  std::lock_guard lock(mu_);
  failures_.push_back({method, hr, count});
}

void FakeHost::blockNext(const std::string& method) {
  std::lock_guard lock(mu_);
  block_method_ = method;
}

void FakeHost::release() {
  std::lock_guard lock(mu_);
  block_method_.clear();
  blocked_ = false;
  cv_.notify_all();
}

void FakeHost::releaseAndBlockNext(const std::string& method) {
  std::lock_guard lock(mu_);
  block_method_ = method;
  blocked_ = false;
  cv_.notify_all();
}

void FakeHost::setScript(const std::string& method, std::vector<ProgressStep> steps) {
  std::lock_guard lock(mu_);
  scripts_[method] = std::move(steps);
}

void FakeHost::setAnswer(const std::string& method, std::vector<Variant> outs) {
  std::lock_guard lock(mu_);
  if (outs.empty())
    answers_.erase(method);
  else
    answers_[method] = std::move(outs);
}

std::vector<std::pair<std::u16string, bool>> FakeHost::fileList(int32_t id) {
  std::lock_guard lock(mu_);
  return lists_[id];
}

void FakeHost::setFeature(uint32_t id, const std::string& utf8) {
  std::lock_guard lock(mu_);
  features_[id] = utf8;
}

std::string FakeHost::feature(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = features_.find(id);
  return it != features_.end() ? it->second : GetFeatureDefault(id);
}

void FakeHost::logCall(const std::string& method, std::span<VARIANT> params) {
  if (options_.log_path.empty()) return;
  std::ostringstream o;
  o << "{\"method\":";
  JsonString(o, method);
  o << ",\"args\":[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) o << ',';
    o << "{\"vt\":" << params[i].vt << ",\"value\":";
    JsonValue(o, params[i]);
    o << '}';
  }
  o << "]}\n";
  std::lock_guard lock(log_mu_);
  std::ofstream(options_.log_path, std::ios::app) << o.str();
}

HRESULT FakeHost::serve(const std::string& method, std::span<VARIANT> p) {
  calls_.fetch_add(1);
  logCall(method, p);
  std::vector<ProgressStep> script;
  bool scripted = false;
  {
    std::unique_lock lock(mu_);
    if (!block_method_.empty() && (block_method_ == method || block_method_ == "*")) {
      block_method_.clear();
      blocked_ = true;
      cv_.wait(lock, [this] { return !blocked_ || stopped_.load(); });
    }
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->method != "*" && it->method != method) continue;
      HRESULT hr = it->hr;
      if (--it->count <= 0) failures_.erase(it);
      return hr;
    }
    auto s = scripts_.find(method);
    scripted = s != scripts_.end();
    script = scripted ? s->second : DefaultScript(method);
  }
  HRESULT hr = S_OK;
  if (method == "ChangeProductState") {
    std::vector<LONG> ids = vyk::test::i4s(p[0]);
    std::vector<std::u16string> values = vyk::test::texts(p[1]);
    if (ids.empty() || ids.size() != values.size()) return E_INVALIDARG;
    bool stored = false;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!IsValidFeatureValue(values[i], static_cast<uint32_t>(ids[i]))) continue;
        features_[static_cast<uint32_t>(ids[i])] = Utf8(values[i]);
        stored = true;
      }
    }
    if (stored) sinks_.fire(hostapi::DISPID_CONFIGURATION_CHANGED);
  } else if (method == "GetProductState") {
    if (!(p[0].vt & VT_ARRAY)) return E_FAIL;
    std::vector<LONG> ids = vyk::test::i4s(p[0]);
    if (ids.size() == 1 && ids[0] == 0x7FFFFFFF) {
      ids.clear();
      for (const FeatureTableEntry* e = GetFeatureTable(); e->id != kFeatureTableEnd; ++e)
        ids.push_back(static_cast<LONG>(e->id));
    }
    SAFEARRAY* out_ids = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(ids.size()));
    SAFEARRAY* out_values = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(ids.size()));
    for (LONG i = 0; i < static_cast<LONG>(ids.size()); ++i) {
      SafeArrayPutElement(out_ids, &i, &ids[static_cast<size_t>(i)]);
      Variant text =
          Variant::bstr(vyk::u16(feature(static_cast<uint32_t>(ids[static_cast<size_t>(i)]))));
      SafeArrayPutElement(out_values, &i, text.get());
    }
    VariantClear(&p[0]);
    p[0] = Variant::array(out_ids).release();
    VariantClear(&p[1]);
    p[1] = Variant::array(out_values).release();
  } else if (method == "PostMarker") {
    if (!scripted) {
      std::lock_guard lock(mu_);
      if (marker_mode_ == "echo")
        script = {{8, 1, 1, u"", p[0].lVal, u""}};
      else if (marker_mode_ == "hold")
        held_markers_.push_back(p[0].lVal);
    }
  } else {
    bool handled = false;
    hr = serveData(method, p, &handled);
  }
  {
    std::lock_guard lock(mu_);
    auto a = answers_.find(method);
    if (a != answers_.end()) {
      const hostapi::MethodEntry* entry = hostapi::FindMethod(method);
      std::vector<vyk::com::Param> params = hostapi::MethodParams(*entry);
      size_t k = 0;
      for (size_t i = 0; i < params.size() && i < p.size() && k < a->second.size(); ++i) {
        if (params[i].dir == vyk::com::ParamDir::In) continue;
        VariantClear(&p[i]);
        VariantCopy(&p[i], a->second[k++].get());
      }
    }
  }
  if (method == "StartQuickScanOnSnaphot" && SUCCEEDED(hr)) {
    std::lock_guard lock(mu_);
    if (!scripts_.count(method)) {
      if (snapshot_scan_ == "noengine")
        script = {{8, 1, 1, u"Quick Scan aborted", 100, u"AV scanning engine is not available"}};
      else if (snapshot_scan_ == "error")
        script = {{8, 1, 1, u"Quick Scan aborted", 100, u"Error has occurred during the scan"}};
      else
        script = SnapshotScanSteps(0, snapshot_scan_ == "hold" ? kHeldSteps : 8);
      snapshot_scan_held_ = snapshot_scan_ == "hold";
    }
  } else if (method == "CancelQuickScanOnSnapshot") {
    std::lock_guard lock(mu_);
    if (snapshot_scan_held_)
      script = {{8, 1, 1, u"Quick Scan aborted", 100, u"Quick Scan was canceled by user"}};
    snapshot_scan_held_ = false;
  }
  // A started session lock is the service's state from then on, told as
  // its configuration change after the progress.
  bool locked = method == "SetProtectionStatus" && p.size() > 0 && p[0].vt == VT_I4 &&
                p[0].lVal == 2 && !script.empty() && script.back().completion == 100 &&
                script.back().item == u"Virtual Mode started successfully";
  if (locked) {
    std::lock_guard lock(mu_);
    features_[20102] = "1";
  }
  // The virtual disk's state changes are told before its progress, as
  // the service does.
  if (SUCCEEDED(hr) && serveVirtualDisk(method, p, scripted, script))
    sinks_.fire(hostapi::DISPID_CONFIGURATION_CHANGED);
  for (const ProgressStep& s : script) fireProgress(s);
  if (locked) sinks_.fire(hostapi::DISPID_CONFIGURATION_CHANGED);
  return hr;
}

HRESULT FakeHost::serveData(const std::string& method, std::span<VARIANT> p, bool* handled) {
  *handled = true;
  if (serveQuarantine(method, p)) return S_OK;
  if (method == "SetFileList") {
    std::vector<std::u16string> names = vyk::test::texts(p[1]);
    if (!(p[1].vt & VT_ARRAY) || !(p[2].vt & VT_ARRAY) || !p[2].parray ||
        p[2].parray->rgsabound[0].cElements != names.size())
      return E_FAIL;
    std::vector<std::pair<std::u16string, bool>> list;
    for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
      VARIANT_BOOL b = 0;
      VARIANT item;
      VariantInit(&item);
      if ((p[2].vt & VT_TYPEMASK) == VT_VARIANT) {
        SafeArrayGetElement(p[2].parray, &i, &item);
        b = item.vt == VT_BOOL ? item.boolVal : 0;
        VariantClear(&item);
      } else {
        SafeArrayGetElement(p[2].parray, &i, &b);
      }
      list.emplace_back(names[static_cast<size_t>(i)], b != 0);
    }
    std::lock_guard lock(mu_);
    lists_[p[0].lVal] = std::move(list);
  } else if (method == "GetFileList") {
    std::vector<std::pair<std::u16string, bool>> list = fileList(p[0].lVal);
    std::vector<std::u16string> names;
    for (auto& [name, on] : list) names.push_back(name);
    Put(p[1], Array(VT_VARIANT, list.size(), [&](SAFEARRAY* psa, LONG i) {
          Variant b = Variant::boolean(list[static_cast<size_t>(i)].second);
          SafeArrayPutElement(psa, &i, b.get());
        }));
    Put(p[2], TextArray(names, true));
  } else if (method == "FileListItemExists") {
    bool found = false;
    for (auto& [name, on] : fileList(p[0].vt == VT_I4 ? p[0].lVal : -1))
      found = found || (p[1].vt == VT_BSTR &&
                        name == std::u16string(p[1].bstrVal, SysStringLen(p[1].bstrVal)));
    Put(p[2], Variant::boolean(found));
  } else if (method == "QuerySnapshots") {
    Put(p[1], TextArray({u"prov", u"prov", u"other"}));
    Put(p[2], TextArray({u"s5", u"s9", u"s7"}));
    Put(p[3], NumberArray<int64_t>(VT_I8, {5, 9, 7}));
    Put(p[4], TextArray({u"five", u"nine", u"seven"}));
  } else if (method == "AdditionalPartitionEnum") {
    Put(p[0], TextArray({u"E:", u"F:", u"G:"}));
    Put(p[1], NumberArray<int32_t>(VT_I4, {3, 2, 1}));
  } else if (method == "GetClientID") {
    Put(p[0], Variant::bstr(u"FAKE-CLIENT-ID"));
  } else if (method == "GetClientConfig") {
    Put(p[0], Variant::ui4(6));
    Put(p[1], Variant::ui4(1));
    Put(p[2], Variant::ui4(7601));
    Put(p[3], Variant::bstr(u"Service Pack 1"));
    Put(p[4], Variant::bstr(u"en-US"));
    Put(p[5], Variant::bstr(u"Windows 7"));
    Put(p[6], Variant::bstr(u"3.2-b3"));
    Put(p[7], Variant::bstr(u"fakehost"));
    Put(p[8], Variant::i4(9));
    Put(p[9], Variant::ui4(4));
    Put(p[10], Variant::i4(1));
    Put(p[11], Variant::bstr(u"127.0.0.1"));
  } else if (method == "GetFMQueueStatus") {
    Put(p[0], NumberArray<uint64_t>(VT_UI8, {100, 200}));
  } else if (method == "IsFMSaveOperationInProgress") {
    Put(p[0], Variant::boolean(false));
  } else if (method == "StartQuickScan" || method == "StartFullScan" ||
             method == "StartQuickScanOnSnaphot") {
    Put(p[method == "StartQuickScan" ? 0 : 2], Variant::i8(NowMs()));
  } else if (method == "GetMessageList") {
    if (p[0].vt != (VT_ARRAY | VT_I4) || !p[0].parray) return E_FAIL;
    std::vector<int32_t> places;
    for (LONG i = 0; i < static_cast<LONG>(p[0].parray->rgsabound[0].cElements); ++i) {
      int32_t v = 0;
      SafeArrayGetElement(p[0].parray, &i, &v);
      places.push_back(v);
    }
    const int64_t after = p[2].llVal, now = NowMs();
    std::vector<const StoredMessage*> shown;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, m] : messages_)
        if (m.status == u"approved" && m.user_status != 2 && m.activated <= now &&
            m.inactivated >= now && m.arrival > after &&
            std::find(places.begin(), places.end(), m.category) != places.end())
          shown.push_back(&m);
      std::sort(shown.begin(), shown.end(), [](const StoredMessage* a, const StoredMessage* b) {
        return a->priority != b->priority ? a->priority > b->priority : a->id < b->id;
      });
      std::vector<int64_t> ids;
      ids.reserve(shown.size());
      for (const StoredMessage* m : shown) ids.push_back(m->id);
      Put(p[1], NumberArray<int64_t>(VT_I8, ids));
    }
  } else if (method == "GetMessageDetails") {
    std::lock_guard lock(mu_);
    auto it = messages_.find(p[0].llVal);
    if (it == messages_.end()) return E_FAIL;
    const StoredMessage& m = it->second;
    Put(p[1], Variant::bstr(m.content));
    p[2].lVal = m.priority;
    p[3].llVal = m.duration;
    Put(p[4], Variant::bstr(m.status));
    p[5].llVal = m.activated;
    p[6].llVal = m.inactivated;
    p[7].lVal = m.category;
    p[8].llVal = m.arrival;
    p[9].lVal = m.count;
    p[10].lVal = m.user_status;
  } else if (method == "GetMessagesDetails") {
    std::vector<int64_t> asked;
    for (LONG i = 0; p[0].parray && i < static_cast<LONG>(p[0].parray->rgsabound[0].cElements);
         ++i) {
      int64_t id = 0;
      SafeArrayGetElement(p[0].parray, &i, &id);
      asked.push_back(id);
    }
    std::lock_guard lock(mu_);
    std::vector<const StoredMessage*> found;
    for (int64_t id : asked)
      if (auto it = messages_.find(id); it != messages_.end()) found.push_back(&it->second);
    if (found.empty()) return E_FAIL;
    auto col = [&](auto field) {
      using T = std::decay_t<decltype(found[0]->*field)>;
      std::vector<T> v;
      for (const StoredMessage* m : found) v.push_back(m->*field);
      return v;
    };
    auto texts = [&](std::u16string StoredMessage::*field) { return TextArray(col(field)); };
    Put(p[0], NumberArray<int64_t>(VT_I8, col(&StoredMessage::id)));
    Put(p[1], texts(&StoredMessage::content));
    Put(p[2], NumberArray<int32_t>(VT_I4, col(&StoredMessage::priority)));
    Put(p[3], NumberArray<int64_t>(VT_I8, col(&StoredMessage::duration)));
    Put(p[4], texts(&StoredMessage::status));
    Put(p[5], NumberArray<int64_t>(VT_I8, col(&StoredMessage::activated)));
    Put(p[6], NumberArray<int64_t>(VT_I8, col(&StoredMessage::inactivated)));
    Put(p[7], NumberArray<int32_t>(VT_I4, col(&StoredMessage::category)));
    Put(p[8], NumberArray<int64_t>(VT_I8, col(&StoredMessage::arrival)));
    Put(p[9], NumberArray<int32_t>(VT_I4, col(&StoredMessage::count)));
    Put(p[10], NumberArray<int32_t>(VT_I4, col(&StoredMessage::user_status)));
  } else if (method == "SetMessagesStatus") {
    std::lock_guard lock(mu_);
    for (LONG i = 0; p[0].parray && i < static_cast<LONG>(p[0].parray->rgsabound[0].cElements);
         ++i) {
      int64_t id = 0;
      SafeArrayGetElement(p[0].parray, &i, &id);
      if (auto it = messages_.find(id); it != messages_.end()) it->second.user_status = p[1].lVal;
    }
  } else if (method == "ChangeMessageProperty") {
    std::lock_guard lock(mu_);
    auto it = messages_.find(p[0].llVal);
    if (it == messages_.end() || p[1].vt != VT_I4 || p[2].vt != VT_BSTR) return E_FAIL;
    it->second.properties[p[1].lVal] = std::u16string(p[2].bstrVal, SysStringLen(p[2].bstrVal));
  } else if (method == "GetMessageProperty") {
    std::lock_guard lock(mu_);
    auto it = messages_.find(p[0].llVal);
    if (it == messages_.end() || p[1].vt != VT_I4) return E_POINTER;
    auto prop = it->second.properties.find(p[1].lVal);
    if (prop == it->second.properties.end()) return E_POINTER;
    Put(p[2], Variant::bstr(prop->second));
  } else if (method == "MountRealPartition") {
    // The service's virtualization handler: the driver's hidden direct
    // volume (no machine: nothing to mount), under the letter R.
    vyksystem::MountRecord m{};
    m.LetterIndex = 'R' - 'A';
    m.ReadOnly = 0;  // writable, as the service's handler mounts it
    m.Hidden = 1;
    DWORD err = DriverRequest(IOCTL_VYKSYSTEM_SP_MOUNT, &m, sizeof m);
    if (err != 0) return E_FAIL;
    std::error_code ec;
    if (!std::filesystem::exists(vyk::machine_path("run/kernel.sock"), ec)) {
      // Without a machine the real root is an empty folder at the device
      // path, so that the interface finds what it mounted.
      std::filesystem::path root =
          vyk::machine_path("mnt/.volumes/83D7190E379A8418258E9BB516CD810F");
      std::filesystem::create_directories(root, ec);
      std::ofstream(root / "real.txt") << "real\n";
      const std::u16string device = u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F";
      vyk::win::set_global_dos_device(u"83D7190E379A8418258E9BB516CD810F", device);
      vyk::win::set_volume_folder(device, root);
    }
    p[0].bVal = 'R';
  } else if (method == "DismountRealPartition") {
    vyksystem::MountRecord m{};
    DWORD err = DriverRequest(IOCTL_VYKSYSTEM_SP_DISMOUNT, &m, sizeof(vyksystem::ControlRecord));
    if (err != 0) return E_FAIL;
    std::error_code ec;
    if (!std::filesystem::exists(vyk::machine_path("run/kernel.sock"), ec)) {
      vyk::win::remove_volume_folder(u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F");
      // The volume's files stay for the next mount, as on a disk: a hive
      // or a copy written there must still be there after the last holder.
      vyk::win::remove_global_dos_device(u"83D7190E379A8418258E9BB516CD810F");
    }
  } else {
    *handled = false;
  }
  return S_OK;
}

std::string FakeHost::control(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "event") {
    int id = 0;
    in >> id;
    if (id < 1 || id > 5) return "error: event 1..5";
    fire(id);
    return "ok";
  }
  if (verb == "events") {  // "events ID COUNT GAP_MS"
    int id = 0, count = 0, gap = 0;
    in >> id >> count >> gap;
    for (int i = 0; i < count; ++i) {
      fire(id);
      if (gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    }
    return "ok";
  }
  if (verb ==
      "progress") {  // tab-separated after the verb: kind tasks current name completion item
    std::string rest;
    std::getline(in, rest);
    std::vector<std::string> f;
    std::stringstream fields(rest.empty() ? rest : rest.substr(1));
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    // An empty last field (no item) is a field all the same.
    if (!rest.empty() && rest.back() == '\t') f.emplace_back();
    if (f.size() != 6) return "error: progress KIND\\tTASKS\\tCURRENT\\tNAME\\tCOMPLETION\\tITEM";
    fireProgress({std::stoi(f[0]), std::stoi(f[1]), std::stoi(f[2]), vyk::u16(f[3]),
                  std::stoi(f[4]), vyk::u16(f[5])});
    return "ok";
  }
  if (verb == "fail") {  // fail METHOD HRESULT COUNT
    std::string method, hr;
    int count = 1;
    in >> method >> hr >> count;
    failNext(method, static_cast<HRESULT>(std::stoul(hr, nullptr, 0)), count);
    return "ok";
  }
  if (verb == "block") {
    std::string method;
    in >> method;
    blockNext(method);
    return "ok";
  }
  if (verb == "marker") {  // marker echo|hold|drop|release
    std::string how;
    in >> how;
    std::vector<int32_t> held;
    {
      std::lock_guard lock(mu_);
      if (how == "release")
        held.swap(held_markers_);
      else if (how == "echo" || how == "hold" || how == "drop")
        marker_mode_ = how;
      else
        return "error: marker echo|hold|drop|release";
    }
    for (int32_t m : held) fireProgress({8, 1, 1, u"", m, u""});
    return "ok";
  }
  if (verb ==
      "answer") {  // answer METHOD [i4:N|i8:N|s:TEXT ...]: the out values it answers; none: its own
    std::string method;
    in >> method;
    std::vector<Variant> outs;
    for (std::string v; in >> v;) {
      if (v.rfind("i4:", 0) == 0)
        outs.push_back(Variant::i4(static_cast<int32_t>(std::stol(v.substr(3)))));
      else if (v.rfind("i8:", 0) == 0)
        outs.push_back(Variant::i8(std::stoll(v.substr(3))));
      else if (v.rfind("s:", 0) == 0)
        outs.push_back(Variant::bstr(vyk::u16(v.substr(2))));
      else
        return "error: answer METHOD [i4:N|i8:N|s:TEXT ...]";
    }
    if (!hostapi::FindMethod(method)) return "error: no method " + method;
    setAnswer(method, std::move(outs));
    return "ok";
  }
  if (verb == "release") {
    release();
    return "ok";
  }
  if (verb == "step") {  // step METHOD: the held call goes, the next one of METHOD is held
    std::string method;
    in >> method;
    releaseAndBlockNext(method);
    return "ok";
  }
  if (verb == "feature") {
    uint32_t id = 0;
    std::string value;
    in >> id;
    std::getline(in, value);
    setFeature(id, value.empty() ? value : value.substr(1));
    return "ok";
  }
  if (verb == "vmstart") {  // vmstart ok|fail|hold: how the next starts of Virtual Mode end
    std::string how;
    in >> how;
    if (how == "hold") {  // no end: the control line "progress" gives it
      setScript("SetProtectionStatus", {{2, 1, 1, u"Starting Virtual Mode", 0, u""}});
      return "ok";
    }
    if (how != "ok" && how != "fail") return "error: vmstart ok|fail|hold";
    const char16_t* done =
        how == "ok" ? u"Virtual Mode started successfully" : u"Failed to start Virtual Mode!";
    setScript("SetProtectionStatus", {{2, 1, 1, u"Starting Virtual Mode", 0, u""},
                                      {2, 1, 1, u"Starting Virtual Mode", 100, done}});
    return "ok";
  }
  if (verb == "snapscan") {  // snapscan run|hold|noengine|error: how the next snapshot scans go;
                             // finish: a held one ends
    std::string how;
    in >> how;
    if (how == "finish") {
      bool held;
      {
        std::lock_guard lock(mu_);
        held = std::exchange(snapshot_scan_held_, false);
      }
      if (held)
        for (const ProgressStep& s : SnapshotScanSteps(kHeldSteps, 8)) fireProgress(s);
      return held ? "ok" : "error: no held scan";
    }
    if (how != "run" && how != "hold" && how != "noengine" && how != "error")
      return "error: snapscan run|hold|noengine|error|finish";
    std::lock_guard lock(mu_);
    snapshot_scan_ = how;
    return "ok";
  }
  if (verb == "msg") {
    std::string what;
    in >> what;
    if (what == "add") {
      std::string json;
      std::getline(in, json);
      std::string answer = addMessage(json);
      if (answer.rfind("error", 0) != 0) fire(hostapi::DISPID_NEW_MESSAGES_AVAILABLE);
      return answer;
    }
    if (what == "bulk") {  // msg bulk N KIND: N active messages of one place, arrival now
      long long n = 0;
      long long category = 0;
      in >> n >> category;
      if (n <= 0) return "error: msg bulk N CATEGORY";
      {
        std::lock_guard lock(mu_);
        const int64_t now = NowMs();
        messages_.reserve(messages_.size() + static_cast<size_t>(n));
        for (long long k = 0; k < n; ++k) {
          StoredMessage m;
          m.id = next_message_id_++;
          m.content = u"<html><head><title>Message " + vyk::u16(std::to_string(m.id)) +
                      u"</title></head></html>";
          m.priority = 1;
          m.duration = 6000;
          m.activated = now - 1000;
          m.inactivated = now + 86400000LL * 365;
          m.category = static_cast<int32_t>(category);
          m.arrival = now - k;
          messages_.emplace(m.id, std::move(m));
        }
      }
      fire(hostapi::DISPID_NEW_MESSAGES_AVAILABLE);
      return "ok";
    }
    if (what == "status") {  // msg status ID S: S as the service's user status (2 deleted)
      long long id = 0;
      int status = 0;
      in >> id >> status;
      {
        std::lock_guard lock(mu_);
        auto it = messages_.find(id);
        if (it == messages_.end()) return "error: no message";
        it->second.user_status = status;
      }
      fire(status == 2 ? hostapi::DISPID_MESSAGES_UNAVAILABLE
                       : hostapi::DISPID_NEW_MESSAGES_AVAILABLE);
      return "ok";
    }
    if (what == "clear") {
      {
        std::lock_guard lock(mu_);
        messages_.clear();
      }
      fire(hostapi::DISPID_MESSAGES_UNAVAILABLE);
      return "ok";
    }
    return "error: msg add|bulk|status|clear";
  }
  if (verb == "disconnect") {
    server_.disconnect();
    return "ok";
  }
  if (verb == "stop") {
    stop_requested_ = true;
    return "ok";
  }
  if (std::string q = controlQuarantine(verb, in); !q.empty()) return q;
  if (verb == "calls") return std::to_string(callCount());
  if (verb == "sinks") return std::to_string(sinkCount());
  return "error: unknown command";
}

void FakeHost::controlLoop() {
  for (;;) {
    pollfd p[2] = {{control_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int c = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::getuid() && cred.uid != 0)) {
      ::close(c);
      continue;
    }
    std::string buffer;
    char chunk[512];
    for (;;) {
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string answer = control(buffer.substr(0, nl)) + "\n";
        buffer.erase(0, nl + 1);
        [[maybe_unused]] ssize_t w = ::write(c, answer.data(), answer.size());
      }
    }
    ::close(c);
  }
}

std::string FakeHost::addMessage(const std::string& json) {
  std::map<std::string, std::string> strings;
  std::map<std::string, int64_t> numbers;
  if (!ParseFlatJson(json, &strings, &numbers)) return "error: msg add {json}";
  auto number = [&](const char* key, int64_t fallback) {
    auto it = numbers.find(key);
    return it == numbers.end() ? fallback : it->second;
  };
  auto text = [&](const char* key, const std::u16string& fallback) {
    auto it = strings.find(key);
    return it == strings.end() ? fallback : vyk::u16(it->second);
  };
  const int64_t now = NowMs();
  std::lock_guard lock(mu_);
  StoredMessage m;
  m.id = number("id", next_message_id_);
  next_message_id_ = std::max(next_message_id_, m.id + 1);
  m.content = text("content", u"");
  m.priority = static_cast<int32_t>(number("priority", 1));
  m.duration = number("duration", 6000);
  m.status = text("status", u"approved");
  m.activated = number("activated", now - 1000);
  m.inactivated = number("inactivated", now + 86400000LL * 365);
  m.category = static_cast<int32_t>(number("category", 3));
  m.arrival = number("arrival", now);
  m.count = static_cast<int32_t>(number("count", 1));
  m.user_status = static_cast<int32_t>(number("user_status", 1));
  messages_[m.id] = m;
  return std::to_string(m.id);
}

// ---- the quarantine, the analysis and the upload queue ----

namespace {

std::u16string Between(const std::u16string& text, const std::u16string& open,
                       const std::u16string& close) {
  size_t a = text.find(open);
  if (a == std::u16string::npos) return {};
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::u16string::npos ? std::u16string() : text.substr(a, b - a);
}

// The texts of a file name or type element, with or without CDATA.
std::u16string ElementText(const std::u16string& content, const std::u16string& name) {
  std::u16string t = Between(content, u"<" + name + u">", u"</" + name + u">");
  if (t.rfind(u"<![CDATA[", 0) == 0 && t.size() >= 12) t = t.substr(9, t.size() - 12);
  return t;
}

std::vector<int64_t> Int64Items(const VARIANT& v) {
  std::vector<int64_t> out;
  for (LONG i = 0;
       (v.vt & VT_ARRAY) && v.parray && i < static_cast<LONG>(v.parray->rgsabound[0].cElements);
       ++i) {
    int64_t id = 0;
    SafeArrayGetElement(v.parray, &i, &id);
    out.push_back(id);
  }
  return out;
}

}  // namespace

bool FakeHost::serveQuarantine(const std::string& method, std::span<VARIANT> p) {
  std::lock_guard lock(mu_);
  if (method == "GetQuarantine") {
    std::vector<std::u16string> guids, names, purposes;
    std::vector<int64_t> dates, sizes;
    for (const QuarantineEntry& q : quarantine_) {
      guids.push_back(q.guid);
      names.push_back(q.name);
      purposes.push_back(q.purpose);
      dates.push_back(q.date);
      sizes.push_back(q.size);
    }
    Put(p[0], TextArray(guids));
    Put(p[1], NumberArray<int64_t>(VT_I8, dates));
    Put(p[2], TextArray(names));
    Put(p[3], TextArray(purposes));
    Put(p[4], NumberArray<int64_t>(VT_I8, sizes));
  } else if (method == "CleanQuarantine" || method == "RestoreQuarantine") {
    std::vector<std::u16string> guids = vyk::test::texts(p[0]);
    std::vector<int32_t> results;
    for (const std::u16string& g : guids) {
      auto r = restore_results_.find(g);
      const int32_t code =
          method == "RestoreQuarantine" && r != restore_results_.end() ? r->second : 0;
      results.push_back(code);
      if (code == 0)
        std::erase_if(quarantine_, [&](const QuarantineEntry& q) { return q.guid == g; });
    }
    if (method == "RestoreQuarantine") Put(p[3], NumberArray<int32_t>(VT_I4, results));
  } else if (method == "GetSecurityAnalysisStatus") {
    const uint32_t asked = p[0].parray ? p[0].parray->rgsabound[0].cElements : 0;
    if (analysis_pending_ < 0) {
      Put(p[1], Variant::ui4(asked));
    } else {
      Put(p[1], Variant::ui4(static_cast<uint32_t>(analysis_pending_)));
      if (analysis_pending_ > 0) --analysis_pending_;
    }
  } else if (method == "GetUploadQueue") {
    std::vector<int64_t> ids;
    std::vector<int32_t> kinds, required, sent;
    std::vector<std::u16string> names, meta;
    std::vector<VARIANT_BOOL> approved;
    for (const auto& [id, name, ok, need, done] : uploads_) {
      ids.push_back(id);
      kinds.push_back(1);
      names.push_back(name);
      meta.push_back(u"meta");
      approved.push_back(ok ? VARIANT_TRUE : VARIANT_FALSE);
      required.push_back(need);
      sent.push_back(done);
    }
    Put(p[2], NumberArray<int64_t>(VT_I8, ids));
    Put(p[3], NumberArray<int32_t>(VT_I4, kinds));
    Put(p[4], TextArray(names));
    Put(p[5], TextArray(meta));
    Put(p[6], NumberArray<VARIANT_BOOL>(VT_BOOL, approved));
    Put(p[7], NumberArray<int32_t>(VT_I4, required));
    Put(p[8], NumberArray<int32_t>(VT_I4, sent));
  } else if (method == "MoveToQuarantine") {
    // As the service marks its detections: quarantined and fixed, or the
    // restore of an analysed one fixed (or refused).
    const bool restore = p.size() > 1 && p[1].vt == VT_I4 && p[1].lVal != 0;
    for (int64_t id : Int64Items(p[0])) {
      auto it = messages_.find(id);
      if (it == messages_.end()) continue;
      std::u16string& c = it->second.content;
      const size_t end = c.rfind(u"</AvDetect>");
      if (end == std::u16string::npos) continue;
      if (!restore && c.find(u"<Quarantine>") == std::u16string::npos) {
        c.insert(end, u"<Quarantine><Fixed/></Quarantine><Fixed/>");
        quarantine_.push_back({u"{M" + vyk::u16(std::to_string(id)) + u"}", NowMs(),
                               ElementText(c, u"File"),
                               u"<Purpose><Type>" + ElementText(c, u"Type") + u"</Type><Id>" +
                                   ElementText(c, u"Id") + u"</Id></Purpose>",
                               0});
      } else if (restore && c.find(u"<Analyzed>") != std::u16string::npos &&
                 c.find(u"<Restore>") == std::u16string::npos) {
        c.insert(
            end,
            restore_denied_
                ? u"<Restore><Failed><Code>5</Code><Details>denied</Details></Failed></Restore>"
                : u"<Restore><Fixed/></Restore>");
      }
    }
  } else {
    return false;
  }
  return true;
}

std::string FakeHost::controlQuarantine(const std::string& verb, std::istringstream& in) {
  std::string what;
  if (verb == "analysis") {
    int n = -1;
    in >> n;
    std::lock_guard lock(mu_);
    analysis_pending_ = n;
    return "ok";
  }
  if (verb == "restore") {
    in >> what;
    if (what != "fixed" && what != "denied") return "error: restore fixed|denied";
    std::lock_guard lock(mu_);
    restore_denied_ = what == "denied";
    return "ok";
  }
  if (verb != "quarantine" && verb != "upload") return {};
  in >> what;
  std::lock_guard lock(mu_);
  if (what == "clear") {
    if (verb == "quarantine")
      quarantine_.clear();
    else
      uploads_.clear();
    return "ok";
  }
  if (verb == "quarantine" && what == "bulk") {
    long n = 0;
    in >> n;
    for (long k = 0; k < n; ++k) {
      const std::u16string i = vyk::u16(std::to_string(k));
      quarantine_.push_back(
          {u"{B" + i + u"}", 1600000000000 + k, u"\\Device\\HarddiskVolume1\\bulk\\" + i + u".exe",
           u"<Purpose><Type>Trojan</Type><Id>Bulk." + i + u"</Id></Purpose>", 100 + k});
    }
    return "ok";
  }
  if (verb == "quarantine" && what == "result") {
    std::string guid;
    long code = 0;
    in >> guid >> code;
    restore_results_[vyk::u16(guid)] = static_cast<int32_t>(code);
    return "ok";
  }
  if (what == "add") {
    std::string json;
    std::getline(in, json);
    std::map<std::string, std::string> strings;
    std::map<std::string, int64_t> numbers;
    if (!ParseFlatJson(json, &strings, &numbers)) return "error: " + verb + " add {json}";
    auto text = [&](const char* k) { return vyk::u16(strings[k]); };
    if (verb == "quarantine")
      quarantine_.push_back(
          {text("guid"), numbers["date"], text("name"), text("purpose"), numbers["size"]});
    else
      uploads_.emplace_back(numbers["id"], text("name"), numbers["approved"] != 0,
                            static_cast<int32_t>(numbers["required"]),
                            static_cast<int32_t>(numbers["sent"]));
    return "ok";
  }
  return "error: " + verb + " clear|add|bulk|result";
}

}  // namespace vyk::gui_test
