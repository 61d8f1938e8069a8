#include "peers/common/channel_writer.h"

#include <cstring>

#include "drivers/common/icomm_record.h"

namespace vyk::peers {

NTSTATUS ChannelWriter::connect(uint64_t record_address) {
  ICommChannel record{};
  NTSTATUS st = VykCopyFromRequestor(&record, record_address, sizeof record);
  if (!NT_SUCCESS(st)) return st;
  PVOID section = nullptr, data_ready = nullptr, stop = nullptr, free_slot = nullptr;
  auto handle = [](uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); };
  st = ObReferenceObjectByHandle(handle(record.section), 0, *MmSectionObjectType, UserMode,
                                 &section, nullptr);
  if (NT_SUCCESS(st))
    st = ObReferenceObjectByHandle(handle(record.data_ready), 0, *ExEventObjectType, UserMode,
                                   &data_ready, nullptr);
  if (NT_SUCCESS(st))
    st = ObReferenceObjectByHandle(handle(record.stop), 0, *ExEventObjectType, UserMode, &stop,
                                   nullptr);
  if (NT_SUCCESS(st))
    st = ObReferenceObjectByHandle(handle(record.free_slot), 0, *ExEventObjectType, UserMode,
                                   &free_slot, nullptr);
  void* view = nullptr;
  SIZE_T size = 0;
  if (NT_SUCCESS(st)) st = MmMapViewInSystemSpace(section, &view, &size);
  icomm::Section s(view, static_cast<uint64_t>(size));
  if (NT_SUCCESS(st) && !s.attach()) {
    MmUnmapViewInSystemSpace(view);
    st = STATUS_INVALID_PARAMETER;
  }
  if (!NT_SUCCESS(st)) {
    for (PVOID o : {section, data_ready, stop, free_slot})
      if (o) ObDereferenceObject(o);
    return st;
  }
  std::lock_guard<std::mutex> lock(mu_);
  release_locked();
  section_ = section;
  data_ready_ = static_cast<PKEVENT>(data_ready);
  stop_ = static_cast<PKEVENT>(stop);
  free_slot_ = static_cast<PKEVENT>(free_slot);
  view_ = view;
  size_ = size;
  section_view_ = s;
  return STATUS_SUCCESS;
}

void ChannelWriter::release_locked() {
  if (view_) MmUnmapViewInSystemSpace(view_);
  for (PVOID o : {section_, static_cast<PVOID>(data_ready_), static_cast<PVOID>(stop_),
                  static_cast<PVOID>(free_slot_)})
    if (o) ObDereferenceObject(o);
  section_ = nullptr;
  data_ready_ = stop_ = free_slot_ = nullptr;
  view_ = nullptr;
  size_ = 0;
  section_view_ = icomm::Section(nullptr, uint64_t{0});
}

void ChannelWriter::disconnect() {
  std::lock_guard<std::mutex> lock(mu_);
  release_locked();
}

bool ChannelWriter::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return view_ != nullptr;
}

ChannelWriter::Result ChannelWriter::write(const void* data, uint32_t length, uint32_t wait_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!view_) return Result::not_connected;
  uint32_t waited = 0;
  for (;;) {
    switch (section_view_.put_message(data, length)) {
      case icomm::Section::Put::done:
        ++written_;
        KeSetEvent(data_ready_, IO_NO_INCREMENT, FALSE);
        return Result::written;
      case icomm::Section::Put::closing:
        return Result::closing;
      case icomm::Section::Put::too_long:
        ++lost_;
        return Result::too_long;
      case icomm::Section::Put::malformed:
        ++lost_;
        return Result::malformed;
      case icomm::Section::Put::no_room:
        break;
    }
    if (waited >= wait_ms || KeReadStateEvent(stop_)) {
      ++lost_;
      return Result::full;
    }
    // The reader sets the free-slot event after every slot it frees.
    LARGE_INTEGER step;
    step.QuadPart = -10LL * 1000 * 50;
    KeWaitForSingleObject(free_slot_, Executive, KernelMode, FALSE, &step);
    waited += 50;
  }
}

ChannelWriter::Result ChannelWriter::write_malformed(const std::string& kind) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!view_) return Result::not_connected;
  icomm::Section& s = section_view_;
  uint64_t a = 0, b = 0;
  if (!s.pop_free_slot(&a)) return Result::full;
  const uint32_t p = s.payload_size();
  if (kind == "cycle") {
    s.set_slot(a, static_cast<uint32_t>(a), p * 2);  // two slots needed, the link loops back
  } else if (kind == "outside") {
    s.set_slot(a, static_cast<uint32_t>(s.geometry().section_size + 64), p + 1);
  } else if (kind == "length") {
    s.set_slot(a, 0, p * (s.geometry().slot_count + 1));
  } else if (kind == "short") {
    // Two slots linked for a message that needs one.
    if (!s.pop_free_slot(&b)) return Result::full;
    s.set_slot(a, static_cast<uint32_t>(b), 4);
    s.set_slot(b, 0, 0);
  } else {
    s.push_free_slot(a);
    return Result::malformed;
  }
  if (!s.enqueue(icomm::kToService, a)) return Result::malformed;
  KeSetEvent(data_ready_, IO_NO_INCREMENT, FALSE);
  return Result::written;
}

std::vector<uint8_t> ChannelWriter::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!view_) return {};
  const auto* p = static_cast<const uint8_t*>(view_);
  return std::vector<uint8_t>(p, p + size_);
}

uint64_t ChannelWriter::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

uint64_t ChannelWriter::lost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_;
}

}  // namespace vyk::peers
