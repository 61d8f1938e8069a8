// The user interface's client of the core service's automation object,
// and the road of the service's events to the windows:
//
//   service -> connection (queued) -> event fd -> CClientGuiEvents (UI
//   thread) -> HostApiCBHandler queue -> zero timer -> HostApiMediator ->
//   the windows' listeners
//
// A mediator is used only on the thread that created it. Configuration and
// message events are merged over 200 ms; progress events pass one by one;
// ServiceShutsDown disconnects the mediator and ends the event loop. A
// connection that drops without that event is a service gone away: the
// error reporter gets the RPC error Windows gives for it (Win32 family,
// so the running mode ends), after the events that came before.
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
#include "gui/frame/service_records.h"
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
  virtual void progress(int progress, int numberOfTasks, int currentTask,
                        const char16_t* currentTaskName, int currentTaskCompletion,
                        const char16_t* analyzedItem) = 0;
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
bool makeBoolArray(const std::vector<bool>& items, VARIANT* out);  // VT_BOOL -1 or 0

// Readers of the service's answer arrays (typed elements or VARIANT
// elements holding them); empty for anything else. The count is the first
// dimension's.
std::vector<std::u16string> arrayTexts(const VARIANT& v);
std::vector<int64_t> arrayInt64(const VARIANT& v);
std::vector<int32_t> arrayInt32(const VARIANT& v);
// True only for VT_BOOL elements of -1.
std::vector<bool> arrayTrue(const VARIANT& v);

// "5;6;7" as three numbers; anything but three parts gives zeros.
RevisionTriple parseRevisionTriple(const std::u16string& text);

// The protection states of SetProtectionStatus.
enum ProtectionStatus : int { PROTECTION_OFF = 0, PROTECTION_ON = 1, SESSION_LOCK = 2 };
// The direct-volume device path past the virtualization.
inline constexpr char16_t kDirectVolumePath[] = u"\\\\.\\83D7190E379A8418258E9BB516CD810F";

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

  // True while the mediator holds a connection object (the wrappers'
  // not-connected test).
  bool hasConnection() const { return client_ != nullptr; }
  // One call without the error reporter; E_FAIL when not connected.
  HRESULT callUnreported(const char* method, std::vector<vyk::com::Variant> args,
                         std::vector<vyk::com::Variant>* outs = nullptr);
  // Hands a failed HRESULT to the error reporter when one is set.
  void report(HRESULT hr);

  // ---- protection, partitions, scans, saving, snapshots, client ----
  bool setProtectionStatus(int status, bool rebootIfNeeded);
  bool setProtectionOff(bool rebootIfNeeded) {
    return setProtectionStatus(PROTECTION_OFF, rebootIfNeeded);
  }
  bool setProtectionOn(bool rebootIfNeeded) {
    return setProtectionStatus(PROTECTION_ON, rebootIfNeeded);
  }
  bool setSessionLock(bool rebootIfNeeded) {
    return setProtectionStatus(SESSION_LOCK, rebootIfNeeded);
  }
  bool mountVirtualPartition();
  bool dismountVirtualPartition(bool forced);
  bool createVirtualPartition(const std::u16string& fileName, int64_t size);
  bool formatDrive(const std::u16string& rootPath, const std::u16string& fileSystem,
                   const std::u16string& label, uint32_t clusterSize, bool quick);
  bool mountRealPartition(char16_t* letter, bool raw);
  bool dismountRealPartition();
  bool additionalPartitionSessionLock(const std::u16string& drivePath, bool enable);
  bool additionalPartitionProtectOnReboot(const std::u16string& drivePath, bool enable);
  bool additionalPartitionEnum(std::vector<AdditionalPartitionEntry>& out);
  int startQuickScan(int64_t& startTime);
  void cancelQuickScan();
  int startFullScan(uint32_t threadId, uint32_t level, int64_t& startTime);
  void stopFullScan(uint32_t threadId);
  int startQuickScanOnSnapshot(const SnapshotInfo& snapshot, int64_t& startTime);
  void cancelQuickScanOnSnapshot();
  std::vector<SnapshotInfo> querySnapshots(int type);
  int startFmSaveOperation();
  bool cancelFmSaveOperation();
  bool isFmSaveOperationInProgress();
  bool getFmQueueStatus(std::vector<int64_t>& items);
  bool prepareForFullRestore();
  void downloadUpdates();
  void postMarker(int context);
  bool setupUserPolicyParameters(int id, const std::vector<std::u16string>& values);
  std::u16string getClientId();
  bool getClientConfig(ClientConfig& out);
  void sendAndReceive();
  bool broadcastVirtualDiskChange(bool arrived);

  // ---- file lists, quarantine, exclusions, uploads ----
  // False when the list could not be read (the failure is reported).
  bool getFileList(int listId, std::vector<FileListEntry>& out);
  void setFileList(int listId, const std::vector<FileListEntry>& entries);
  bool fileListItemExists(int listId, const std::u16string& item);
  std::vector<QuarantineItem> getQuarantine();
  void cleanQuarantine(const std::vector<std::u16string>& guids);
  void restoreQuarantine(const std::vector<std::u16string>& guids, bool exclude,
                         const std::u16string& restorePath, std::vector<int>& results);
  void moveToQuarantine(const std::vector<int64_t>& messageIds);
  void moveToQuarantineAndRestore(const std::vector<int64_t>& messageIds);
  void addToExcludedListWithComment(const std::vector<int64_t>& messageIds, int reason,
                                    const std::u16string& comment);
  int getSecurityAnalysisStatus(const std::vector<int64_t>& messageIds);
  std::vector<UploadQueueItem> getUploadQueue();
  void setUploadStatus(const std::vector<int64_t>& ids, bool approved);

  // ---- messages ----
  // An empty list when the call fails (no error report).
  std::vector<int64_t> getMessageList(const std::vector<int>& places, int64_t timestamp);
  // The same, telling a failed call (false) from an empty answer.
  bool listMessages(const std::vector<int>& places, int64_t timestamp, std::vector<int64_t>* ids);
  MessageRecord getMessageDetails(int64_t id);
  // One record per id; `ok` (when given) false when the call failed.
  std::vector<MessageRecord> getMessagesDetails(const std::vector<int64_t>& ids,
                                                bool* ok = nullptr);
  void setMessagesStatus(const std::vector<int64_t>& ids, int userStatus);
  void changeMessageProperty(int64_t id, int property, const std::u16string& value);
  bool getMessageProperty(int64_t id, int property, std::u16string& value);

  // ---- product features ----
  bool getFeature(int id, std::u16string& value);
  bool getProductState(std::vector<int>& ids, std::vector<std::u16string>& values);
  bool changeProductState(int id, const std::u16string& value);

  void setProxyServer(const std::u16string& host, int port);
  void setProxyCredentials(const std::u16string& user, const std::u16string& password);
  void setAutoUpdateInterval(int64_t ms);
  void setRemoteControlAllowed(bool on);
  std::u16string versionText();
  int32_t updateRevision();
  void setBandwidthLimit(int value);
  void setAutoDetectProxy(bool on);
  bool isPasswordProtectionOn();
  void setPasswordProtection(bool on);
  void setVirtualModeWithoutPassword(bool on);
  void setFileManagerWithoutPassword(bool on);
  std::u16string webLinkBase();
  void setNotifyVirtualMode(bool on);
  int isProtectionOn();
  int isSessionLock();
  std::u16string protectedDriveLetter();
  void setShutdownAction(int action);
  void setNoVirtualModeInSafeMode(bool on);
  std::u16string virtualDiskImagePath();
  std::u16string virtualDiskMountedLetter();
  std::u16string virtualDiskDriveLetter();
  bool setVirtualDiskDriveLetter(const std::u16string& letter);
  void setVirtualDiskAutoMount(bool on);
  int isVirtualDiskReadOnly();
  void setVirtualDiskReadOnly(bool on);
  void setWipeChangesAtStartup(bool on);
  void setFreeDiskPercent(int percent);
  void setAutoSaveInterval(long ms);
  void setSaveFilesOnLogoff(bool on);
  void setTrustProgramsFromRealDiskOnly(bool on);
  void setVirusGuard(bool on);
  void setFileProtection(bool on);
  void setScanSensitivityLevel(int level);
  bool isInformationCollectionOn();
  void setInformationCollection(bool on);
  bool isAnalysisCollectionOn();
  void setAnalysisCollection(bool on);
  bool isRescanAfterUpdateOn();
  void setRescanAfterUpdate(bool on);
  void setSelfProtection(bool on);
  bool isRecoveryMonitorOn();
  void setRecoveryMonitor(bool on);
  void setTrustServicesFromRealDiskOnly(bool on);
  void setNetworkProtection(bool on);
  void setAvdIntegration(bool on);
  void setAdvancedBehaviorAnalysis(bool on);
  std::u16string interfacePassword();
  // False when the service did not store it.
  bool setInterfacePassword(const std::u16string& value);
  int64_t lastSuccessfulUpdate();
  int isWizardCompleted();
  void setWizardCompleted(bool on);
  void setLastFullScanStart(int64_t ms);
  void setLastFullScanFinish(int64_t ms);
  int64_t manualUpdateStart();
  void setManualUpdateStart(int64_t ms);
  int32_t avBaseRevision();
  RevisionTriple listsRevision();
  void setUndoSnapshotsAvailable(bool on);

  // ---- the real volume past the virtualization ----
  // Counted: the first holder makes it reachable, the last release takes
  // it away. deviceMode: the direct-volume device path, else a drive
  // letter of this process.
  bool acquireRealPartition(std::u16string& root, bool deviceMode);
  void releaseRealPartition();
  int realPartitionUsers() const { return real_users_; }
  // The items (full path, path from the volume root) copied from the
  // virtual to the real system; a failure is shown unless quiet.
  bool copyToRealSystem(const std::vector<std::pair<std::u16string, std::u16string>>& entries,
                        bool quiet);

  void configurationChanged() override;
  void newMessagesAvailable() override;
  void messagesUnavailable() override;
  void progress(int progress, int numberOfTasks, int currentTask, const char16_t* currentTaskName,
                int currentTaskCompletion, const char16_t* analyzedItem) override;
  void serviceShutsDown() override;
  // The connection dropped without ServiceShutsDown.
  void connectionLost();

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
  // Real volume access.
  std::u16string real_root_;
  int real_users_ = 0;
  bool real_device_mode_ = false;
  bool real_mounted_ = false;  // the service counts this process as a holder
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
    int kind = 0;  // 1 configuration, 2 new messages, 3 unavailable, 4 progress, 5 shutdown,
                   // 6 connection lost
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
  std::mutex mu_;  // guards queue_
  std::deque<Event> queue_;
};

}  // namespace gui
