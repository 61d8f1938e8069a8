// CompileRegExp, the path pattern compiler the drivers' groups come from: the
// automaton shared with the recovery utility.
#pragma once
#include "common/path_patterns.h"
