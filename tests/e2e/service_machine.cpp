#include "tests/e2e/service_machine.h"

#include <fstream>
#include <regex>

#include "peers/install.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;
using vyk::test::bin_dir;
using vyk::test::run_command;

namespace e2e {

namespace {

constexpr char kBstrsPy[] = R"PY(
import codecs, re, sys
want = 'out %s ' % sys.argv[2]
line = [l for l in open(sys.argv[1]).read().splitlines() if l.startswith(want)][0]
line = line[line.index('{') + 1:-1]
for m in re.finditer(r'"((?:[^"\\]|\\.)*)"', line):
    print(codecs.escape_decode(m.group(1).encode())[0].decode().replace('\n', ' '))
)PY";

}  // namespace

void ServiceMachine::Start(const std::string& prefix, const std::vector<std::string>& operations,
                           bool peers, const std::string& program,
                           const std::function<void()>& before_install, int size_mib) {
  if (!vyk::test::why_not_runnable().empty()) return;
  setup_error_ = machine_.Boot(prefix, size_mib);
  top_ = machine_.top();
  dir_ = machine_.dir();
  if (!setup_error_.empty()) return;
  if (peers) {
    // Boot drivers: installed while the machine is down.
    std::string out;
    if (vyk::test::machine("shutdown " + dir_.string(), &out) != 0) {
      setup_error_ = out;
      return;
    }
    const fs::path lib = fs::path(VYK_BINARY_DIR_PATH) / "lib";
    if (!vyk::peers::install_peers(dir_, lib, true, &setup_error_)) return;
    // The product brings its file monitor and the scan engine it loads, as
    // the installer does.
    vyk::test::install_file_monitor(dir_, lib);
    vyk::test::install_scan_engine(dir_, lib);
    vyk::test::boot_machine(dir_);
  }
  fs::create_directories(C("Karvesto"));
  fs::create_directories(C("Windows/Temp"));
  fs::create_directories(Provider("snapshots"));
  fs::create_directories(dir_ / "logs");
  fs::copy_file(bin_dir() + "/snapprov", Provider("snapprov.exe"));
  std::ofstream(Provider("snapprov.conf"))
      << "device=\\Device\\HarddiskVolume1\nfolder=\\Snap Prov\n";
  const std::string key = "'HKLM\\Software\\Karvesto\\Restore\\{snapprov}'";
  const std::string prog = "\"C:\\Snap Prov\\snapprov.exe\"";
  std::string cmd =
      Tool("vyk-reg") +
      " set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' ConfigPath SZ 'C:\\Karvesto'" + " && " +
      Tool("vyk-reg") + " set " + key + " '' SZ 'Snap Provider'";
  for (const std::string& op : operations) {
    const size_t space = op.find(' ');
    cmd += " && " + Tool("vyk-reg") + " set " + key + " " + op.substr(0, space) + " SZ '" + prog +
           op.substr(space) + "'";
  }
  if (before_install) {
    before_install();
    if (!setup_error_.empty()) return;
  }
  cmd += " && " + Tool(program) + " -install yes -log '" +
         (dir_ / "logs" / "install.log").string() + "' -srvlog '" +
         (dir_ / "logs" / "service.log").string() + "' -srverrlevel 7 2>&1";
  int st = -1;
  std::string out = run_command(cmd, &st);
  if (st != 0) {
    setup_error_ = out;
    return;
  }
  // Other users reach the machine's sockets.
  fs::permissions(top_, fs::perms(0755));
  fs::permissions(dir_, fs::perms(0755));
  if (HostApi("ChangeProductState 'i4[]:20213' 'bstr[]:0'").rfind("hr 0x00000000", 0) != 0)
    setup_error_ = "the service does not answer: " + Log();
  else
    booted_ = true;
}

void ServiceMachine::Stop() {
  if (top_.empty()) return;
  int st = -1;
  run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1", &st);
  machine_.Clear();
}

void ServiceMachine::SetUp() {
  if (std::string why = vyk::test::why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  ASSERT_TRUE(booted_);
}

std::string ServiceMachine::Tool(const std::string& name) {
  return "'" + (name.rfind('/', 0) == 0 ? name : bin_dir() + "/" + name) + "'";
}

std::string ServiceMachine::Log() { return vyk::test::read_log(dir_ / "logs" / "service.log"); }

std::string ServiceMachine::HostApi(const std::string& args, int uid) {
  const std::string as = uid < 0 ? ""
                                 : "setpriv --reuid " + std::to_string(uid) + " --regid " +
                                       std::to_string(uid) + " --clear-groups env VYK_ROOT='" +
                                       dir_.string() + "' ";
  std::string out;
  vyk::test::wait_for(
      [&] {
        int st = -1;
        out = run_command(as + Tool("vyk-hostapi") + " " + args + " 2>&1", &st);
        return out.rfind("hr 0x", 0) == 0 || out.find("\nhr 0x") != std::string::npos;
      },
      60000);
  return out;
}

std::string ServiceMachine::Reg(const std::string& args, int* status) {
  int st = -1;
  std::string out = run_command(Tool("vyk-reg") + " " + args + " 2>&1", &st);
  if (status) *status = st;
  return out;
}

std::string ServiceMachine::MakeDataDisk(const std::string& name, const std::string& label) {
  std::string out;
  const fs::path image = dir_ / "disks" / name, part = top_ / (name + ".part");
  if (vyk::test::sh("truncate -s 48M '" + image.string() +
                        "' && echo 'start=2048, type=7' | sfdisk --quiet --no-reread "
                        "--no-tell-kernel '" +
                        image.string() + "'",
                    &out) != 0 ||
      !vyk::test::make_ntfs_image(part.string(), 47ull << 20,
                                  "-L " + label + " -p 2048 -H 255 -S 63") ||
      vyk::test::sh("dd if='" + part.string() + "' of='" + image.string() +
                        "' bs=1M seek=1 conv=notrunc,sparse status=none && rm -f '" +
                        part.string() + "'",
                    &out) != 0)
    return "cannot make " + name + ": " + out;
  return "";
}

void ServiceMachine::SetDisks(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += " disks/" + n;
  Reg("set 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine' Disks MULTI_SZ" + list);
}

std::string ServiceMachine::Product(const std::string& id) {
  std::smatch m;
  const std::string out = HostApi("GetProductState 'i4[]:" + id + "'");
  return std::regex_search(out, m, std::regex("bstr:\"([^\"]*)\"\\}")) ? m[1].str() : out;
}

bool ServiceMachine::UpdateCheck(std::string* log) {
  const std::string ok_before = Product(kSuccessful), failed_before = Product(kFailed);
  const size_t log_at = Log().size();
  EXPECT_EQ(HostApi("DownloadUpdates").rfind("hr 0x00000000", 0), 0u);
  bool ok = false;
  EXPECT_TRUE(vyk::test::wait_for(
      [&] {
        // A tampered file zeroes both times first; the result is a new time.
        const std::string ok_now = Product(kSuccessful), failed_now = Product(kFailed);
        if (ok_now != ok_before && ok_now != "0") return ok = true;
        return failed_now != failed_before && failed_now != "0";
      },
      300000))
      << Log().substr(log_at);
  if (log) *log = Log().substr(log_at);
  return ok;
}

bool ServiceMachine::RegHas(const std::string& args) {
  int st = -1;
  Reg("query " + args, &st);
  return st == 0;
}

std::set<int64_t> ServiceMachine::MessageIds() {
  std::string out = HostApi("GetMessageList 'i4[]:-2147483646' i8:0");
  std::set<int64_t> ids;
  std::regex number("(-?[0-9]+)");
  const size_t at = out.find("i8[]:{");
  if (at == std::string::npos) return ids;
  std::string list = out.substr(at + 6, out.find('}', at) - at - 6);
  for (auto it = std::sregex_iterator(list.begin(), list.end(), number);
       it != std::sregex_iterator(); ++it)
    ids.insert(std::stoll((*it)[1]));
  return ids;
}

int64_t ServiceMachine::Plant(const std::string& xml) {
  const std::set<int64_t> before = MessageIds();
  EXPECT_EQ(HostApi("MsgAddLocalMessage 'bstr:" + xml + "' i8:86400000 i4:0 i4:-2147483646")
                .rfind("hr 0x00000000", 0),
            0u);
  for (int64_t id : MessageIds())
    if (!before.count(id)) return id;
  ADD_FAILURE() << "no new message";
  return 0;
}

std::string ServiceMachine::Details(int64_t id) {
  return HostApi("GetMessageDetails i8:" + std::to_string(id) +
                 " i4:0 i8:0 i8:0 i8:0 i4:0 i8:0 i4:0 i4:0");
}

std::string ServiceMachine::Python(const std::string& script, const std::string& input,
                                   const std::string& args) {
  static int n = 0;
  const fs::path s = top_ / ("script" + std::to_string(++n) + ".py"),
                 in = top_ / ("input" + std::to_string(n));
  std::ofstream(s) << script;
  std::ofstream(in, std::ios::binary) << input;
  return run_command("python3 '" + s.string() + "' '" + in.string() + "' " + args + " 2>&1");
}

std::string ServiceMachine::Bstrs(const std::string& hostapi_out, int out_index) {
  return Python(kBstrsPy, hostapi_out, std::to_string(out_index));
}

std::string ServiceMachine::Detection(const std::string& file, const std::string& extra_detect,
                                      const std::string& locations) {
  return "<AvDetectReport><AvDetect><File><![CDATA[" + file +
         "]]></File><Type>1</Type><Id>Trojan.Test</Id><Accuracy>100</Accuracy>" + extra_detect +
         "</AvDetect><Locations>" + locations + "</Locations></AvDetectReport>";
}

}  // namespace e2e
