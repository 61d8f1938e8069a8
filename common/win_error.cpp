#include "common/win_error.h"

#include "platform/base/status.h"

namespace win {
namespace {

std::string build(const char* place, uint32_t code, const std::string& extra) {
  std::string sys = vyk::win32_error_text(code);
  // The text table answers a made-up fallback for codes it does not know.
  if (sys == "Win32 error " + std::to_string(code)) sys = "unknown error";
  std::string s = place ? place : "";
  s += ": " + sys + " (" + std::to_string(code) + ")";
  if (!extra.empty()) s += ": " + extra;
  return s;
}

}  // namespace

os_error::os_error(const char* place, uint32_t code, const std::string& extra)
    : service_error(build(place, code, extra)), code_(code) {}

}  // namespace win
