// Running commands and reading and writing whole files from tests.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vyk::test {

// The folder of the built programs (vyk-machine, vyk-scm, vykmon ...).
std::string bin_dir();

// Runs cmd in a shell with its stderr joined to its stdout; its exit code
// (-1 when it did not exit), its output in *out.
int sh(const std::string& cmd, std::string* out = nullptr);
// Runs cmd in a shell; its stdout only, the exit code (-1 when it did not
// exit) in *status.
std::string run_command(const std::string& cmd, int* status = nullptr);

// Runs argv[0] with the arguments, without a shell, as uid and gid 65534
// (no supplementary groups) when as_nobody; its exit code (-1 when it did
// not exit; 90 when it could not change user, 91 when it could not be
// started), its stdout and stderr together in *out.
int run_program(const std::vector<std::string>& argv, std::string* out, bool as_nobody = false);

// The whole file; empty when it cannot be read.
std::string read_all(const std::filesystem::path& p);
// A log that rotates within its run: its backups beside it
// ("<name>.<time>[-n].srvbak", oldest first), then the file itself, so that
// counts of lines never go down when the log moves on.
std::string read_log(const std::filesystem::path& p);
// Writes and closes the file; a failure is a test failure.
void write_all(const std::filesystem::path& p, const std::string& data);
// n bytes, the same for the same seed.
std::string random_bytes(size_t n, unsigned seed);
// How often part stands in text, overlapping places included.
int count_of(const std::string& text, const std::string& part);

// How many rounds a long walk (power cuts, stress, repeated sessions) runs:
// full under the label "long" (VYK_FULL_ROUNDS set, `make test-long`),
// else sample, as CI runs it.
int rounds(int full, int sample);

// A shell command that runs the bash file script under an X server of its
// own (DISPLAY set), like xvfb-run -a, but on a display the server takes
// itself (-displayfd): xvfb-run's search for a free number races with tests
// side by side, and then one of them meets no server. Exits with the
// script's status, 1 when no server came up.
std::string under_x_server(const std::string& script, const std::string& screen = "1024x768x24");

// Polls cond every 10 ms until it holds or ms have passed; its last answer.
bool wait_for(const std::function<bool()>& cond, int ms = 10000);

// A new folder /tmp/<prefix>-XXXXXX, open to all for reading (the
// unprivileged children of some tests reach sockets in it); empty when it
// could not be made.
std::filesystem::path temp_folder(const std::string& prefix);

// Deciphers an enciphered service database and the logs SQLite keeps beside
// it ("-wal", "-journal") into dst (and dst's own side files) with the key of
// pass_phrase: MD5 of it and its NUL (by md5sum), XOR by file offset mod 16,
// apart from the service's code. Plain SQLite then opens the copy, replaying
// or rolling back what the logs hold. The output: the integrity check's
// first line, then each row of sql, columns joined by ' '.
std::string decipher_and_query(const std::filesystem::path& src, const std::filesystem::path& dst,
                               const std::string& pass_phrase, const std::string& sql);

}  // namespace vyk::test
