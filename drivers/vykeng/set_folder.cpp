#include "drivers/vykeng/set_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/base/status.h"
#include "platform/base/utf.h"

namespace vyk::vykeng {

bool ReadDescription(const std::string& folder, SetDescription* out) {
  std::ifstream in(folder + "/" + kDescriptionFile);
  if (!in) return false;
  bool version = false, date = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    uint64_t value = 0;
    if (!(words >> key >> value)) continue;
    if (key == "version") {
      out->version = value;
      version = true;
    } else if (key == "date" && value <= 0xFFFFFFFFu) {
      out->date = static_cast<uint32_t>(value);
      date = true;
    }
  }
  return version && date;
}

SetFolder::~SetFolder() {
  if (handle_) ZwClose(handle_);
}

NTSTATUS SetFolder::Open(const DefinitionLocation& where) {
  const auto* p = static_cast<const char16_t*>(where.pointer);
  if (!p || !*p) return STATUS_INVALID_PARAMETER;
  std::u16string path(p);
  shown_ = vyk::u8(path);
  if (path[0] == u'/') {
    host_ = shown_;
    return STATUS_SUCCESS;
  }
  if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') path = u"\\??\\" + path;
  UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                      path.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS st = ZwOpenFile(&handle_, FILE_LIST_DIRECTORY | SYNCHRONIZE, &oa, &iosb,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(st)) {
    handle_ = nullptr;
    VykWriteKernelLog(("vykeng: definitions in " + shown_ + ": the folder cannot be opened (" +
                       vyk::nt_status_text(st) + ")")
                          .c_str());
    return st;
  }
  char host[256] = {};
  st = ZwQueryInformationFile(handle_, &iosb, host, sizeof host - 1, FileVykHostPathInformation);
  if (!NT_SUCCESS(st)) {
    VykWriteKernelLog(("vykeng: definitions in " + shown_ + ": the folder has no host files (" +
                       vyk::nt_status_text(st) + ")")
                          .c_str());
    return st;
  }
  host_ = host;
  return STATUS_SUCCESS;
}

std::string PrivateTempFolder(bool* own) {
  *own = false;
  if (const char* t = getenv("VYK_KERNEL_TEMP"); t && *t) return t;
  struct stat st {};
  std::string base = "/dev/shm";
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(base.c_str(), W_OK) != 0) {
    const char* tmp = getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string folder = base + "/vykeng.XXXXXX";
  if (!mkdtemp(folder.data())) return {};
  *own = true;
  return folder;
}

}  // namespace vyk::vykeng
