// A small server object for the RPC tests and benchmark: a few methods of
// every parameter shape and a connection point, served on a fresh machine
// folder's run/hostapi.sock.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/client.h"
#include "platform/com/server.h"
#include "platform/com/sinks.h"

namespace vyk::com::testing {

inline const CLSID kClsid = *vyk::guid_parse("{5A3C0E71-2B64-4C1D-9E1F-7A0B3C4D5E6F}");
inline const IID kIid = *vyk::guid_parse("{5A3C0E72-2B64-4C1D-9E1F-7A0B3C4D5E6F}");
inline const IID kEvents = *vyk::guid_parse("{5A3C0E73-2B64-4C1D-9E1F-7A0B3C4D5E6F}");
inline constexpr char kProgId[] = "Test.Object.1";

enum : DISPID {
  kEcho = 1,     // (VARIANT in, [out] VARIANT) -> the value back
  kTyped = 2,    // (I4, BSTR, BOOL, [out] I8, [out] BSTR, [in,out] I4)
  kBlock = 3,    // (I4 n): waits until n calls are inside at once
  kFire = 4,     // (I4 count): fires count events (dispid 7, I4 index)
  kCaller = 5,   // ([out] UI4 pid, [out] UI4 uid, [out] UI4 tid)
  kFailing = 6,  // ([out] BSTR): E_ABORT with its out value set
  kWhoami = 7,   // (BSTR dir, [out] UI4 uid, [out] I4 errno of creating a file there impersonated)
  kHold = 8,     // (): waits until release_hold()
  kKeep = 9,     // (VARIANT): as Hold, with a value kept meanwhile
};
inline constexpr DISPID kEventTick = 7;
inline constexpr DISPID kEventShutdown = 3;

class TestObject {
 public:
  explicit TestObject(ServerOptions options = {}) : server_(options) {
    server_.register_class(kClsid, {kProgId, "Test.Object"}, {kIid});
    server_.register_event_interface(kEvents);
    ServerHooks hooks;
    hooks.check_create = [this](const CallContext&, const CreateRequest&) {
      return refuse_ ? E_ACCESSDENIED : S_OK;
    };
    hooks.advise = [this](const CallContext&, SinkPtr sink, uint32_t* cookie) {
      return sinks_.advise(std::move(sink), cookie);
    };
    hooks.unadvise = [this](uint32_t cookie) { return sinks_.unadvise(cookie); };
    server_.set_hooks(std::move(hooks));
    add_methods();
  }

  // The hooks use sinks_, so the server stops before the members go.
  ~TestObject() {
    release_hold();
    server_.stop();
  }

  HRESULT start(const std::string& path) {
    path_ = path;
    HRESULT hr = server_.listen_path(path);
    return FAILED(hr) ? hr : server_.ready();
  }

  // The object's stop: the shutdown event to every sink, then disconnect.
  void stop() {
    sinks_.fire(kEventShutdown);
    sinks_.clear();
    server_.disconnect();
    release_hold();
    server_.stop();
  }

  HRESULT fire_tick(LONG i) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = i;
    return sinks_.fire(kEventTick, std::span<const VARIANT>(&v, 1));
  }

  void release_hold() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  ConnectOptions options(Delivery d = Delivery::ReaderThread) const {
    ConnectOptions o;
    o.socket_path = path_;
    o.class_name = kProgId;
    o.iid = kIid;
    o.delivery = d;
    o.create_timeout_ms = 10000;
    return o;
  }

  bool holding() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // The most Keep calls inside at once.
  LONG most_kept() {
    std::lock_guard lock(mu_);
    return most_kept_;
  }
  LONG kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }
  Server& server() { return server_; }
  SinkTable& sinks() { return sinks_; }
  void set_refuse(bool r) { refuse_ = r; }

 private:
  void add_methods() {
    server_.add_method(
        {"Echo",
         kEcho,
         {{VT_VARIANT}, {VT_VARIANT, ParamDir::Out}},
         [](const CallContext&, std::span<VARIANT> p) { return VariantCopy(&p[1], &p[0]); }});
    server_.add_method({"Typed",
                        kTyped,
                        {{VT_I4},
                         {VT_BSTR},
                         {VT_BOOL},
                         {VT_I8, ParamDir::Out},
                         {VT_BSTR, ParamDir::Out},
                         {VT_I4, ParamDir::InOut}},
                        [](const CallContext&, std::span<VARIANT> p) {
                          p[3].llVal = static_cast<LONGLONG>(p[0].lVal) * 1000000000LL;
                          UINT n = SysStringLen(p[1].bstrVal);
                          p[4].bstrVal = SysAllocStringLen(p[1].bstrVal, n);
                          p[5].lVal += p[2].boolVal == VARIANT_TRUE ? 1 : -1;
                          return S_OK;
                        }});
    server_.add_method(
        {"Block", kBlock, {{VT_I4}}, [this](const CallContext&, std::span<VARIANT> p) {
           std::unique_lock lock(mu_);
           ++inside_;
           cv_.notify_all();
           bool all =
               cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= p[0].lVal; });
           return all ? S_OK : E_FAIL;
         }});
    server_.add_method({"Fire", kFire, {{VT_I4}}, [this](const CallContext&, std::span<VARIANT> p) {
                          for (LONG i = 0; i < p[0].lVal; ++i) fire_tick(i);
                          return S_OK;
                        }});
    server_.add_method({"Caller",
                        kCaller,
                        {{VT_UI4, ParamDir::Out}, {VT_UI4, ParamDir::Out}, {VT_UI4, ParamDir::Out}},
                        [](const CallContext& ctx, std::span<VARIANT> p) {
                          p[0].ulVal = static_cast<ULONG>(ctx.pid);
                          p[1].ulVal = static_cast<ULONG>(ctx.uid);
                          DWORD tid = 0;
                          HRESULT hr = CoGetCallerTID(&tid);
                          p[2].ulVal = tid;
                          return hr;
                        }});
    server_.add_method({"Failing",
                        kFailing,
                        {{VT_BSTR, ParamDir::Out}},
                        [](const CallContext&, std::span<VARIANT> p) {
                          p[0].bstrVal = SysAllocString(u"partial");
                          return E_ABORT;
                        }});
    server_.add_method({"Whoami",
                        kWhoami,
                        {{VT_BSTR}, {VT_UI4, ParamDir::Out}, {VT_I4, ParamDir::Out}},
                        [](const CallContext& ctx, std::span<VARIANT> p) {
                          p[1].ulVal = static_cast<ULONG>(ctx.uid);
                          HRESULT hr = CoImpersonateClient();
                          if (FAILED(hr)) return hr;
                          std::string dir = vyk::u8(
                              std::u16string_view(p[0].bstrVal, SysStringLen(p[0].bstrVal)));
                          std::string file = dir + "/probe-" + std::to_string(::gettid());
                          FILE* f = std::fopen(file.c_str(), "w");
                          p[2].lVal = f ? 0 : errno;
                          if (f) {
                            std::fclose(f);
                            std::remove(file.c_str());
                          }
                          return CoRevertToSelf();
                        }});
    server_.add_method({"Hold", kHold, {}, [this](const CallContext&, std::span<VARIANT>) {
                          std::unique_lock lock(mu_);
                          held_ = true;
                          cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
                          return S_OK;
                        }});
    server_.add_method(
        {"Keep", kKeep, {{VT_VARIANT}}, [this](const CallContext&, std::span<VARIANT>) {
           std::unique_lock lock(mu_);
           most_kept_ = std::max(most_kept_, ++kept_);
           held_ = true;
           cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
           --kept_;
           return S_OK;
         }});
  }

  Server server_;
  SinkTable sinks_;
  LONG kept_ = 0, most_kept_ = 0;  // guarded by mu_
  std::string path_;
  std::atomic<bool> refuse_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  LONG inside_ = 0;    // guarded by mu_
  bool held_ = false;  // guarded by mu_
};

}  // namespace vyk::com::testing
