// The file monitor's one export as the scan engine driver imports it: a
// driver that does compiles drivers/common/engine_imports.cpp and lists
// VYK_MONF_IMPORT_ENTRIES in its VykImportTable.
#pragma once
#include "drivers/common/engine.h"

extern vyk::drivers::MONF_RegisterEngine_t* MONF_RegisterEngine;

#define VYK_MONF_IMPORT_ENTRIES                                  \
  {                                                              \
    "vykmonf.sys", ::vyk::drivers::MONF_ORDINAL_REGISTER_ENGINE, \
        reinterpret_cast<PVOID*>(&MONF_RegisterEngine)           \
  }
