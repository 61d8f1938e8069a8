// The service's client of the antivirus driver "\\.\vykavd": it gives the
// driver the compiled list of processes to watch and an event channel,
// switches it on and off, and hands every notice (a UTF-16 text) to its
// owner's callback on the channel's reader thread.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/win/sync/handle.h"
#include "service/protection/channel/icomm.h"

class AvdWrapper {
 public:
  // Called on the channel's reader thread (above-normal priority) with the
  // notice's text, NUL-terminated.
  using NoticeCallback = std::function<int(const char16_t* text)>;

  AvdWrapper() = default;
  // The channel first, then the compiled list and the device handle.
  ~AvdWrapper();
  AvdWrapper(const AvdWrapper&) = delete;
  AvdWrapper& operator=(const AvdWrapper&) = delete;

  // Creates the channel, opens the device, sends the list and connects the
  // channel; failures are logged and leave the wrapper partly initialised.
  // Always true.
  bool Init(NoticeCallback callback, const std::vector<std::u16string>& processes);
  // True when nothing had to be sent (an empty list) or the request succeeded.
  bool SetProcessList(const std::vector<std::u16string>& processes, HANDLE device);
  bool Connect(HANDLE device);
  bool Enable(bool on);

  ICommChannel* channel() const { return channel_; }

 private:
  static bool OnNotice(void* user, void* data, uint32_t length);

  NoticeCallback callback_;
  HANDLE device_ = nullptr;
  ICommChannel* channel_ = nullptr;
  void* process_list_ = nullptr;
};
