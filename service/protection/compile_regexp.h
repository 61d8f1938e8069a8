// CompileRegExp, the path pattern compiler the drivers' groups come from,
// reached through a seam: the monitoring engine's pattern engine installs
// it. Until then every compile fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using RegExpAllocate = void* (*)(size_t size);
using RegExpRelease = void (*)(void* block);
// On success *out is one block from allocate holding the compiled group (a
// 516-byte head {u32 total size; 256-unit name}, then the automaton) and
// *out_size its size; the caller frees it with release.
using CompileRegExpFn = bool (*)(const std::u16string& name, const std::vector<std::u16string>& patterns,
                                 const std::vector<uint16_t>& ids, RegExpAllocate allocate, RegExpRelease release,
                                 void** out, uint32_t* out_size);

void SetCompileRegExp(CompileRegExpFn fn);
bool CompileRegExp(const std::u16string& name, const std::vector<std::u16string>& patterns,
                   const std::vector<uint16_t>& ids, RegExpAllocate allocate, RegExpRelease release, void** out,
                   uint32_t* out_size);
