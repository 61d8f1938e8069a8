// The driver's end of an event channel: takes the section and the events
// from the service's ICommChannel record while it dispatches the connect
// request, and writes messages into the section's slots and queue 1.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/common/icomm_section.h"
#include "platform/kernel/ntddk.h"

namespace vyk::peers {

class ChannelWriter {
 public:
  ChannelWriter() = default;
  ~ChannelWriter() { disconnect(); }
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  // Only in the dispatch of a user request: reads the 104-byte record at
  // address in the requestor's memory and references the section, the
  // data-ready, stop and free-slot events it names. A channel connected
  // before is let go first.
  NTSTATUS connect(uint64_t record_address);
  void disconnect();
  bool connected() const;

  enum class Result { written, not_connected, closing, full, too_long, malformed };
  // Queues one message and sets the data-ready event. While no slot is
  // free it waits on the free-slot event, at most wait_ms in all.
  Result write(const void* data, uint32_t length, uint32_t wait_ms = 2000);
  // Writes a chain that breaks the section's rules (for tests of the
  // reader): "cycle", "outside", "length".
  Result write_malformed(const std::string& kind);
  // The section's bytes as they are now; empty when not connected.
  std::vector<uint8_t> snapshot() const;
  uint64_t written() const;
  uint64_t lost() const;

 private:
  void release_locked();

  mutable std::mutex mu_;
  PVOID section_ = nullptr;  // referenced objects; guarded by mu_
  PKEVENT data_ready_ = nullptr;
  PKEVENT stop_ = nullptr;
  PKEVENT free_slot_ = nullptr;
  void* view_ = nullptr;
  SIZE_T size_ = 0;
  icomm::Section section_view_{nullptr, uint64_t{0}};
  uint64_t written_ = 0;
  uint64_t lost_ = 0;
};

}  // namespace vyk::peers
