// The OpenPGP check of a detached signature over a 100 MiB file (1 MiB
// under VYK_BENCH_SMOKE) against gpg --verify of the same file and
// signature, and sha1sum of the file as the floor. The key and signature
// are made by GnuPG (the stand-in's keyring) once per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "service/comm/master_key.h"
#include "service/comm/pgp.h"

namespace fs = std::filesystem;

namespace {

struct Signed {
  fs::path dir;
  std::string key;
  Signed() {
    char tmpl[] = "/tmp/vyk-pgp-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const size_t size = bench::smoke() ? (1u << 20) : (100u << 20);
    std::string data(size, '\0');
    std::mt19937_64 rng(3);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(dir / "data.bin", std::ios::binary).write(data.data(), std::streamsize(size));
    const std::string cmd =
        "python3 -c 'import sys; sys.path.insert(0, \"" VYK_SOURCE_DIR_PATH
        "/peers/commserver\"); from pgpkeys import Keyring\n"
        "r = Keyring(sys.argv[1] + \"/gnupg\"); w = r.new_key(\"Bench\")\n"
        "open(sys.argv[1] + \"/work.pub\", \"wb\").write(r.export(w))\n"
        "open(sys.argv[1] + \"/data.sig\", \"wb\").write(r.sign(open(sys.argv[1] + \"/data.bin\", "
        "\"rb\").read(), w))\n"
        "r.close()' " +
        dir.string();
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(dir / "work.pub", std::ios::binary);
    key.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Signed() {
    std::system(("gpgconf --homedir " + (dir / "gnupg").string() + " --kill gpg-agent").c_str());
    fs::remove_all(dir);
  }
};

Signed& Fixture() {
  static Signed s;
  return s;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_PgpVerify(benchmark::State& state) {
  Signed& s = Fixture();
  const std::string sig = Read(s.dir / "data.sig");
  PgpKeyRing* ring = pgp_ring_create(nullptr, nullptr);
  const char* error = nullptr;
  if (pgp_set_master_key(ring, kMasterPublicKey, kMasterPublicKeySize, &error) != 0 ||
      pgp_install_work_key(ring, s.key.data(), s.key.size(), &error) != 0)
    std::abort();
  for (auto _ : state) {
    // As the updater does: the file mapped, checked in place.
    const int fd = ::open((s.dir / "data.bin").c_str(), O_RDONLY);
    const size_t size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const PgpDataRecord rec{p, size};
    if (pgp_verify(ring, &rec, 1, sig.data(), sig.size(), &error) != 0) state.SkipWithError(error);
    ::munmap(p, size);
    ::close(fd);
  }
  pgp_ring_free(ring);
}
BENCHMARK(BM_PgpVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpgVerify(benchmark::State& state) {
  Signed& s = Fixture();
  const std::string cmd = "gpg --homedir " + (s.dir / "gnupg").string() +
                          " --batch --quiet --verify " + (s.dir / "data.sig").string() + " " +
                          (s.dir / "data.bin").string() + " 2>/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gpg refused");
}
BENCHMARK(BM_GpgVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha1sum(benchmark::State& state) {
  Signed& s = Fixture();
  const std::string cmd = "sha1sum " + (s.dir / "data.bin").string() + " >/dev/null";
  for (auto _ : state) std::system(cmd.c_str());
}
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
