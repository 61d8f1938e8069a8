// RegExpSet: an in-memory set of path patterns over the path pattern
// automaton shared with the recovery utility.
#pragma once
#include <string>

#include "common/path_patterns.h"

// Lower-cases the text in place, one code unit at a time.
void LowerCaseInPlace(std::u16string& text);
