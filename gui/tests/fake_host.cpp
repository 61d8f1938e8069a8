#include "gui/tests/fake_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/guid.h"
#include "platform/base/machine.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "service/frame/db/feature_table.h"
#include "service/frame/hostapi/hostapi_table.h"
#include "tests/support/com.h"

namespace vyk::gui_test {
namespace {

using vyk::com::Variant;

GUID Guid(const char* text) { return *vyk::guid_parse(std::string_view(text)); }

std::string Utf8(const std::u16string& s) { return vyk::u8(s); }

void JsonString(std::ostringstream& o, const std::string& s) {
  o << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o << '\\' << c;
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
  if (psa && SUCCEEDED(SafeArrayGetLBound(psa, 1, &lo)) && SUCCEEDED(SafeArrayGetUBound(psa, 1, &hi)) &&
      SUCCEEDED(SafeArrayGetVartype(psa, &elt))) {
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
    case VT_I2: o << v.iVal; break;
    case VT_I4: o << v.lVal; break;
    case VT_UI1: o << static_cast<unsigned>(v.bVal); break;
    case VT_UI4: o << v.ulVal; break;
    case VT_I8: o << v.llVal; break;
    case VT_UI8: o << v.ullVal; break;
    case VT_BOOL: o << v.boolVal; break;
    case VT_R8: o << v.dblVal; break;
    case VT_BSTR:
      if (!v.bstrVal) o << "null";
      else JsonString(o, Utf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal))));
      break;
    default: o << "null"; break;
  }
}

std::vector<ProgressStep> DefaultScript(const std::string& method) {
  auto two = [](int32_t kind, const char16_t* name, const char16_t* done) {
    return std::vector<ProgressStep>{{kind, 1, 1, name, 0, u""}, {kind, 1, 1, name, 100, done}};
  };
  if (method == "SetProtectionStatus") return two(2, u"Starting Virtual Mode", u"Virtual Mode started successfully");
  if (method == "CreateVirtualPartition") return {{2, 1, 1, u"Creating Virtual Disk", 100, u"Virtual Disk created successfully"}};
  if (method == "MountVirtualPartition")
    return two(4, u"Mounting of Virtual Disk", u"Mounting of Virtual Disk succeeded");
  if (method == "DismountVirtualPartition")
    return two(4, u"Dismounting of Virtual Disk", u"Dismounting of Virtual Disk succeeded");
  if (method == "FormatDrive") return two(3, u"Formatting disk drive", u"Formatting succeeded");
  return {};
}

std::string SocketPath(const std::string& given) {
  return given.empty() ? vyk::machine_path("run/hostapi.sock").string() : given;
}

}  // namespace

FakeHost::FakeHost(Options options) : options_(std::move(options)) {
  server_.register_class(Guid(hostapi::kClsid), {hostapi::kProgId, hostapi::kVersionIndependentProgId},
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
    m.fn = [this, name](const vyk::com::CallContext&, std::span<VARIANT> p) { return serve(name, p); };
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
    if (control_fd_ < 0 || ::bind(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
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
  Variant args[6] = {Variant::i4(s.kind), Variant::i4(s.tasks),      Variant::i4(s.current),
                     Variant::bstr(s.name), Variant::i4(s.completion), Variant::bstr(s.item)};
  return sinks_.fire(hostapi::DISPID_PROGRESS_CALLBACK, std::span<const VARIANT>(reinterpret_cast<VARIANT*>(args), 6));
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

void FakeHost::setScript(const std::string& method, std::vector<ProgressStep> steps) {
  std::lock_guard lock(mu_);
  scripts_[method] = std::move(steps);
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
    script = s != scripts_.end() ? s->second : DefaultScript(method);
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
      Variant text = Variant::bstr(vyk::u16(feature(static_cast<uint32_t>(ids[static_cast<size_t>(i)]))));
      SafeArrayPutElement(out_values, &i, text.get());
    }
    VariantClear(&p[0]);
    p[0] = Variant::array(out_ids).release();
    VariantClear(&p[1]);
    p[1] = Variant::array(out_values).release();
  } else if (method == "PostMarker") {
    script = {{8, 1, 1, u"", p[0].lVal, u""}};
  }
  for (const ProgressStep& s : script) fireProgress(s);
  return hr;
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
  if (verb == "progress") {  // tab-separated after the verb: kind tasks current name completion item
    std::string rest;
    std::getline(in, rest);
    std::vector<std::string> f;
    std::stringstream fields(rest.empty() ? rest : rest.substr(1));
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() != 6) return "error: progress KIND\\tTASKS\\tCURRENT\\tNAME\\tCOMPLETION\\tITEM";
    fireProgress({std::stoi(f[0]), std::stoi(f[1]), std::stoi(f[2]), vyk::u16(f[3]), std::stoi(f[4]), vyk::u16(f[5])});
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
  if (verb == "release") {
    release();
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
  if (verb == "disconnect") {
    server_.disconnect();
    return "ok";
  }
  if (verb == "stop") {
    stop_requested_ = true;
    return "ok";
  }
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
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::getuid() && cred.uid != 0)) {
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


}  // namespace vyk::gui_test
