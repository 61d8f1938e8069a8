// snapprov: a restore provider for tests, over snapshot folders.
//
// Everything lives in the folder of the program (its "home"):
//   snapprov.conf        "device=<NT name of the volume the home is on>"
//                        "folder=<the home's path on that volume, \x\y>"
//   snapshots/<dir>/     one snapshot: "snapshot.ini" (id=, name=,
//                        created=<FILETIME>, kind=undo|restore) and "C/",
//                        a partial copy of C:
//   control              lines "fail <switch> <exit code>", "sleep <switch>
//                        <ms>", "bad <switch>" (rows too short) and
//                        "raw <switch> <file in home>" (that file's bytes
//                        are the whole output)
//   calls.log            one JSON array per run: the arguments it was given
//
// Switches (one letter, either case, as the shadow copy provider): /Q path,
// /R, /F, /L id, /M id, /E path, /S, /K id. Records: fields quoted when they
// hold a comma or a quote, a CR LF before every record but the first.
// A wrong command line exits with 1639.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kBadCommandLine = 1639;

struct Snapshot {
  std::string dir;
  std::map<std::string, std::string> info;
};

fs::path g_home;
std::string g_device;  // \Device\HarddiskVolumeN
std::string g_folder;  // \snapprov

std::string JsonString(const std::string& s) {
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

void RecordCall(int argc, char** argv) {
  std::string line = "[";
  for (int i = 0; i < argc; ++i) line += (i ? ", " : "") + JsonString(argv[i]);
  line += "]\n";
  std::ofstream(g_home / "calls.log", std::ios::app) << line;
}

std::map<std::string, std::string> ReadKeyValues(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<std::vector<std::string>> ReadControl() {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(g_home / "control");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

std::vector<Snapshot> Snapshots() {
  std::vector<Snapshot> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_home / "snapshots", ec)) {
    if (!e.is_directory()) continue;
    Snapshot s{e.path().filename().string(), ReadKeyValues(e.path() / "snapshot.ini")};
    if (!s.info.count("id")) continue;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const Snapshot& a, const Snapshot& b) { return a.dir < b.dir; });
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The copy's NT path of a path relative to C: ("\Windows\x").
std::string CopyPath(const Snapshot& s, const std::string& rest) {
  return g_device + g_folder + "\\snapshots\\" + s.dir + "\\C" + rest;
}

// A file of the copy by a relative Windows path, each name matched without
// case; empty when it is not there.
fs::path FindInCopy(const Snapshot& s, const std::string& rest, std::string* exact) {
  fs::path at = g_home / "snapshots" / s.dir / "C";
  std::string shown;
  std::istringstream parts(rest);
  for (std::string name; std::getline(parts, name, '\\');) {
    if (name.empty()) continue;
    std::error_code ec;
    bool found = false;
    for (const auto& e : fs::directory_iterator(at, ec)) {
      if (Upper(e.path().filename().string()) == Upper(name)) {
        at = e.path();
        shown += "\\" + e.path().filename().string();
        found = true;
        break;
      }
    }
    if (!found) return {};
  }
  if (exact) *exact = shown;
  return at;
}

class Output {
 public:
  void Record(const std::vector<std::string>& fields) {
    if (records_++) text_ += "\r\n";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) text_ += ',';
      const std::string& f = fields[i];
      if (f.find_first_of(",\"") == std::string::npos) {
        text_ += f;
        continue;
      }
      text_ += '"';
      for (char c : f) {
        if (c == '"') text_ += '"';
        text_ += c;
      }
      text_ += '"';
    }
  }
  void Raw(const std::string& bytes) { text_ += bytes; }
  void Flush() {
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string text_;
  int records_ = 0;
};

bool IsHive(const std::string& rest) {
  std::string u = Upper(rest);
  const std::string config = "\\WINDOWS\\SYSTEM32\\CONFIG\\";
  if (u.rfind(config, 0) != 0) return false;
  std::string name = u.substr(config.size());
  for (const char* h : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY", "DEFAULT"})
    if (name == h) return true;
  return false;
}

void ListContent(const Snapshot& s, Output& out) {
  fs::path root = g_home / "snapshots" / s.dir / "C";
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::string rest;
    for (const auto& part : fs::relative(f, root)) rest += "\\" + part.string();
    std::string live = IsHive(rest) ? "REG" : "C:" + rest;
    auto size = fs::file_size(f, ec);
    out.Record({live, CopyPath(s, rest), "0", std::to_string(size), "0", "0", "0"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  g_home = fs::path(self).parent_path();
  auto conf = ReadKeyValues(g_home / "snapprov.conf");
  g_device = conf["device"];
  g_folder = conf["folder"];
  RecordCall(argc, argv);

  if (argc < 2 || argc > 3) return kBadCommandLine;
  std::string sw = argv[1];
  if (sw.size() != 2 || sw[0] != '/') return kBadCommandLine;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(sw[1])));
  const std::string takes_argument = "QLMEK", takes_none = "RFS";
  const bool has_arg = argc == 3;
  if (takes_argument.find(letter) != std::string::npos) {
    if (!has_arg) return kBadCommandLine;
  } else if (takes_none.find(letter) != std::string::npos) {
    if (has_arg) return kBadCommandLine;
  } else {
    return kBadCommandLine;
  }
  const std::string arg = has_arg ? argv[2] : "";
  const std::string key(1, letter);

  Output out;
  for (const auto& c : ReadControl()) {
    if (c.size() < 2 || Upper(c[1]) != key) continue;
    if (c[0] == "sleep" && c.size() > 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(c[2])));
    if (c[0] == "fail" && c.size() > 2) return std::stoi(c[2]);
    if (c[0] == "raw" && c.size() > 2) {
      std::ifstream in(g_home / c[2], std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.Raw(ss.str());
      out.Flush();
      return 0;
    }
    if (c[0] == "bad") {
      out.Record({"short"});
      out.Record({"a", "b"});
      out.Flush();
      return 0;
    }
  }

  const auto snapshots = Snapshots();
  switch (letter) {
    case 'Q': {
      // The argument is an NT path on the volume of the live C:.
      const std::string prefix = Upper(g_device) + "\\";
      if (Upper(arg).rfind(prefix, 0) != 0) break;
      const std::string rest = arg.substr(g_device.size());
      for (const auto& s : snapshots) {
        std::vector<std::string> f{s.info.at("id"),
                                   s.info.count("created") ? s.info.at("created") : "0",
                                   s.info.count("name") ? s.info.at("name") : ""};
        std::string exact;
        if (!FindInCopy(s, rest, &exact).empty()) f.push_back(CopyPath(s, exact));
        out.Record(f);
      }
      break;
    }
    case 'R':
    case 'F':
      for (const auto& s : snapshots) {
        auto kind = s.info.count("kind") ? s.info.at("kind") : "undo";
        if ((letter == 'R') != (kind == "undo")) continue;
        out.Record({s.info.at("id"), s.info.count("created") ? s.info.at("created") : "0",
                    s.info.count("name") ? s.info.at("name") : ""});
      }
      break;
    case 'L':
      for (const auto& s : snapshots)
        if (s.info.at("id") == arg) ListContent(s, out);
      break;
    case 'M':
      for (const auto& s : snapshots)
        if (s.info.at("id") == arg) out.Record({Upper(g_device), CopyPath(s, "")});
      break;
    default:  // E, S, K: recorded in the call log, nothing printed
      break;
  }
  out.Flush();
  return 0;
}
