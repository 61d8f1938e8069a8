// The user interface's client of the core service's automation object,
// and the road of the service's events to the windows:
//
//   service -> connection (queued) -> event fd -> CClientGuiEvents (UI
//   thread) -> HostApiCBHandler queue -> zero timer -> HostApiMediator ->
//   the windows' listeners
//
// A mediator is used only on the thread that created it. Configuration and
// message events are merged over 200 ms; progress events pass one by one;
// ServiceShutsDown disconnects the mediator and ends the event loop.
// Worker threads make mediators of their own, without events.
#pragma once
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/frame/lazy_callback.h"
#include "platform/com/client.h"

namespace gui {

class IErrorCallBack;
class HostApiCBHandler;

class ICallBackConfig {
 public:
  virtual void configurationChanged() = 0;
  virtual ~ICallBackConfig() = default;
};
class ICallBackMessage {
 public:
  virtual void newMessagesAvailable() = 0;
  virtual void messagesUnavailable() = 0;
  virtual ~ICallBackMessage() = default;
};
class ICallBackShutdown {
 public:
  virtual void serviceShutsDown() = 0;
  virtual ~ICallBackShutdown() = default;
};
class ICallBackProgress {
 public:
  // The texts stay the caller's.
  virtual void progress(int progress, int numberOfTasks, int currentTask, const char16_t* currentTaskName,
                        int currentTaskCompletion, const char16_t* analyzedItem) = 0;
  virtual ~ICallBackProgress() = default;
};

// The apartment of the program: a count of starts per process, and the
// process-wide security counter, so that a disconnect undoes one connect.
void initCom();
void uninitCom();
void acquireComSecurity();
void releaseComSecurity();
int comApartmentCount();
int comSecurityCount();

// Lists as one-dimensional arrays from 0 for the service's methods; false
// (and *out cleared) when the array or a text cannot be made.
bool makeTextArray(const std::vector<std::u16string>& items, VARIANT* out);
bool makeInt32Array(const std::vector<int32_t>& items, VARIANT* out);
bool makeInt64Array(const std::vector<int64_t>& items, VARIANT* out);

// The event sink: calls the bound handler's parts on the UI thread.
class CClientGuiEvents : public vyk::com::EventSink {
 public:
  void OnEvent(vyk::com::DISPID id, std::span<const VARIANT> args) override;
  void setTargets(ICallBackConfig* config, ICallBackMessage* message, ICallBackProgress* progress,
                  ICallBackShutdown* shutdown);
  uint32_t cookie = 0;
  bool advised = false;

 private:
  ICallBackConfig* config_ = nullptr;
  ICallBackMessage* message_ = nullptr;
  ICallBackProgress* progress_ = nullptr;
  ICallBackShutdown* shutdown_ = nullptr;
};

class HostApiMediator : public QObject,
                        public ICallBackConfig,
                        public ICallBackMessage,
                        public ICallBackShutdown,
                        public ICallBackProgress {
  Q_OBJECT
 public:
  // Connects at once; test with isConnected().
  explicit HostApiMediator(bool withEvents);
  ~HostApiMediator() override;
  HostApiMediator(const HostApiMediator&) = delete;
  HostApiMediator& operator=(const HostApiMediator&) = delete;

  void connect();
  void disconnect();
  bool isConnected() const;
  // The HRESULT of the last connect (S_OK when connected).
  HRESULT connectResult() const { return connect_hr_; }

  void addConfigListener(ICallBackConfig* l);
  void addMessageListener(ICallBackMessage* l);
  void addProgressListener(ICallBackProgress* l);
  void removeConfigListener(ICallBackConfig* l);
  void removeMessageListener(ICallBackMessage* l);
  void removeProgressListener(ICallBackProgress* l);
  void setConfigEventsEnabled(bool on) { config_on_ = on; }
  void setMessageEventsEnabled(bool on) { message_on_ = on; }
  void setProgressEventsEnabled(bool on) { progress_on_ = on; }

  void setErrorCallback(IErrorCallBack* cb) { error_ = cb; }
  IErrorCallBack* errorCallback() const { return error_; }
  void bindCallbackHandler(HostApiCBHandler* handler);
  HostApiCBHandler* callbackHandler() const { return handler_; }

  // One method of the service by name: the [in] values in order, the
  // answers in outs. A failure goes to the error reporter; an unconnected
  // mediator answers E_FAIL at once.
  HRESULT invoke(const char* method, std::vector<vyk::com::Variant> args,
                 std::vector<vyk::com::Variant>* outs = nullptr);

  void configurationChanged() override;
  void newMessagesAvailable() override;
  void messagesUnavailable() override;
  void progress(int progress, int numberOfTasks, int currentTask, const char16_t* currentTaskName,
                int currentTaskCompletion, const char16_t* analyzedItem) override;
  void serviceShutsDown() override;

 private:
  void drainEvents();

  bool with_events_;
  std::unique_ptr<vyk::com::Client> client_;
  std::shared_ptr<CClientGuiEvents> sink_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool com_started_ = false;  // this connect took an apartment and security
  HRESULT connect_hr_ = E_FAIL;
  std::vector<ICallBackConfig*> config_listeners_;
  std::vector<ICallBackMessage*> message_listeners_;
  std::vector<ICallBackProgress*> progress_listeners_;
  HostApiCBHandler* handler_ = nullptr;  // not owned
  IErrorCallBack* error_ = nullptr;      // not owned
  bool config_on_ = true;
  bool message_on_ = true;
  bool progress_on_ = true;
};

// Queues the sink's events and hands them to the attached mediator from
// the Qt event loop, never from inside the sink call.
class HostApiCBHandler : public QObject,
                         public ICallBackConfig,
                         public ICallBackMessage,
                         public ICallBackShutdown,
                         public ICallBackProgress {
  Q_OBJECT
 public:
  struct Event {
    int kind = 0;  // 1 configuration, 2 new messages, 3 unavailable, 4 progress, 5 shutdown
    int progress = 0, numberOfTasks = 0, currentTask = 0;
    std::u16string currentTaskName;
    int currentTaskCompletion = 0;
    std::u16string analyzedItem;
  };

  HostApiCBHandler();
  ~HostApiCBHandler() override;

  void attach(HostApiMediator* mediator);
  HostApiMediator* mediator() const { return mediator_; }

  void configurationChanged() override { config_->request(); }
  void newMessagesAvailable() override { new_messages_->request(); }
  void messagesUnavailable() override { unavailable_->request(); }
  void progress(int progress, int numberOfTasks, int currentTask, const char16_t* currentTaskName,
                int currentTaskCompletion, const char16_t* analyzedItem) override;
  void serviceShutsDown() override;

  // Thread-safe.
  void queueEvent(int kind, const Event& record);

 private slots:
  void handleTimer();

 private:
  void queueConfig();
  void queueNewMessages();
  void queueUnavailable();

  LazyCallBackHandler<HostApiCBHandler>* config_;
  LazyCallBackHandler<HostApiCBHandler>* new_messages_;
  LazyCallBackHandler<HostApiCBHandler>* unavailable_;
  HostApiMediator* mediator_ = nullptr;
  QTimer* timer_;
  std::mutex mu_;            // guards queue_
  std::deque<Event> queue_;
};

}  // namespace gui
