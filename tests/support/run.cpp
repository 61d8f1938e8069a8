#include "tests/support/run.h"

#include <grp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace vyk::test {

namespace {

int capture(const std::string& cmd, std::string* out) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

std::string bin_dir() { return VYK_BINARY_DIR_PATH "/bin"; }

int sh(const std::string& cmd, std::string* out) {
  std::string text;
  const int status = capture(cmd + " 2>&1", &text);
  if (out) *out = std::move(text);
  return status;
}

std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  const int st = capture(cmd, &out);
  if (status) *status = st;
  return out;
}

int run_program(const std::vector<std::string>& argv, std::string* out, bool as_nobody) {
  out->clear();
  if (argv.empty()) return -1;
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // A file, not a pipe: what the program leaves running cannot hold the
  // output open.
  std::FILE* file = std::tmpfile();
  if (!file) return -1;
  const int fd = ::fileno(file);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(90);
    ::execv(cargv[0], cargv.data());
    ::_exit(91);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    std::fclose(file);
    return -1;
  }
  std::rewind(file);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out->append(buf, n);
  std::fclose(file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_log(const fs::path& p) {
  // The backup's name carries its second (fixed width) and, for a second
  // rotation within it, "-n".
  std::vector<std::pair<std::pair<std::string, int>, fs::path>> backups;
  const std::string prefix = p.filename().string() + ".", suffix = ".srvbak";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    int n = 1;
    constexpr size_t kStamp = 19;  // YYYY-MM-DD_HH-MM-SS
    if (stamp.size() > kStamp + 1 && stamp[kStamp] == '-') {
      n = std::atoi(stamp.c_str() + kStamp + 1);
      stamp.resize(kStamp);
    }
    backups.push_back({{stamp, n}, e.path()});
  }
  std::sort(backups.begin(), backups.end());
  std::string all;
  for (const auto& b : backups) all += read_all(b.second);
  return all + read_all(p);
}

void write_all(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  ASSERT_TRUE(out) << p;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

std::string under_x_server(const std::string& script, const std::string& screen) {
  // The server's display number arrives on fd 3 once it accepts clients.
  static const char kRun[] = R"SH(d=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp 3> "$d/display" 2> "$d/log" & x=$!
while [ ! -s "$d/display" ] && kill -0 $x 2> /dev/null; do sleep 0.05; done
if [ ! -s "$d/display" ]; then cat "$d/log" >&2; rm -rf "$d"; exit 1; fi
DISPLAY=:$(cat "$d/display") bash "$1"; rc=$?
kill $x; wait $x; rm -rf "$d"; exit $rc)SH";
  auto quoted = [](const std::string& t) {
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  return "bash -c " + quoted(kRun) + " x-server " + quoted(script) + " " + quoted(screen);
}

int rounds(int full, int sample) {
  return ::getenv("VYK_FULL_ROUNDS") ? full : std::min(full, sample);
}

bool wait_for(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

fs::path temp_folder(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

std::string decipher_and_query(const fs::path& src, const fs::path& dst,
                               const std::string& pass_phrase, const std::string& sql) {
  // The key by md5sum, not by the service's digest.
  fs::path phrase_file = dst.string() + ".phrase";
  {
    std::ofstream f(phrase_file, std::ios::binary);
    f.write(pass_phrase.c_str(), std::streamsize(pass_phrase.size() + 1));
  }
  std::string digest = run_command("md5sum '" + phrase_file.string() + "'");
  fs::remove(phrase_file);
  unsigned char key[16];
  if (digest.size() < 32) return "md5sum failed";
  for (int i = 0; i < 16; ++i)
    key[i] = static_cast<unsigned char>(std::stoi(digest.substr(size_t(2 * i), 2), nullptr, 16));

  for (const char* side : {"", "-wal", "-journal", "-shm"}) {
    std::error_code ec;
    fs::remove(dst.string() + side, ec);
    if (std::string(side) == "-shm" || !fs::exists(src.string() + side)) continue;
    std::string data = read_all(src.string() + side);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ key[i % 16]);
    write_all(dst.string() + side, data);
  }

  // Plain SQLite on the clear copy: it replays or rolls back what the logs hold.
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dst.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
    out = std::string("open failed: ") + (db ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return out;
  }
  auto run = [&](const char* text, bool first_only) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) {
      out += std::string(sqlite3_errmsg(db)) + "\n";
      return;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c) out += ' ';
        const unsigned char* t = sqlite3_column_text(st, c);
        out += t ? reinterpret_cast<const char*>(t) : "None";
      }
      out += '\n';
      if (first_only) break;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) out += std::string(sqlite3_errmsg(db)) + "\n";
    sqlite3_finalize(st);
  };
  run("PRAGMA integrity_check", true);
  run(sql.c_str(), false);
  sqlite3_close(db);
  return out;
}

}  // namespace vyk::test
