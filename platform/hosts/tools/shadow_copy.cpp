#include "platform/hosts/tools/shadow_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/casefold.h"
#include "platform/base/filetime.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"
#include "platform/win/uuid.h"
#include "platform/win/wmi.h"

namespace fs = std::filesystem;

namespace vyk::shadow {
namespace {

constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolumeShadowCopy";
constexpr char kStoreFolder[] = "System Volume Information";

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}
void put_string(std::vector<uint8_t>& b, const std::u16string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size() + 1);
  put32(b, n);
  put32(b, 0);
  put32(b, n);
  for (char16_t c : s)
    b.push_back(static_cast<uint8_t>(c)), b.push_back(static_cast<uint8_t>(c >> 8));
  b.push_back(0), b.push_back(0);
  while (b.size() % 4) b.push_back(0);
}

std::string new_guid() {
  GUID g{};
  CoCreateGuid(&g);
  char16_t text[40] = {};
  StringFromGUID2(g, text, 40);
  return vyk::u8(text);
}

fs::path shadow_root() { return vyk::machine_path("shadow"); }
fs::path copy_file_of(int n) { return shadow_root() / (std::to_string(n) + ".copy"); }
// What a copy being made has put where, until its .copy file is written.
fs::path pending_file_of(int n) { return shadow_root() / (std::to_string(n) + ".pending"); }

// JSON text of a UTF-8 string.
std::string json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The .copy file: "key=value" lines, texts hex-encoded in UTF-8.
std::string hex(const std::string& s) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += k[c >> 4], out += k[c & 15];
  return out;
}
std::string unhex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::string format_copy(const Copy& c) {
  std::ostringstream o;
  o << "number=" << c.number << "\nletter=" << vyk::u8(std::u16string(1, c.letter))
    << "\ndevice=" << hex(vyk::u8(c.volume_device)) << "\nid=" << c.id << "\nstore=" << c.store_file
    << "\nstore_created=" << c.store_created << "\nfolder=" << hex(c.folder) << "\n";
  if (c.point) {
    o << "sequence=" << c.point->sequence << "\ncreated=" << c.point->created
      << "\ntype=" << c.point->type << "\ndescription=" << hex(vyk::u8(c.point->description))
      << "\nvolume_name=" << hex(vyk::u8(c.point->volume_name))
      << "\nvolume_name_valid=" << (c.volume_name_valid ? 1 : 0) << "\n";
  }
  return o.str();
}

std::optional<Copy> parse_copy(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  try {
    Copy c;
    c.number = std::stoi(kv.at("number"));
    c.letter = static_cast<char16_t>(kv.at("letter").at(0));
    c.volume_device = vyk::u16(unhex(kv.at("device")));
    c.id = kv.at("id");
    c.store_file = kv.at("store");
    c.store_created = std::stoull(kv.at("store_created"));
    c.folder = unhex(kv.at("folder"));
    if (kv.count("sequence")) {
      RestorePointRecord p;
      p.sequence = static_cast<uint32_t>(std::stoul(kv.at("sequence")));
      p.created = std::stoull(kv.at("created"));
      p.type = static_cast<uint32_t>(std::stoul(kv.at("type")));
      p.description = vyk::u16(unhex(kv.at("description")));
      p.volume_name = vyk::u16(unhex(kv.at("volume_name")));
      c.point = p;
      c.volume_name_valid = kv.at("volume_name_valid") == "1";
    }
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Written whole, then renamed into place.
bool write_file(const fs::path& p, const std::string& data, mode_t mode) {
  const fs::path tmp = p.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), p.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Serialises the writers of the folder.
class Lock {
 public:
  Lock() {
    std::error_code ec;
    fs::create_directories(shadow_root(), ec);
    ::chmod(shadow_root().c_str(), 0700);
    fd_ = ::open((shadow_root() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

void make_read_only(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> dirs{root};
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec))
      dirs.push_back(it->path());
    else
      ::chmod(it->path().c_str(), 0444);
  }
  for (auto& d : dirs) ::chmod(d.c_str(), 0555);
}

void make_writable(const fs::path& root) {
  std::error_code ec;
  ::chmod(root.c_str(), 0755);
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), it->is_directory(ec) ? 0755 : 0644);
}

// Copies the volume's tree (or the named folders) without the live store
// folder.
bool copy_tree(const fs::path& from, const fs::path& to, const std::vector<std::u16string>& folders,
               std::string* error) {
  std::error_code ec;
  fs::create_directories(to, ec);
  const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  if (folders.empty()) {
    for (const auto& e : fs::directory_iterator(from, ec)) {
      if (vyk::u16_iequal(vyk::u16(e.path().filename().string()), vyk::u16(kStoreFolder))) continue;
      fs::copy(e.path(), to / e.path().filename(), options, ec);
      if (ec) return *error = "cannot copy " + e.path().string() + ": " + ec.message(), false;
    }
    return true;
  }
  for (const auto& f : folders) {
    std::vector<std::u16string> names;
    std::u16string part;
    for (char16_t c : f + u"\\") {
      if (c == u'\\' || c == u'/') {
        if (!part.empty()) names.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    const fs::path source = vyk::win::lookup_host_path(from, names);
    if (!fs::exists(source, ec)) return *error = "no folder " + vyk::u8(f), false;
    fs::path target = to;
    for (const auto& n : fs::relative(source, from)) target /= n;
    fs::create_directories(target.parent_path(), ec);
    fs::copy(source, target, options, ec);
    if (ec) return *error = "cannot copy " + source.string() + ": " + ec.message(), false;
  }
  return true;
}

// The volume's GUID name, made once: "\\?\Volume{GUID}\" with its link.
std::u16string volume_guid_name(const std::u16string& device) {
  const fs::path names = shadow_root() / "volumes";
  std::map<std::string, std::string> known;
  {
    std::ifstream in(names);
    for (std::string line; std::getline(in, line);) {
      auto tab = line.find('\t');
      if (tab != std::string::npos) known[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  const std::string key = vyk::u8(vyk::u16_upcase(device));
  if (!known.count(key)) {
    known[key] = "Volume" + new_guid();
    std::string text;
    for (auto& [k, v] : known) text += k + "\t" + v + "\n";
    write_file(names, text, 0600);
  }
  vyk::win::set_global_dos_device(vyk::u16(known[key]), device);
  return u"\\\\?\\" + vyk::u16(known[key]) + u"\\";
}

// Undoes what a make that did not finish (a crash, a kill) left: its links,
// its store file and its folder. Under the lock.
void undo_unfinished() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(shadow_root(), ec)) {
    if (e.path().extension() != ".pending") continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    auto c = parse_copy(ss.str());
    if (c && !fs::exists(copy_file_of(c->number))) {
      const std::u16string device = kDevice + vyk::u16(std::to_string(c->number));
      vyk::win::remove_object_link(kDevice + vyk::u16(c->id));
      vyk::win::remove_global_dos_device(u"HarddiskVolumeShadowCopy" +
                                         vyk::u16(std::to_string(c->number)));
      vyk::win::remove_volume_folder(device);
      fs::remove(fs::path(vyk::win::lookup_host_path(vyk::win::mount_folder(c->letter),
                                                     {vyk::u16(kStoreFolder)})) /
                     c->store_file,
                 ec);
      make_writable(c->folder);
      fs::remove_all(c->folder, ec);
    }
    fs::remove(e.path(), ec);
  }
}

uint32_t next_sequence(const std::vector<Copy>& copies) {
  uint32_t top = 0;
  for (const auto& p : vyk::wmi::restore_points()) top = std::max(top, p.sequence);
  for (const auto& c : copies)
    if (c.point) top = std::max(top, c.point->sequence);
  return top + 1;
}

// As the copy service's readers list it.
uint64_t store_created_of(char16_t letter, const std::string& store) {
  const std::u16string pattern =
      std::u16string(1, letter) + u":\\" + vyk::u16(kStoreFolder) + u"\\" + vyk::u16(store);
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE || !h) return 0;
  FindClose(h);
  return static_cast<uint64_t>(fd.ftCreationTime.dwHighDateTime) << 32 |
         fd.ftCreationTime.dwLowDateTime;
}

}  // namespace

std::vector<uint8_t> encode_restore_point(const RestorePointRecord& r, size_t leading) {
  std::vector<uint8_t> body;
  put64(body, r.sequence);
  put64(body, r.created);
  put64(body, r.type);
  for (int i = 0; i < 4; ++i) put32(body, 0);
  put_string(body, r.description);
  for (int i = 0; i < 3; ++i) put_string(body, u"");
  for (int i = 0; i < 5; ++i) put32(body, 0);
  put_string(body, r.volume_name);

  std::vector<uint8_t> out(leading, 0);
  for (uint8_t b : {0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC}) out.push_back(b);
  put32(out,
        static_cast<uint32_t>(16 + body.size()));  // the bytes after the private header's filler
  put32(out, 0);
  put32(out, 0x00020000);  // the record's referent
  for (int i = 0; i < 3; ++i) put32(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

DWORD create_copies(const CreateOptions& o, std::vector<Copy>* made, std::string* error) {
  if (::geteuid() != 0) return *error = "only root makes shadow copies", ERROR_ACCESS_DENIED;
  if (o.letters.empty()) return *error = "no volume", ERROR_INVALID_PARAMETER;
  Lock lock;
  if (!lock.ok()) return *error = "cannot lock " + shadow_root().string(), ERROR_ACCESS_DENIED;
  undo_unfinished();
  std::vector<Copy> existing = list_copies();
  int number = 0;
  for (const auto& c : existing) number = std::max(number, c.number);
  std::error_code ec;
  std::optional<RestorePointRecord> point;
  if (o.restore_point) {
    RestorePointRecord p;
    p.sequence = o.sequence.value_or(next_sequence(existing));
    p.created = o.created.value_or(static_cast<uint64_t>(vyk::now_ticks()));
    p.type = o.type;
    p.description = *o.restore_point;
    point = p;
  }
  for (char16_t letter : o.letters) {
    auto drive = vyk::win::find_drive(letter);
    if (!drive)
      return *error = "no drive " + vyk::u8(std::u16string(1, letter)), ERROR_PATH_NOT_FOUND;
    Copy c;
    c.number = ++number;
    c.letter = drive->letter;
    c.volume_device = drive->device;
    c.id = new_guid();
    c.store_file = c.id + new_guid();
    c.folder = (shadow_root() / std::to_string(c.number)).string();
    const fs::path live = vyk::win::mount_folder(drive->letter);
    if (!write_file(pending_file_of(c.number), format_copy(c), 0600))
      return *error = "cannot write " + pending_file_of(c.number).string(), ERROR_WRITE_FAULT;
    make_writable(c.folder);
    fs::remove_all(c.folder, ec);
    if (!copy_tree(live, c.folder, o.folders, error)) return ERROR_WRITE_FAULT;
    if (point) {
      RestorePointRecord p = *point;
      if (o.volume_name) {
        p.volume_name = volume_guid_name(drive->device);
        c.volume_name_valid = true;
      } else {
        p.volume_name =
            u"\\\\?\\Volume" + vyk::u16(new_guid()) + u"\\";  // names no volume of the system
      }
      const fs::path spp = fs::path(c.folder) / kStoreFolder / "SPP";
      fs::create_directories(spp, ec);
      const auto bytes = encode_restore_point(p);
      if (!write_file(spp / ("snapshot-" + std::to_string(c.number)),
                      std::string(bytes.begin(), bytes.end()), 0444))
        return *error = "cannot write the restore point's record", ERROR_WRITE_FAULT;
      c.point = p;
    }
    make_read_only(c.folder);
    // The store file on the live volume, closed to users as the system's.
    const fs::path store_folder = vyk::win::lookup_host_path(live, {vyk::u16(kStoreFolder)});
    fs::create_directories(store_folder, ec);
    ::chmod(store_folder.c_str(), 0700);
    if (!write_file(fs::path(store_folder) / c.store_file, "VYKSTORE " + c.id + "\n", 0600))
      return *error = "cannot write the store file in " + store_folder.string(), ERROR_WRITE_FAULT;
    const std::u16string device = kDevice + vyk::u16(std::to_string(c.number));
    DWORD e = vyk::win::set_volume_folder(device, c.folder);
    if (!e)
      e = vyk::win::set_global_dos_device(
          u"HarddiskVolumeShadowCopy" + vyk::u16(std::to_string(c.number)), device);
    if (!e) e = vyk::win::set_object_link(kDevice + vyk::u16(c.id), device);
    if (e) return *error = "cannot register the copy in the drive table", e;
    c.store_created = store_created_of(c.letter, c.store_file);
    if (!write_file(copy_file_of(c.number), format_copy(c), 0600))
      return *error = "cannot write " + copy_file_of(c.number).string(), ERROR_WRITE_FAULT;
    fs::remove(pending_file_of(c.number), ec);
    if (made) made->push_back(c);
  }
  if (point) {
    vyk::wmi::RestorePoint sr{point->sequence, point->description,
                              vyk::wmi::wmi_time_from_filetime(point->created), point->type};
    if (DWORD e = vyk::wmi::add_restore_point(sr))
      return *error = "cannot add the restore point", e;
  }
  return ERROR_SUCCESS;
}

DWORD delete_copy(int number, std::string* error) {
  if (::geteuid() != 0) return *error = "only root deletes shadow copies", ERROR_ACCESS_DENIED;
  Lock lock;
  undo_unfinished();
  std::vector<Copy> all = list_copies();
  auto it = std::find_if(all.begin(), all.end(), [&](const Copy& c) { return c.number == number; });
  if (it == all.end()) return *error = "no copy " + std::to_string(number), ERROR_FILE_NOT_FOUND;
  const Copy c = *it;
  const std::u16string device = kDevice + vyk::u16(std::to_string(c.number));
  vyk::win::remove_object_link(kDevice + vyk::u16(c.id));
  vyk::win::remove_global_dos_device(u"HarddiskVolumeShadowCopy" +
                                     vyk::u16(std::to_string(c.number)));
  vyk::win::remove_volume_folder(device);
  std::error_code ec;
  const fs::path live = vyk::win::mount_folder(c.letter);
  fs::remove(fs::path(vyk::win::lookup_host_path(live, {vyk::u16(kStoreFolder)})) / c.store_file,
             ec);
  make_writable(c.folder);
  fs::remove_all(c.folder, ec);
  fs::remove(copy_file_of(c.number), ec);
  // The point goes with its last copy.
  if (c.point) {
    bool other = false;
    for (const auto& o : all)
      if (o.number != c.number && o.point && o.point->sequence == c.point->sequence) other = true;
    if (!other) vyk::wmi::remove_restore_point(c.point->sequence);
  }
  return ERROR_SUCCESS;
}

std::vector<Copy> list_copies() {
  std::vector<Copy> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(shadow_root(), ec)) {
    if (e.path().extension() != ".copy") continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto c = parse_copy(ss.str())) out.push_back(*c);
  }
  std::sort(out.begin(), out.end(),
            [](const Copy& a, const Copy& b) { return a.number < b.number; });
  return out;
}

std::string list_json(const std::vector<Copy>& copies) {
  std::string out;
  for (const auto& c : copies) {
    out += "{\"number\": " + std::to_string(c.number) +
           ", \"letter\": " + json(vyk::u8(std::u16string(1, c.letter))) +
           ", \"device\": " + json(vyk::u8(c.volume_device)) + ", \"id\": " + json(c.id) +
           ", \"store\": " + json(c.store_file) +
           ", \"store_created\": " + std::to_string(c.store_created) +
           ", \"folder\": " + json(c.folder);
    if (c.point) {
      out += ", \"sequence\": " + std::to_string(c.point->sequence) +
             ", \"created\": " + std::to_string(c.point->created) +
             ", \"type\": " + std::to_string(c.point->type) +
             ", \"description\": " + json(vyk::u8(c.point->description)) +
             ", \"volume_name\": " + json(vyk::u8(c.point->volume_name)) +
             ", \"volume_name_valid\": " + (c.volume_name_valid ? "true" : "false");
    }
    out += "}\n";
  }
  return out;
}

}  // namespace vyk::shadow
