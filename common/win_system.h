// System queries: memory, processor speed, process command lines, service
// configurations, and the crash-report registrations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/svc/svc.h"

namespace win {

// Installed physical memory in KiB; 0 when unknown.
uint64_t get_installed_memory_kb();

// Files and memory to attach to crash reports. This system collects no
// crash reports, so these do nothing (as on a Windows without them).
void register_wer_file(const char16_t* path);
void register_wer_memory_block(void* address, size_t size);

// The processors' maximum clock in MHz, averaged; 0 when unknown.
uint32_t get_cpu_max_clock_speed();

// The command line of a process (arguments joined by spaces, quoted the
// Windows way where needed) and its program's path; empty when there is no
// such process or it cannot be read.
std::u16string get_process_command_line(uint32_t pid, std::u16string& executable_path);

// The service's configuration from the service manager, in one malloc'ed
// block that the caller frees with free(). false (logged at level 3) when
// the manager, the service or the query fails.
bool get_service_config(const char16_t* name, QUERY_SERVICE_CONFIGW** config);

}  // namespace win
