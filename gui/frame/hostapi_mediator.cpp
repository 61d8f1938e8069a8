#include "gui/frame/hostapi_mediator.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

#include "gui/frame/error_handler.h"
#include "gui/frame/globals.h"
#include "gui/frame/page_context.h"
#include "platform/base/status.h"
#include "platform/com/hostapi_table.h"

namespace gui {
namespace {

std::mutex g_com_mu;  // guards the two counters
int g_apartments = 0;
int g_security = 0;

template <class T>
void AddOnce(std::vector<T*>& list, T* l) {
  if (l && std::find(list.begin(), list.end(), l) == list.end()) list.push_back(l);
}
template <class T>
void RemoveAll(std::vector<T*>& list, T* l) {
  if (l) std::erase(list, l);
}

const char16_t* Text(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? reinterpret_cast<const char16_t*>(v.bstrVal) : u"";
}
int Int(const VARIANT& v) { return v.vt == VT_I4 ? static_cast<int>(v.lVal) : 0; }

template <class T>
bool MakeArray(VARTYPE vt, const std::vector<T>& items, VARIANT* out) {
  VariantClear(out);
  SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(items.size()));
  if (!psa) return false;
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    HRESULT hr;
    if constexpr (std::is_same_v<T, std::u16string>) {
      const std::u16string& text = items[static_cast<size_t>(i)];
      BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      hr = b ? SafeArrayPutElement(psa, &i, b) : E_OUTOFMEMORY;
      SysFreeString(b);
    } else {
      T value = items[static_cast<size_t>(i)];
      hr = SafeArrayPutElement(psa, &i, &value);
    }
    if (FAILED(hr)) {
      SafeArrayDestroy(psa);
      return false;
    }
  }
  out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out->parray = psa;
  return true;
}

}  // namespace

bool makeTextArray(const std::vector<std::u16string>& items, VARIANT* out) {
  return MakeArray(VT_BSTR, items, out);
}
bool makeInt32Array(const std::vector<int32_t>& items, VARIANT* out) {
  return MakeArray(VT_I4, items, out);
}
bool makeInt64Array(const std::vector<int64_t>& items, VARIANT* out) {
  return MakeArray(VT_I8, items, out);
}

void initCom() {
  std::lock_guard lock(g_com_mu);
  ++g_apartments;
}
void uninitCom() {
  std::lock_guard lock(g_com_mu);
  if (g_apartments > 0) --g_apartments;
}
void acquireComSecurity() {
  std::lock_guard lock(g_com_mu);
  ++g_security;
}
void releaseComSecurity() {
  std::lock_guard lock(g_com_mu);
  if (g_security > 0) --g_security;
}
int comApartmentCount() {
  std::lock_guard lock(g_com_mu);
  return g_apartments;
}
int comSecurityCount() {
  std::lock_guard lock(g_com_mu);
  return g_security;
}

void CClientGuiEvents::setTargets(ICallBackConfig* config, ICallBackMessage* message,
                                  ICallBackProgress* progress, ICallBackShutdown* shutdown) {
  config_ = config;
  message_ = message;
  progress_ = progress;
  shutdown_ = shutdown;
}

void CClientGuiEvents::OnEvent(vyk::com::DISPID id, std::span<const VARIANT> args) {
  switch (id) {
    case hostapi::DISPID_CONFIGURATION_CHANGED:
      if (config_) config_->configurationChanged();
      break;
    case hostapi::DISPID_NEW_MESSAGES_AVAILABLE:
      if (message_) message_->newMessagesAvailable();
      break;
    case hostapi::DISPID_SERVICE_SHUTS_DOWN:
      if (shutdown_) shutdown_->serviceShutsDown();
      break;
    case hostapi::DISPID_PROGRESS_CALLBACK:
      if (progress_ && args.size() == 6)
        progress_->progress(Int(args[0]), Int(args[1]), Int(args[2]), Text(args[3]), Int(args[4]),
                            Text(args[5]));
      break;
    case hostapi::DISPID_MESSAGES_UNAVAILABLE:
      if (message_) message_->messagesUnavailable();
      break;
    default:
      break;
  }
}

HostApiMediator::HostApiMediator(bool withEvents) : with_events_(withEvents) { connect(); }

HostApiMediator::~HostApiMediator() { disconnect(); }

void HostApiMediator::connect() {
  if (client_) return;
  initCom();
  acquireComSecurity();
  com_started_ = true;
  vyk::com::ConnectOptions o;
  o.class_name = hostapi::kClsid;
  o.iid = *vyk::guid_parse(std::string_view(hostapi::kIidHostApiVyk));
  o.delivery = vyk::com::Delivery::Queue;
  connect_hr_ = vyk::com::Client::connect(o, &client_);
  if (FAILED(connect_hr_)) {
    client_.reset();
    return;
  }
  if (!with_events_) return;
  sink_ = std::make_shared<CClientGuiEvents>();
  if (handler_) sink_->setTargets(handler_, handler_, handler_, handler_);
  connect_hr_ = client_->advise(*vyk::guid_parse(std::string_view(hostapi::kDiidGuiEvents)), sink_,
                                &sink_->cookie);
  if (FAILED(connect_hr_)) return;
  sink_->advised = true;
  // Events wait in the connection's queue until the UI thread's loop
  // finds its descriptor readable, so sinks run on this thread.
  notifier_ = std::make_unique<QSocketNotifier>(client_->event_fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                   &HostApiMediator::drainEvents);
}

void HostApiMediator::drainEvents() {
  // A sink may disconnect us (service shutdown): hold the client meanwhile.
  if (!client_) return;
  while (client_ && client_->dispatch_events(0) > 0) {
  }
  if (client_ && !client_->connected() && notifier_ && notifier_->isEnabled()) {
    notifier_->setEnabled(false);
    // Behind the events that came first: a shutdown among them detaches
    // the handler, and the loss is not reported.
    if (handler_) handler_->queueEvent(6, HostApiCBHandler::Event{});
  }
}

void HostApiMediator::disconnect() {
  if (!com_started_) return;
  com_started_ = false;
  notifier_.reset();
  if (client_) {
    if (sink_ && sink_->advised && client_->connected()) client_->unadvise(sink_->cookie);
    client_->close();
  }
  if (sink_) sink_->setTargets(nullptr, nullptr, nullptr, nullptr);
  sink_.reset();
  client_.reset();
  if (handler_) handler_->attach(nullptr);
  releaseComSecurity();
  uninitCom();
}

bool HostApiMediator::isConnected() const {
  if (!client_ || !client_->connected()) return false;
  return !with_events_ || (sink_ && sink_->advised);
}

void HostApiMediator::addConfigListener(ICallBackConfig* l) { AddOnce(config_listeners_, l); }
void HostApiMediator::addMessageListener(ICallBackMessage* l) { AddOnce(message_listeners_, l); }
void HostApiMediator::addProgressListener(ICallBackProgress* l) { AddOnce(progress_listeners_, l); }
void HostApiMediator::removeConfigListener(ICallBackConfig* l) { RemoveAll(config_listeners_, l); }
void HostApiMediator::removeMessageListener(ICallBackMessage* l) {
  RemoveAll(message_listeners_, l);
}
void HostApiMediator::removeProgressListener(ICallBackProgress* l) {
  RemoveAll(progress_listeners_, l);
}

void HostApiMediator::bindCallbackHandler(HostApiCBHandler* handler) {
  handler_ = handler;
  if (handler) handler->attach(this);
  if (sink_) {
    if (handler)
      sink_->setTargets(handler, handler, handler, handler);
    else
      sink_->setTargets(nullptr, nullptr, nullptr, nullptr);
  }
}

HRESULT HostApiMediator::invoke(const char* method, std::vector<vyk::com::Variant> args,
                                std::vector<vyk::com::Variant>* outs) {
  if (!client_) return E_FAIL;
  std::span<const VARIANT> span(reinterpret_cast<const VARIANT*>(args.data()), args.size());
  HRESULT hr = client_->call(method, span, outs);
  // What a call answers on Windows once the service's process is gone.
  if (hr == RPC_E_DISCONNECTED) hr = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  if (FAILED(hr) && error_) error_->onHResult(hr);
  return hr;
}

// Each pass works on a copy: a listener may remove itself or another.
void HostApiMediator::configurationChanged() {
  if (!config_on_) return;
  for (ICallBackConfig* l : std::vector(config_listeners_))
    if (std::find(config_listeners_.begin(), config_listeners_.end(), l) != config_listeners_.end())
      l->configurationChanged();
}

void HostApiMediator::newMessagesAvailable() {
  if (!message_on_) return;
  for (ICallBackMessage* l : std::vector(message_listeners_))
    if (std::find(message_listeners_.begin(), message_listeners_.end(), l) !=
        message_listeners_.end())
      l->newMessagesAvailable();
}

void HostApiMediator::messagesUnavailable() {
  if (!message_on_) return;
  for (ICallBackMessage* l : std::vector(message_listeners_))
    if (std::find(message_listeners_.begin(), message_listeners_.end(), l) !=
        message_listeners_.end())
      l->messagesUnavailable();
}

void HostApiMediator::progress(int progress, int numberOfTasks, int currentTask,
                               const char16_t* currentTaskName, int currentTaskCompletion,
                               const char16_t* analyzedItem) {
  if (!progress_on_) return;
  for (ICallBackProgress* l : std::vector(progress_listeners_))
    if (std::find(progress_listeners_.begin(), progress_listeners_.end(), l) !=
        progress_listeners_.end())
      l->progress(progress, numberOfTasks, currentTask, currentTaskName, currentTaskCompletion,
                  analyzedItem);
}

void HostApiMediator::serviceShutsDown() {
  disconnect();
  if (PageContext* app = frameContext()) app->quit();
}

void HostApiMediator::connectionLost() {
  if (error_) error_->onHResult(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
}

HostApiCBHandler::HostApiCBHandler()
    : config_(new LazyCallBackHandler<HostApiCBHandler>(this, &HostApiCBHandler::queueConfig, 200)),
      new_messages_(new LazyCallBackHandler<HostApiCBHandler>(
          this, &HostApiCBHandler::queueNewMessages, 200)),
      unavailable_(new LazyCallBackHandler<HostApiCBHandler>(
          this, &HostApiCBHandler::queueUnavailable, 200)),
      timer_(new QTimer(this)) {
  timer_->setInterval(0);
  QObject::connect(timer_, &QTimer::timeout, this, &HostApiCBHandler::handleTimer);
}

HostApiCBHandler::~HostApiCBHandler() {
  timer_->stop();
  std::lock_guard lock(mu_);
  queue_.clear();
}

void HostApiCBHandler::attach(HostApiMediator* mediator) {
  mediator_ = mediator;
  timer_->stop();
}

void HostApiCBHandler::progress(int progress, int numberOfTasks, int currentTask,
                                const char16_t* currentTaskName, int currentTaskCompletion,
                                const char16_t* analyzedItem) {
  Event e;
  e.kind = 4;
  e.progress = progress;
  e.numberOfTasks = numberOfTasks;
  e.currentTask = currentTask;
  e.currentTaskName = currentTaskName ? currentTaskName : u"";
  e.currentTaskCompletion = currentTaskCompletion;
  e.analyzedItem = analyzedItem ? analyzedItem : u"";
  queueEvent(4, e);
}

void HostApiCBHandler::serviceShutsDown() { queueEvent(5, Event{}); }
void HostApiCBHandler::queueConfig() { queueEvent(1, Event{}); }
void HostApiCBHandler::queueNewMessages() { queueEvent(2, Event{}); }
void HostApiCBHandler::queueUnavailable() { queueEvent(3, Event{}); }

void HostApiCBHandler::queueEvent(int kind, const Event& record) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(record);
    queue_.back().kind = kind;
  }
  if (QThread::currentThread() == thread()) {
    timer_->stop();
    timer_->start();
  } else {
    QMetaObject::invokeMethod(timer_, qOverload<>(&QTimer::start), Qt::QueuedConnection);
  }
}

void HostApiCBHandler::handleTimer() {
  timer_->stop();
  for (;;) {
    Event e;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    HostApiMediator* m = mediator_;
    if (!m) continue;
    switch (e.kind) {
      case 1:
        m->configurationChanged();
        break;
      case 2:
        m->newMessagesAvailable();
        break;
      case 3:
        m->messagesUnavailable();
        break;
      case 4:
        m->progress(e.progress, e.numberOfTasks, e.currentTask, e.currentTaskName.c_str(),
                    e.currentTaskCompletion, e.analyzedItem.c_str());
        break;
      case 5:
        m->serviceShutsDown();
        break;
      case 6:
        m->connectionLost();
        break;
      default:
        break;
    }
  }
}

}  // namespace gui
