// Where this process's machine lives. Every process of a machine finds its
// folder in the environment variable VYK_ROOT; without it the folder is
// "./machine" under the current directory (the demo machine).
#pragma once
#include <filesystem>
#include <string_view>

namespace vyk {

// Absolute path of the machine folder (VYK_ROOT). Read on every call, so a
// test that sets VYK_ROOT before using a component gets its own machine.
std::filesystem::path machine_root();

// machine_root() / rel, e.g. machine_path("run/kernel.sock").
std::filesystem::path machine_path(std::string_view rel);

// For command-line tools, which must never make a machine by accident: true
// when VYK_ROOT names an existing folder, or (without VYK_ROOT) ./machine is
// one. Otherwise writes to stderr, under the tool's name, how to name a
// machine, and returns false.
bool machine_named(const char* tool);

// For the machine's host programs: what they create is private from here on
// (umask 027: files 0640, folders 0750), and the machine's folders exist
// with their modes: run/ and mnt/ open to every user (sockets decide by the
// peer's credentials, drive letters by the volume's own rights), log/ and
// disks/ closed to others.
void make_machine_folders(const std::filesystem::path& root);

// log/<this>: left by a shutdown that did not save the session's changes it
// was asked to keep; the next boot says so and removes it.
inline constexpr char kUnsavedChangesMark[] = "unsaved-changes";

}  // namespace vyk
