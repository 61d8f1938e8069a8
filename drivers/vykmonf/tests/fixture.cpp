#include "drivers/vykmonf/tests/fixture.h"

#include <fstream>
#include <sstream>

namespace vyk::test {

void FileMonitorTest::SetUp() {
  ModulesTest::SetUp();
  if (HasFatalFailure()) return;
  folder_ = dir_->path() / "volume";
  std::filesystem::create_directories(folder_);
  manager_ = std::make_unique<flt::FilterManager>(rt());
  ASSERT_FALSE(manager_->mount(volume_spec()));
}

void FileMonitorTest::TearDown() {
  replayer_.reset();
  if (loaded_) unload_monitor();
  manager_.reset();
  ModulesTest::TearDown();
}

flt::VolumeSpec FileMonitorTest::volume_spec() const {
  flt::VolumeSpec v;
  v.device = kVolume;
  v.folder = folder_;
  return v;
}

NTSTATUS FileMonitorTest::load_monitor() {
  const NTSTATUS st = rt().load_driver_module(u"vykmonf", module("vykmonf.so"), &driver_);
  if (!NT_SUCCESS(st)) return st;
  loaded_ = true;
  ctl({"mask", "file", "1", "0xFFFFFFFF"});
  replayer_ = std::make_unique<flt::Replayer>(*manager_, kVolume, folder_);
  replayer_->caller.pid = 4242;
  replayer_->caller.tid = static_cast<pid_t>(syscall(SYS_gettid));
  reports();
  return st;
}

void FileMonitorTest::unload_monitor() {
  replayer_.reset();
  EXPECT_EQ(rt().unload_driver(driver_), STATUS_SUCCESS) << log();
  driver_ = nullptr;
  loaded_ = false;
}

std::vector<std::string> FileMonitorTest::reports() {
  std::istringstream in(ctl({"dump", "judged"}));
  std::vector<std::string> all, out;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  for (size_t i = judged_seen_ < all.size() ? judged_seen_ : all.size(); i < all.size(); ++i) {
    // "class C source 2 thread T process P name N answer A" without the ids.
    const std::string& l = all[i];
    const size_t c = l.find(" source"), n = l.find(" name ");
    out.push_back(l.substr(0, c) + l.substr(n));
  }
  judged_seen_ = all.size();
  return out;
}

void FileMonitorTest::write_file(const std::string& name, const std::string& data) {
  std::ofstream(folder_ / name, std::ios::binary) << data;
}

bool FileMonitorTest::exists(const std::string& name) const {
  return std::filesystem::exists(folder_ / name);
}

FileMonitorTest::Record FileMonitorTest::record(const std::u16string& name) {
  using Fn = bool (*)(const char16_t*, ULONG*, ULONG64*, UCHAR*);
  auto f = reinterpret_cast<Fn>(rt().module_symbol(u"vykmonf", "VykmonfFileRecord"));
  Record r;
  r.found = f(name.c_str(), &r.flags, &r.mask, &r.modified);
  return r;
}

void FileMonitorTest::counts(ULONG* files, ULONG* streams, ULONG* volumes) {
  using Fn = void (*)(ULONG*, ULONG*, ULONG*);
  reinterpret_cast<Fn>(rt().module_symbol(u"vykmonf", "VykmonfCacheCounts"))(files, streams,
                                                                             volumes);
}

drivers::MonitorProvider* FileMonitorTest::provider() {
  using Fn = drivers::MonitorProvider* (*)();
  return reinterpret_cast<Fn>(rt().module_symbol(u"vykmonf", "VykmonfProvider"))();
}

flt::ReplayStep FileMonitorTest::open_step(const std::string& open, const std::u16string& name,
                                           ULONG disposition, ACCESS_MASK access, ULONG options) {
  flt::ReplayStep s;
  s.open = open;
  s.name = name;
  s.disposition = disposition;
  s.access = access;
  s.options = options;
  return s;
}

flt::ReplayStep FileMonitorTest::step(flt::ReplayStep::Kind kind, const std::string& open) {
  flt::ReplayStep s;
  s.kind = kind;
  s.open = open;
  return s;
}

}  // namespace vyk::test
