// The engine kit over libclamav. A definition set is a folder of signature
// files that libclamav reads and our description file (version and date);
// a load is a new libclamav engine with the folder loaded and compiled. The
// file is read only through the scan request (an engine map over the file
// monitor's helpers), libclamav's own clean-file cache is off (the file
// monitor's verdicts are the cache), its messages go to the kernel log and
// its temporary files to the kernel host's private folder.
#include <clamav.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/vykeng/detection.h"
#include "drivers/vykeng/kit.h"
#include "drivers/vykeng/set_folder.h"
#include "platform/base/utf.h"

namespace vyk::vykeng {
namespace {

using namespace vyk::drivers;

// libclamav's names of the file types, as type codes (README.md).
struct TypeCode {
  const char* name;
  ULONG code;
};
constexpr TypeCode kTypes[] = {
    {"CL_TYPE_BINARY_DATA", 1},  {"CL_TYPE_TEXT_ASCII", 2},   {"CL_TYPE_TEXT_UTF8", 3},
    {"CL_TYPE_TEXT_UTF16LE", 4}, {"CL_TYPE_TEXT_UTF16BE", 5}, {"CL_TYPE_MSEXE", 10},
    {"CL_TYPE_ELF", 11},         {"CL_TYPE_MACHO", 12},       {"CL_TYPE_ZIP", 20},
    {"CL_TYPE_GZ", 21},          {"CL_TYPE_BZ", 22},          {"CL_TYPE_RAR", 23},
    {"CL_TYPE_7Z", 24},          {"CL_TYPE_CAB", 25},         {"CL_TYPE_POSIX_TAR", 26},
    {"CL_TYPE_MSOLE2", 30},      {"CL_TYPE_OOXML_WORD", 31},  {"CL_TYPE_OOXML_XL", 32},
    {"CL_TYPE_OOXML_PPT", 33},   {"CL_TYPE_PDF", 34},         {"CL_TYPE_RTF", 35},
    {"CL_TYPE_HTML", 40},        {"CL_TYPE_MAIL", 41},        {"CL_TYPE_XML_WORD", 42},
    {"CL_TYPE_XML_XL", 43},      {"CL_TYPE_SCRIPT", 44},      {"CL_TYPE_PNG", 50},
    {"CL_TYPE_JPEG", 51},        {"CL_TYPE_GIF", 52},
};
constexpr ULONG kOtherType = 999;

ULONG type_code_of(const char* type) {
  if (!type) return kOtherType;
  for (const TypeCode& t : kTypes)
    if (std::strcmp(t.name, type) == 0) return t.code;
  return kOtherType;
}

// Signature files whose names are hash signatures.
bool is_hash_type(const char* type) {
  static const char* const kHash[] = {"hdb", "hsb", "hdu", "hsu", "mdb",
                                      "msb", "mdu", "msu", "imp"};
  for (const char* h : kHash)
    if (type && std::strcmp(type, h) == 0) return true;
  return false;
}

struct Set {
  cl_engine* engine = nullptr;
  std::set<std::string> hash_names;  // filled while loading, read-only after
  uint64_t max_file_size = 0;
};

// One scan's state, handed to libclamav's callbacks.
struct ScanState {
  ScanRequest* request = nullptr;
  const EngineHelpers* helpers = nullptr;
  const Set* set = nullptr;
  uint64_t size = 0;
  bool read_failed = false;
  // Names of the objects being scanned, by nesting level.
  std::vector<std::string> names;
  size_t level = 0;
};

off_t read_map(void* handle, void* buffer, size_t count, off_t offset) {
  auto* s = static_cast<ScanState*>(handle);
  if (offset < 0 || static_cast<uint64_t>(offset) >= s->size) return 0;
  const uint64_t left = s->size - static_cast<uint64_t>(offset);
  const ULONG n =
      static_cast<ULONG>(std::min<uint64_t>(std::min<uint64_t>(count, left), uint64_t{1} << 30));
  if (s->helpers->ReadBuffer(s->request, static_cast<ULONG64>(offset), buffer, n) != 0) {
    s->read_failed = true;
    return -1;
  }
  return n;
}

cl_error_t on_object(int, const char* type, const char**, size_t, const char* name, size_t,
                     const char*, uint32_t level, uint32_t, void* context) {
  auto* s = static_cast<ScanState*>(context);
  s->level = level;
  if (s->names.size() < level + 1) s->names.resize(level + 1);
  s->names[level] = name ? name : "";
  if (!s->helpers->ShouldScanObject(s->request, level == 0 ? nullptr : name, type_code_of(type))) {
    // A skipped object gets no post-scan call.
    if (s->level > 0) --s->level;
    return CL_BREAK;
  }
  return CL_CLEAN;
}

cl_error_t on_object_done(int, int, const char*, void* context) {
  auto* s = static_cast<ScanState*>(context);
  if (s->level > 0) --s->level;
  return CL_CLEAN;
}

void on_found(int, const char* virname, void* context) {
  auto* s = static_cast<ScanState*>(context);
  if (!virname) return;
  std::string_view raw = virname;
  const Detection base = Classify(raw, false);
  const bool hash = s->set->hash_names.count(base.name) != 0;
  const Detection d = hash ? Classify(raw, true) : base;
  const char* object = nullptr;
  if (s->level > 0 && s->level < s->names.size() && !s->names[s->level].empty())
    object = s->names[s->level].c_str();
  s->helpers->ReportDetection(s->request, object, d.kind, d.name.c_str(), 0, d.accuracy);
}

int on_signature(const char* type, const char* name, unsigned int, void* context) {
  if (is_hash_type(type) && name) static_cast<Set*>(context)->hash_names.insert(name);
  return 0;
}

void on_message(enum cl_msg, const char* full, const char*, void*) {
  std::string line = full ? full : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  VykWriteKernelLog(("vykeng: " + line).c_str());
}

cl_scan_options options_of(const ScanOptions* o) {
  cl_scan_options c{};
  if (!o) return c;
  if (o->b >= 3) c.general |= CL_SCAN_GENERAL_HEURISTICS;
  if (o->b >= 4) c.heuristic |= CL_SCAN_HEURISTIC_BROKEN;
  if (o->c >= 2) c.parse |= CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_PE | CL_SCAN_PARSE_ELF;
  if (o->c >= 3)
    c.parse |= CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_PDF | CL_SCAN_PARSE_HTML | CL_SCAN_PARSE_XMLDOCS;
  if (o->c >= 4) c.parse |= CL_SCAN_PARSE_MAIL;
  if (o->d >= 3) c.heuristic |= CL_SCAN_HEURISTIC_MACROS;
  if (o->d >= 4) c.heuristic |= CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE;
  return c;
}

std::once_flag g_library_once;
bool g_library_ready = false;

class ClamavKitImpl final : public EngineKit {
 public:
  void Initialise(const EngineRuntime&, const MemoryObjectTable&) override {
    std::call_once(g_library_once, [] {
      cl_set_clcb_msg(on_message);
      g_library_ready = cl_init(CL_INIT_DEFAULT) == CL_SUCCESS;
    });
    if (!g_library_ready) VykWriteKernelLog("vykeng: the engine library did not initialise");
    temp_ = PrivateTempFolder(&own_temp_);
  }

  void CleanUp() override {
    if (own_temp_ && !temp_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(temp_, ec);
    }
    temp_.clear();
    own_temp_ = false;
  }

  int Describe(const DefinitionLocation& where, uint8_t description[kDescriptionSize]) override {
    SetFolder folder;
    if (!NT_SUCCESS(folder.Open(where))) return 1;
    SetDescription d;
    if (!ReadDescription(folder.host_path(), &d)) {
      VykWriteKernelLog(
          ("vykeng: definitions in " + folder.shown() + ": no valid " + kDescriptionFile).c_str());
      return 1;
    }
    std::memcpy(description, &d.version, 8);
    std::memcpy(description + 8, &d.date, 4);
    return 0;
  }

  void* Load(const DefinitionLocation& where, int, int* status) override {
    *status = CL_EOPEN;
    if (!g_library_ready) return nullptr;
    SetFolder folder;
    if (!NT_SUCCESS(folder.Open(where))) return nullptr;
    auto set = std::make_unique<Set>();
    set->engine = cl_engine_new();
    if (!set->engine) {
      *status = CL_EMEM;
      return nullptr;
    }
    cl_engine_set_num(set->engine, CL_ENGINE_DISABLE_CACHE, 1);
    if (!temp_.empty()) cl_engine_set_str(set->engine, CL_ENGINE_TMPDIR, temp_.c_str());
    cl_engine_set_clcb_sigload(set->engine, on_signature, set.get());
    unsigned int signatures = 0;
    cl_error_t r = cl_load(folder.host_path().c_str(), set->engine, &signatures, CL_DB_STDOPT);
    if (r == CL_SUCCESS) r = cl_engine_compile(set->engine);
    if (r != CL_SUCCESS) {
      VykWriteKernelLog(
          ("vykeng: definitions in " + folder.shown() + " not loaded: " + cl_strerror(r)).c_str());
      cl_engine_free(set->engine);
      *status = r;
      return nullptr;
    }
    cl_engine_set_clcb_file_inspection(set->engine, on_object);
    cl_engine_set_clcb_post_scan(set->engine, on_object_done);
    cl_engine_set_clcb_virus_found(set->engine, on_found);
    int e = CL_SUCCESS;
    set->max_file_size =
        static_cast<uint64_t>(cl_engine_get_num(set->engine, CL_ENGINE_MAX_FILESIZE, &e));
    VykWriteKernelLog(("vykeng: definitions in " + folder.shown() +
                       " loaded: " + std::to_string(signatures) + " signatures")
                          .c_str());
    *status = 0;
    return set.release();
  }

  int Check(void* set) override { return set && static_cast<Set*>(set)->engine ? 0 : 1; }

  void Unload(void* set) override {
    auto* s = static_cast<Set*>(set);
    if (s && s->engine) cl_engine_free(s->engine);
    if (s) s->engine = nullptr;
  }

  void Release(void* set) override {
    Unload(set);
    delete static_cast<Set*>(set);
  }

  int Scan(ScanRequest* request, const char16_t* base_name, const EngineHelpers* helpers,
           void* set_handle, const ScanOptions* options) override {
    const auto* set = static_cast<const Set*>(set_handle);
    if (!set || !set->engine) return ENGINE_FAILED;
    ScanState s;
    s.request = request;
    s.helpers = helpers;
    s.set = set;
    ULONG64 size = 0;
    if (helpers->GetSize(request, &size) != 0) return ENGINE_FAILED;
    s.size = size;
    const std::string name = base_name ? vyk::u8(std::u16string(base_name)) : std::string();
    if (set->max_file_size && size > set->max_file_size) {
      DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL,
                 "vykeng: %s: %llu bytes, above the engine's size limit of %llu; not scanned\n",
                 name.c_str(), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(set->max_file_size));
      return 0;
    }
    cl_fmap_t* map = cl_fmap_open_handle(&s, 0, size, read_map, 1);
    if (!map) return ENGINE_FAILED;
    cl_scan_options o = options_of(options);
    const char* virname = nullptr;
    unsigned long scanned = 0;
    const cl_error_t r =
        cl_scanmap_callback(map, name.c_str(), &virname, &scanned, set->engine, &o, &s);
    cl_fmap_close(map);
    if (s.read_failed) {
      DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL,
                 "vykeng: %s: a read of the file failed; no verdict\n", name.c_str());
      return ENGINE_FAILED;
    }
    return r == CL_CLEAN || r == CL_VIRUS || r == CL_BREAK ? 0 : static_cast<int>(ENGINE_FAILED);
  }

 private:
  std::string temp_;
  bool own_temp_ = false;
};

}  // namespace

EngineKit* ClamavKit() {
  static ClamavKitImpl kit;
  return &kit;
}

}  // namespace vyk::vykeng
