#include "tests/support/run.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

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

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

std::string decipher_and_query(const fs::path& src, const fs::path& dst, const std::string& pass_phrase,
                               const std::string& sql) {
  fs::path script = dst.string() + ".py";
  std::ofstream(script) << R"PY(import hashlib, os, sqlite3, sys
src, dst, sql = sys.argv[1], sys.argv[2], sys.argv[3]
key = hashlib.md5(os.environ['PHRASE'].encode() + b'\0').digest()
for side in ('', '-wal', '-journal'):
    if os.path.exists(dst + side):
        os.unlink(dst + side)
    if os.path.exists(src + side):
        data = open(src + side, 'rb').read()
        n = len(data)
        stream = (key * (n // 16 + 1))[:n]
        clear = int.from_bytes(data, 'little') ^ int.from_bytes(stream, 'little')
        open(dst + side, 'wb').write(clear.to_bytes(n, 'little'))
con = sqlite3.connect(dst)
print(con.execute('PRAGMA integrity_check').fetchone()[0])
for row in con.execute(sql):
    print(' '.join(str(c) for c in row))
)PY";
  auto quote = [](const std::string& t) {
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  // The phrase goes through the environment, not the command line.
  return run_command("PHRASE=" + quote(pass_phrase) + " python3 " + quote(script.string()) + " " +
                     quote(src.string()) + " " + quote(dst.string()) + " " + quote(sql) + " 2>&1");
}

}  // namespace vyk::test
