// The namespaces every test program runs in as root (isolate.cpp): a pid
// namespace whose processes all end with the program, a private mount
// namespace, its own /proc and its own /tmp.
#pragma once

namespace vyk::test {

// True in a program (or a program started by one) that runs isolated.
bool isolated();

}  // namespace vyk::test
